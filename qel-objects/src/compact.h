// The compact binary form: values as the plain concatenation of their parts in declaration order.
//   varint   unsigned LEB128, fewest bytes written; lengths/counts up to 10 bytes (10th byte 0 or 1),
//            variant indexes up to 5 bytes (5th byte at most 0x0F); longer encodings of a number read
//   bool     00 / 01
//   text     byte length, then UTF-8 bytes
//   optional 00 (absent) or 01 and the value
//   union    variant index, then the variant's fields
//   map      element count, then key and value of each entry
// Failures are one of seven kinds, each with one fixed message and no further detail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "qel-objects/src/model.h"

namespace qel_objects {

enum class CompactErrorKind : uint8_t { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, Refused, Unwritable };

struct CompactError {
  CompactErrorKind kind = CompactErrorKind::Refused;
  CompactError() = default;
  CompactError(CompactErrorKind k) : kind(k) {}
  std::string_view message() const;
  bool operator==(const CompactError&) const = default;
};

template <class T>
using CompactResult = qel::Result<T, CompactError>;
using CompactStatus = qel::Result<void, CompactError>;

inline qel::Unexpected<CompactError> compact_fail(CompactErrorKind k) { return {CompactError(k)}; }

// No more than this many bytes are reserved in advance for the elements of a map or list.
inline constexpr size_t kCompactReservationCap = size_t{1} << 20;
// How many elements of `element_size` bytes may be reserved for a count read from the input.
inline size_t compact_reservation(uint64_t count, size_t element_size) {
  const uint64_t cap = kCompactReservationCap / (element_size ? element_size : 1);
  return static_cast<size_t>(count < cap ? count : cap);
}

class CompactWriter {
 public:
  void varint(uint64_t v);
  void variant_index(uint32_t v) { varint(v); }
  void boolean(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void text(std::string_view s);
  // Fails with Unwritable unless the path is valid UTF-8.
  CompactStatus path(const std::filesystem::path& p);
  void url(const qel::url::Url& u) { text(u.as_str()); }
  // The tag byte of an optional value; the caller writes the value after a true tag.
  void option_tag(bool present) { boolean(present); }
  void optional_text(const std::optional<std::string>& s);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// A cursor over the input, which must outlive it; it never reads past the end.
class CompactReader {
 public:
  explicit CompactReader(std::string_view input) : in_(input) {}

  CompactResult<uint64_t> count();          // lengths and element counts
  CompactResult<uint32_t> variant_index();  // union tags
  CompactResult<bool> boolean();
  CompactResult<std::string> text();
  CompactResult<std::filesystem::path> path();
  // Refused when the text is not an absolute URL.
  CompactResult<qel::url::Url> url();
  // The tag of an optional value: true when a value follows.
  CompactResult<bool> option_tag();
  CompactResult<std::optional<std::string>> optional_text();
  CompactResult<std::optional<std::filesystem::path>> optional_path();

  size_t position() const { return pos_; }

 private:
  CompactResult<uint64_t> varint(int max_bytes, uint8_t last_max);
  CompactResult<uint8_t> byte();

  std::string_view in_;
  size_t pos_ = 0;
};

// A map: its element count, then each key and value. A repeated key keeps the later value. The count
// is not trusted for memory: at most kCompactReservationCap bytes are reserved before reading.
template <class Map, class ReadKey, class ReadValue>
CompactResult<Map> read_compact_map(CompactReader& r, ReadKey&& read_key, ReadValue&& read_value) {
  QEL_TRY(uint64_t n, r.count());
  Map m;
  if constexpr (requires { m.reserve(size_t{0}); })
    m.reserve(compact_reservation(n, sizeof(typename Map::value_type)));
  for (uint64_t i = 0; i < n; ++i) {
    QEL_TRY(auto key, read_key(r));
    QEL_TRY(auto value, read_value(r));
    m.insert_or_assign(std::move(key), std::move(value));
  }
  return m;
}

template <class Map, class WriteKey, class WriteValue>
void write_compact_map(CompactWriter& w, const Map& m, WriteKey&& write_key, WriteValue&& write_value) {
  w.varint(m.size());
  for (const auto& [k, v] : m) {
    write_key(w, k);
    write_value(w, v);
  }
}

namespace model {
// The compact form of an entry: variant index 0..3, then the variant's fields in declaration order.
CompactResult<std::string> serialize_compact(const ModelDownloadEntry& entry);
// Reads from the first byte and stops after the entry's last field; later bytes are ignored.
CompactResult<ModelDownloadEntry> deserialize_compact(std::string_view bytes);
}  // namespace model

}  // namespace qel_objects
