/*
 * Reads a model's context length out of a GGUF file's metadata and supplies small helpers for
 * downloads, error messages and JSON. The GGUF path maps a regular file, walks its key/value pairs
 * in order through a bounds-checked cursor, and stops at the first matching key or the first
 * failed read. Every pair before the match has to be skipped exactly, because the format gives no
 * offsets to jump to. The remaining helpers keep no state: they derive a path, wrap an error code
 * or convert a value.
 */
#include "src/utils/app_utils.h"

#include "common/footprint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"

namespace qel::app::utils {

namespace fs = std::filesystem;

namespace {

// A download's partial file and its validator are parts of the file they become: a call's
// footprint counts a touch of either as one of that file.
const bool kPartialsNamed = [] {
  // This suffix has to stay equal to the one partial_download_path appends, or partial files would
  // no longer be counted with their target.
  footprint::companion_suffix(".QelTarvelDownload");
  footprint::companion_suffix(".QelTarvelDownload.validator");
  return true;
}();

}  // namespace

namespace {

// GGUF value types.
enum : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8,
  kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Cursor over borrowed memory. It relies on pos_ <= size_, so that size_ - pos_ cannot wrap;
// comparing against that remainder also avoids overflow when a length from the file is huge.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  bool read(T& out) {
    if (size_ - pos_ < sizeof(T)) return false;
    std::memcpy(&out, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool skip(uint64_t n) {
    if (size_ - pos_ < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // The view points into the mapped bytes and dies with the mapping. On failure the length may
  // already be consumed, so the caller has to stop reading.
  bool read_string(std::string_view& out) {
    uint64_t len = 0;
    if (!read(len) || size_ - pos_ < len) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return true;
  }
  // Unchecked: the caller must keep p within the data size.
  void seek(size_t p) { pos_ = p; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Zero means no fixed size: a string, an array or an unknown type.
size_t scalar_size(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Skips a value of the type; false when it cannot be read.
bool skip_value(Reader& r, uint32_t type, int depth = 0) {
  if (size_t n = scalar_size(type)) return r.skip(n);
  if (type == kString) {
    std::string_view s;
    return r.read_string(s);
  }
  // Depth starts at 0, so four levels of nested arrays are accepted and a fifth is refused, which
  // bounds the recursion.
  if (type == kArray && depth < 4) {
    uint32_t element = 0;
    uint64_t count = 0;
    if (!r.read(element) || !r.read(count)) return false;
    // Scalars are skipped in one step: 1000 kU32 elements move the cursor 4000 bytes. The division
    // rejects a count whose product would wrap to a small skip.
    if (size_t n = scalar_size(element)) return count <= UINT64_MAX / n && r.skip(count * n);
    for (uint64_t i = 0; i < count; ++i) {
      if (!skip_value(r, element, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// The stored type decides width and sign: four 0xFF bytes give 4294967295 as kU32, but nullopt as
// kI32, where they mean -1.
std::optional<uint64_t> read_unsigned(Reader& r, uint32_t type) {
  auto take = [&r]<class T>(T) -> std::optional<uint64_t> {
    T v{};
    if (!r.read(v)) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return std::nullopt;
    }
    return static_cast<uint64_t>(v);
  };
  switch (type) {
    case kU8: return take(uint8_t{});
    case kI8: return take(int8_t{});
    case kU16: return take(uint16_t{});
    case kI16: return take(int16_t{});
    case kU32: return take(uint32_t{});
    case kI32: return take(int32_t{});
    case kU64: return take(uint64_t{});
    case kI64: return take(int64_t{});
    default: return std::nullopt;  // a boolean, a float or a text is no length
  }
}

ContextError context_error(std::string what, const fs::path& p, std::error_code cause) {
  return {std::move(what) + unicode::to_valid_utf8(p.native()), cause};
}

}  // namespace

// Nullopt means the file could not be opened or read; false means it was read but is shorter than
// four bytes or starts differently.
std::optional<bool> begins_with_gguf_magic(const std::filesystem::path& file) {
  auto opened = files::open_regular_file(file);
  if (!opened.ok()) return std::nullopt;
  char magic[4] = {};
  const ssize_t got = ::pread(opened->fd(), magic, sizeof magic, 0);
  if (got < 0) return std::nullopt;
  return got == sizeof magic && std::memcmp(magic, "GGUF", sizeof magic) == 0;
}

std::optional<uint64_t> extract_n_ctx_train_from_gguf(const fs::path& file) {
  // Opened by common/files (a FIFO without a writer would wait here for good) and checked on the
  // opened file: only a regular file is mapped.
  auto opened = files::open_regular_file(file);
  // The fixed header takes 24 bytes, with the pair count at offset 16. This check covers the magic
  // comparison and both seeks below.
  if (!opened.ok() || opened->size() < 24) return std::nullopt;
  size_t size = static_cast<size_t>(opened->size());
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->fd(), 0);
  if (map == MAP_FAILED) return std::nullopt;
  Reader r(static_cast<const uint8_t*>(map), size);
  std::optional<uint64_t> found;
  uint64_t pairs = 0;
  // A file that does not start with the magic is no GGUF file, whatever follows.
  const bool gguf = std::memcmp(map, "GGUF", 4) == 0;
  r.seek(16);
  if (gguf && r.read(pairs)) {
    r.seek(24);
    for (uint64_t i = 0; i < pairs; ++i) {
      std::string_view key;
      uint32_t type = 0;
      if (!r.read_string(key) || !r.read(type)) break;
      // Keys carry an architecture prefix, as in "llama.context_length", so only the ending is
      // compared. The first match ends the search even if its value is unusable.
      if (key.ends_with("context_length")) {
        found = read_unsigned(r, type);
        break;
      }
      if (!skip_value(r, type)) break;
    }
  }
  ::munmap(map, size);
  if (found) QEL_DEBUG("ponterra_lib::commands::extract_n_ctx_train_from_gguf", "Found n_ctx_train in GGUF: {}", *found);
  return found;
}

fs::path partial_download_path(const fs::path& target) {
  std::string name = target.filename().string();
  // A target ending in a slash has no filename and gets "unknown.QelTarvelDownload" inside that
  // directory.
  if (name.empty() || !unicode::is_valid_utf8(name)) name = "unknown";
  fs::path out = target;
  out.replace_filename(name + ".QelTarvelDownload");
  return out;
}

ContextError open_temp_append_error(const fs::path& temp, std::error_code cause) {
  return context_error("Failed to open temporary file for append: ", temp, cause);
}
ContextError create_temp_error(const fs::path& temp, std::error_code cause) {
  return context_error("Failed to create temporary file: ", temp, cause);
}
ContextError replace_file_error(const fs::path& target, std::error_code cause) {
  return context_error("Failed to replace existing file: ", target, cause);
}

// Accepts "x", {"String": "x"} or {"string": "x"}. A "String" member that is not text falls
// through to "string".
std::optional<std::string> string_from_tagged_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"String", "string"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Starting from an explicit array makes an empty list serialize as [] instead of null.
nlohmann::json documents_json(const std::vector<DocumentEntry>& documents) {
  nlohmann::json out = nlohmann::json::array();
  for (const DocumentEntry& d : documents) out.push_back({{"name", d.name}, {"chunks", d.chunks}});
  return out;
}

// Arrays keep order and repeated first elements, as in [["a","1"],["a","2"]], which an object
// keyed by them would lose.
nlohmann::json text_pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [a, b] : pairs) out.push_back(nlohmann::json::array({a, b}));
  return out;
}

}  // namespace qel::app::utils
