/*
 * Walks JSON input one value at a time behind a single interface, over either a built value tree
 * or raw text. The tree reader keeps a pointer to the next value plus a stack of open containers,
 * and the text reader keeps a byte index, a nesting depth and one flag per open container. Callers
 * open a container, alternate the has-element or next-key step with reading or skipping exactly
 * one value, then close it. Reading a key leaves its colon unread until the value is requested.
 * Parsing text into a tree runs on these same steps, so both uses share one grammar and one set of
 * messages.
 */
#include "common/json_reader.h"
#include "common/unicode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace qel::json {

std::string Scalar::describe() const {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return fmt::format("integer `{}`", u);
    case Type::Signed: return fmt::format("integer `{}`", i);
    // A number such as 18446744073709551616 is held as a float, but when its text was kept it is
    // reported as the integer the input spelled.
    case Type::Float: return integer_text.empty() ? describe_float(f) : "integer `" + integer_text + "`";
    case Type::String: return describe_string(s);
  }
  return "null";
}

namespace {

Kind kind_of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return Kind::Bool;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: return Kind::Number;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array:
    case Value::value_t::binary: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

// With 3 elements present and 2 taken, the content wording is "invalid length 3, expected 2
// elements in sequence"; the other wording names only the 3.
std::string surplus_text(size_t total, size_t taken, bool content) {
  if (!content) return fmt::format("invalid length {}, expected fewer elements in array", total);
  return fmt::format("invalid length {}, expected {} element{} in sequence", total, taken, taken == 1 ? "" : "s");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ValueReader

template <bool Owned>
Result<Kind> ValueReader<Owned>::peek() {
  return kind_of(*cur_);
}

// Consumes the value under cur_, which must be set by the constructor, has_element() or
// next_key(). Clearing cur_ at the end marks it as used, so a second read without a new step has
// nothing to point at.
template <bool Owned>
Result<Scalar> ValueReader<Owned>::scalar() {
  Scalar out;
  Node& v = *cur_;
  switch (v.type()) {
    case Value::value_t::boolean:
      out.type = Scalar::Type::Bool;
      out.b = v.template get<bool>();
      break;
    case Value::value_t::number_unsigned:
      out.type = Scalar::Type::Unsigned;
      out.u = v.template get<uint64_t>();
      break;
    case Value::value_t::number_integer: {
      auto n = v.template get<int64_t>();
      // A tree may store 5 as a signed integer. It is turned into Unsigned here so that Signed
      // means negative, exactly as the text reader delivers it.
      if (n >= 0) {
        out.type = Scalar::Type::Unsigned;
        out.u = static_cast<uint64_t>(n);
      } else {
        out.type = Scalar::Type::Signed;
        out.i = n;
      }
      break;
    }
    case Value::value_t::number_float:
      out.type = Scalar::Type::Float;
      out.f = v.template get<double>();
      break;
    case Value::value_t::string:
      out.type = Scalar::Type::String;
      if constexpr (Owned)
        out.s = std::move(v.template get_ref<std::string&>());
      else
        out.s = v.template get_ref<const std::string&>();
      break;
    default: break;
  }
  cur_ = nullptr;
  return out;
}

// Describes the value without consuming it, so cur_ stays set afterwards.
template <bool Owned>
Error ValueReader<Owned>::invalid_type(std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(*cur_), expected));
}

// The frame remembers the array node and the next index; the iterator is used by objects only and
// stays default here. cur_ is null until has_element() selects an element.
template <bool Owned>
Status ValueReader<Owned>::begin_array() {
  stack_.push_back(Frame{cur_, 0, Iter{}});
  cur_ = nullptr;
  return Ok();
}

template <bool Owned>
Result<bool> ValueReader<Owned>::has_element() {
  Frame& f = stack_.back();
  if (f.index >= f.node->size()) return false;
  // Selects the element and moves the index past it in one step, so each true result must be
  // followed by one read or skip, or the element is passed over. Moving an element's content out
  // leaves its slot in the array, so size() and later indexes still hold.
  cur_ = &(*f.node)[f.index++];
  return true;
}

template <bool Owned>
Status ValueReader<Owned>::end_array(size_t taken) {
  // The size has to be read before the pop, which discards the frame holding the node.
  size_t total = stack_.back().node->size();
  stack_.pop_back();
  cur_ = nullptr;
  if (total > taken) return Err(surplus_text(total, taken, content_));
  return Ok();
}

template <bool Owned>
Status ValueReader<Owned>::begin_object() {
  stack_.push_back(Frame{cur_, 0, cur_->begin()});
  cur_ = nullptr;
  return Ok();
}

