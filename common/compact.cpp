/*
 * Encodes values by appending to a caller's byte buffer and decodes them through a Cursor that
 * moves one position over a view it does not own. Text is a varint length plus its bytes, and a
 * URL is read as text first. Nothing in the bytes tells which kind of value comes next, so reads
 * must follow the order of the writes. An error does not rewind the cursor: what was consumed
 * before the failure stays consumed.
 */
#include "common/compact.h"

#include "common/unicode.h"

namespace qel::compact {

std::string_view message(CompactError e) {
  switch (e) {
    case CompactError::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case CompactError::BadVarint: return "Found a varint that didn't terminate";
    case CompactError::BadBool: return "Found a bool that wasn't 0 or 1";
    case CompactError::BadUtf8: return "Tried to parse invalid utf-8";
    case CompactError::BadOption: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactError::Refused: return "Deserialize was refused";
    case CompactError::Unwritable: return "Serialize was refused";
  }
  return "";
}

void write_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The low seven bits go first, and the high bit says more follow: 300 becomes 0xAC, 0x02.
    out.push_back(static_cast<uint8_t>(v & 0x7F) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void write_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }

void write_text(Bytes& out, std::string_view text) {
  write_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

CResult<uint8_t> Cursor::byte() {
  if (pos_ >= data_.size()) return Err(CompactError::UnexpectedEnd);
  return static_cast<uint8_t>(data_[pos_++]);
}

namespace {

// Up to `max_bytes` bytes; the last allowed byte may not exceed `last_max`.
template <class T>
CResult<T> read_varint(Cursor& c, CResult<uint8_t> (Cursor::*next)(), int max_bytes, uint8_t last_max) {
  uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    auto b = (c.*next)();
    if (!b.ok()) return Err(b.error());
    // Bounding the last byte keeps the value inside its type: a tenth byte is shifted by 63,
    // leaving room for one bit, a fifth by 28, leaving four. It also rejects a continuation bit
    // there.
    if (i == max_bytes - 1 && *b > last_max) return Err(CompactError::BadVarint);
    value |= static_cast<uint64_t>(*b & 0x7F) << (7 * i);
    if (!(*b & 0x80)) return static_cast<T>(value);
  }
  return Err(CompactError::BadVarint);
}

}  // namespace

CResult<uint64_t> Cursor::read_length() { return read_varint<uint64_t>(*this, &Cursor::byte, 10, 1); }

CResult<uint32_t> Cursor::read_variant_index() { return read_varint<uint32_t>(*this, &Cursor::byte, 5, 15); }

CResult<bool> Cursor::read_bool() {
  auto b = byte();
  if (!b.ok()) return Err(b.error());
  if (*b > 1) return Err(CompactError::BadBool);
  return *b == 1;
}

CResult<bool> Cursor::read_option_tag() {
  auto b = byte();
  if (!b.ok()) return Err(b.error());
  if (*b > 1) return Err(CompactError::BadOption);
  return *b == 1;
}

CResult<std::string> Cursor::read_text() {
  auto len = read_length();
  if (!len.ok()) return Err(len.error());
  // Must precede substr, which would silently shorten the text, and the cast to size_t.
  if (*len > remaining()) return Err(CompactError::UnexpectedEnd);
  std::string_view text = data_.substr(pos_, static_cast<size_t>(*len));
  if (!unicode::is_valid_utf8(text)) return Err(CompactError::BadUtf8);
  pos_ += text.size();
  return std::string(text);
}

CResult<url::Url> Cursor::read_url() {
  auto text = read_text();
  if (!text.ok()) return Err(text.error());
  auto parsed = url::Url::parse(*text);
  if (!parsed.ok()) return Err(CompactError::Refused);
  return std::move(parsed).value();
}

}  // namespace qel::compact
