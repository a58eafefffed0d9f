/*
 * Keeps artifacts as files below one recorded root, and signs and checks the links that download
 * them. An upload starts as an empty file, grows by appends and is renamed to its object's path; a
 * discard, or a chunk that finds the disk full, unlinks it instead. Object keys and upload ids
 * reach the disk only through path_names, which splits them and refuses what is not a plain name.
 * The root, server address and link key sit in process-wide cells that are set at most once, and
 * an operation that needs an empty one answers FailedPrecondition.
 */
#include "qel_dashboard_server/artifacts/local_storage.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "common/utc_time.h"
#include "qel_dashboard_server/artifacts/keys.h"
#include "qel_dashboard_server/artifacts/sigv4.h"
#include "qel_dashboard_server/utils/jwt.h"

namespace qel::dashboard_server::artifacts {
namespace fs = std::filesystem;

namespace {

// Set once at start-up, never freed: readers may hold the pointers for the rest of the process.
std::atomic<const fs::path*> g_root{nullptr};
std::atomic<const std::string*> g_download_server{nullptr};
// Read here only by local_download_url; signing and verifying take the key as an argument.
std::atomic<const std::vector<uint8_t>*> g_link_key{nullptr};

// Of two racing callers one wins; the other frees its own copy, which no reader has seen, and gets
// false. The release on success pairs with the readers' acquire loads, so that a reader who sees
// the pointer also sees the whole value.
template <class T>
bool set_once(std::atomic<const T*>& cell, T value) {
  auto* fresh = new T(std::move(value));
  const T* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return false;
  }
  return true;
}

RpcStatus failed_precondition(std::string m) { return rpc_status(StatusCode::kFailedPrecondition, std::move(m)); }

Result<fs::path, RpcStatus> recorded_root() {
  const fs::path* root = g_root.load(std::memory_order_acquire);
  if (!root) return Err(failed_precondition("Local artifact storage is not initialized for this server"));
  return *root;
}

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

enum class Component { Name, Skip, Unsafe };

// The first two characters decide: "C:" and "c:x" are drives, "1:" and "ab:" are not.
bool is_drive(std::string_view piece) {
  return piece.size() >= 2 && piece[1] == ':' &&
         ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
}

// The names of a relative path ("/" and "\" both separate), or none when a component is not a
// plain name; `visit` sees each name in order and may refuse it with a status.
template <class Visit>
Result<std::vector<std::string>, RpcStatus> path_names(std::string_view text, const RpcStatus& unsafe, Visit&& visit) {
  std::vector<std::string> names;
  // Refused before the loop, which skips empty pieces and would read "/a" as "a".
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return Err(unsafe);
  bool first = true;
  size_t start = 0;
  // "<=" lets the empty piece after a trailing separator have its turn, and start then passes the
  // size: "a//b\c/" gives a, b, c.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == ".") {
      // "./a" is refused while "a/./b" gives a, b.
      if (first) return Err(unsafe);
      continue;
    }
    first = false;
    // ".." is refused rather than resolved, even where "a/../b" would stay inside, so joined names
    // cannot climb above their base.
    if (piece == ".." || is_drive(piece)) return Err(unsafe);
    // Names are judged from left to right and the first bad one picks the status: the key
    // ".uploads/.." is answered as reserved, not as unsafe.
    QEL_TRY_VOID(visit(piece));
    names.emplace_back(piece);
  }
  return names;
}

// A disk (or quota) that takes no more bytes: the partial upload is removed, so that what it held
// goes back to the disk, and the answer says so.
RpcStatus storage_full(const fs::path& upload, int error) {
  ::unlink(upload.c_str());
  // The text comes from the error passed in, since unlink may have changed errno.
  return rpc_status(StatusCode::kResourceExhausted, "Not enough disk space for local artifact upload " +
                                                        upload.string() + ": " + os_text(error) +
                                                        "; the partial upload was removed, start it again");
}

// "/=" drops the base when its right side is absolute. Names from path_names hold no separator, so
// each adds exactly one level.
fs::path join(const fs::path& base, const std::vector<std::string>& names) {
  fs::path out = base;
  for (const auto& n : names) out /= n;
  return out;
}

}  // namespace

Result<void, RpcStatus> init_local_storage_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    return Err(internal_error("Failed to create local artifact storage root " + root.string() + ": " + ec.message()));
  }
  // Recorded only after the directory exists, so a failed creation leaves the cell empty and the
  // call can be repeated.
  if (!set_once(g_root, root)) {
    return Err(rpc_status(StatusCode::kAlreadyExists, "Local artifact storage root is already initialized"));
  }
  return {};
}

Result<void, RpcStatus> set_local_download_server(std::string base_address) {
  if (!set_once(g_download_server, std::move(base_address))) {
    return Err(rpc_status(StatusCode::kAlreadyExists, "Local artifact download server is already initialized"));
  }
  return {};
}

