// The system's compact binary form: unsigned LEB128 varints, length-prefixed UTF-8 text, one tag
// byte for optional values, values concatenated in declaration order with no header or padding.
// Writers append to a byte buffer; a Cursor reads with bounds checks and fails with one of the
// CompactError kinds, each with one fixed message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace qel::compact {

enum class CompactError : unsigned char { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, Refused, Unwritable };

std::string_view message(CompactError e);
inline Error to_error(CompactError e) { return Error(std::string(message(e)), "compact"); }

template <class T>
using CResult = Result<T, CompactError>;

using Bytes = std::vector<uint8_t>;

// Writing: the fewest bytes for a varint.
void write_varint(Bytes& out, uint64_t v);
void write_bool(Bytes& out, bool v);
void write_text(Bytes& out, std::string_view text);
inline void write_url(Bytes& out, const url::Url& u) { write_text(out, u.as_str()); }

// Most bytes a reader reserves in advance for a collection, whatever count it read.
inline constexpr size_t kMaxPreallocation = 1024 * 1024;

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : data_(bytes) {}
  Cursor(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  // Lengths and counts: at most 10 bytes, the tenth 0 or 1.
  CResult<uint64_t> read_length();
  // Variant indexes: at most 5 bytes, the fifth at most 15.
  CResult<uint32_t> read_variant_index();
  CResult<bool> read_bool();
  // The tag byte of an optional value: true when a value follows.
  CResult<bool> read_option_tag();
  CResult<std::string> read_text();
  // A text parsed as an absolute URL (Refused when it does not parse).
  CResult<url::Url> read_url();
  size_t remaining() const { return data_.size() - pos_; }

 private:
  CResult<uint8_t> byte();
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace qel::compact
