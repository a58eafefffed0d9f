// What every built-in tool shares: the model's argument text decoded strictly into the tool's
// argument record, and the tool's output written as compact JSON text.
//
//   Result<std::string> call(const std::string& arguments) const override {
//     QEL_TRY(CalculatorParameters p, decode_arguments<CalculatorParameters>(arguments));
//     QEL_TRY(double out, evaluate(p.x, p.y, p.operation));
//     return encode_output(out);
//   }
//
// A decoding failure carries the JSON reader's message (" at line L column C" at its end) and the
// agent's JSON-error kind, so the model receives it as a JSON error; the tool's own failures are
// plain errors.
#pragma once

#include <string>
#include <string_view>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"

namespace qel::model_engine::rig_tools {

template <class Params>
Result<Params> decode_arguments(std::string_view text) {
  auto decoded = codec::from_text<Params>(text);
  if (!decoded.ok()) return Err(Error(std::move(decoded).error().message, agent::kToolJsonError));
  return decoded;
}

// A text output as a JSON string literal.
inline std::string encode_output(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}
inline std::string encode_output(const std::string& text) { return encode_output(std::string_view(text)); }
// A number output: shortest round-trip digits, "null" when not finite.
inline std::string encode_output(double value) { return json::format_f64(value); }
// A record or list output in declaration order.
template <class T>
std::string encode_output(const T& value) {
  return codec::to_text(value);
}

// The parameters schema of a tool: {"type": "object", "properties": {...}, "required": [...]},
// each property with its "type" and "description". Keys come out in ascending byte order.
struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};
json::Value object_schema(std::initializer_list<SchemaProperty> properties,
                          std::initializer_list<std::string_view> required);

}  // namespace qel::model_engine::rig_tools
