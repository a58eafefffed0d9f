#include "src/db/record_footprint.h"
#include "src/commands/order_keys.h"

#include <algorithm>
#include <filesystem>

#include "common/url.h"
#include "qel-objects/src/model.h"
#include "src/commands/app_paths.h"
#include "src/commands/download_replies.h"
#include "src/download_manager/download_manager.h"
#include "src/commands/model_paths.h"
#include "src/commands/sync_downloadable_models.h"
#include "src/commands/thread_ids.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/dashboard_commands/synced_state_rows.h"
#include "src/document_ocr/ocr_assets.h"
#include "src/extensions/commands/invoke.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/vector_db/document_store.h"

namespace qel::commands::order_keys {

namespace fs = std::filesystem;

namespace {

const std::string* text_of(const Json& sent) { return sent.is_string() ? &sent.get_ref<const std::string&>() : nullptr; }

constexpr std::string_view kDataFolder = kDataFolderThing;
constexpr std::string_view kExtension = extensions::commands::dispatch::kExtensionThing;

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

namespace {

// The application-data folder's canonical path, for the keys of what lies inside it.
std::optional<fs::path> canonical_base(const OrderArgs& args) {
  auto base = app_data_dir(args.app());
  if (!base.ok()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(*base, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// The path as the system reaches it: links standing in the way followed, no trailing separator.
std::optional<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec || canonical.empty()) return std::nullopt;
  if (!canonical.has_filename()) canonical = canonical.parent_path();
  return canonical;
}

// The path as the system reaches it once the links inside the application-data folder that stand
// in its way are gone (an earlier removal of all data, or a purge of a folder, may take one away
// before the call runs): the real folders and the links outside followed, the rest as written.
// Nullopt when it is the canonical path itself.
std::optional<fs::path> unlinked_path(const fs::path& base, const fs::path& p, const fs::path& canonical) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  // A path that climbs no ".." and is written as the system reaches it passes no link (the
  // canonical form of a path holds none), so no link's removal changes where it leads: that is
  // known without a look at each of its folders.
  if (std::find(absolute.begin(), absolute.end(), fs::path("..")) == absolute.end()) {
    fs::path normal = absolute.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    if (normal == canonical) return std::nullopt;
  }
  fs::path out;
  bool as_written = false;
  for (const fs::path& part : absolute) {
    if (out.empty()) {
      out = part;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    if (!as_written) {
      const fs::file_status status = fs::symlink_status(next, ec);
      if (ec || !fs::exists(status)) {
        as_written = true;
      } else if (fs::is_symlink(status)) {
        const auto [base_end, next_at] = std::mismatch(base.begin(), base.end(), next.begin(), next.end());
        if (base_end == base.end() && next_at != next.end()) {
          as_written = true;  // a link a call may remove
        } else {
          next = fs::canonical(next, ec);
          if (ec) return std::nullopt;
        }
      }
    }
    out = std::move(next);
  }
  if (!out.has_filename()) out = out.parent_path();
  if (out.empty() || out == canonical) return std::nullopt;
  return out;
}

// The paths a path named at arrival may reach when the call runs: its canonical path, and the one
// it reaches once the links in its way inside the application-data folder are gone.
std::vector<fs::path> reachable_paths(const fs::path& base, const fs::path& p) {
  std::vector<fs::path> out;
  auto canonical = canonical_path(p);
  if (!canonical) return out;
  out.push_back(*canonical);
  if (auto unlinked = unlinked_path(base, p, *canonical)) out.push_back(std::move(*unlinked));
  return out;
}

// Every folder from `folder` up to (not including) the application-data folder, read; none for a
// folder outside it.
void folders_above(const fs::path& base, fs::path folder, OrderKeys& keys) {
  std::vector<fs::path> inside;
  for (fs::path up = std::move(folder); up.has_relative_path() && up != up.parent_path(); up = up.parent_path()) {
    if (up == base) {
      for (fs::path& f : inside) keys.push_back({std::string(kDataFolder), f.string(), true});
      return;
    }
    inside.push_back(up);
  }
}

// A file by its canonical path: the file as a member of its folder's listing, and the folders
// above it inside the application-data folder, read (a purge of one of them removes it).
void file_keys(const fs::path& base, const fs::path& file, bool shared, OrderKeys& keys) {
  keys.push_back({files_in(file.parent_path()), file.filename().string(), shared});
  folders_above(base, file.parent_path(), keys);
}

// The same for a file named from outside, at each path it may reach.
void named_file_keys(const fs::path& base, const fs::path& file, bool shared, OrderKeys& keys) {
  for (const fs::path& reached : reachable_paths(base, file)) file_keys(base, reached, shared, keys);
}

fs::path models_folder(const fs::path& base) { return base / "model"; }

// The download of the file written at `output`, by its name (stop_download's thing): a call that
// lists a transfer or a session's file under the name writes it.
void download_file_key(const fs::path& output, OrderKeys& keys) {
  keys.push_back({std::string(download_manager::kDownloadFileThing), http_download::file_name_of(output), false});
}

// The file named by the text of `parameter`, read (`shared`) or written.
void file_of(const OrderArgs& args, std::string_view parameter, bool shared, OrderKeys& keys) {
  const std::string* text = args.text(parameter);
  auto canonical = canonical_base(args);
  if (!text || !canonical || text->empty()) return;
  named_file_keys(*canonical, fs::path(*text), shared, keys);
}

// A folder named from outside, read: the folder and those above it inside the application-data
// folder, and the listing of its files.
void folder_read(const OrderArgs& args, const fs::path& folder, OrderKeys& keys) {
  auto canonical = canonical_base(args);
  if (!canonical || folder.empty()) return;
  for (const fs::path& named : reachable_paths(*canonical, folder)) {
    keys.push_back({files_in(named), {}, true, Span::Listing});
    folders_above(*canonical, named, keys);
  }
}

}  // namespace

std::string files_in(const fs::path& folder) { return std::string(kFilesInThing) + folder.string(); }

void http_download_outputs(const OrderArgs& args, OrderKeys& keys) {
  const Json* pairs = args.value("url_and_output_names");
  const std::string* folder = args.text("persist_folder");
  if (!pairs || !pairs->is_array() || !folder) return;
  auto base = app_data_dir(args.app());
  auto canonical = canonical_base(args);
  if (!base.ok() || !canonical) return;
  for (const Json& pair : *pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) continue;
    const std::string named = (fs::path(*folder) / pair[1].get<std::string>()).string();
    auto file = resolved_data_path(*base, named);
    if (!file.ok()) continue;  // refused by the command
    file_keys(*canonical, *file, false, keys);
    if (auto unlinked = unlinked_path(*canonical, *base / fs::path(named), *file)) file_keys(*canonical, *unlinked, false, keys);
    // The download of the file's name until its transfer is listed (it then stands in line,
    // rt::in_line): a stop_download sent after this call finds the transfer and stops it.
    download_file_key(*base / fs::path(named), keys);
  }
}

void local_models_listing(const OrderArgs& args, OrderKeys& keys) {
  const std::string* folder = args.text("persist_folder");
  auto base = app_data_dir(args.app());
  auto canonical = canonical_base(args);
  if (!folder || !base.ok() || !canonical) return;
  auto named = named_data_folder(*base, *folder);
  if (!named.ok()) return;  // refused by the command
  for (const fs::path& listed : reachable_paths(*canonical, *named)) {
    keys.push_back({files_in(listed), {}, true, Span::Listing});
    folders_above(*canonical, listed, keys);
  }
}

void purged_folder(const OrderArgs& args, OrderKeys& keys) {
  const std::string* folder = args.text("persist_folder");
  auto base = app_data_dir(args.app());
  auto canonical = canonical_base(args);
  if (!folder || !base.ok() || !canonical) return;
  auto resolved = resolved_data_path(*base, *folder);
  if (!resolved.ok()) return;  // refused by the command
  if (auto unlinked = unlinked_path(*canonical, *base / fs::path(*folder), *resolved)) {
    keys.push_back({std::string(kDataFolder), unlinked->string(), false});
  }
}

void models_folder_path(const OrderArgs& args, OrderKeys& keys) {
  if (auto canonical = canonical_base(args)) folders_above(*canonical, models_folder(*canonical), keys);
}

void local_model_import(const OrderArgs& args, OrderKeys& keys) {
  const std::string* source = args.text("file_path");
  const Json* move = args.value("move_to_models_folder");
  auto canonical = canonical_base(args);
  if (!source || !move || !move->is_boolean() || !canonical) return;
  const bool moves = move->get<bool>();
  // The file read, or moved away; a move makes a new file of the models folder under a name
  // chosen when it runs, so it changes that folder's listing as a whole.
  named_file_keys(*canonical, fs::path(*source), !moves, keys);
  if (!moves) return;
  const fs::path models = models_folder(*canonical);
  keys.push_back({files_in(models), {}, false, Span::Listing});
  folders_above(*canonical, models, keys);
}

namespace {

// The files of the model whose download entry is `sent`, read.
void model_files_of(const OrderArgs& args, const Json* sent, OrderKeys& keys) {
  auto canonical = canonical_base(args);
  if (!sent || !canonical) return;
  auto entry = codec::from_value<qel_objects::model::ModelDownloadEntry>(*sent);
  if (!entry.ok()) return;  // refused by the command
  const fs::path models = models_folder(*canonical);
  namespace model = qel_objects::model;
  auto in_models = [&](const std::string& reference) {
    if (!set_model_command::leaves_folder(reference)) named_file_keys(*canonical, models / reference, true, keys);
  };
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, model::NormalHttp>) {
          // Whichever of the places it may lie at the load finds it in.
          std::vector<fs::path> paths = set_model_command::model_file_candidates(models, r.url, r.output_file);
          if (r.mmproj_path) {
            for (fs::path& p : set_model_command::model_file_candidates(models, r.url, *r.mmproj_path)) {
              paths.push_back(std::move(p));
            }
          }
          for (const fs::path& p : paths) named_file_keys(*canonical, p, true, keys);
        } else if constexpr (std::is_same_v<T, model::DashboardArtifact>) {
          in_models(r.output_file);
          if (r.mmproj_output_file) in_models(*r.mmproj_output_file);
        } else if constexpr (std::is_same_v<T, model::LocalFile>) {
          named_file_keys(*canonical, r.path, true, keys);
          if (r.mmproj_path) named_file_keys(*canonical, *r.mmproj_path, true, keys);
        }
      },
      *entry);
}

}  // namespace

