// Values during rendering: Python's rules for printing, truth, equality, ordering, membership
// and arithmetic, over JSON values.
//
// Jinja2 runs on Python objects, so the output of a template is whatever Python prints: True and
// None, 1.0 for a float, ['a', 1] for a list, {'k': 'v'} for a dict, and so on; a test against the
// real Jinja2 fixes these texts. Integers stay exact 64-bit integers (overflow is a render error,
// where Python would grow them), floats are doubles printed as Python's repr prints them.
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/templates/template_stages.h"

namespace qel::templates::detail {

// is_number_integer() holds for signed and unsigned JSON numbers alike, so with booleans added
// this covers everything as_int accepts.
bool is_int(const json& j) { return j.is_number_integer() || j.is_boolean(); }
bool is_num(const json& j) { return j.is_number() || j.is_boolean(); }
// Callers check is_int first. nlohmann::json may hold a positive integer as unsigned, so a value
// such as 2^63 has to be refused here; a plain cast would turn it negative.
int64_t as_int(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail("integer out of range");
    return static_cast<int64_t>(u);
  }
  return j.get<int64_t>();
}
double as_double(const json& j) { return j.is_boolean() ? (j.get<bool>() ? 1.0 : 0.0) : j.get<double>(); }

std::string type_name(const Value& v) {
  if (v.undefined) return "Undefined";
  const json& j = v.v;
  switch (j.type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "object";
  }
}

// Gives the subject of an error message: an undefined value is named by its hint, as in 'missing',
// and any other by its type, as in 'int object'.
std::string describe_object(const Value& v) {
  if (v.undefined) return "'" + v.undefined_hint + "'";
  return "'" + type_name(v) + " object'";
}

namespace {

// Python's repr of a float.
std::string float_repr(double d) {
  // These must return early: their text has no exponent part, and the parsing below depends on
  // finding an 'e'.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double,
  // which is also what Python's repr shows. The rest only rearranges those digits: -1.5e-07
  // becomes a sign, the digits "15" and the exponent -7.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Python writes exponents from -4 to 15 positionally and the rest in scientific form, so 0.0001
  // stays as it is while 1e16 prints as 1e+16.
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      // The integer part takes exp + 1 digits, padded with zeros, and the fraction gets what is
      // left, or "0". 1234.5 has digits "12345" and exp 3, giving "1234" and "5"; 100.0 has digit
      // "1" and exp 2, giving "100" and "0".
      std::string ip = digits.substr(0, std::min<size_t>(digits.size(), exp + 1));
      ip.append(exp + 1 - ip.size(), '0');
      std::string fp = digits.size() > static_cast<size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
      out = ip + "." + fp;
    } else {
      // For 0.00015, exp is -4 and the digits are "15", so three zeros follow the point.
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    // The exponent has a sign and at least two digits: 1.5e-07, but 1e+300.
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  return neg ? "-" + out : out;
}

}  // namespace

namespace {

// Python's repr of a str (used inside printed lists and dicts).
std::string str_repr(const std::string& s) {
  // Single quotes are the default. Double quotes are used only when the text has a single quote
  // and no double one, so it's prints as "it's"; with both present, the single quotes are escaped.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  // The byte must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would compare below
  // 0x20 and be escaped instead of copied.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + quote;
}

}  // namespace

// repr and to_str call each other to print nested values: a string is bare at the top level but
// quoted inside a list or dict, so 'a' prints as a and ['a'] as ['a'].
std::string repr(const json& j) { return j.is_string() ? str_repr(j.get<std::string>()) : to_str(j); }

// Python's str().
std::string to_str(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return j.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    case json::value_t::number_float: return float_repr(j.get<double>());
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < j.size(); ++i) out += (i ? ", " : "") + repr(j[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        out += (first ? "" : ", ") + str_repr(it.key()) + ": " + repr(it.value());
        first = false;
      }
      return out + "}";
    }
    default: return "";
  }
}

std::string to_str(const Value& v) { return v.undefined ? std::string() : to_str(v.v); }

bool truthy(const Value& v) {
  if (v.undefined) return false;
  const json& j = v.v;
  switch (j.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    case json::value_t::number_float: return j.get<double>() != 0.0;
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    default: return true;
  }
}

// Code points of a UTF-8 string, each as its own string; invalid bytes stand alone.
std::vector<std::string> code_points(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4.
    // Anything else, a stray continuation byte included, is taken as one byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    // Setting n to 1 also ends this loop. Only the lead byte is then emitted and the bytes after
    // it are examined afresh, so no input byte is lost and each round advances by at least one.
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Strings are measured in code points, not bytes, so "é" has length 1. Mappings count their keys.
size_t length_of(const Value& v) {
  if (v.undefined) return 0;
  if (v.v.is_string()) return code_points(v.v.get<std::string>()).size();
  if (v.v.is_array() || v.v.is_object()) return v.v.size();
  fail(fmt::format("object of type '{}' has no len()", type_name(v)));
}

// The items a for loop or a filter walks over.
std::vector<json> items_of(const Value& v) {
  if (v.undefined) return {};
  const json& j = v.v;
  std::vector<json> out;
  if (j.is_array()) {
    out.assign(j.begin(), j.end());
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key());
  } else if (j.is_string()) {
    for (auto& cp : code_points(j.get<std::string>())) out.emplace_back(std::move(cp));
  } else {
    fail(fmt::format("'{}' object is not iterable", type_name(v)));
  }
  return out;
}

