// The dashboard logins by server address, sealed as one bundle with ChaCha20-Poly1305 under a
// 32-byte key kept in a file of the installation (never in the database, never logged).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/compact.h"
#include "common/result.h"
#include "common/url.h"

namespace qel::app::secrets_manager {

struct DashboardLogin {
  std::string username;
  std::string password;
  bool operator==(const DashboardLogin&) const = default;
};

struct Secrets {
  std::unordered_map<url::Url, DashboardLogin> dashboard_logins;
  bool operator==(const Secrets&) const = default;
};

// {"dashboardLogins": {address: {"username": ..., "password": ...}, ...}}
nlohmann::json to_json(const Secrets& secrets);
// The same as JSON text, each login's members in the order username, password.
std::string serialize_json(const Secrets& secrets);
// From {"username", "password"} (other keys ignored) or ["username", "password"].
Result<DashboardLogin> dashboard_login_from_json(const nlohmann::json& value);

// The compact form: login count, then per login the address, user name and password as texts.
compact::Bytes encode_secrets(const Secrets& secrets);
compact::CResult<Secrets> decode_secrets(const compact::Bytes& bytes);

// ---- The key ----

inline constexpr size_t kKeySize = 32;
inline constexpr const char* kKeyFileName = "secrets.key";

// The key in a buffer of its own, overwritten with zeros when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  ~SecretKey();
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// Where the key lives: the file in the application-data folder, set by the start-up.
void configure_key_file(std::filesystem::path file);
std::optional<std::filesystem::path> configured_key_file();

// Reads the key. Errors: "Secrets key file missing: {path}", "Secrets key file unreadable:
// {path}: {reason}", "Secrets key file has the wrong size: {path}" (never a fresh key), of the
// kinds below; another key file names itself with `what` in place of "Secrets key file".
inline constexpr std::string_view kKeyMissing = "missing";
inline constexpr std::string_view kKeyUnreadable = "unreadable";
inline constexpr std::string_view kKeyWrongSize = "wrong_size";
Result<SecretKey> read_key_file(const std::filesystem::path& file, std::string_view what = "Secrets key file");
// Writes 32 random bytes to a new file readable only by the user; never replaces a file. The file
// appears whole or not at all, so makers racing on one path end with one key: read it back.
// Answers true when it made the file.
Result<bool> create_key_file_if_missing(const std::filesystem::path& file, std::string_view what = "Secrets key file");

// ---- Sealing ----

// A fresh 12-byte nonce, the ciphertext of `plain` and the 16-byte tag.
Result<compact::Bytes> seal_bytes(std::string_view plain, const SecretKey& key);
// "ciphertext too short" or "decryption error: ...".
Result<std::string> open_bytes(const compact::Bytes& sealed, const SecretKey& key);
// The compact bundle sealed as above.
Result<compact::Bytes> encrypt_secrets(const Secrets& secrets, const SecretKey& key);
// "ciphertext too short", "decryption error: ..." or the compact decoding's message.
Result<Secrets> decrypt_secrets(const compact::Bytes& sealed, const SecretKey& key);

}  // namespace qel::app::secrets_manager

#include "common/codec.h"

namespace qel::app::secrets_manager {

constexpr auto qel_record(codec::tag<DashboardLogin>) {
  using namespace codec;
  return record<DashboardLogin>("DashboardLogin", required("username", &DashboardLogin::username),
                                required("password", &DashboardLogin::password));
}

}  // namespace qel::app::secrets_manager
