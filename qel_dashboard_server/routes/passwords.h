// Password hashes and random codes. A password is stored as the PHC string of an Argon2id hash
// (version 19, m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash); a stored hash names its own
// algorithm, version and parameters, and a verification uses exactly what it says. Activation and
// reset codes are 32 characters of A-Z, a-z and 0-9 from the system's secure random source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::routes {

inline constexpr uint32_t kArgon2MemoryKib = 19456;
inline constexpr uint32_t kArgon2Iterations = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;
inline constexpr size_t kTokenLength = 32;
inline constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A PHC string: $<id>[$v=<version>][$<name>=<value>[,...]][$<salt>[$<hash>]], salt and hash in
// unpadded standard Base64.
struct PhcString {
  std::string algorithm;
  std::optional<uint32_t> version;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::vector<uint8_t>> salt;
  std::optional<std::vector<uint8_t>> hash;
};
// The parsed string, or an error whose message says what is wrong.
Result<PhcString> parse_phc(std::string_view text);

// At most hash_slots() Argon2 computations run at once (each holds its memory, 19 MiB for our own
// hashes): the slots are the cores. Every computation holds a HashTurn; further callers wait their
// turn under the deadline and the cancellation of the call they serve (utils::current_call):
// DeadlineExceeded "Deadline exceeded while waiting for a password hash" or Cancelled "Cancelled".
size_t hash_slots();
class HashTurn {
 public:
  HashTurn(HashTurn&& other) noexcept : held_(other.held_) { other.held_ = false; }
  HashTurn& operator=(HashTurn&&) = delete;
  HashTurn(const HashTurn&) = delete;
  ~HashTurn();

 private:
  friend Result<HashTurn, RpcStatus> take_hash_turn();
  HashTurn() = default;
  bool held_ = true;
};
Result<HashTurn, RpcStatus> take_hash_turn();

// Recomputes the hash over `password` as the string says (argon2id, argon2i or argon2d; version 19
// or 16, none meaning 19; parameters m, t and p; a hash of 10 to 64 bytes) and compares in
// constant time. Fails with "invalid password" on a mismatch, and with the reason when the string
// names something this server cannot verify. The caller holds a HashTurn.
Status check_password(std::string_view password, const PhcString& stored);

// The stored text for a password, with a fresh salt; Internal "hash_password_error: ..." on failure.
// This and verify_password take their HashTurn themselves.
Result<std::string, RpcStatus> hash_password(std::string_view password);
// True on a match, false for a wrong password or a hash this server cannot verify; Internal
// "stored_password_hash_invalid: <parse error>" when the stored text is no PHC string.
Result<bool, RpcStatus> verify_password(std::string_view password, std::string_view stored);

// A fresh 32-character code (activation tokens, reset codes).
std::string generate_token();

// Lower-case hexadecimal SHA-256 of the text: what is stored of a reset code.
std::string sha256_hex(std::string_view text);

}  // namespace qel::dashboard_server::routes
