#include "src/commands/order_keys.h"

#include <filesystem>

#include "common/files.h"
#include "common/url.h"
#include "src/commands/app_paths.h"
#include "src/commands/thread_ids.h"
#include "src/extensions/commands/invoke.h"
#include "src/extensions/manifest.h"
#include "src/vector_db/document_store.h"

namespace qel::commands::order_keys {

namespace fs = std::filesystem;

namespace {

const std::string* text_of(const Json& sent) { return sent.is_string() ? &sent.get_ref<const std::string&>() : nullptr; }

constexpr std::string_view kDataFolder = "data folder";
constexpr std::string_view kExtension = extensions::commands::dispatch::kExtensionThing;
constexpr std::string_view kInstalledSet = extensions::commands::dispatch::kInstalledSetThing;

// The id of the manifest in an extension folder, read on the shell's thread: only a regular file
// of a manifest's size (never waiting on a FIFO or device put there), and none when it cannot be
// read.
std::optional<std::string> manifest_id_at(const fs::path& folder) {
  constexpr std::uint64_t kLargestManifest = 1 << 20;
  auto text = files::read_regular_file(folder / "extension.json", kLargestManifest);
  if (!text.ok()) return std::nullopt;
  auto manifest = extensions::read_manifest(*text);
  if (!manifest.ok()) return std::nullopt;
  return std::move(manifest->id);
}

}  // namespace

std::optional<std::string> thread(const OrderArgs&, const Json& sent) {
  const std::string* text = text_of(sent);
  if (!text) return std::nullopt;
  auto id = thread_record_id(*text);
  if (!id.ok() || id->key.empty()) return std::nullopt;
  return id->to_string();
}

std::optional<std::string> address(const OrderArgs&, const Json& sent) {
  const std::string* text = text_of(sent);
  if (!text) return std::nullopt;
  auto parsed = url::Url::parse(*text);
  if (!parsed.ok()) return std::nullopt;
  return parsed->href();
}

std::optional<std::string> document(const OrderArgs&, const Json& sent) {
  const std::string* text = text_of(sent);
  if (!text) return std::nullopt;
  auto name = vector_db::file_name_string(fs::path(*text));
  if (!name.ok()) return std::nullopt;
  return std::move(name).value();
}

std::optional<std::string> data_folder(const OrderArgs& args, const Json& sent) {
  const std::string* text = text_of(sent);
  if (!text) return std::nullopt;
  auto base = app_data_dir(args.app());
  if (!base.ok()) return std::nullopt;
  auto folder = resolved_data_path(*base, *text);
  if (!folder.ok()) return std::nullopt;
  return folder->string();
}

void http_download_outputs(const OrderArgs& args, OrderKeys& keys) {
  const Json* pairs = args.value("url_and_output_names");
  const std::string* folder = args.text("persist_folder");
  if (!pairs || !pairs->is_array() || !folder) return;
  auto base = app_data_dir(args.app());
  if (!base.ok()) return;
  std::error_code ec;
  const fs::path canonical_base = fs::weakly_canonical(*base, ec);
  if (ec) return;
  for (const Json& pair : *pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) continue;
    auto file = resolved_data_path(*base, (fs::path(*folder) / pair[1].get<std::string>()).string());
    if (!file.ok()) continue;  // refused by the command
    keys.push_back({"download output", file->string(), false});
    for (fs::path up = file->parent_path(); up != canonical_base && up.has_relative_path() && up != up.parent_path();
         up = up.parent_path()) {
      keys.push_back({std::string(kDataFolder), up.string(), true});
    }
  }
}

void dashboard_sync(const OrderArgs&, OrderKeys& keys) {
  keys.push_back({"dashboard", {}, true});
  keys.push_back({std::string(kInstalledSet), {}, false});
  // It installs and removes whichever extensions the dashboard hands out.
  keys.push_back({std::string(kExtension), {}, false, Span::Listing});
}

void extension_bridge(const OrderArgs& args, OrderKeys& keys) {
  const std::string* extension = args.text("extension_id");
  const std::string* command = args.text("command");
  const Json* bridge_args = args.value("args");
  if (!extension || !command) return;
  static const Json kNone = Json();
  extensions::commands::dispatch::bridge_order_keys(*extension, *command, bridge_args ? *bridge_args : kNone, keys);
}

void extension_removed(const OrderArgs& args, OrderKeys& keys) {
  keys.push_back({std::string(kInstalledSet), {}, false});
  if (const std::string* id = args.text("extension_id")) keys.push_back({std::string(kExtension), *id, false});
}

void developer_install(const OrderArgs& args, OrderKeys& keys) {
  const std::string* source = args.text("source_path");
  if (!source) return;
  keys.push_back({std::string(kInstalledSet), {}, false});
  if (auto id = manifest_id_at(fs::path(*source))) {
    keys.push_back({std::string(kExtension), std::move(*id), false});
  } else {
    // Whichever extension the folder turns out to hold.
    keys.push_back({std::string(kExtension), {}, false, Span::Listing});
  }
}

void summarized_subthread(const OrderArgs& args, OrderKeys& keys) {
  if (const Json* parent = args.value("parent_thread_id")) {
    if (auto id = thread(args, *parent)) keys.push_back({"thread", std::move(*id), true});
  }
  keys.push_back({"thread", {}, false, Span::NewOne});
}

}  // namespace qel::commands::order_keys
