/*
 * Converts a database value between its in-memory kinds, plain JSON and the storage form, and
 * defines equality and order between values. In the storage form, kinds that JSON lacks become
 * strings starting with \x01 and a letter. to_storage and storage_text write that form;
 * from_storage reads it from a JSON tree, and from_storage_text from text, trying a shortcut for
 * simple strings, then PlainStorageReader, then the full parser feeding StorageSax. The readers
 * share decode_tagged for tagged strings, so a change to a tag has to be made there and in the
 * writers together.
 */
#include "platform/docdb/value.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>

#include "common/unicode.h"

namespace qel::docdb {
namespace {

// Tells whether a key can be printed without brackets: letters, digits and underscores, not empty
// and not digits alone. u1 passes; 42 fails, which keeps a text key apart from a number, and t:2
// fails at the colon.
bool plain_key(const std::string& k) {
  if (k.empty()) return false;
  bool all_digits = true;
  // isalnum and isdigit need a value in the range of unsigned char, and the bytes of UTF-8 text
  // can be negative as plain char.
  for (unsigned char c : k) {
    if (!(std::isalnum(c) || c == '_')) return false;
    if (!std::isdigit(c)) all_digits = false;
  }
  return !all_digits;
}

// Days since 1970-01-01 to civil date and back (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day comes last, so one
  // formula gives the month starts.
  z += 719468;
  // 146097 days make a 400-year cycle. Taking off 146096 first makes the division round down below
  // zero: z = -1 gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For 1970-01-01, doy is 306, so mp is 10, d is 1 and m is 1;
  // January and February belong to the next calendar year, so the last line turns 1969 into 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

// Gives whole seconds rounded down and a fraction from 0 to 999999999. C++ division rounds toward
// zero, so -1 ns first yields 0 and -1, which the correction turns into second -1 and fraction
// 999999999.
void split_datetime(int64_t nanos, int64_t& secs, int64_t& frac) {
  secs = nanos / 1000000000;
  frac = nanos % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
}

// Fixed-width form so that text order is time order: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string datetime_fixed(const Datetime& dt) {
  int64_t secs, frac;
  split_datetime(dt.nanos, secs, frac);
  int64_t days = secs / 86400, rem = secs % 86400;
  // Days round down as well: second -1 becomes second 86399 of day -1, printed as
  // 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  // Nanoseconds in an int64 reach from the year 1677 to 2262, so four digits hold the year and the
  // width stays fixed.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(frac));
  return buf;
}

// The inverse of civil_from_days, with m from 1 to 12. 1970-01-01 becomes year 1969 and day 306 of
// a year starting in March, and the sum comes to 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads the text datetime_fixed writes. The fraction is taken as a count of nanoseconds, so it
// must have its nine digits: .5Z would mean 5 ns. The trimmed text of Datetime::to_string is
// therefore no input for it. On false, out is untouched.
bool parse_datetime_fixed(const std::string& s, Datetime& out) {
  long long y, hh, mm, ss, frac;
  unsigned mo, d;
  if (std::sscanf(s.c_str(), "%lld-%u-%uT%lld:%lld:%lld.%lldZ", &y, &mo, &d, &hh, &mm, &ss, &frac) != 7) return false;
  const int64_t secs = days_from_civil(y, mo, d) * 86400 + hh * 3600 + mm * 60 + ss;
  out.nanos = secs * 1000000000 + frac;
  return true;
}

// Lower case matters: hexval accepts no capitals when stored bytes are read back.
const char kHex[] = "0123456789abcdef";

// Kinds of different rank are ordered by rank alone, so a number sorts before a string. Int, UInt
// and Float share a rank, as do Array and Floats, because values of those kinds can be equal to
// each other; compare then has to handle the mixed pairs.
int kind_rank(Value::Kind k) {
  switch (k) {
    case Value::Kind::None: return 0;
    case Value::Kind::Null: return 1;
    case Value::Kind::Bool: return 2;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::UInt: return 3;
    case Value::Kind::String: return 4;
    case Value::Kind::Datetime: return 5;
    case Value::Kind::RecordId: return 6;
    case Value::Kind::Bytes: return 7;
    case Value::Kind::Array:
    case Value::Kind::Floats: return 8;
    case Value::Kind::Object: return 9;
  }
  return 10;
}

// Uses nothing but <, so numbers, strings and byte vectors all fit. Two values of which neither is
// smaller count as equal.
template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// A key that is not plain goes between angle brackets, with a backslash before each closing
// bracket or backslash in it: table thread and key t:2 print as thread:⟨t:2⟩. The table name is
// written as it is.
std::string RecordId::to_string() const {
  if (plain_key(key)) return table + ":" + key;
  std::string out = table + ":⟨";
  for (size_t i = 0; i < key.size(); ++i) {
    // The closing bracket takes three bytes in UTF-8, so three are compared at once. The backslash
    // goes before the first of them and the other two follow in the next rounds.
    if (key.compare(i, 3, "⟩") == 0 || key[i] == '\\') out += '\\';
    out += key[i];
  }
  return out + "⟩";
}

std::string Datetime::to_string() const {
  std::string s = datetime_fixed(*this);
  // Trim the fraction: ".000000000Z" -> "Z", ".120000000Z" -> ".12Z".
  const size_t dot = s.find('.');
  size_t end = s.size() - 1;  // index of 'Z'
  // last stands just past the last digit kept. If it gets back to dot + 1 the fraction was all
  // zeros, and the dot has to go too.
  size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  if (last == dot + 1) return s.substr(0, dot) + "Z";
  return s.substr(0, last) + "Z";
}

// A missing key and a value that is not an object both answer one shared None, so calls can be
// chained without checks. Otherwise the reference points into this value and is good only as long
// as that member stays.
const Value& Value::get(const std::string& key) const {
  static const Value none;
  if (!is_object()) return none;
  auto it = as_object().find(key);
  return it == as_object().end() ? none : it->second;
}

// NaN is true, because NaN != 0.0 holds. Datetimes and record ids are true through the default
// case, whatever they contain.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::None:
    case Kind::Null: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::UInt: return true;  // above INT64_MAX
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !as_string().empty();
    case Kind::Array: return !as_array().empty();
    case Kind::Object: return !as_object().empty();
    case Kind::Floats: return !as_floats().values.empty();
    case Kind::Bytes: return !as_bytes().data.empty();
    default: return true;
  }
}

