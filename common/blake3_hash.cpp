/*
 * Wraps the C hasher behind an opaque state, so that strings, raw blocks and whole files go
 * through the same initialise, update and finalize sequence.
 */
#include "common/blake3_hash.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"

#include "common/encoding.h"

namespace qel::blake3 {

struct Hasher::State {
  blake3_hasher h;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
Hasher::~Hasher() = default;
// A moved-from hasher holds no state, so it must be assigned a new one before update() or
// finalize() is called on it again.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Hasher& Hasher::update(const void* data, size_t size) {
  blake3_hasher_update(&state_->h, data, size);
  return *this;
}

Hasher& Hasher::update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

Digest Hasher::finalize() const {
  Digest d{};
  blake3_hasher_finalize(&state_->h, d.data(), d.size());
  return d;
}

Digest hash(std::string_view bytes) { return Hasher().update(bytes).finalize(); }

Result<Digest> hash_file(const std::filesystem::path& path) {
  auto opened = files::open_regular_file(path);
  if (!opened) return Err(Error(path.string() + ": " + files::failure_reason(opened.error(), 0)));
  Hasher hasher;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(opened->fd(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered a byte; asking again neither skips nor
      // repeats input.
      if (errno == EINTR) continue;
      // errno is saved at once, since building the message may overwrite it.
      const int e = errno;
      return Err(Error(path.string() + ": " + std::strerror(e)));
    }
    // Zero bytes means the end of the file; an empty file gives the digest of no input.
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<size_t>(n));
  }
  return hasher.finalize();
}

std::string to_hex(const Digest& digest) {
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace qel::blake3
