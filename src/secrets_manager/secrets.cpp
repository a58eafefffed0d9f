#include "src/secrets_manager/secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qel::app::secrets_manager {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;
static_assert(kNonceSize == 12 && kTagSize == 16 && crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);

std::mutex g_key_mu;
std::optional<fs::path> g_key_file;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

nlohmann::json to_json(const Secrets& secrets) {
  nlohmann::json logins = nlohmann::json::object();
  for (const auto& [address, login] : secrets.dashboard_logins) {
    logins[address.as_str()] = {{"username", login.username}, {"password", login.password}};
  }
  return {{"dashboardLogins", std::move(logins)}};
}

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
  out.dashboard_logins.reserve(static_cast<size_t>(std::min<uint64_t>(*count, compact::kMaxPreallocation / kEntrySize)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto address = c.read_url();
    if (!address.ok()) return Err(address.error());
    auto username = c.read_text();
    if (!username.ok()) return Err(username.error());
    auto password = c.read_text();
    if (!password.ok()) return Err(password.error());
    out.dashboard_logins.insert_or_assign(std::move(address).value(),
                                          DashboardLogin{std::move(username).value(), std::move(password).value()});
  }
  return out;
}

// ---- The key ----

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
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

Result<SecretKey> read_key_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Err("Secrets key file missing: " + file.string());
    return Err("Secrets key file unreadable: " + file.string() + ": " + std::strerror(errno));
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
      return Err("Secrets key file unreadable: " + file.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != kKeySize || more != 0) return Err("Secrets key file has the wrong size: " + file.string());
  return key;
}

Result<bool> create_key_file_if_missing(const fs::path& file) {
  if (!sodium_ready()) return Err("the system's random source is unavailable");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Err("Secrets key file could not be created: " + file.string() + ": " + std::strerror(errno));
  }
  SecretKey key;
  randombytes_buf(key.data(), kKeySize);
  size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd, key.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  bool synced = put == kKeySize && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    ::unlink(file.c_str());
    return Err("Secrets key file could not be written: " + file.string());
  }
  return true;
}

// ---- Sealing ----

Result<compact::Bytes> encrypt_secrets(const Secrets& secrets, const SecretKey& key) {
  if (!sodium_ready()) return Err("encryption error: the system's random source is unavailable");
  compact::Bytes plain = encode_secrets(secrets);
  compact::Bytes out(kNonceSize + plain.size() + kTagSize);
  randombytes_buf(out.data(), kNonceSize);
  unsigned long long written = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &written, plain.data(), plain.size(),
                                                     nullptr, 0, nullptr, out.data(), key.data());
  sodium_memzero(plain.data(), plain.size());
  if (rc != 0) return Err("encryption error: the cipher refused the input");
  out.resize(kNonceSize + written);
  return out;
}

Result<Secrets> decrypt_secrets(const compact::Bytes& sealed, const SecretKey& key) {
  if (sealed.size() < kNonceSize) return Err("ciphertext too short");
  if (!sodium_ready()) return Err("decryption error: the cipher is unavailable");
  size_t body = sealed.size() - kNonceSize;
  if (body < kTagSize) return Err("decryption error: authentication failed");
  compact::Bytes plain(body - kTagSize);
  unsigned long long got = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &got, nullptr, sealed.data() + kNonceSize, body,
                                                nullptr, 0, sealed.data(), key.data()) != 0) {
    return Err("decryption error: authentication failed");
  }
  plain.resize(got);
  auto decoded = decode_secrets(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!decoded.ok()) return Err(std::string(compact::message(decoded.error())));
  return std::move(decoded).value();
}

}  // namespace qel::app::secrets_manager