namespace {

// Three-way order of two numbers: integers against integers exactly (a UInt lies above every
// Int), anything against a float through long double, which holds every 64-bit integer exactly.
// NaN orders as equal to everything here; equality leaves it out.
int compare_numbers(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return cmp3(a.as_int(), b.as_int());
  if (a.is_uint() && b.is_uint()) return cmp3(a.as_uint(), b.as_uint());
  if (a.is_uint() && b.is_int()) return 1;
  if (a.is_int() && b.is_uint()) return -1;
  auto wide = [](const Value& v) -> long double {
    return v.is_int() ? static_cast<long double>(v.as_int())
                      : v.is_uint() ? static_cast<long double>(v.as_uint()) : static_cast<long double>(v.as_float());
  };
  return cmp3(wide(a), wide(b));
}

}  // namespace

// Numbers are equal by value across kinds, so 1 equals 1.0, and a packed float list equals an
// array of the same numbers. Apart from these, different kinds are unequal, None and Null
// included. A NaN, also one inside a container, makes the answer false even against itself, where
// compare answers 0.
bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    // Has to come before compare_numbers, which would report a NaN as equal.
    if ((a.is_float() && std::isnan(a.as_float())) || (b.is_float() && std::isnan(b.as_float()))) return false;
    return compare_numbers(a, b) == 0;
  }
  if (a.is_floats() || b.is_floats()) {
    // Compared number by number as the arrays they stand for (NaN equals nothing).
    if (!(a.is_floats() || a.is_array()) || !(b.is_floats() || b.is_array())) return false;
    // unpacked leaves no Floats at any level, so this second call takes the array branch and the
    // recursion ends.
    return unpacked(a) == unpacked(b);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!(x[i] == y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    if (x.size() != y.size()) return false;
    // Both objects iterate in key order, so equal ones match pair by pair. The size test above
    // keeps j from passing its end.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->first != j->first || !(i->second == j->second)) return false;
    return true;
  }
  if (a.is_string()) return a.as_string() == b.as_string();
  return a.storage() == b.storage();
}