void model_files(const OrderArgs& args, OrderKeys& keys) { model_files_of(args, args.value("model_ref"), keys); }

void model_load(const OrderArgs& args, OrderKeys& keys) {
  model_files(args, keys);
  keys.push_back({std::string(db::kBuiltinToolsThing), {}, true});
}

void checked_model_files(const OrderArgs& args, OrderKeys& keys) {
  model_files_of(args, args.value("download_entry"), keys);
}

void library_state_model_files(const OrderArgs& args, OrderKeys& keys) {
  const Json* models = args.value("models");
  if (!models || !models->is_array()) return;  // refused by the command
  for (const Json& model : *models) {
    if (!model.is_object()) continue;
    auto entry = model.find("downloadEntry");
    if (entry != model.end()) model_files_of(args, &*entry, keys);
    // Its entry among the registered models, when there is one.
    auto id = model.find("id");
    if (id != model.end() && id->is_string()) keys.push_back({"model", id->get<std::string>(), true});
  }
}

namespace {

// The output files a session of `entries` writes.
void entries_outputs(const fs::path& base, const std::vector<qel_objects::model::ModelDownloadEntry>& entries,
                     OrderKeys& keys) {
  for (const fs::path& path : sync_downloadable_models::entry_output_paths(models_folder(base), entries)) {
    named_file_keys(base, path, false, keys);
    download_file_key(path, keys);
  }
}

}  // namespace

