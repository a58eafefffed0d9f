/*
 * Escapes text for Markdown in two passes: one judges each character by its direct neighbours, the
 * other looks only at how each line begins. The inline pass has to run first, because it would
 * escape the backslashes that the line pass adds. Both work byte by byte, which suits UTF-8 since
 * the markup characters they look for are ASCII.
 */
#include "document-page-renderer/markdown_converters/pagelet-md/markdown_text.h"

namespace pagelet_md {
namespace {

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Letters and digits; bytes of characters past ASCII count as such, as most of them are letters.
bool is_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "&name;", "&#123;" or "&#x1F;" starting at `at`.
bool entity_at(std::string_view text, size_t at) {
  size_t i = at + 1;
  size_t n = 0;
  // The scan stops after 33 characters, which bounds the work for a long run behind "&". is_word
  // also takes bytes from 0x80 up, so the last test shuts them out.
  while (i < text.size() && n <= 32 && (is_word(text[i]) || text[i] == '#') && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
    ++n;
  }
  // "AT&T" fails for want of a ";" and "&;" for want of a name. Unknown names such as "&foo;"
  // pass, which costs only a backslash that a reader drops.
  return n > 0 && i < text.size() && text[i] == ';';
}

// Returns the line without its leading blanks and with at most one backslash added. It goes before
// the first character, except in "12. x", which becomes "12\. x", because a backslash before a
// digit would show as text.
std::string escape_line(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::string_view rest = line.substr(start);
  std::string out;
  const auto space_or_end = [&](size_t i) { return i >= rest.size() || rest[i] == ' ' || rest[i] == '\t'; };
  bool escape_first = false;
  size_t escape_at = std::string_view::npos;  // a position inside `rest` to put a backslash before
  if (!rest.empty()) {
    const char c = rest[0];
    if ((c == '-' || c == '+' || c == '*') && space_or_end(1)) escape_first = true;
    if (c == '>') escape_first = true;
    if (c == '#') {
      size_t n = 0;
      while (n < rest.size() && rest[n] == '#') ++n;
      // CommonMark headings have at most six "#", and "#tag" has no space after it, so neither
      // seven "#" nor a tag is touched.
      if (n <= 6 && space_or_end(n)) escape_first = true;
    }
    if (c >= '0' && c <= '9') {
      size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      // CommonMark list numbers have at most nine digits; a longer number starts no list.
      if (n <= 9 && n < rest.size() && (rest[n] == '.' || rest[n] == ')') && space_or_end(n + 1)) escape_at = n;
    }
    if (c == '-' || c == '=') {
      bool only = true;
      for (const char ch : rest) only = only && (ch == c || ch == ' ' || ch == '\t');
      // Under a paragraph, such a line would turn that paragraph into a heading.
      if (only) escape_first = true;
    }
    // A line that could be a table's delimiter row ("--- | ---") under the line before it.
    if (c == '-' || c == ':' || c == '|') {
      // Both a pipe and a dash must be present, and the loop can then only clear the flag: "|---|"
      // is escaped, "| a |" is not.
      bool delimiters = rest.find('|') != std::string_view::npos && rest.find('-') != std::string_view::npos;
      for (const char ch : rest) delimiters = delimiters && (ch == '-' || ch == ':' || ch == '|' || ch == ' ' || ch == '\t');
      if (delimiters) escape_first = true;
    }
  }
  if (escape_first) escape_at = 0;
  if (escape_at == std::string_view::npos) return std::string(rest);
  out.append(rest.substr(0, escape_at));
  out += '\\';
  out.append(rest.substr(escape_at));
  return out;
}

}  // namespace

std::string escape_inline_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside the text, the neighbours are unknown: taken as neither white space nor a letter.
    const bool has_prev = i > 0, has_next = i + 1 < text.size();
    const char prev = has_prev ? text[i - 1] : '\0', next = has_next ? text[i + 1] : '\0';
    // Needs a neighbour on both sides, so "*" at either end of the text is escaped even beside a
    // space.
    const bool spaced = has_prev && has_next && is_space(prev) && is_space(next);
    bool escape = false;
    switch (c) {
      case '\\':
        // Before a letter, as in "C:\dir", a backslash reads as itself. At the end it could escape
        // whatever is appended next.
        escape = !has_next || is_ascii_punctuation(next);
        break;
      case '`':
      case '[':
      case ']':
        escape = true;
        break;
      case '*':
      case '~':
        escape = !spaced;
        break;
      case '_':
        escape = !spaced && !(has_prev && has_next && is_word(prev) && is_word(next));
        break;
      case '<':
        escape = has_next && (is_letter(next) || next == '/' || next == '!' || next == '?');
        break;
      case '&':
        escape = entity_at(text, i);
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::string escape_line_starts(std::string_view rendered) {
  std::string out;
  out.reserve(rendered.size() + 8);
  size_t at = 0;
  // The piece after the last newline is handled too, even when empty, so the output has exactly as
  // many newlines as the input.
  while (true) {
    const size_t end = rendered.find('\n', at);
    out += escape_line(rendered.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace pagelet_md
