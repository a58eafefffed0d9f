#include <fmt/format.h>

#include "common/log.h"
#include "src/commands/app_paths.h"
#include "src/commands/download_commands.h"
#include "src/commands/download_replies.h"

namespace qel::commands {

namespace {

namespace fs = std::filesystem;
using shell::Json;

constexpr std::string_view kLog = "ponterra_lib::commands::http_download_command";

CommandResult batch_error(std::string message) {
  return Err(shell::Reply(Json{{"error", "download_urls_error"}, {"message", std::move(message)}}));
}

// A name given by the interface that stays below the folder it is joined to: relative, without
// "..", naming something.
bool stays_below(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

CommandResult handle_http_download_command(CommandCall& call) {
  const Json* pairs = call.value("url_and_output_names");
  auto persist = call.get<std::string>("persist_folder");
  if (!pairs || !pairs->is_array()) return Err(shell::Reply(Json("invalid args `urlAndOutputNames`")));
  if (!persist.ok()) return Err(shell::Reply(Json(persist.error().message)));

  auto base = app_data_dir(call);
  if (!base.ok()) return batch_error("Needs a persistent directory for downloading!");
  if (!stays_below(*persist)) {
    return batch_error(fmt::format("Folder is outside the application-data folder: {}", *persist));
  }
  const fs::path folder = *base / *persist;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return batch_error("Should be able to create all folders!");
  // Also through links that already stood in the way.
  auto confined = confined_folder(*base, *persist);
  if (!confined.ok()) return batch_error(confined.error().message);

  std::vector<download_manager::HttpDownloadRequest> requests;
  for (const auto& pair : *pairs) {
    auto address = url::Url::parse(pair.at(0).get<std::string>());
    if (!address.ok()) return Err(shell::Reply(Json(address.error().message)));
    const std::string name = pair.at(1).get<std::string>();
    if (!stays_below(name)) {
      return batch_error(fmt::format("Output file is outside the download folder: {}", name));
    }
    requests.push_back({std::move(*address), folder / name});
  }

  auto downloads = services::registry_of(call.app())->download_manager;
  auto batch = downloads->download_urls(std::move(requests));
  if (!batch.ok()) return batch_error(batch.error().message);
  while (true) {
    auto value = batch->progress.recv();
    if (!value.ok()) break;  // closed: every transfer has ended
    auto sent = call.app()->emit_to(call.window(), "onDownloadProgress", Json(*value));
    if (!sent.ok()) {
      batch->progress.close();
      return Err(shell::Reply(Json{{"error", sent.error().message}}));
    }
    if (*value == http_download::kBatchDone) break;
  }
  QEL_DEBUG(kLog, "Download batch into {} ended", path_text(folder));
  return shell::Reply(Json{{"status", "done"}});
}

}  // namespace qel::commands
