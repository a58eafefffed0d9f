// The lexer: splits template source into literal text and the tokens of each tag.
//
// Text between tags is copied exactly as written (no line-break normalisation, the final newline
// kept); only the "-" markers ({%- -%}, {{- -}}, {#- -#}) strip the white space next to them, and
// "{%+" is accepted and changes nothing (no block trimming is ever on). Inside a tag, a closing
// "}}" or "%}" within open brackets is read as operators, as Jinja2 reads `{{ {'a': 1}}}`.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/unicode.h"
#include "platform/templates/template_stages.h"

namespace qel::templates::detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Segment> run() {
    std::vector<Segment> segments;
    bool strip_next = false;  // the previous tag ended with "-"
    while (pos_ < src_.size()) {
      size_t open = find_open(pos_);
      std::string text(src_.substr(pos_, open - pos_));
      if (strip_next) text.erase(0, std::find_if(text.begin(), text.end(), [](char c) { return !is_space(c); }) - text.begin());
      strip_next = false;
      int text_line = line_;
      count_lines(pos_, open);
      pos_ = open;
      if (pos_ >= src_.size()) {
        push_text(segments, std::move(text), text_line);
        break;
      }
      char kind = src_[pos_ + 1];
      pos_ += 2;
      if (pos_ < src_.size() && src_[pos_] == '-') {
        while (!text.empty() && is_space(text.back())) text.pop_back();
        ++pos_;
      } else if (kind == '%' && pos_ < src_.size() && src_[pos_] == '+') {
        ++pos_;
      }
      push_text(segments, std::move(text), text_line);
      int tag_line = line_;
      if (kind == '#') {
        size_t close = src_.find("#}", pos_);
        if (close == std::string_view::npos) fail(fmt::format("missing end of comment tag (line {})", tag_line));
        strip_next = close > pos_ && src_[close - 1] == '-';
        count_lines(pos_, close + 2);
        pos_ = close + 2;
        continue;
      }
      Segment seg{kind == '{' ? Segment::Output : Segment::Statement, {}, {}, tag_line};
      strip_next = lex_tag(seg.tokens, kind == '{' ? '}' : '%');
      segments.push_back(std::move(seg));
    }
    return segments;
  }

 private:
  size_t find_open(size_t from) const {
    for (size_t i = from; i + 1 < src_.size(); ++i) {
      if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  void count_lines(size_t from, size_t to) {
    for (size_t i = from; i < to && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
  }

  static void push_text(std::vector<Segment>& segments, std::string text, int line) {
    if (!text.empty()) segments.push_back(Segment{Segment::Text, std::move(text), {}, line});
  }

  bool at(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // Reads tokens up to the closing "}}" or "%}"; answers whether it was written "-}}" / "-%}".
  bool lex_tag(std::vector<Token>& out, char closer) {
    const std::string close = std::string(1, closer) + "}";
    int depth = 0;  // open brackets: a closer inside them is an operator, not the end
    for (;;) {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of template, expected '{}' (line {})", close, line_));
      if (depth == 0) {
        if (at("-" + close) || (closer == '%' && at("+" + close))) {
          pos_ += 3;
          out.push_back(Token{Tok::End, "", 0, 0, line_});
          return src_[pos_ - 3] == '-';
        }
        if (at(close)) {
          pos_ += 2;
          out.push_back(Token{Tok::End, "", 0, 0, line_});
          return false;
        }
      }
      Token t = lex_token();
      if (t.type == Tok::Op) {
        if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
        if ((t.text == ")" || t.text == "]" || t.text == "}") && depth > 0) --depth;
      }
      out.push_back(std::move(t));
    }
  }

  Token lex_token() {
    Token t{Tok::Op, "", 0, 0, line_};
    char c = src_[pos_];
    if (is_name_start(c)) {
      size_t start = pos_;
      while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
      t.type = Tok::Name;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    if (is_digit(c)) return lex_number();
    if (c == '\'' || c == '"') return lex_string();
    static const char* const kOps[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[", "]",
                                       "(", ")", "{", "}", ">", "<", "=", ".", ":", "|", ",", ";"};
    for (const char* op : kOps) {
      if (at(op)) {
        t.text = op;
        pos_ += t.text.size();
        return t;
      }
    }
    fail(fmt::format("unexpected char '{}' (line {})", c, line_));
  }

  Token lex_number() {
    Token t{Tok::Int, "", 0, 0, line_};
    std::string digits;
    auto take_digits = [&] {
      size_t before = digits.size();
      while (pos_ < src_.size() && (is_digit(src_[pos_]) || (src_[pos_] == '_' && digits.size() > before &&
                                                              pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])))) {
        if (src_[pos_] != '_') digits += src_[pos_];
        ++pos_;
      }
      return digits.size() > before;
    };
    take_digits();
    bool is_float = false;
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      digits += src_[pos_++];
      take_digits();
      is_float = true;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t save = pos_;
      std::string save_digits = digits;
      digits += 'e';
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) digits += src_[pos_++];
      if (take_digits()) {
        is_float = true;
      } else {
        pos_ = save;
        digits = save_digits;
      }
    }
    if (is_float) {
      t.type = Tok::Float;
      t.float_value = std::strtod(digits.c_str(), nullptr);
      return t;
    }
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
    if (ec != std::errc()) {
      t.type = Tok::Float;  // beyond 64 bits: keep the magnitude
      t.float_value = std::strtod(digits.c_str(), nullptr);
    }
    return t;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Token lex_string() {
    Token t{Tok::String, "", 0, 0, line_};
    char quote = src_[pos_++];
    for (;;) {
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of string (line {})", t.line));
      char c = src_[pos_++];
      if (c == quote) return t;
      if (c == '\n') ++line_;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= src_.size()) fail(fmt::format("unexpected end of string (line {})", t.line));
      char e = src_[pos_++];
      switch (e) {
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        case 'r': t.text += '\r'; break;
        case '0': t.text += '\0'; break;
        case 'a': t.text += '\a'; break;
        case 'b': t.text += '\b'; break;
        case 'f': t.text += '\f'; break;
        case 'v': t.text += '\v'; break;
        case '\\': t.text += '\\'; break;
        case '\'': t.text += '\''; break;
        case '"': t.text += '"'; break;
        case '\n': ++line_; break;  // line continuation
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < n; ++i) {
            int h = pos_ < src_.size() ? hex_value(src_[pos_]) : -1;
            if (h < 0) fail(fmt::format("truncated \\{} escape in string (line {})", e, t.line));
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          if (cp > 0x10FFFF) fail(fmt::format("invalid \\U escape in string (line {})", t.line));
          unicode::append_utf8(t.text, cp);
          break;
        }
        default:
          t.text += '\\';
          t.text += e;
      }
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

std::vector<Segment> lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace qel::templates::detail