// Answers -1, 0 or 1, first by the rank of the kinds and then by content.
int compare(const Value& a, const Value& b) {
  const int ra = kind_rank(a.kind()), rb = kind_rank(b.kind());
  if (ra != rb) return ra < rb ? -1 : 1;
  // The ranks are equal here, so the other side is an Array or Floats too, and both become Arrays.
  if (a.is_floats() || b.is_floats()) return compare(unpacked(a), unpacked(b));
  switch (a.kind()) {
    case Value::Kind::None:
    case Value::Kind::Null: return 0;
    case Value::Kind::Bool: return cmp3(a.as_bool(), b.as_bool());
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::UInt: return compare_numbers(a, b);
    // Strings are ordered by bytes, which for UTF-8 is code point order; capitals sort before
    // small letters.
    case Value::Kind::String: return cmp3(a.as_string(), b.as_string());
    case Value::Kind::Datetime: return cmp3(a.as_datetime().nanos, b.as_datetime().nanos);
    case Value::Kind::RecordId: {
      const int t = cmp3(a.as_record_id().table, b.as_record_id().table);
      // Keys are ordered as text, so t:r10 comes before t:r9.
      return t != 0 ? t : cmp3(a.as_record_id().key, b.as_record_id().key);
    }
    case Value::Kind::Bytes: return cmp3(a.as_bytes().data, b.as_bytes().data);
    case Value::Kind::Array: {
      const auto &x = a.as_array(), &y = b.as_array();
      // The first difference decides; when one array runs out, the shorter sorts first: [1, 2],
      // then [1, 2, 0], then [1, 3].
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = compare(x[i], y[i]); c != 0) return c;
      return cmp3(x.size(), y.size());
    }
    case Value::Kind::Object: {
      const auto &x = a.as_object(), &y = b.as_object();
      auto i = x.begin(), j = y.begin();
      // Members are taken in key order, each key before its value, so {a: 2} sorts before {b: 1}
      // without a look at the values.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = cmp3(i->first, j->first); c != 0) return c;
        if (int c = compare(i->second, j->second); c != 0) return c;
      }
      return cmp3(x.size(), y.size());
    }
    case Value::Kind::Floats: break;  // unpacked above
  }
  return 0;
}

// Copies a value with every packed float list in it, at any depth, turned into an Array of Float
// values. Widening float to double is exact, so no number changes.
Value unpacked(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Floats: {
      Array a;
      a.reserve(v.as_floats().values.size());
      for (float f : v.as_floats().values) a.emplace_back(static_cast<double>(f));
      return Value(std::move(a));
    }
    case Value::Kind::Array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(unpacked(e));
      return Value(std::move(a));
    }
    case Value::Kind::Object: {
      Object o;
      // The source is already in key order, so hinting at the end saves a search for each member.
      for (const auto& [k, e] : v.as_object()) o.emplace_hint(o.end(), k, unpacked(e));
      return Value(std::move(o));
    }
    default: return v;
  }
}

std::string Value::to_json_text() const { return to_json(*this).dump(); }