// Undefined equals only undefined, not null. Numbers compare by value across types, so True == 1
// and 1 == 1.0, and lists and dicts recurse through this function so that [1] == [1.0] holds as
// well.
bool equal(const Value& a, const Value& b) {
  if (a.undefined || b.undefined) return a.undefined && b.undefined;
  if (is_num(a.v) && is_num(b.v)) {
    if (is_int(a.v) && is_int(b.v)) return as_int(a.v) == as_int(b.v);
    return as_double(a.v) == as_double(b.v);
  }
  if (a.v.is_array() && b.v.is_array()) {
    if (a.v.size() != b.v.size()) return false;
    for (size_t i = 0; i < a.v.size(); ++i)
      if (!equal(Value::of(a.v[i]), Value::of(b.v[i]))) return false;
    return true;
  }
  if (a.v.is_object() && b.v.is_object()) {
    // With equal sizes, finding each key of a in b is enough; b cannot have a key left over.
    if (a.v.size() != b.v.size()) return false;
    for (auto it = a.v.begin(); it != a.v.end(); ++it) {
      auto f = b.v.find(it.key());
      if (f == b.v.end() || !equal(Value::of(it.value()), Value::of(*f))) return false;
    }
    return true;
  }
  return a.v == b.v;
}

// -1, 0, 1 for a < b, a == b, a > b; fails where Python has no ordering.
int order(const Value& a, const Value& b, const std::string& op) {
  // op serves only the error message. Null, mappings, undefined values and mixed types find no
  // branch here and reach the fail at the end.
  if (!a.undefined && !b.undefined) {
    if (is_num(a.v) && is_num(b.v)) {
      if (is_int(a.v) && is_int(b.v)) {
        int64_t x = as_int(a.v), y = as_int(b.v);
        return x < y ? -1 : x > y ? 1 : 0;
      }
      double x = as_double(a.v), y = as_double(b.v);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.v.is_string() && b.v.is_string()) {
      // Comparing bytes orders valid UTF-8 by code point, as Python does.
      int c = a.v.get_ref<const std::string&>().compare(b.v.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.v.is_array() && b.v.is_array()) {
      // The first unequal pair decides, so [1, 9] comes before [2, 0]. If that pair has no
      // ordering, the error names the element types, not "list". When no pair differs, the shorter
      // list comes first.
      for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i) {
        Value x = Value::of(a.v[i]), y = Value::of(b.v[i]);
        if (!equal(x, y)) return order(x, y, op);
      }
      return a.v.size() < b.v.size() ? -1 : a.v.size() > b.v.size() ? 1 : 0;
    }
  }
  fail(fmt::format("'{}' not supported between instances of '{}' and '{}'", op, type_name(a), type_name(b)));
}