Result<void, RpcStatus> set_local_link_key(std::vector<uint8_t> key) {
  if (!set_once(g_link_key, std::move(key))) {
    return Err(rpc_status(StatusCode::kAlreadyExists, "Local artifact link key is already initialized"));
  }
  return {};
}

Result<fs::path, RpcStatus> resolve_local_object_path(const fs::path& root, std::string_view object_key) {
  // A NUL would end the path where the system reads it, reaching the object of a shorter key.
  if (has_control_character(object_key)) {
    return Err(invalid_argument("Local artifact object key contains a control character"));
  }
  const RpcStatus unsafe = invalid_argument("Local artifact object key contains an unsafe path component");
  QEL_TRY(auto names, path_names(object_key, unsafe, [](std::string_view name) -> Result<void, RpcStatus> {
            // Reserved at every depth, not just the first. Without this a key could name the file
            // of a running upload, and delete_local_object or a completed upload could remove or
            // replace it.
            if (name == kUploadsFolder) return Err(invalid_argument("Local artifact object key uses a reserved path"));
            // The file system holds no longer name: refused before anything is stored.
            if (name.size() > kMaxPathNameBytes) {
              return Err(invalid_argument("Local artifact object key has a path component longer than " +
                                          std::to_string(kMaxPathNameBytes) + " bytes"));
            }
            return {};
          }));
  // Only the empty key gets this far: one made of separators begins with one, and a leading "." is
  // refused too.
  if (names.empty()) return Err(invalid_argument("Local artifact object key cannot be empty"));
  fs::path path = join(root, names);
  // The root counts as well: one of 95 bytes leaves 3999 for the key after the joining "/".
  if (path.native().size() > kMaxLocalPathBytes) {
    return Err(invalid_argument("Local artifact object key makes a path longer than " +
                                std::to_string(kMaxLocalPathBytes) + " bytes"));
  }
  return path;
}

Result<fs::path, RpcStatus> local_upload_path(const fs::path& root, std::string_view upload_id) {
  if (has_control_character(upload_id)) {
    return Err(invalid_argument("Local artifact upload id contains a control character"));
  }
  const RpcStatus unsafe = invalid_argument("Local artifact upload id contains an unsafe path component");
  QEL_TRY(auto names, path_names(upload_id, unsafe, [](std::string_view) -> Result<void, RpcStatus> { return {}; }));
  // An empty id would name the uploads folder itself.
  if (names.empty()) return Err(unsafe);
  return join(root / kUploadsFolder, names);
}

Result<void, RpcStatus> check_local_key_prefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  // Only the key rules matter here, so the root is empty and the limit on the whole path measures
  // the prefix alone.
  QEL_TRY_VOID(resolve_local_object_path(fs::path(), prefix));
  return {};
}

Result<std::string, RpcStatus> create_local_upload(std::string_view object_key) {
  QEL_TRY(fs::path root, recorded_root());
  // Checked for its status only: a key that completion would refuse is turned away before any data
  // is sent. The key is not stored with the upload, so later calls bring it again.
  QEL_TRY_VOID(resolve_local_object_path(root, object_key));
  const std::string upload_id = new_uuid_v4();
  QEL_TRY(fs::path file, local_upload_path(root, upload_id));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return Err(internal_error("Failed to create local artifact upload directory " + file.parent_path().string() +
                              ": " + ec.message()));
  }
  // The file has to exist from here on, because append_local_chunk does not create it. The
  // owner-only mode stays with the file when it is renamed to its object.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(internal_error("Failed to create local artifact upload " + file.string() + ": " + os_text(errno)));
  ::close(fd);
  return upload_id;
}

// Chunks land in the order of the calls: part_number goes only into the answer, so parts must be
// sent in order, and one sent twice is stored twice.
Result<std::string, RpcStatus> append_local_chunk(std::string_view object_key, std::string_view upload_id,
                                                  int32_t part_number, std::string_view data) {
  QEL_TRY(fs::path root, recorded_root());
  QEL_TRY_VOID(resolve_local_object_path(root, object_key));
  QEL_TRY(fs::path file, local_upload_path(root, upload_id));
  // Without O_CREAT a chunk for a completed or discarded upload fails, instead of starting a new
  // file that lacks the earlier bytes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return Err(failed_precondition("Failed to open local artifact upload " + file.string() + ": " + os_text(errno)));
  }
  // write may take less than it is given: of 10 bytes it may take 6, and the next turn offers the
  // other 4.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close can overwrite errno. A write of 0 bytes sets no errno and is reported as
      // EIO.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      if (error == ENOSPC || error == EDQUOT) return Err(storage_full(file, error));
      return Err(internal_error("Failed to append local artifact upload " + file.string() + ": " + os_text(error)));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write, a full quota among them, only at close, so it is
  // handled like write.
  if (::close(fd) != 0) {
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT) return Err(storage_full(file, error));
    return Err(internal_error("Failed to append local artifact upload " + file.string() + ": " + os_text(error)));
  }
  return "local-" + std::to_string(part_number) + "-" + std::to_string(data.size());
}

