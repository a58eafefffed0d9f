// BLAKE3 hashing (32-byte digests) over the reference C implementation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qel::blake3 {

using Digest = std::array<uint8_t, 32>;

// Incremental hasher: update() any number of times, then finalize().
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  Hasher& update(std::string_view bytes);
  Hasher& update(const void* data, size_t size);
  // The digest of everything given so far; the hasher may keep taking input afterwards.
  Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest hash(std::string_view bytes);
// Reads the file in blocks, never whole. Fails when the file cannot be opened or read.
Result<Digest> hash_file(const std::filesystem::path& path);
// Lower-case hexadecimal, 64 characters.
std::string to_hex(const Digest& digest);
inline std::string hash_hex(std::string_view bytes) { return to_hex(hash(bytes)); }

}  // namespace qel::blake3
