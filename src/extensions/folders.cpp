#include "src/extensions/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>

#include "common/files.h"
#include "common/footprint.h"
#include "common/log.h"
#include "common/unicode.h"

namespace qel::extensions {

namespace fs = std::filesystem;

constexpr const char* kLog = "ponterra_lib::extensions";

Result<std::string> read_file_bytes(const fs::path& path) {
  return files::read_regular_file_reason(path, kMaxFolderFileBytes);
}

Result<std::string> read_utf8_file(const fs::path& path) {
  QEL_TRY(std::string text, read_file_bytes(path));
  if (!unicode::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  return text;
}

namespace {

// A folder's identity, links resolved.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// `ancestors` holds the folders being copied on the way down to `source`, `source` included: a
// folder reached again through a link is a cycle, which would copy without end.
Status copy_tree(const fs::path& source, const fs::path& target, std::vector<FolderId>& ancestors) {
  std::error_code list_ec;
  fs::directory_iterator it(source, list_ec);
  if (list_ec) return Err("read_dir failed: " + list_ec.message());
  for (; it != fs::directory_iterator(); it.increment(list_ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code ec;
    fs::file_status status = fs::status(from, ec);
    if (fs::is_directory(status)) {
      const auto id = folder_id(from);
      if (!id) continue;  // gone since it was listed
      if (std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) {
        QEL_WARN(kLog, "Not copying {}: a link back to a folder that holds it", from.string());
        continue;
      }
      if (ancestors.size() > kMaxCopyDepth) {
        return Err("folder tree deeper than " + std::to_string(kMaxCopyDepth) + " levels: " + from.string());
      }
      if (fs::create_directories(to, ec); ec) return Err("create_dir_all failed: " + ec.message());
      ancestors.push_back(*id);
      QEL_TRY_VOID(copy_tree(from, to, ancestors));
      ancestors.pop_back();
    } else if (fs::is_regular_file(status)) {
      if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec); ec) {
        return Err("copy failed (" + from.string() + " -> " + to.string() + "): " + ec.message());
      }
    }
  }
  if (list_ec) return Err("read_dir entry failed: " + list_ec.message());
  return Ok();
}

}  // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  footprint::touch_folder(source, footprint::Access::Read);
  footprint::touch_folder(target, footprint::Access::Write);
  std::vector<FolderId> ancestors;
  if (auto id = folder_id(source)) ancestors.push_back(*id);
  return copy_tree(source, target, ancestors);
}

}  // namespace qel::extensions