// The view refers to the key stored in the object itself, so no copy is made. The iterator moves
// on only after the value's address is taken, leaving the frame ready for the next call.
template <bool Owned>
Result<std::optional<std::string_view>> ValueReader<Owned>::next_key() {
  Frame& f = stack_.back();
  if (f.it == f.node->end()) return std::optional<std::string_view>();
  std::string_view key = f.it.key();
  cur_ = &f.it.value();
  ++f.it;
  return std::optional<std::string_view>(key);
}

// Unlike end_array(), nothing is checked: members not yet visited are simply left behind.
template <bool Owned>
Status ValueReader<Owned>::end_object() {
  stack_.pop_back();
  cur_ = nullptr;
  return Ok();
}

template <bool Owned>
Status ValueReader<Owned>::skip() {
  cur_ = nullptr;
  return Ok();
}

template <bool Owned>
Result<Value> ValueReader<Owned>::take_value() {
  // The reference is bound before cur_ is cleared, since the node is still needed for the move or
  // copy below.
  Node& v = *cur_;
  cur_ = nullptr;
  if constexpr (Owned)
    return Value(std::move(v));
  else
    return Value(v);
}

// The member templates are defined in this source file and the header declares both instances
// extern, so these two lines emit the code that other translation units link against.
template class ValueReader<true>;
template class ValueReader<false>;

// ---------------------------------------------------------------------------------------------
// TextReader

namespace {
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[0], or 0.
size_t utf8_length(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  // Lead bytes 0xC0 and 0xC1 could only encode ASCII in two bytes, and 0x80 to 0xBF are
  // continuation bytes, so neither group may start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, UTF-16 surrogates and values above 0x10FFFF, which the lead byte
  // ranges alone let through. For example ED A0 80 has the right bit pattern but decodes to
  // 0xD800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}
}  // namespace

// `index` is the number of bytes counted as consumed. The line is found by rescanning the text
// from its start, so ordinary reading carries no position bookkeeping and only building an error
// pays for it.
Error TextReader::at(size_t index, std::string message) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
}

Error TextReader::peek_error(std::string message) const {
  return at(std::min(s_.size(), i_ + 1), std::move(message));
}

void TextReader::skip_ws() {
  while (!eof() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++i_;
}

// next_key() only records that a colon is due; it is consumed here when the value is first
// touched. In {"a" 1} the key is therefore delivered, and the error appears on the attempt to read
// its value. Without a pending colon this does nothing, so it may be called repeatedly.
Status TextReader::colon() {
  if (!colon_pending_) return Ok();
  colon_pending_ = false;
  skip_ws();
  if (eof()) return Err(peek_error(kEofObject));
  if (cur() != ':') return Err(peek_error("expected `:`"));
  ++i_;
  return Ok();
}

Status TextReader::finish() {
  skip_ws();
  if (!eof()) return Err(peek_error(kTrailingChars));
  return Ok();
}

// Judges by the first byte only, so "nope" still counts as Null until scalar() checks the rest. It
// does consume a pending colon and white space, leaving i_ on the value's first byte, which the
// parsing methods below rely on.
Result<Kind> TextReader::peek() {
  QEL_TRY_VOID(colon());
  skip_ws();
  if (eof()) return Err(peek_error(kEofValue));
  switch (cur()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Kind::Number;
      return Err(peek_error(kExpectedValue));
  }
}

// The caller has already stepped over the first letter. A wrong letter is consumed before the
// error is built, so the column includes it.
Status TextReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (eof()) return Err(at(i_, kEofValue));
    char got = s_[i_++];
    if (got != want) return Err(at(i_, "expected ident"));
  }
  return Ok();
}

Result<Scalar> TextReader::scalar() {
  QEL_TRY(Kind kind, peek());
  Scalar out;
  switch (kind) {
    case Kind::Null:
      ++i_;
      QEL_TRY_VOID(parse_ident("ull"));
      return out;
    case Kind::Bool:
      out.type = Scalar::Type::Bool;
      out.b = cur() == 't';
      ++i_;
      QEL_TRY_VOID(parse_ident(out.b ? "rue" : "alse"));
      return out;
    case Kind::Number: return parse_number();
    case Kind::String: {
      out.type = Scalar::Type::String;
      QEL_TRY(out.s, parse_string());
      return out;
    }
    default: return Err(peek_error(kExpectedValue));
  }
}

