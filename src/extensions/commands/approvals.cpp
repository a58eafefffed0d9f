/*
 * Keeps one JSON record per extension id stating which native code the user approved, and checks
 * an installed extension against it. A record names either a developer folder or a payload digest,
 * and both approval calls write the same file, so a new approval replaces the earlier one
 * whichever kind it was. The check reads the record afresh on each call, so a withdrawal counts
 * from the next check. Nothing here takes the per-id lock itself; callers hold it around their own
 * sequence of steps.
 */
#include "src/extensions/commands/approvals.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <system_error>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/temporary_files.h"
#include "common/unicode.h"
#include "src/extensions/folders.h"

namespace qel::extensions::commands {

namespace fs = std::filesystem;

namespace {

fs::path approval_file(const fs::path& extensions_root, std::string_view extension_id) {
  return approvals_dir(extensions_root) / (std::string(extension_id) + ".json");
}

// Written whole under a temporary name, synced and renamed over the old record.
Status write_approval(const fs::path& extensions_root, std::string_view extension_id, json::Value record) {
  auto fail = [](const std::string& reason) { return Err("failed to record native code approval: " + reason); };
  std::error_code ec;
  const fs::path dir = approvals_dir(extensions_root);
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const fs::path file = approval_file(extensions_root, extension_id);
  const fs::path temporary = files::temporary_beside(file);
  const std::string text = json::dump(record);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  // A short write counts as failure and skips the sync, so a truncated record is not renamed into
  // place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved before close and remove, which may overwrite errno.
  int err = errno;
  // close comes first in the expression so the descriptor is released even when the write failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    fs::remove(temporary, ec);
    return fail(std::error_code(err, std::generic_category()).message());
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    // A second error code keeps the rename's reason in ec for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(ec.message());
  }
  return Ok();
}

// A missing key and a non-string value both give nullopt, which compares unequal to every string.
std::optional<std::string> recorded(const json::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string not_approved_text(std::string_view extension_id) {
  return "native code of extension '" + std::string(extension_id) + "' was not approved by the user";
}

fs::path approvals_dir(const fs::path& extensions_root) {
  fs::path root = extensions_root;
  // A trailing slash leaves an empty filename, so "/a/ext/" is first cut to "/a/ext"; both
  // spellings then give "/a/extension_approvals".
  if (!root.has_filename()) root = root.parent_path();
  return root.parent_path() / "extension_approvals";
}

Status approve_developer_folder(const fs::path& extensions_root, std::string_view extension_id,
                                const fs::path& canonical_folder) {
  return write_approval(extensions_root, extension_id,
                        {{"extensionId", extension_id}, {"developerFolder", canonical_folder.string()}});
}

Status approve_payload_digest(const fs::path& extensions_root, std::string_view extension_id, std::string_view digest) {
  return write_approval(extensions_root, extension_id, {{"extensionId", extension_id}, {"payloadSha256", digest}});
}

Status withdraw_approval(const fs::path& extensions_root, std::string_view extension_id) {
  std::error_code ec;
  // Removing an absent file sets no error, so withdrawing twice succeeds.
  fs::remove(approval_file(extensions_root, extension_id), ec);
  if (ec) return Err("failed to remove native code approval: " + ec.message());
  return Ok();
}

// Fails closed: an unreadable, malformed or mismatched record means not approved. A record of one
// kind cannot satisfy the other, since its key is absent.
bool native_code_approved(const fs::path& extensions_root, const InstalledExtension& installed) {
  auto text = read_file_bytes(approval_file(extensions_root, installed.manifest.id));
  if (!text.ok()) return false;
  auto record = json::parse(*text);
  if (!record.ok() || !record->is_object() || recorded(*record, "extensionId") != installed.manifest.id) return false;
  if (installed.is_developer) {
    // Compared as exact text, so content_dir must be spelled as the canonical folder was when
    // approved.
    return recorded(*record, "developerFolder") == installed.content_dir.string();
  }
  auto approved = recorded(*record, "payloadSha256");
  auto placed = read_file_bytes(installed.install_dir / kPayloadDigestMarker);
  return approved && placed.ok() && unicode::trim(*placed) == *approved;
}

std::unique_lock<std::mutex> lock_extension_id(std::string_view extension_id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> table;
  std::shared_ptr<std::mutex> id_mutex;
  {
    // Guards only the lookup; it is released before waiting on the id's mutex, so a long hold on
    // one id does not block others.
    std::lock_guard guard(table_mutex);
    auto it = table.find(extension_id);
    if (it == table.end()) it = table.emplace(std::string(extension_id), std::make_shared<std::mutex>()).first;
    id_mutex = it->second;
  }
  // The table keeps every mutex it handed out, so the reference stays valid.
  return std::unique_lock<std::mutex>(*id_mutex);
}

}  // namespace qel::extensions::commands