// Loses kinds that JSON lacks: record ids and datetimes turn into ordinary strings, bytes into an
// array of numbers, None into null. Where the kind must come back, to_storage is the one to use.
nlohmann::json to_json(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None:
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::Int: return v.as_int();
    case K::UInt: return v.as_uint();
    // NaN and infinities stay floats in the tree, but dump writes them as null.
    case K::Float: return v.as_float();
    case K::String: return v.as_string();
    case K::RecordId: return v.as_record_id().to_string();
    case K::Datetime: return v.as_datetime().to_string();
    case K::Bytes: {
      nlohmann::json a = nlohmann::json::array();
      for (uint8_t b : v.as_bytes().data) a.push_back(b);
      return a;
    }
    case K::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.as_array()) a.push_back(to_json(e));
      return a;
    }
    case K::Object: {
      nlohmann::json o = nlohmann::json::object();
      // A None member is left out, while a None array element turns into null, since dropping it
      // would shift the elements after it.
      for (const auto& [k, e] : v.as_object())
        if (!e.is_none()) o[k] = to_json(e);
      return o;
    }
    case K::Floats: {
      nlohmann::json a = nlohmann::json::array();
      for (float f : v.as_floats().values) a.push_back(static_cast<double>(f));
      return a;
    }
  }
  return nullptr;
}

// Callers tell this refusal by its kind: the value fuzz target accepts a failed from_json only
// with too_deep.
Error too_deep() {
  return Error{"The value nests arrays and objects more than " + std::to_string(kMaxValueDepth) + " levels deep",
               "too_deep"};
}

namespace {

// `depth`: the arrays and objects around j.
Result<Value> from_json_at(const nlohmann::json& j, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::null();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    // The JSON parser reports non-negative integers as unsigned, so a small number such as 5 comes
    // this way too, not just those above INT64_MAX.
    case nlohmann::json::value_t::number_unsigned: {
      return Value::from_unsigned(j.get<uint64_t>());
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      // With depth containers already around it, this one would exceed the limit. The test comes
      // before the recursion and so bounds the stack; a scalar at the same depth passes.
      if (depth >= kMaxValueDepth) return Err(too_deep());
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        QEL_TRY(auto v, from_json_at(e, depth + 1));
        a.push_back(std::move(v));
      }
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxValueDepth) return Err(too_deep());
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) {
        QEL_TRY(auto v, from_json_at(it.value(), depth + 1));
        o.emplace(it.key(), std::move(v));
      }
      return Value(std::move(o));
    }
    default: return Value::null();  // binary and discarded values do not occur in parsed JSON
  }
}

}  // namespace

Result<Value> from_json(const nlohmann::json& j) { return from_json_at(j, 0); }

// Gives the storage form of the kinds that are stored as strings. Any other kind gives an empty
// text, just as an empty String does, so the caller has to know the kind.
std::string storage_text(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::String: {
      const auto& s = v.as_string();
      // A string that starts with \x01 itself gets another in front: \x01tagged is stored as
      // \x01\x01tagged. Without that, the text \x01n would come back as None.
      return (!s.empty() && s[0] == '\x01') ? "\x01" + s : s;
    }
    case K::RecordId: return "\x01r" + v.as_record_id().table + ":" + v.as_record_id().key;
    // The literal is split because d is a hex digit: written in one piece, \x01d would be the
    // single character 0x1d. The r above needs no split.
    case K::Datetime: return "\x01" "d" + datetime_fixed(v.as_datetime());
    case K::Bytes: {
      std::string s = "\x01" "b";
      for (uint8_t b : v.as_bytes().data) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
      }
      return s;
    }
    default: return {};
  }
}

