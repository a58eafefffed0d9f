// Unicode text helpers on UTF-8 strings, backed by ICU.
//
// Functions that take text expect UTF-8. Where they meet ill-formed bytes anyway, each maximal
// ill-formed subsequence counts as one character and is written as U+FFFD when text is produced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::unicode {

// Appends the UTF-8 form of a code point (callers pass scalar values: no surrogates, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Length of the longest well-formed prefix; equals bytes.size() when the whole input is valid.
size_t valid_utf8_prefix(std::string_view bytes);
// The bytes with every ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode case mapping, independent of any locale: one character may map to several
// ("ẞ" -> "ß", "İ" -> "i̇", "ß" upper -> "SS"); a final capital sigma becomes "ς".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// A letter or digit of any script: the Alphabetic property, or a numeric general category
// (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// True when the text is well-formed UTF-8 and `keep` holds for each of its characters.
bool all_chars(std::string_view text, bool (*keep)(char32_t));

// Unicode White_Space property (includes U+0085, U+00A0, U+2000..U+200A, U+3000; not U+200B).
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

// Number of characters (code points).
size_t char_count(std::string_view text);
// The first `max_chars` characters (the whole text when it has fewer).
std::string_view truncate_chars(std::string_view text, size_t max_chars);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, size_t max_bytes);
// True when byte offset `index` starts a character or is the end of the text.
bool is_char_boundary(std::string_view text, size_t index);

// The text between double quotes as debug output shows it: '"' and '\\' behind a backslash;
// NUL, tab, line feed and carriage return as \0 \t \n \r; every other character that is not
// printable (control and format characters, surrogates, private-use and unassigned code points,
// line and paragraph separators, space separators other than the ASCII space) and every
// character that extends a grapheme (combining marks) as \u{hex}, lower-case without leading
// zeros; all else unchanged. Ill-formed bytes are shown as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace qel::unicode