Result<void, RpcStatus> complete_local_upload(std::string_view object_key, std::string_view upload_id) {
  QEL_TRY(fs::path root, recorded_root());
  QEL_TRY(fs::path object, resolve_local_object_path(root, object_key));
  QEL_TRY(fs::path upload, local_upload_path(root, upload_id));
  std::error_code ec;
  // Made here and not when the upload opens, so an abandoned upload leaves no empty object
  // directories.
  fs::create_directories(object.parent_path(), ec);
  if (ec) {
    return Err(internal_error("Failed to create local artifact directory " + object.parent_path().string() + ": " +
                              ec.message()));
  }
  // The rename swaps the whole file in at once, so a reader of the object's path meets no
  // half-written one. A file already there is replaced.
  fs::rename(upload, object, ec);
  if (ec) {
    return Err(internal_error("Failed to complete local artifact upload " + upload.string() + " -> " +
                              object.string() + ": " + ec.message()));
  }
  return {};
}

Result<void, RpcStatus> discard_local_upload(std::string_view upload_id) {
  QEL_TRY(fs::path root, recorded_root());
  QEL_TRY(fs::path file, local_upload_path(root, upload_id));
  // A missing file counts as done, so a discard can be repeated or can follow a full disk that
  // already removed the upload.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Err(internal_error("Failed to remove local artifact upload " + file.string() + ": " + os_text(errno)));
  }
  return {};
}

Result<std::vector<std::string>, RpcStatus> local_upload_ids() {
  QEL_TRY(fs::path root, recorded_root());
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(root / kUploadsFolder, ec);
  // The folder appears with the first upload, so its absence means there are none.
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) return Err(internal_error("Failed to read local artifact uploads " + (root / kUploadsFolder).string() + ": " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ids.push_back(it->path().filename().string());
  }
  // A failed increment can end the loop just as the last entry does; without this second look a
  // partial list would pass for a full one.
  if (ec) return Err(internal_error("Failed to read local artifact uploads " + (root / kUploadsFolder).string() + ": " + ec.message()));
  return ids;
}

Result<void, RpcStatus> delete_local_object(std::string_view object_key) {
  QEL_TRY(fs::path root, recorded_root());
  QEL_TRY(fs::path object, resolve_local_object_path(root, object_key));
  // Directories that this leaves empty stay in place.
  if (::unlink(object.c_str()) != 0 && errno != ENOENT) {
    return Err(internal_error("Failed to delete local artifact object " + object.string() + ": " + os_text(errno)));
  }
  return {};
}

std::string encode_object_key(std::string_view key) {
  // RFC 3986 encoding with "/" kept, and "~" encoded as well.
  std::string encoded = sigv4::uri_encode(key, true), out;
  for (char c : encoded) {
    if (c == '~') {
      out += "%7E";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string local_link_signature(const std::vector<uint8_t>& key, std::string_view object_key, uint64_t expires) {
  // The raw key is signed, not its percent-encoded form, so a verifier needs the decoded key. Keys
  // that pass resolve_local_object_path hold no newline, which keeps the border between key and
  // expiry unambiguous.
  std::string message(object_key);
  message += '\n';
  message += std::to_string(expires);
  auto mac = jwt::hmac_sha256(key, message);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

bool verify_local_link(const std::vector<uint8_t>& key, std::string_view object_key, std::string_view expires,
                       std::string_view signature, uint64_t now) {
  // 19 digits reach at most 9999999999999999999, which fits in 64 bits, so the sum below cannot
  // overflow.
  if (expires.empty() || expires.size() > 19) return false;
  uint64_t at = 0;
  for (char c : expires) {
    if (c < '0' || c > '9') return false;
    at = at * 10 + static_cast<uint64_t>(c - '0');
  }
  // The last second still counts: a link that expires at 100 passes at 100 and fails at 101.
  if (at < now) return false;
  const std::string expected = local_link_signature(key, object_key, at);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return signature.size() == expected.size() && CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

Result<std::string, RpcStatus> local_download_url(std::string_view object_key, uint64_t lifetime_seconds) {
  QEL_TRY(fs::path root, recorded_root());
  QEL_TRY_VOID(resolve_local_object_path(root, object_key));
  const std::string* address = g_download_server.load(std::memory_order_acquire);
  if (!address) return Err(failed_precondition("Local artifact download server is not initialized"));
  const std::vector<uint8_t>* key = g_link_key.load(std::memory_order_acquire);
  if (!key) return Err(failed_precondition("Local artifact link key is not initialized"));
  std::string base = *address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto now = utc::unix_seconds_now();
  // At 1000 with a lifetime of 3600 the link expires at 4600. An unreadable clock counts as 0, so
  // with an ordinary lifetime the link is long expired rather than valid for too long.
  const uint64_t expires = (now.ok() ? *now : 0) + lifetime_seconds;
  return base + "/" + encode_object_key(object_key) + "?expires=" + std::to_string(expires) +
         "&signature=" + local_link_signature(*key, object_key, expires);
}

}  // namespace qel::dashboard_server::artifacts