namespace {

Result<nlohmann::json> to_storage_at(const Value& v, int depth) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::None: return "\x01n";
    case K::Null: return nullptr;
    case K::Bool: return v.as_bool();
    case K::Int: return v.as_int();
    case K::UInt: return v.as_uint();  // the number's own digits in the stored text
    case K::Float: {
      const double d = v.as_float();
      // JSON has no NaN or infinity, and dump would turn them into null, so they are stored as
      // tagged strings.
      if (std::isnan(d)) return "\x01" "fnan";
      if (std::isinf(d)) return d > 0 ? "\x01" "finf" : "\x01" "f-inf";
      return d;
    }
    case K::String:
    case K::RecordId:
    case K::Datetime:
    case K::Bytes: return storage_text(v);
    case K::Array: {
      if (depth >= kMaxValueDepth) return Err(too_deep());
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.as_array()) {
        QEL_TRY(auto stored, to_storage_at(e, depth + 1));
        a.push_back(std::move(stored));
      }
      return a;
    }
    case K::Object: {
      if (depth >= kMaxValueDepth) return Err(too_deep());
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.as_object()) {
        // The member is dropped rather than stored as a tag. After reading back, get still answers
        // None for it, but the object has one member fewer. In an array a None is kept as its tag,
        // which holds its position.
        if (e.is_none()) continue;
        QEL_TRY(auto stored, to_storage_at(e, depth + 1));
        o[k] = std::move(stored);
      }
      return o;
    }
    case K::Floats: {
      // As the Array of the same numbers: NaN and infinities tagged like any float.
      if (depth >= kMaxValueDepth) return Err(too_deep());
      nlohmann::json a = nlohmann::json::array();
      for (float f : v.as_floats().values) {
        QEL_TRY(auto stored, to_storage_at(Value(static_cast<double>(f)), depth + 1));
        a.push_back(std::move(stored));
      }
      return a;
    }
  }
  return nullptr;
}

}  // namespace

Result<nlohmann::json> to_storage(const Value& v) { return to_storage_at(v, 0); }

// For a value that will sit inside depth containers already. At depth kMaxValueDepth a scalar is
// still accepted and an array or object is refused.
Result<nlohmann::json> to_storage_at_depth(const Value& v, int depth) { return to_storage_at(v, depth); }

namespace {
// Answers -1 for a character that storage_text does not write; decode_tagged then keeps the text
// as a String.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes storage_text and the None and float tags of to_storage_at. It reports no error: an
// unknown tag, or a body that its tag's check refuses, answers the whole text as a String with
// \x01 still in front.
Value decode_tagged(std::string&& s) {
  // A lone \x01 is too short to hold a tag and stays a String.
  if (s.size() < 2 || s[0] != '\x01') return Value(std::move(s));
  const char tag = s[1];
  const std::string rest = s.substr(2);
  switch (tag) {
    case '\x01': return Value(s.substr(1));
    case 'n': return Value();
    case 'r': {
      // Splitting at the first colon lets a key contain colons: thread:t:2 gives table thread and
      // key t:2. A table name with a colon would not come back whole.
      const size_t colon = rest.find(':');
      if (colon == std::string::npos) return Value(s);
      return Value(RecordId{rest.substr(0, colon), rest.substr(colon + 1)});
    }
    case 'd': {
      Datetime dt;
      if (parse_datetime_fixed(rest, dt)) return Value(dt);
      return Value(s);
    }
    case 'b': {
      Bytes b;
      for (size_t i = 0; i + 1 < rest.size(); i += 2) {
        const int h = hexval(rest[i]), l = hexval(rest[i + 1]);
        if (h < 0 || l < 0) return Value(s);
        b.data.push_back(static_cast<uint8_t>(h * 16 + l));
      }
      return Value(std::move(b));
    }
    case 'f':
      if (rest == "nan") return Value(std::nan(""));
      if (rest == "inf") return Value(HUGE_VAL);
      if (rest == "-inf") return Value(-HUGE_VAL);
      return Value(s);
    default: return Value(s);
  }
}

// Walks the tree as from_json_at does, but sends each string value through decode_tagged. Object
// keys are taken as they are, matching to_storage_at, which writes them without tags.
Result<Value> from_storage_at(const nlohmann::json& j, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return decode_tagged(std::string(j.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      if (depth >= kMaxValueDepth) return Err(too_deep());
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        QEL_TRY(auto v, from_storage_at(e, depth + 1));
        a.push_back(std::move(v));
      }
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      if (depth >= kMaxValueDepth) return Err(too_deep());
      Object o;
      for (auto it = j.begin(); it != j.end(); ++it) {
        QEL_TRY(auto v, from_storage_at(it.value(), depth + 1));
        o.emplace(it.key(), std::move(v));
      }
      return Value(std::move(o));
    }
    default: return from_json_at(j, depth);  // a scalar
  }
}

}  // namespace

