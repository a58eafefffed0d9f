#include <fcntl.h>
#include <stdio.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/files.h"
#include "common/footprint.h"
#include "common/temporary_files.h"
#include "common/unicode.h"
#include "src/commands/app_paths.h"
#include "src/commands/handlers.h"
#include "src/download_manager/download_registry.h"
#include "src/utils/app_utils.h"

namespace qel::commands {

namespace fs = std::filesystem;

namespace {

std::string file_name_or_default(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "model.gguf";
  return name;
}

// The answer for a model file: its path, file name and size.
CommandResult describe_model_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return reject_error("metadata_error", "Failed to read model metadata: " + ec.message());
  return Json{{"status", "ok"}, {"path", path_text(p)}, {"filename", file_name_or_default(p)}, {"size", size}};
}

bool is_gguf_extension(const fs::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "gguf";
}

// The name a moved model gets: its own, with the extension ".gguf" in lower case (the models
// folder lists only that spelling), the part before it unchanged. A file behind a link may have
// no such extension (a content-addressed blob): it gets one.
std::string models_folder_name(const fs::path& p) {
  std::string name = file_name_or_default(p);
  if (is_gguf_extension(fs::path(name))) {
    name.replace(name.size() - 4, 4, "gguf");
  } else {
    name += ".gguf";
  }
  return name;
}

// The n-th candidate for `wanted` in the folder: the name itself, then stem-1.ext, stem-2.ext, ...
fs::path candidate(const fs::path& folder, const std::string& wanted, unsigned long n) {
  if (n == 0) return folder / wanted;
  fs::path name(wanted);
  std::string stem = name.stem().string();
  std::string ext = name.has_extension() ? name.extension().string().substr(1) : "";
  if (stem.empty() || !unicode::is_valid_utf8(stem)) stem = "model";
  return folder / (stem + "-" + std::to_string(n) + (ext.empty() ? "" : "." + ext));
}

// Where a model copied in from another file system is written until it is whole: the temporary
// name of common/temporary_files in the models folder, which no listing takes for a model (it does
// not end in ".gguf") and which is unique to this copy. A copy that a kill cut short stays under
// it, never under a model's name, and the next start removes it.
fs::path copy_in_progress(const fs::path& folder, const std::string& wanted) {
  return files::temporary_beside(folder / wanted);
}

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}


}  // namespace

CommandResult handle_prepare_local_gguf_model(const shell::AppHandle& app, PathText file_path,
                                              bool move_to_models_folder) {
  const Result<fs::path> app_data = app_data_dir(app);
  const fs::path source = file_path.path();
  footprint::touch_file(source, move_to_models_folder ? footprint::Access::Write : footprint::Access::Read);
  std::error_code ec;
  const fs::file_status st = fs::status(source, ec);
  if (ec) return reject_error("file_not_found", "File does not exist: " + file_path.text);
  if (!is_gguf_extension(source)) return reject_error("invalid_extension", "Only .gguf files can be imported");
  // A folder (or a device, a pipe) named like a model is refused before anything moves.
  if (!fs::is_regular_file(st)) return reject_error("not_a_file", "Not a regular file: " + file_path.text);
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return reject_error("canonicalize_error", "Failed to resolve file path: " + ec.message());
  if (!move_to_models_folder) return describe_model_file(canonical);

  // The name checked is the link's, the file moved the one it leads to: that file must be a GGUF
  // model itself (by its content: a content-addressed blob has no extension). Nothing of the
  // user's moves on a refusal.
  if (fs::is_symlink(fs::symlink_status(source, ec)) && !app::utils::begins_with_gguf_magic(canonical).value_or(false)) {
    return reject_error("invalid_link_target", "The link " + file_path.text + " leads to " + path_text(canonical) +
                                                   ", which is not a GGUF model file; nothing was moved");
  }
  if (!app_data.ok()) {
    return reject_error("app_data_dir_error", "Failed to resolve app data directory: " + app_data.error().message);
  }
  fs::path models = *app_data / "model";
  fs::create_directories(models, ec);
  if (ec) return reject_error("create_dir_error", "Failed to create models directory: " + ec.message());
  const std::string wanted = models_folder_name(canonical);
  // The first free name; a name another import takes meanwhile is never overwritten (the rename
  // refuses an existing destination), the next one is tried.
  std::optional<fs::path> copied;  // the whole copy under its temporary name, once made
  // The copy of a large model takes minutes: its progress goes out as a download's does, and it
  // completes once the copy has the model's name.
  std::optional<download_events::UntrackedProgress> shown;
  for (unsigned long n = 0;;) {
    const fs::path dest = candidate(models, wanted, n);
    if (taken(dest)) {
      ++n;
      continue;
    }
    const fs::path& from = copied ? *copied : canonical;
    footprint::touch_file(dest, footprint::Access::Write);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      if (!copied) return describe_model_file(dest);
      shown->completed();
      fs::remove(canonical, ec);
      if (ec) {
        return reject_error(
            "cleanup_error",
            "Copied model into the app models folder but failed to remove the original file: " + ec.message());
      }
      return describe_model_file(dest);
    }
    if (errno == EEXIST) {
      ++n;
      continue;
    }
    const std::error_code rename_ec(errno, std::generic_category());
    if (copied) {
      fs::remove(*copied, ec);
      const std::string message = "Failed to move model into the app models folder: " + rename_ec.message();
      shown->failed(message);
      return reject_error("move_error", message);
    }
    // Another file system: the copy gets the model's name only once it is whole, with the same
    // choice of a free name.
    const fs::path temporary = copy_in_progress(models, wanted);
    shown.emplace(download_events::state_emitter(app),
                  download_events::DownloadDescriptor{download_events::DownloadKind::Model, wanted, wanted,
                                                      std::nullopt, download_events::DownloadSource::Generic});
    // Written to the disk before it gets the model's name.
    auto copy = files::copy_to_new_file(canonical, temporary, [&](uint8_t pct) { shown->running(pct); });
    if (!copy.ok()) {
      const std::string message = "Failed to move model into the app models folder: " + rename_ec.message() +
                                  "; copy fallback failed: " + copy.error().message;
      shown->failed(message);
      return reject_error("move_error", message);
    }
    copied = temporary;
  }
}

}  // namespace qel::commands
