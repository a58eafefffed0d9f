// JSON values and JSON text.
//
// Two kinds of JSON output exist side by side and must not be mixed up:
//   - qel::json::Value (nlohmann::json): a free-form JSON value. Its objects hold each key once and
//     present their members in ascending byte order of the keys, whatever order they were built in.
//     Use it for values assembled at run time and for records written "into a JSON value".
//   - qel::json::TextWriter: JSON text written member by member in the order the caller emits them.
//     Declared records (common/codec.h) write their fields through it in declaration order.
// There is deliberately no insertion-ordered value type (no nlohmann::ordered_json) in this layer.
//
// Numbers are written in one way everywhere: integers in decimal; 64-bit floats with the shortest
// digit string that reads back to the same double, in plain notation when the decimal exponent lies
// in -5..15 (an integral value ends in ".0", e.g. 5.0, 0.00001) and otherwise in exponent form with
// "e", a sign and the exponent (1e+16, 1.5e-7); 32-bit floats with their own shortest digits under
// the same layout (0.6931472). NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::json {

// A free-form JSON value; objects keep their keys in ascending byte order.
using Value = nlohmann::json;

// Number text as described above. Non-finite input gives "null".
std::string format_f64(double v);
std::string format_f32(float v);
// Plain decimal notation for messages and command lines: shortest round-trip digits, never an
// exponent, no fraction for integral values (2, 0.5, 1e21 as "1" and 21 zeros); NaN, inf, -inf.
std::string format_plain(double v);

// Appends `s` as a JSON string literal: quotes, `"` and `\` escaped, \b \f \n \r \t, other control
// characters below 0x20 as \u00xx with lower-case hex digits; everything else unchanged.
void append_quoted(std::string& out, std::string_view s);

// Writes JSON text. Members and elements appear in the order they are emitted. Compact by default
// (no white space); the pretty form indents by two spaces per level and writes `"key": value`.
class TextWriter {
 public:
  explicit TextWriter(bool pretty = false) : pretty_(pretty) {}

  void null();
  void boolean(bool b);
  void number(uint64_t n);
  void number(int64_t n);
  void number(double d);
  void number_f32(float f);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  // A free-form value: objects in their (sorted) key order.
  void value(const Value& v);

  // Room for this many bytes of text in all, so that a large text grows without copies.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);

  std::string out_;
  bool pretty_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Text of a free-form value (keys in ascending byte order).
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

// How a JSON value is named in read errors ("invalid type: {}, expected {}"): null, boolean `true`,
// integer `5`, floating point `0.5`, string "a\"b", sequence, map.
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
// A text between double quotes as debug output shows it (unicode::debug_quoted): '"', '\\',
// newline, carriage return, tab and NUL escaped, other non-printable characters and combining
// marks written as \u{hex}.
std::string debug_quoted(std::string_view s);
std::string describe_float(double d);

}  // namespace qel::json
