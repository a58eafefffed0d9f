/*
 * Walks UTF-8 text a character at a time to check, measure, cut or rewrite it. The forward scans
 * share next(), so counts, cuts, boundaries and replacements agree on how many characters
 * ill-formed bytes make. Trims and truncations give views into the caller's text, which must
 * outlive them; case mapping goes through ICU's UTF-16 strings and gives new ones.
 */
#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace qel::unicode {
namespace {

// Decodes the character at `i` and advances `i` past it (past one ill-formed subsequence when
// the bytes there are not UTF-8). Answers the code point, or a negative value when ill-formed.
int32_t next(std::string_view s, size_t& i) {
  // A character spans at most four bytes, so a four-byte window keeps ICU's 32-bit indexes small
  // whatever the length of the text.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  int32_t idx = 0;
  UChar32 c;
  U8_NEXT(p, idx, len, c);
  i += static_cast<size_t>(idx);
  return c;
}

// Decodes the character that ends at `end` (exclusive); `start` receives its offset.
int32_t char_before(std::string_view s, size_t end, size_t& start) {
  // `end` must be above zero. For "a€" with `end` 4 the window covers all four bytes, U8_PREV
  // moves `idx` from 4 back to 1, and `start` becomes 1.
  const size_t window = std::min<size_t>(end, 4);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + (end - window);
  int32_t idx = static_cast<int32_t>(window);
  UChar32 c;
  U8_PREV(p, 0, idx, c);
  start = end - window + static_cast<size_t>(idx);
  return c;
}

icu::UnicodeString from_utf8(std::string_view text) {
  // fromUTF8 replaces ill-formed subsequences with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

size_t valid_utf8_prefix(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      // The mask below holds the top bit of each byte, which ASCII leaves clear, so byte order
      // does not matter. memcpy lets the word start at any address.
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t at = i;
    // Decodes a single character, then the fast loop gets another try. "abc" followed by 0xFF
    // answers 3, the offset where the bad sequence starts.
    if (next(bytes, i) < 0) return at;
  }
  return bytes.size();
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for one, so the output can outgrow the input:
  // "a", 0xFF, "b" gives five bytes.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t at = i;
    if (next(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(at, i - at));
    }
  }
  return out;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  // The root locale keeps language rules out: "I" becomes "i" even when the process runs under a
  // Turkish locale.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = from_utf8(text);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // Decimal digits and other numbers are not Alphabetic, so they need this second look: "½" passes
  // as an other number.
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool all_chars(std::string_view text, bool (*keep)(char32_t)) {
  for (size_t i = 0; i < text.size();) {
    const int32_t c = next(text, i);
    // Empty text never gets here and answers true.
    if (c < 0 || !keep(static_cast<char32_t>(c))) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  // The ASCII white space (tab, line feed, vertical tab, form feed, carriage return, space) without
  // a call into ICU: text is mostly ASCII, and the converters ask for every character.
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t after = i;
    const int32_t c = next(text, after);
    // Ill-formed bytes do not count as white space: they end the trim and stay in the text.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    i = after;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = 0;
    const int32_t c = char_before(text, end, start);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  // next() moves `i` while the loop header only counts, so a stray byte adds one like any
  // character.
  for (size_t i = 0; i < text.size(); ++n) next(text, i);
  return n;
}

std::string_view truncate_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < text.size(); ++n) next(text, i);
  return text.substr(0, i);
}

std::string_view truncate_bytes(std::string_view text, size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  size_t i = 0;
  while (i < text.size()) {
    size_t after = i;
    next(text, after);
    // "aé" cut to 2 bytes gives "a", because the "é" would end at 3.
    if (after > max_bytes) break;
    i = after;
  }
  return text.substr(0, i);
}

bool is_char_boundary(std::string_view text, size_t index) {
  if (index == 0 || index == text.size()) return true;
  if (index > text.size()) return false;
  // Walks from the start, since a boundary depends on how the bytes before it group. For index 1
  // of "é" the walk jumps from 0 to 2, so the answer is false.
  size_t i = 0;
  while (i < index) next(text, i);
  return i == index;
}

namespace {

bool debug_printable(UChar32 c) {
  // Has to come before the type switch, whose default would let combining marks through.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    case U_SPACE_SEPARATOR: return c == ' ';
    default: return true;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    int32_t c = next(text, i);
    // U+FFFD counts as printable, so it is written as a character and not as an escape.
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (debug_printable(c)) {
      append_utf8(out, static_cast<char32_t>(c));
    } else {
      char hex[16];
      // The longest escape, for U+10FFFF, takes ten characters and the closing NUL, so 16 bytes
      // are enough.
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qel::unicode
