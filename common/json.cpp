/*
 * Turns values into JSON text and into short descriptions for messages. A float is reduced to the
 * fewest digits that read back to the same value, then laid out in positional or exponent form.
 * TextWriter appends to one string and keeps a stack with an entry for each open container, which
 * tells the next item whether it needs a comma and how far to indent. It doesn't check the order
 * of calls: the caller must give a key before each member's value and close what it opens.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/unicode.h"

namespace qel::json {
namespace {

// Shortest round-trip digits of a finite number: sign, digit string without trailing zeros and
// the decimal exponent of the first digit.
struct Digits {
  bool negative = false;
  // The value is the first digit, a point, the rest, times ten to `exp`: 1500 is "15" with 3, 0.05
  // is "5" with -2, and zero is "0" with 0.
  std::string digits;
  int exp = 0;
};

// Takes finite values only, as the code relies on finding an 'e'. The type matters: 0.1f gives "1"
// as a float, but a long tail of digits once widened to double.
template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  if (s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t epos = s.find('e');
  for (char c : s.substr(0, epos))
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // from_chars() refuses a leading '+', so it is stepped over; a '-' is read as part of the
  // number.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exp);
  return d;
}

// Positional notation; `integral_suffix` is appended to a value without fraction digits.
void append_plain(std::string& out, const Digits& d, std::string_view integral_suffix) {
  // "15" with exponent 2 gives "150" and the suffix, "12345" with 1 gives "12.345", and "5" with
  // -2 gives "0.05".
  if (d.exp >= 0) {
    size_t int_len = static_cast<size_t>(d.exp) + 1;
    if (d.digits.size() <= int_len) {
      out += d.digits;
      out.append(int_len - d.digits.size(), '0');
      out += integral_suffix;
    } else {
      out.append(d.digits, 0, int_len);
      out.push_back('.');
      out.append(d.digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
}

std::string layout_json(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  // So 1e15 is written out in full with ".0" and 1e16 as "1e+16"; 0.00001 stays positional and
  // 0.000001 becomes "1e-6".
  if (d.exp >= -5 && d.exp <= 15) {
    append_plain(out, d, ".0");
    return out;
  }
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  out += std::to_string(d.exp < 0 ? -d.exp : d.exp);
  return out;
}

}  // namespace

std::string format_f64(double v) { return std::isfinite(v) ? layout_json(shortest_digits(v)) : "null"; }

std::string format_f32(float v) { return std::isfinite(v) ? layout_json(shortest_digits(v)) : "null"; }

// Never uses an exponent, so 1e20 takes 21 digits; 3.0 gives "3" and negative zero "-0".
std::string format_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Digits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  append_plain(out, d, "");
  return out;
}

namespace {

// Whether one of the eight bytes of `w` is below 0x20, '"' or '\\' (a byte below n shows as a set
// high bit of (x - n per byte) & ~x, for n up to 0x80).
bool escape_in(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // The subtraction can borrow from the next byte and flag it wrongly, but a borrow starts only at
  // a byte that is truly below n, so the test of the whole word against zero is exact. The XOR
  // turns a byte equal to the wanted character into zero, the only value below 1.
  auto below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape are copied whole; they are passed over eight bytes at a time.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if (escape_in(w)) break;
      i += 8;
    }
    // The eight-byte steps can land exactly on the end, where there is no byte left to read.
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing is put between values.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  if (pretty_) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  has_items_.back() = true;
}

void TextWriter::open(char c) {
  // Must come before the push, so that the comma and indent are those of the enclosing container.
  before_value();
  out_.push_back(c);
  has_items_.push_back(false);
}

void TextWriter::close(char c) {
  bool had = has_items_.back();
  // Popped before the indent is computed, so the bracket lines up with the line that opened it. An
  // empty container stays "{}" or "[]" even in pretty form. Needs an open container.
  has_items_.pop_back();
  if (pretty_ && had) {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
  }
  out_.push_back(c);
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}
void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void TextWriter::number(uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}
void TextWriter::number(int64_t n) {
  before_value();
  out_ += std::to_string(n);
}
void TextWriter::number(double d) {
  before_value();
  out_ += format_f64(d);
}
void TextWriter::number_f32(float f) {
  before_value();
  // Formatted as a float; widening it to double first would write extra digits.
  out_ += format_f32(f);
}
void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}
void TextWriter::begin_object() { open('{'); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Set after before_value(), which would otherwise take the key for a value and skip its comma.
  after_key_ = true;
}

void TextWriter::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_unsigned: number(v.get<uint64_t>()); break;
    case Value::value_t::number_integer: number(v.get<int64_t>()); break;
    case Value::value_t::number_float: number(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    case Value::value_t::binary: null(); break;
  }
}

std::string dump(const Value& v) {
  TextWriter w;
  w.value(v);
  return w.take();
}

std::string dump_pretty(const Value& v) {
  TextWriter w(true);
  w.value(v);
  return w.take();
}

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string debug_quoted(std::string_view s) { return unicode::debug_quoted(s); }

std::string describe_float(double d) { return "floating point `" + format_f64(d) + "`"; }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // A whole float keeps its ".0", so 3.0 reads differently from the integer 3.
    case Value::value_t::number_float: return describe_float(v.get<double>());
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary: return "sequence";
    case Value::value_t::object: return "map";
  }
  return "null";
}

}  // namespace qel::json