Result<Value> from_storage(const nlohmann::json& j) { return from_storage_at(j, 0); }

// For a string already freed of its JSON quotes and escapes.
Value from_storage_string(std::string s) { return decode_tagged(std::move(s)); }

namespace {

// Builds the Value of a stored JSON text as the parser reads it, with the conversions of
// from_storage: tagged strings decoded, unsigned integers past int64 as UInt, a repeated key
// keeping its last value (as the JSON tree does), containers deeper than the limit refused.
class StorageSax {
 public:
  using Json = nlohmann::json;

  // Complete only if the parser ran to the end; after a failure it holds whatever had been read so
  // far.
  Value root;
  // Set before a handler answers false, which stops the parser, so the caller can tell excessive
  // depth from bad JSON.
  std::optional<Error> failure;

  bool null() { return put(Value::null()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Json::number_integer_t i) { return put(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(Json::number_unsigned_t u) { return put(Value::from_unsigned(u)); }
  bool number_float(Json::number_float_t d, const Json::string_t&) { return put(Value(static_cast<double>(d))); }
  bool string(Json::string_t& s) { return put(decode_tagged(std::move(s))); }
  bool binary(Json::binary_t&) { return put(Value::null()); }
  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (!failure) failure = Error{e.what(), "parse"};
    return false;
  }

 private:
  // The value goes into the innermost open container (or becomes the root); answers where it is.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      // push_back may move the elements of this array, but no pointer on the stack refers to one
      // of them: a container element is closed, and its pointer popped, before the next element
      // arrives.
      top.as_array().push_back(std::move(v));
      return &top.as_array().back();
    }
    // Assigning through the slot replaces an earlier container under the same key as a whole,
    // rather than adding to it.
    Value& slot = top.as_object()[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    // The stack size is the number of containers around the new one, so the limit falls at the
    // same level as in from_storage_at.
    if (stack_.size() >= static_cast<size_t>(kMaxValueDepth)) {
      failure = too_deep();
      return false;
    }
    // The empty container is moved to its final place first, and the pointer to that place is
    // kept, so later events fill it where it stays.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // The parser reports an end only for a container it has started, so the stack is not empty.
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;  // the open containers, outermost first; only the last one changes
  // One key serves all levels, because a member's value, or its still empty container, is placed
  // before an inner key can overwrite it.
  std::string key_;
};

}  // namespace

// The stored texts the store writes itself, read without a general JSON parser: objects, arrays,
// ASCII strings (escapes included, but not surrogate pairs), integers of up to 18 digits, true,
// false and null, a repeated key keeping its last value. Anything else (bytes past ASCII, floats,
// longer integers, deep nesting, text that is not JSON) answers nullopt, and the full parser
// decides, with its own answer or error.
namespace {

// Works through the text with one moving pointer, and the text must outlive the reader. After a
// step answers false, p_ may stand anywhere and the value may be half built; read drops both, so
// the next parser has to start again from the beginning.
class PlainStorageReader {
 public:
  explicit PlainStorageReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Only white space may follow the value, so a text such as 1 2 is passed on.
  std::optional<Value> read() {
    Value v;
    if (!value(v, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  // The outermost container has depth 0, so 64 nested ones are read here and a 65th is passed on.
  // This must not exceed kMaxValueDepth, or nesting that the other readers refuse would be
  // accepted.
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Moves p_ only on a full match, with the length tested first. What follows the word is not
  // looked at: truex fails later, where a comma, a bracket or the end is expected.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // After the opening quote; leaves p_ after the closing one.
  bool string(std::string& out) {
    // run marks the start of the stretch not yet copied. Ordinary characters only move p_; the
    // stretch is appended at an escape or the closing quote, and run restarts behind each escape
    // so that the escape's own characters are not copied.
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      // JSON forbids bare control characters, and bytes from 0x80 need a UTF-8 check that this
      // reader does not make.
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p_[i]);
            if (d < 0) return false;
            code = code * 16 + static_cast<unsigned>(d);
          }
          p_ += 4;
          if (code >= 0xD800 && code <= 0xDFFF) return false;  // surrogates: the full parser
          unicode::append_utf8(out, static_cast<char32_t>(code));
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }
  // Called with p_ on a digit or a minus sign, so the first read needs no end test. A minus
  // without a digit after it is refused.
  bool number(Value& out) {
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    const char* digits = p_;
    int64_t n = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') n = n * 10 + (*p_++ - '0');
    const auto count = p_ - digits;
    if (count == 0 || count > 18) return false;
    if (*digits == '0' && (count > 1 || negative)) return false;  // "01", "-0": the full parser
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;  // floats: the full parser
    out = Value(negative ? -n : n);
    return true;
  }
  // Reads one value, with white space before it but not after it, and leaves p_ just behind it.
  // out counts only when the answer is true. Objects and arrays call this again for their contents
  // with depth + 1.
  bool value(Value& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        Object members;
        skip_space();
        // The empty object is handled apart because the loop demands a key on every round. That
        // also refuses a trailing comma, as in {"a":1,}.
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          out = Value(std::move(members));
          return true;
        }
        std::string key;
        for (;;) {
          skip_space();
          if (p_ == end_ || *p_ != '"') return false;
          ++p_;
          // string appends to its argument, and the move below leaves key with unspecified
          // content, so it is cleared on each round.
          key.clear();
          if (!string(key)) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          Value item;
          if (!value(item, depth + 1)) return false;
          // The store writes members in key order: each new key then goes at the end.
          if (members.empty() || std::prev(members.end())->first < key) {
            members.emplace_hint(members.end(), std::move(key), std::move(item));
          } else {
            // Reached by a key that is out of order or repeated: with a, b, a the last a
            // overwrites the first.
            members[key] = std::move(item);
          }
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ != '}') return false;
          ++p_;
          out = Value(std::move(members));
          return true;
        }
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        Array items;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          out = Value(std::move(items));
          return true;
        }
        for (;;) {
          // The element is added first and read in place. Its reference stays good, since the call
          // fills only that element and does not touch items itself.
          items.emplace_back();
          if (!value(items.back(), depth + 1)) return false;
          skip_space();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ != ']') return false;
          ++p_;
          out = Value(std::move(items));
          return true;
        }
      }
      case '"': {
        ++p_;
        std::string text;
        if (!string(text)) return false;
        out = decode_tagged(std::move(text));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value::null();
        return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return false;
    }
  }

  // The next character to read. It may equal end_, where nothing can be read, so each step tests
  // for the end before it looks at a character.
  const char* p_;
  const char* end_;
};

}  // namespace

// The first reader to accept the text decides the answer, so each shortcut may accept only what
// the full parser would read the same way.
Result<Value> from_storage_text(std::string_view text) {
  // A string without escapes (most stored members) is its text between the quotes: JSON escapes
  // every control character, \x01 tags included, so such a string is neither tagged nor special.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    // The size test above keeps a lone quote from counting as both the opening and the closing
    // one.
    const std::string_view inner = text.substr(1, text.size() - 2);
    bool plain = true;  // printable ASCII without quote or backslash
    // Single & instead of && avoids a branch for each character, which lets the compiler test many
    // at once. An inner quote, as in "a","b", clears plain, so two strings are not taken for one.
    for (unsigned char c : inner) plain &= (c >= 0x20) & (c < 0x80) & (c != '"') & (c != '\\');
    if (plain) return Value(std::string(inner));
  }
  if (auto plain = PlainStorageReader(text).read()) return std::move(*plain);
  StorageSax sax;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  // The failure noted by the handler is preferred, as it says whether the text was malformed or
  // nested too deep; the general message covers a stop without one.
  if (!ok || sax.failure) return Err(sax.failure ? *sax.failure : Error{"the JSON text does not parse", "parse"});
  return std::move(sax.root);
}

}  // namespace qel::docdb