Result<Scalar> TextReader::parse_number() {
  size_t start = i_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++i_;
  }
  auto digit = [&] { return !eof() && cur() >= '0' && cur() <= '9'; };
  if (eof()) return Err(at(i_, kInvalidNumber));
  if (cur() == '0') {
    ++i_;
    // A leading zero must stand alone in the integer part: 0 and 0.5 pass, 01 fails.
    if (digit()) return Err(peek_error(kInvalidNumber));
  } else if (digit()) {
    while (digit()) ++i_;
  } else {
    // Reached only after a minus sign with no digit behind it; the step makes the reported column
    // include the offending byte.
    ++i_;
    return Err(at(i_, kInvalidNumber));
  }
  size_t int_end = i_;
  bool is_float = false;
  // At least one digit must follow the point and likewise the exponent, so "1." and "1e+" fail.
  auto need_digits = [&]() -> Status {
    if (!digit()) return Err(eof() ? peek_error(kEofValue) : peek_error(kInvalidNumber));
    while (digit()) ++i_;
    return Ok();
  };
  if (!eof() && cur() == '.') {
    is_float = true;
    ++i_;
    QEL_TRY_VOID(need_digits());
  }
  if (!eof() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++i_;
    if (!eof() && (cur() == '+' || cur() == '-')) ++i_;
    QEL_TRY_VOID(need_digits());
  }
  Scalar out;
  if (!is_float) {
    const char* first = s_.data() + start + (negative ? 1 : 0);
    uint64_t mag = 0;
    auto r = std::from_chars(first, s_.data() + int_end, mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        out.type = Scalar::Type::Unsigned;
        out.u = mag;
        return out;
      }
      // Zero is excluded because -0 would lose its sign as an integer. The limit 2^63 admits the
      // smallest int64_t; unsigned subtraction wraps, so for -5 the value 2^64 - 5 converts to -5.
      if (mag != 0 && mag <= (uint64_t{1} << 63)) {
        out.type = Scalar::Type::Signed;
        out.i = static_cast<int64_t>(0 - mag);
        return out;
      }
    }
    // -0 and integers beyond 64 bits are floats.
  }
  // strtod needs a terminated string, which a view into the input does not provide, hence the
  // copy. 1e400 becomes infinite and is refused, while a number too small for a double is accepted
  // as whatever finite value results.
  std::string text(s_.substr(start, i_ - start));
  double d = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(d)) return Err(at(i_, "number out of range"));
  out.type = Scalar::Type::Float;
  out.f = d;
  if (!is_float && integers_as_written_) out.integer_text = std::move(text);
  return out;
}

