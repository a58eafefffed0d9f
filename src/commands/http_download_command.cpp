#include <set>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "src/commands/app_paths.h"
#include "src/commands/download_replies.h"
#include "src/commands/handlers.h"

namespace qel::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "ponterra_lib::commands::http_download_command";
constexpr std::string_view kDownloadFailed = "download_failed";
constexpr std::string_view kDownloadStopped = "download_stopped";

CommandResult batch_error(std::string message) { return reject_error("download_urls_error", std::move(message)); }

// A name given by the interface that stays below the folder it is joined to: relative, without
// "..", naming something.
bool stays_below(const fs::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name() || name.has_root_directory()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A name whose last part is a file's: not empty (no separator at its end), not "." or "..".
bool names_a_file(const fs::path& name) {
  const fs::path last = name.filename();
  return !last.empty() && last != "." && last != "..";
}

}  // namespace

CommandResult handle_http_download_command(std::vector<std::tuple<url::Url, std::string>> url_and_output_names,
                                           std::string persist_folder, const shell::AppHandle& app,
                                           const Window& window) {
  auto base = app_data_dir(app);
  if (!base.ok()) return batch_error("Needs a persistent directory for downloading!");
  if (auto named = named_data_folder(*base, persist_folder); !named.ok()) return batch_error(named.error().message);
  // Every output checked before anything is created or sent: a file name of its own, below the
  // folder by name, one entry per file, and, through links already standing in the way, inside
  // the application-data folder and outside its own stores.
  constexpr std::string_view kOwnData = "Folder holds the application's own data: ";
  std::set<fs::path> outputs;
  for (const auto& [address, name] : url_and_output_names) {
    if (has_control_character(name)) {
      return batch_error("Output file name holds a control character: " + json::debug_quoted(name));
    }
    if (!names_a_file(name)) return batch_error("Output file name names no file: " + json::debug_quoted(name));
    if (!stays_below(name)) return batch_error(fmt::format("Output file is outside the download folder: {}", name));
    if (!outputs.insert((fs::path(persist_folder) / name).lexically_normal()).second) {
      return batch_error("duplicate output file: " + name);
    }
    auto target = confined_folder(*base, (fs::path(persist_folder) / name).string());
    if (!target.ok()) return batch_error(target.error().message);
    if (auto own = refuse_own_stores(*base, *target, kOwnData); !own.ok()) return batch_error(own.error().message);
  }
  const fs::path folder = *base / persist_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return batch_error("Should be able to create all folders!");
  // Also through links that already stood in the way.
  auto confined = named_data_folder(*base, persist_folder);
  if (!confined.ok()) return batch_error(confined.error().message);

  std::vector<download_manager::HttpDownloadRequest> requests;
  for (auto& [address, name] : url_and_output_names) requests.push_back({std::move(address), folder / name});

  auto batch = download_replies::downloads(app)->download_urls(std::move(requests), app);
  if (!batch.ok()) return batch_error(batch.error().message);
  bool gave_up = false;
  bool complete = false;
  while (true) {
    auto value = batch->progress.recv();
    if (!value.ok()) break;  // closed: every transfer has ended
    if (auto sent = window.emit("onDownloadProgress", Json(*value)); !sent.ok()) {
      batch->progress.close();
      return reject(error_only(sent.error().message));
    }
    if (*value == http_download::kReservedErrorToken) gave_up = true;
    if (*value == http_download::kBatchDone) {
      complete = true;
      break;
    }
  }
  QEL_DEBUG(kLog, "Download batch into {} ended", path_text(folder));
  // A file that gave up is not in place: the call fails with why, after the other files ended.
  if (gave_up) {
    const auto reason = batch->failure ? batch->failure->first() : std::nullopt;
    return reject_error(kDownloadFailed, reason ? "download failed: " + *reason : "download failed");
  }
  // The batch ended without its files all in place and without a file giving up: it was stopped.
  if (!complete) return reject_error(kDownloadStopped, "download stopped before its files were complete");
  return Json{{"status", "done"}};
}

}  // namespace qel::commands