bool contains(const Value& container, const Value& item) {
  if (container.undefined) return false;
  const json& c = container.v;
  if (c.is_string()) {
    if (item.undefined || !item.v.is_string())
      fail(fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
    return c.get_ref<const std::string&>().find(item.v.get_ref<const std::string&>()) != std::string::npos;
  }
  if (c.is_array()) {
    // Using equal means 1 is found in [1.0]. An undefined item matches no element.
    for (const auto& e : c)
      if (equal(Value::of(e), item)) return true;
    return false;
  }
  // Membership in a mapping looks at keys only; an item that is not a string gives false, not an
  // error.
  if (c.is_object()) return !item.undefined && item.v.is_string() && c.contains(item.v.get<std::string>());
  fail(fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

// The result can differ in length from the input, as "ß" becomes "SS" in upper case. The root
// locale keeps the outcome independent of the machine's language settings. Bytes that are not
// valid UTF-8 come back as U+FFFD.
std::string case_map(const std::string& s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  // The quotient would be 2^63, one more than int64_t can hold, and the division itself is
  // undefined in C++.
  if (a == std::numeric_limits<int64_t>::min() && b == -1) fail("integer overflow");
  int64_t q = a / b;
  // C++ truncates towards zero while Python rounds down, so an inexact quotient of operands with
  // different signs is lowered by one: -7 // 2 gives -3, then -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

namespace {

int64_t py_mod(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  // The remainder by -1 is 0 for every a, and the minimum int64_t % -1 is undefined in C++.
  if (b == -1) return 0;
  int64_t m = a % b;
  // The result takes the divisor's sign: -7 % 3 is -1 in C++ and becomes 2. The addition cannot
  // overflow because m and b have opposite signs.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

}  // namespace

// Tries the operand types in turn: integers, then doubles, then joining and repeating strings and
// lists. A pair that no branch takes ends in unsupported(), which always throws.
Value arithmetic(const std::string& op, const Value& a, const Value& b) {
  // This must come before the undefined check: ~ joins printed forms, so an undefined operand adds
  // nothing and 'a' ~ 1 gives "a1".
  if (op == "~") {
    std::string s = to_str(a) + to_str(b);
    return Value::of(std::move(s));
  }
  auto unsupported = [&]() -> Value {
    if (a.undefined) fail(fmt::format("{} is undefined", describe_object(a)));
    if (b.undefined) fail(fmt::format("{} is undefined", describe_object(b)));
    fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
  };
  if (a.undefined || b.undefined) return unsupported();
  const json &x = a.v, &y = b.v;
  if (is_num(x) && is_num(y)) {
    bool ints = is_int(x) && is_int(y);
    if (ints) {
      int64_t p = as_int(x), q = as_int(y), r = 0;
      bool overflow = false;
      // The builtins report overflow as a flag, where plain signed arithmetic would be undefined
      // behaviour.
      if (op == "+") overflow = __builtin_add_overflow(p, q, &r);
      if (op == "-") overflow = __builtin_sub_overflow(p, q, &r);
      if (op == "*") overflow = __builtin_mul_overflow(p, q, &r);
      if (overflow) fail("integer overflow");
      if (op == "+" || op == "-" || op == "*") return Value::of(r);
      if (op == "//") return Value::of(floor_div(p, q));
      if (op == "%") return Value::of(py_mod(p, q));
      // A negative exponent, like the / operator, falls through to the double branch, so 2 ** -1
      // is 0.5 and 4 / 2 is 2.0.
      if (op == "**" && q >= 0) {
        // Powers of 0, 1 and -1 never overflow, so the loop below would run all q rounds; a huge
        // exponent would stall the render.
        if (p == 0 || p == 1) return Value::of(q == 0 ? int64_t{1} : p);
        if (p == -1) return Value::of(q % 2 == 0 ? int64_t{1} : int64_t{-1});
        int64_t result = 1;  // |p| >= 2: overflows within 63 rounds
        for (int64_t i = 0; i < q; ++i)
          if (__builtin_mul_overflow(result, p, &result)) fail("integer overflow");
        return Value::of(result);
      }
    }
    double p = as_double(x), q = as_double(y);
    if (op == "+") return Value::of(p + q);
    if (op == "-") return Value::of(p - q);
    if (op == "*") return Value::of(p * q);
    if (op == "/") {
      // Integers reach this branch too, and Python words the two errors differently.
      if (q == 0) fail(ints ? "division by zero" : "float division by zero");
      return Value::of(p / q);
    }
    if (op == "//") {
      if (q == 0) fail("float floor division by zero");
      return Value::of(std::floor(p / q));
    }
    if (op == "%") {
      if (q == 0) fail("float modulo");
      // fmod takes the dividend's sign and Python the divisor's: -5.5 % 2 gives -1.5, then 0.5. A
      // zero result also gets the divisor's sign, so -4.0 % 2 is 0.0, not -0.0.
      double m = std::fmod(p, q);
      if (m != 0 && ((m < 0) != (q < 0))) m += q;
      if (m == 0) m = std::copysign(0.0, q);
      return Value::of(m);
    }
    if (op == "**") {
      if (p == 0 && q < 0) fail("0.0 cannot be raised to a negative power");
      return Value::of(std::pow(p, q));
    }
  }
  if (op == "+" && x.is_string() && y.is_string()) return Value::of(x.get<std::string>() + y.get<std::string>());
  if (op == "+" && x.is_array() && y.is_array()) {
    json r = x;
    for (const auto& e : y) r.push_back(e);
    return Value::of(std::move(r));
  }
  // Either operand may be the count, and a boolean counts as 0 or 1. Zero or a negative count
  // gives an empty string or list, as the loops then do not run.
  if (op == "*") {
    const json* seq = nullptr;
    int64_t n = 0;
    if ((x.is_string() || x.is_array()) && is_int(y)) {
      seq = &x;
      n = as_int(y);
    } else if ((y.is_string() || y.is_array()) && is_int(x)) {
      seq = &y;
      n = as_int(x);
    }
    if (seq) {
      // The approximate cost of one copy: bytes for a string, 8 per element plus 1 for a list. The
      // 1 keeps the count limited for an empty list as well. Dividing kMaxOutput avoids the
      // overflow that n * unit could cause; a list of three has unit 25, so at most 2684354 copies
      // pass.
      size_t unit = seq->is_string() ? seq->get_ref<const std::string&>().size() : seq->size() * 8 + 1;
      if (n > 0 && unit > 0 && static_cast<uint64_t>(n) > kMaxOutput / unit) fail("repeated value too large");
      if (seq->is_string()) {
        std::string r;
        for (int64_t i = 0; i < n; ++i) r += seq->get_ref<const std::string&>();
        return Value::of(std::move(r));
      }
      json r = json::array();
      for (int64_t i = 0; i < n; ++i)
        for (const auto& e : *seq) r.push_back(e);
      return Value::of(std::move(r));
    }
  }
  return unsupported();
}

}  // namespace qel::templates::detail
