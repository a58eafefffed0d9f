/*
 * Turns raw paths into checked ones and offers the few directory operations the toolchain code
 * needs. Creation does the checking and stores the path; later operations work on that stored path
 * and report failures as errors instead of throwing. Nothing is held open, so a path may stop
 * being valid once the file system changes.
 */
#include "qel-model-server/src/server/toolchain/paths.h"

#include <set>
#include <system_error>

namespace qel::model_server {

namespace fs = std::filesystem;

namespace {

ModelServerError fs_error(const char* op, const fs::path& p, const std::error_code& ec) {
  return ModelServerError::file_system(op, p, IoError::from_code(ec));
}
ModelServerError fs_error(const char* op, const fs::path& p, IoKind kind) {
  return ModelServerError::file_system(op, p, IoError::of_kind(kind));
}

// `visited` holds the canonical directories on the way down, so a link back up is not followed.
MsResult<ValidFile> find_in(const fs::path& dir, std::string_view name, std::set<fs::path>& visited) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(fs_error("read dir", dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(fs_error("read dir entry", dir, ec));
    const fs::path entry = it->path();
    std::error_code sec;
    // status follows links, so a link to a file counts as a file. Entries whose status cannot be
    // read, and dangling links, are passed over.
    auto st = fs::status(entry, sec);
    if (!sec && fs::is_regular_file(st)) {
      if (entry.filename().native() == name) return ValidFile::create(entry);
    } else if (!sec && fs::is_directory(st)) {
      std::error_code cec;
      fs::path canonical = fs::canonical(entry, cec);
      if (cec || !visited.insert(canonical).second) continue;
      // The recursion uses the path as reached, not the canonical one, so a result keeps the links
      // it came through. Erasing afterwards limits `visited` to the current branch: a folder
      // linked from two places can be searched twice, but a cycle cannot recurse forever.
      auto found = find_in(entry, name, visited);
      visited.erase(canonical);
      // A failure below, even an unreadable folder, only means "not here"; the search goes on with
      // the next entry.
      if (found) return found;
    }
  }
  // A failed increment can end the loop as if all entries had been seen; this keeps a read error
  // from passing as "not found".
  if (ec) return Err(fs_error("read dir entry", dir, ec));
  return Err(ModelServerError::file_system(
      "ValidDir find_specific_file failed", dir,
      IoError::make(IoKind::NotFound, "Could not find `" + std::string(name) + "` in `" + dir.string() + "`")));
}

}  // namespace

MsResult<ValidFile> ValidFile::create(const fs::path& path) {
  fs::path abs = path;
  if (path.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Err(fs_error("get current dir", path, ec));
    abs = cwd / path;
  }
  std::error_code ec;
  auto own = fs::symlink_status(abs, ec);
  if (ec || !fs::exists(own)) {
    // A missing entry may come back without an error code, so one is supplied for the message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Err(fs_error("fetch symlink metadata failed", abs, ec));
  }
  // Only directories are refused, directly or behind a link; a device or a pipe passes.
  if (fs::is_symlink(own)) {
    auto target = fs::status(abs, ec);
    if (ec || !fs::exists(target)) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return Err(fs_error("fetch path metadata", abs, ec));
    }
    if (fs::is_directory(target)) return Err(fs_error("ValidFile is_symlink failed", abs, IoKind::InvalidInput));
  } else if (fs::is_directory(own)) {
    return Err(fs_error("ValidFile is_dir failed", abs, IoKind::IsADirectory));
  }
  ValidFile f;
  f.path_ = abs;
  return f;
}

MsResult<ValidDir> ValidDir::create(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return Err(fs_error("canonicalise dir", path, ec));
    fs::create_directories(path, ec);
    if (ec) return Err(fs_error("create dir", path, ec));
    canonical = fs::canonical(path, ec);
    if (ec) return Err(fs_error("canonicalise dir", path, ec));
  }
  // canonical also succeeds on a plain file, so the type needs its own check.
  if (!fs::is_directory(canonical, ec)) return Err(fs_error("ValidDir is_dir failed", path, IoKind::NotADirectory));
  ValidDir d;
  d.path_ = canonical;
  return d;
}

MsResult<void> ValidDir::reset() const {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(fs_error("reset dir", path_, ec));
  fs::create_directories(path_, ec);
  if (ec) return Err(fs_error("recreate dir", path_, ec));
  return {};
}

MsResult<void> ValidDir::remove() const {
  std::error_code ec;
  // remove_all treats a missing path as success; this check is what makes absence an error.
  if (!fs::exists(fs::symlink_status(path_, ec))) {
    return Err(fs_error("ValidDir remove dir", path_, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  fs::remove_all(path_, ec);
  if (ec) return Err(fs_error("ValidDir remove dir", path_, ec));
  return {};
}

MsResult<ValidFile> ValidDir::find_specific_file(std::string_view name) const {
  std::set<fs::path> visited;
  std::error_code ec;
  // Entering the start folder first stops a link inside it from leading back to it.
  visited.insert(fs::canonical(path_, ec));
  return find_in(path_, name, visited);
}

}  // namespace qel::model_server