namespace {

// Whether a sync of `descriptor` arriving now reuses a session when it runs: a session would be
// reused now, and no call sent before it that may stop or restart that session (a control of its id
// or of one of its files' names, the removal of all data) is still to be answered. Otherwise it may
// make a session of its own by then, and names that session's files.
bool reuses_session(const OrderArgs& args, const download_events::DownloadDescriptor& descriptor) {
  auto downloads = download_replies::downloads(args.app());
  const std::optional<std::string> id = downloads->reusable_session(descriptor);
  if (!id) return false;
  if (args.written_before(footprint::thing_key(kAllDataThing, {})) || args.written_before(footprint::thing_key("download", *id))) {
    return false;
  }
  const auto entries = downloads->session_entries(*id);
  if (!entries) return true;
  for (const fs::path& output : sync_downloadable_models::entry_output_paths(args.app(), *entries)) {
    if (args.written_before(footprint::thing_key(download_manager::kDownloadFileThing, http_download::file_name_of(output)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void session_outputs(const OrderArgs& args, OrderKeys& keys) {
  const Json* sent = args.value("models");
  auto canonical = canonical_base(args);
  if (!sent || !sent->is_array() || !canonical) return;
  std::vector<qel_objects::model::ModelDownloadEntry> entries;
  for (const Json& one : *sent) {
    auto entry = codec::from_value<qel_objects::model::ModelDownloadEntry>(one);
    if (entry.ok()) entries.push_back(std::move(*entry));  // else refused by the command
  }
  // A sync that would reuse a session starts nothing: it writes no file and does not wait for the
  // session's work.
  const Json* sent_descriptor = args.value("descriptor");
  download_events::DownloadDescriptor descriptor = sync_downloadable_models::default_download_descriptor(entries);
  if (sent_descriptor && !sent_descriptor->is_null()) {
    auto read = codec::from_value<download_events::DownloadDescriptor>(*sent_descriptor);
    if (!read.ok()) return;  // refused by the command
    descriptor = std::move(*read);
  }
  // The links of its dashboard artifacts are asked of the dashboard connected when it runs, and
  // the session it starts is listed from its answer on.
  keys.push_back({"dashboard", {}, true});
  keys.push_back({"download", {}, false, Span::NewOne});
  if (args.app() && reuses_session(args, descriptor)) return;
  // The output files of the new session.
  entries_outputs(*canonical, entries, keys);
}

void restarted_session_outputs(const OrderArgs& args, OrderKeys& keys) {
  const std::string* id = args.text("download_id");
  auto canonical = canonical_base(args);
  if (!id || !canonical || !args.app()) return;
  auto files = download_replies::downloads(args.app())->restart_files(*id);
  if (!files) return;  // refused by the command
  for (const auto& request : files->http_requests) {
    named_file_keys(*canonical, request.output_path, false, keys);
    download_file_key(request.output_path, keys);
  }
  entries_outputs(*canonical, files->model_entries, keys);
}

void dashboard_sync(const OrderArgs&, OrderKeys& keys) {
  // Its calls on the dashboard take the client's lock to write.
  keys.push_back({"dashboard", {}, false});
  // It installs and removes whichever extensions the dashboard hands out (a rescan of the installed
  // set writes every extension's entry) and writes the stored synced row.
  keys.push_back({std::string(kExtension), {}, false, Span::Listing});
  keys.push_back({std::string(dashboard_commands::get_and_sync_dashboard::kSyncedStateThing), {}, false});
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
  extensions_rescanned(args, keys);
  if (const std::string* id = args.text("extension_id")) keys.push_back({std::string(kExtension), *id, false});
}

void developer_install(const OrderArgs& args, OrderKeys& keys) {
  const std::string* source = args.text("source_path");
  if (!source) return;
  // The folder it installs from, read; the set rescanned once it is in place (which writes every
  // extension's entry, the one it installs among them).
  folder_read(args, fs::path(*source), keys);
  extensions_rescanned(args, keys);
}

void read_file(const OrderArgs& args, OrderKeys& keys) { file_of(args, "file_path", true, keys); }
void read_model_file(const OrderArgs& args, OrderKeys& keys) { file_of(args, "model_path", true, keys); }
void read_document_file(const OrderArgs& args, OrderKeys& keys) {
  file_of(args, "doc_path", true, keys);
  embedding_model_read(args, keys);
}

void embedding_model_read(const OrderArgs&, OrderKeys& keys) { keys.push_back(app::embedding_model_read_key()); }

void read_extension_folder(const OrderArgs& args, OrderKeys& keys) {
  const std::string* folder = args.text("path");
  if (!folder) return;
  folder_read(args, fs::path(*folder), keys);
  // A folder of the installed extensions is that extension.
  auto canonical = canonical_base(args);
  auto listed = canonical_path(fs::path(*folder));
  if (canonical && listed && listed->parent_path() == *canonical / "extensions") {
    keys.push_back({std::string(kExtension), listed->filename().string(), true});
  }
}

void feedback_export(const OrderArgs& args, OrderKeys& keys) {
  keys.push_back({"dashboard", {}, true});
  file_of(args, "output_path", false, keys);
}

void extensions_rescanned(const OrderArgs&, OrderKeys& keys) {
  keys.push_back({std::string(kExtension), {}, false, Span::Listing});
}

void chat_documents(const OrderArgs& args, OrderKeys& keys) {
  // A thread without an id is refused before anything is recorded.
  if (const Json* id = args.value("thread", "id"); id && !id->is_null()) {
    keys.push_back({std::string(model_engine::rig_tools::kStreamedConversationThing), {}, false});
  }
  embedding_model_read(args, keys);
  auto named = [&](const Json& name) {
    if (auto id = document(args, name)) keys.push_back({std::string(db::kDocumentThing), std::move(*id), true});
  };
  if (const Json* files = args.value("thread", "files"); files && files->is_array()) {
    for (const Json& name : *files) named(name);
  }
  if (const Json* snapshot = args.value("extra_options", "datasetSnapshot"); snapshot && snapshot->is_object()) {
    for (const char* member : {"documentPath", "documentName"}) {
      if (auto it = snapshot->find(member); it != snapshot->end()) named(*it);
    }
  }
}

void ocr_files(const OrderArgs& args, OrderKeys& keys) {
  auto canonical = canonical_base(args);
  if (!canonical) return;
  if (const std::string* document = args.text("request", "documentPath"); document && !document->empty()) {
    named_file_keys(*canonical, fs::path(*document), true, keys);
  }
  auto assets = document_ocr::ocr_asset_paths(models_folder(*canonical));
  if (!assets) return;
  std::error_code ec;
  const bool in_place = fs::is_regular_file(assets->first, ec) && fs::is_regular_file(assets->second, ec);
  for (const fs::path& file : {assets->first, assets->second}) named_file_keys(*canonical, file, in_place, keys);
}

void cross_dashboard_rows(const OrderArgs&, OrderKeys& keys) {
  keys.push_back({std::string(dashboard_commands::get_and_sync_dashboard::kSyncedStateThing), {}, true});
  keys.push_back({std::string(db::kLoginThing), {}, true, Span::Listing});
}

void summarized_subthread(const OrderArgs& args, OrderKeys& keys) {
  if (const std::string* model = args.text("model_id")) keys.push_back({"model", *model, true});
  if (const Json* parent = args.value("parent_thread_id")) {
    if (auto id = thread(args, *parent)) keys.push_back({std::string(db::kThreadThing), std::move(*id), true});
  }
  if (const std::string* model = args.text("model_id")) keys.push_back({"model", *model, true});
  keys.push_back({std::string(db::kThreadThing), {}, false, Span::NewOne});
}

}  // namespace qel::commands::order_keys
