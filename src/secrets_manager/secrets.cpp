/*
 * Turns the login bundle into sealed bytes and back, and makes and reads the key file used for
 * that. Encrypting runs encode_secrets and then seal_bytes; decrypting runs open_bytes and then
 * decode_secrets, and both overwrite their plain buffers after use. The configured key path is
 * process-wide state behind a mutex, while the reading, making and sealing functions take their
 * path or key as an argument. A new key file is filled under a temporary name first, so a reader
 * of the final name finds a whole key or no file.
 */
#include "src/secrets_manager/secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/temporary_files.h"

namespace qel::app::secrets_manager {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
// Stored bundles are cut at these offsets, so a library with other sizes must fail the build
// instead of misreading them.
static_assert(kNonceSize == 12 && kTagSize == 16 && crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);

// Guards g_key_file, which is empty until configure_key_file runs; readers get a copy, so no
// reference outlives the lock.
std::mutex g_key_mu;
std::optional<fs::path> g_key_file;

bool sodium_ready() {
  // sodium_init answers 1 when the library is already initialised, so only a negative result is a
  // failure. The static keeps the first answer for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The operating system's part of making the key file (a port replaces this one function): the
// bytes go to a temporary file beside `file`, readable only by the user, which is synced and then
// linked to the final name. The final name never shows a partial file, and an existing file there
// is never replaced: then the answer is false and the temporary file goes.
Result<bool> install_new_file(const fs::path& file, const uint8_t* bytes, size_t size) {
  auto os_error = [](const char* what) { return Err(std::string(what) + ": " + std::strerror(errno)); };
  const std::string temp = files::temporary_beside(file).string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return os_error("creating a temporary file");
  size_t put = 0;
  // The mode given to open is narrowed by the umask; fchmod sets exactly read and write for the
  // owner.
  bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  // write may take only part of the bytes, so the loop goes on from what was put.
  while (written && put < size) {
    ssize_t n = ::write(fd, bytes + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else put += static_cast<size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  // close and unlink may overwrite errno, so the failure's own value is kept for the message.
  int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    errno = write_errno;
    return os_error("writing the temporary file");
  }
  // link fails with EEXIST when the name is taken, which gives "never replace" in one atomic step;
  // a check followed by a rename would leave a gap between two makers.
  int placed = ::link(temp.c_str(), file.c_str());
  bool renamed = false;
  if (placed != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
    // A file system without hard links: a rename that refuses to replace.
    placed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    renamed = placed == 0;
  }
  int place_errno = errno;
  // After a link the file has two names and the temporary one must go; after a rename that name no
  // longer exists.
  if (!renamed) ::unlink(temp.c_str());
  if (placed != 0 && place_errno == EEXIST) return false;
  if (placed != 0) {
    errno = place_errno;
    return os_error("putting the file in place");
  }
  // The new name itself survives a crash once the folder is synced.
  int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

nlohmann::json to_json(const Secrets& secrets) {
  // Starts as an object so that an empty bundle gives {} and not null.
  nlohmann::json logins = nlohmann::json::object();
  for (const auto& [address, login] : secrets.dashboard_logins) {
    logins[address.as_str()] = {{"username", login.username}, {"password", login.password}};
  }
  return {{"dashboardLogins", std::move(logins)}};
}

// Built by hand because nlohmann's default object sorts its keys, which would put password before
// username. Dumping the address as a JSON string adds its quotes and escapes.
std::string serialize_json(const Secrets& secrets) {
  std::string text = "{\"dashboardLogins\":{";
  bool first = true;
  for (const auto& [address, login] : secrets.dashboard_logins) {
    if (!first) text += ",";
    first = false;
    text += nlohmann::json(address.as_str()).dump() + ":" + codec::to_text(login);
  }
  return text + "}}";
}

Result<DashboardLogin> dashboard_login_from_json(const nlohmann::json& value) {
  return codec::from_value<DashboardLogin>(value);
}

// The entries follow the unordered map's iteration order, so equal bundles may encode to different
// bytes. Field order within an entry must match decode_secrets.
compact::Bytes encode_secrets(const Secrets& secrets) {
  compact::Bytes out;
  compact::write_varint(out, secrets.dashboard_logins.size());
  for (const auto& [address, login] : secrets.dashboard_logins) {
    compact::write_url(out, address);
    compact::write_text(out, login.username);
    compact::write_text(out, login.password);
  }
  return out;
}

compact::CResult<Secrets> decode_secrets(const compact::Bytes& bytes) {
  compact::Cursor c(bytes.data(), bytes.size());
  auto count = c.read_length();
  if (!count.ok()) return Err(count.error());
  constexpr size_t kEntrySize = sizeof(url::Url) + sizeof(DashboardLogin);
  Secrets out;
  // The count comes from the input, so it only sizes the reservation up to a cap. A count larger
  // than the data holds ends in a read error inside the loop.
  out.dashboard_logins.reserve(static_cast<size_t>(std::min<uint64_t>(*count, compact::kMaxPreallocation / kEntrySize)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto address = c.read_url();
    if (!address.ok()) return Err(address.error());
    auto username = c.read_text();
    if (!username.ok()) return Err(username.error());
    auto password = c.read_text();
    if (!password.ok()) return Err(password.error());
    // If an address occurs twice, the later login replaces the earlier one.
    out.dashboard_logins.insert_or_assign(std::move(address).value(),
                                          DashboardLogin{std::move(username).value(), std::move(password).value()});
  }
  return out;
}

// ---- The key ----

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  // Moving an array copies its bytes, so the source is wiped here to leave one holder of the key.
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

void configure_key_file(fs::path file) {
  std::lock_guard lock(g_key_mu);
  g_key_file = std::move(file);
}

std::optional<fs::path> configured_key_file() {
  std::lock_guard lock(g_key_mu);
  return g_key_file;
}

// The error's kind matters as much as its text: the database code replaces a missing or
// wrong-sized key, but only reports an unreadable one.
Result<SecretKey> read_key_file(const fs::path& file, std::string_view what) {
  const std::string name(what);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Err(Error(name + " missing: " + file.string(), std::string(kKeyMissing)));
    return Err(Error(name + " unreadable: " + file.string() + ": " + std::strerror(errno), std::string(kKeyUnreadable)));
  }
  SecretKey key;
  uint8_t extra = 0;
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(Error(name + " unreadable: " + file.string() + ": " + std::strerror(e), std::string(kKeyUnreadable)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Asks for one byte past the key to notice longer files: with 33 bytes, got is 32 and more is 1,
  // so the size is wrong. With 31 bytes, got already falls short.
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != kKeySize || more != 0) {
    return Err(Error(name + " has the wrong size: " + file.string(), std::string(kKeyWrongSize)));
  }
  return key;
}

Result<bool> create_key_file_if_missing(const fs::path& file, std::string_view what) {
  if (!sodium_ready()) return Err("the system's random source is unavailable");
  SecretKey key;
  randombytes_buf(key.data(), kKeySize);
  auto placed = install_new_file(file, key.data(), kKeySize);
  if (!placed.ok()) {
    return Err(std::string(what) + " could not be written: " + file.string() + ": " + placed.error().message);
  }
  return *placed;
}

// ---- Sealing ----

Result<compact::Bytes> seal_bytes(std::string_view plain, const SecretKey& key) {
  if (!sodium_ready()) return Err("encryption error: the system's random source is unavailable");
  // Laid out as nonce, ciphertext, tag: 100 plain bytes give 12 + 100 + 16 = 128.
  compact::Bytes out(kNonceSize + plain.size() + kTagSize);
  // ChaCha20-Poly1305 must not use a nonce twice under one key, so each call draws a new one and
  // stores it in front for open_bytes.
  randombytes_buf(out.data(), kNonceSize);
  unsigned long long written = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &written,
                                                     reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                                     nullptr, 0, nullptr, out.data(), key.data());
  if (rc != 0) return Err("encryption error: the cipher refused the input");
  out.resize(kNonceSize + written);
  return out;
}

Result<std::string> open_bytes(const compact::Bytes& sealed, const SecretKey& key) {
  if (sealed.size() < kNonceSize) return Err("ciphertext too short");
  if (!sodium_ready()) return Err("decryption error: the cipher is unavailable");
  size_t body = sealed.size() - kNonceSize;
  // Without this check the subtraction below would wrap around for a body shorter than the tag. A
  // body of exactly 16 bytes is an empty text.
  if (body < kTagSize) return Err("decryption error: authentication failed");
  std::string plain(body - kTagSize, '\0');
  unsigned long long got = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &got, nullptr,
                                                sealed.data() + kNonceSize, body, nullptr, 0, sealed.data(),
                                                key.data()) != 0) {
    return Err("decryption error: authentication failed");
  }
  plain.resize(got);
  return plain;
}

Result<compact::Bytes> encrypt_secrets(const Secrets& secrets, const SecretKey& key) {
  compact::Bytes plain = encode_secrets(secrets);
  auto sealed = seal_bytes({reinterpret_cast<const char*>(plain.data()), plain.size()}, key);
  // Wiped before the result is looked at, so a failed sealing clears the plain logins too.
  sodium_memzero(plain.data(), plain.size());
  return sealed;
}

Result<Secrets> decrypt_secrets(const compact::Bytes& sealed, const SecretKey& key) {
  auto plain = open_bytes(sealed, key);
  if (!plain.ok()) return Err(std::move(plain).error());
  compact::Bytes bytes(plain->begin(), plain->end());
  // The opened text now exists twice; this copy goes at once, the other after decoding, whether or
  // not that succeeds.
  sodium_memzero(plain->data(), plain->size());
  auto decoded = decode_secrets(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  if (!decoded.ok()) return Err(std::string(compact::message(decoded.error())));
  return std::move(decoded).value();
}

}  // namespace qel::app::secrets_manager