// Expects i_ on the opening quote and leaves it after the closing one. The result is the decoded
// text, with escapes resolved and multi-byte sequences copied whole once validated.
Result<std::string> TextReader::parse_string() {
  ++i_;  // opening quote
  std::string out;
  while (true) {
    if (eof()) return Err(at(i_, kEofString));
    auto c = static_cast<unsigned char>(cur());
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) {
      ++i_;
      return Err(at(i_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      size_t n = utf8_length(s_.substr(i_));
      if (n == 0) {
        ++i_;
        return Err(at(i_, "invalid unicode code point"));
      }
      out.append(s_.substr(i_, n));
      i_ += n;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i_;
      continue;
    }
    ++i_;
    if (eof()) return Err(at(i_, kEofString));
    char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> Result<uint32_t> {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (eof()) return Err(at(i_, kEofString));
            int h = hex_digit(s_[i_++]);
            if (h < 0) return Err(at(i_, "invalid escape"));
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          return v;
        };
        QEL_TRY(uint32_t cp, hex4());
        // A trailing surrogate cannot come first; it is valid only as the second half of the pair
        // handled next.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(at(i_, "invalid unicode code point"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (s_.substr(i_, 2) != "\\u") return Err(at(i_, "lone leading surrogate in hex escape"));
          i_ += 2;
          QEL_TRY(uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) return Err(at(i_, "lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        break;
      }
      default: return Err(at(i_, "invalid escape"));
    }
  }
}

// A syntax error in the value takes precedence over the type mismatch, because the scalar is
// parsed in full before the message is built. For {"a": 5} the position lies after the 5, at
// column 7; for a container it stays before the bracket.
Error TextReader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  std::string found;
  if (*kind == Kind::Array) {
    found = "sequence";
  } else if (*kind == Kind::Object) {
    found = "map";
  } else {
    auto s = scalar();
    if (!s.ok()) return std::move(s).error();
    found = s->describe();
  }
  return at(i_, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Does not check which byte it steps over, so the caller must have seen Array or Object from
// peek(). The depth is tested before the bracket is consumed: with a limit of 128, the 129th
// nested container fails.
Status TextReader::enter() {
  QEL_TRY_VOID(colon());
  skip_ws();
  if (++depth_ > max_depth_) return Err(peek_error("recursion limit exceeded"));
  ++i_;
  first_.push_back(true);
  return Ok();
}

Status TextReader::begin_array() { return enter(); }

// Leaves the closing bracket unread for end_array() or end_object(). The first item needs no
// comma; each later one does, and a bracket directly after that comma is an error. "[,1]" passes
// here as a first item and then fails in peek() with "expected value".
Result<bool> TextReader::next_item(char close, const char* eof_message, const char* separator_message) {
  skip_ws();
  if (eof()) return Err(peek_error(eof_message));
  if (cur() == close) return false;
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (cur() != ',') return Err(peek_error(separator_message));
    ++i_;
    skip_ws();
  }
  if (eof()) return Err(peek_error(kEofValue));
  if (cur() == close) return Err(peek_error(kTrailingComma));
  return true;
}

// Consumes the closing bracket and undoes what enter() did to the depth and the flag stack.
void TextReader::leave() {
  ++i_;
  --depth_;
  first_.pop_back();
}

Result<bool> TextReader::has_element() { return next_item(']', kEofList, "expected `,` or `]`"); }

// The count is not needed, since the text itself shows whether anything is left. This matters when
// a caller stops after a fixed number of elements without asking for more: after one element,
// "[1,2]" gives trailing characters and "[1,]" a trailing comma.
Status TextReader::end_array(size_t) {
  skip_ws();
  if (eof()) return Err(peek_error(kEofList));
  if (cur() == ']') {
    leave();
    return Ok();
  }
  if (cur() == ',') {
    ++i_;
    skip_ws();
    if (!eof() && cur() == ']') return Err(peek_error(kTrailingComma));
  }
  return Err(peek_error(kTrailingChars));
}

Status TextReader::begin_object() { return enter(); }

Result<std::optional<std::string_view>> TextReader::next_key() {
  QEL_TRY(bool more, next_item('}', kEofObject, "expected `,` or `}`"));
  if (!more) return std::optional<std::string_view>();
  if (cur() != '"') return Err(peek_error("key must be a string"));
  // The decoded key is kept in the reader because the returned view needs storage that outlives
  // this call. A nested object's keys overwrite it.
  QEL_TRY(key_, parse_string());
  colon_pending_ = true;
  return std::optional<std::string_view>(key_);
}

Status TextReader::end_object() {
  skip_ws();
  if (eof()) return Err(peek_error(kEofObject));
  if (cur() == '}') {
    leave();
    return Ok();
  }
  if (cur() == ',') return Err(peek_error(kTrailingComma));
  return Err(peek_error(kTrailingChars));
}

// With a null `out` the same walk checks the syntax and builds nothing. The recursion is bounded
// by the depth limit applied in enter().
Status TextReader::read_value(Value* out) {
  QEL_TRY(Kind kind, peek());
  if (kind == Kind::Array) {
    QEL_TRY_VOID(begin_array());
    // Set before the loop so that an empty "[]" becomes an array and does not stay null; the
    // object branch does the same.
    if (out) *out = Value::array();
    size_t n = 0;
    while (true) {
      QEL_TRY(bool more, has_element());
      if (!more) break;
      if (out) {
        Value element;
        QEL_TRY_VOID(read_value(&element));
        out->push_back(std::move(element));
      } else {
        QEL_TRY_VOID(read_value(nullptr));
      }
      ++n;
    }
    return end_array(n);
  }
  if (kind == Kind::Object) {
    QEL_TRY_VOID(begin_object());
    if (out) *out = Value::object();
    while (true) {
      QEL_TRY(auto key, next_key());
      if (!key) break;
      if (out) {
        // Copied before the member is read, since reading a nested object replaces the text behind
        // `key`. Assignment through the key then lets a repeated one overwrite the earlier member.
        std::string k(*key);
        Value member;
        QEL_TRY_VOID(read_value(&member));
        (*out)[k] = std::move(member);
      } else {
        QEL_TRY_VOID(read_value(nullptr));
      }
    }
    return end_object();
  }
  QEL_TRY(Scalar s, scalar());
  if (!out) return Ok();
  switch (s.type) {
    case Scalar::Type::Null: *out = nullptr; break;
    case Scalar::Type::Bool: *out = s.b; break;
    case Scalar::Type::Unsigned: *out = s.u; break;
    case Scalar::Type::Signed: *out = s.i; break;
    case Scalar::Type::Float: *out = s.f; break;
    case Scalar::Type::String: *out = std::move(s.s); break;
  }
  return Ok();
}

Status TextReader::skip() { return read_value(nullptr); }

Result<Value> TextReader::take_value() {
  Value v;
  QEL_TRY_VOID(read_value(&v));
  return v;
}

Result<Value> parse(std::string_view text) {
  TextReader r(text);
  QEL_TRY(Value v, r.take_value());
  // take_value() stops right after the first value, so this call is what rejects "1 2", with the
  // error at column 3.
  QEL_TRY_VOID(r.finish());
  return v;
}

}  // namespace qel::json
