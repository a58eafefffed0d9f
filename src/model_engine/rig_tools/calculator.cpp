/*
 * Evaluates one named arithmetic operation on two doubles for an agent. A call decodes the JSON
 * arguments, evaluate() lower-cases the name, logs the request and finds the operation in a table
 * of names, and compute() checks the domain and does the sum. The result is encoded for the agent,
 * while a failure at any stage is returned as an error text. Nothing is kept between calls.
 */
#include "src/model_engine/rig_tools/calculator.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/json.h"
#include "common/unicode.h"
#include "src/model_engine/rig_tools/tool_contract.h"

namespace qel::model_engine::rig_tools::calculator {
namespace {

// This text tells the model which names it may send. It is written by hand, separately from
// kNames, so a new operation or alias has to be added in both places.
constexpr std::string_view kDescription =
    "Perform advanced arithmetic and scientific operations. Use 'x' for all operations, and 'y' for binary "
    "operations (like add/div). For unary operations, pass 0 for y. Supported operations: BINARY (require x and "
    "y): add/plus, subtract/minus, multiply/times, divide, power/pow, mod/modulo, atan2/arctan2, "
    "logbase/log_base, hypot, min, max. UNARY (only require x, pass 0 for y): sqrt, sin, cos, tan, asin/arcsin, "
    "acos/arccos, atan/arctan, sinh, cosh, tanh, ln, log (base 10), log2, exp, exp2, abs, round, floor, ceil, "
    "sign/signum, cbrt, degrees/deg/to_degrees, radians/rad/to_radians, factorial/fact.";

constexpr const char* kNonPositiveLog = "Cannot calculate logarithm of non-positive number";

enum class Op {
  Add, Subtract, Multiply, Divide, Power, Mod, Atan2, LogBase, Hypot, Min, Max, Sqrt, Cbrt, Sin, Cos, Tan, Asin,
  Acos, Atan, Sinh, Cosh, Tanh, Ln, Log, Log2, Exp, Exp2, Abs, Round, Floor, Ceil, Sign, Degrees, Radians,
  Factorial,
};

struct Name {
  std::string_view text;
  Op op;
};

// Several spellings may lead to one operation. The texts must be lower case, because evaluate()
// compares them with the lower-cased request, and an entry with a capital would never match.
constexpr Name kNames[] = {
    {"add", Op::Add},           {"plus", Op::Add},          {"subtract", Op::Subtract},
    {"minus", Op::Subtract},    {"multiply", Op::Multiply}, {"times", Op::Multiply},
    {"divide", Op::Divide},     {"power", Op::Power},       {"pow", Op::Power},
    {"mod", Op::Mod},           {"modulo", Op::Mod},        {"atan2", Op::Atan2},
    {"arctan2", Op::Atan2},     {"logbase", Op::LogBase},   {"log_base", Op::LogBase},
    {"hypot", Op::Hypot},       {"min", Op::Min},           {"max", Op::Max},
    {"sqrt", Op::Sqrt},         {"cbrt", Op::Cbrt},         {"sin", Op::Sin},
    {"cos", Op::Cos},           {"tan", Op::Tan},           {"asin", Op::Asin},
    {"arcsin", Op::Asin},       {"acos", Op::Acos},         {"arccos", Op::Acos},
    {"atan", Op::Atan},         {"arctan", Op::Atan},       {"sinh", Op::Sinh},
    {"cosh", Op::Cosh},         {"tanh", Op::Tanh},         {"ln", Op::Ln},
    {"log", Op::Log},           {"log2", Op::Log2},         {"exp", Op::Exp},
    {"exp2", Op::Exp2},         {"abs", Op::Abs},           {"round", Op::Round},
    {"floor", Op::Floor},       {"ceil", Op::Ceil},         {"sign", Op::Sign},
    {"signum", Op::Sign},       {"degrees", Op::Degrees},   {"deg", Op::Degrees},
    {"to_degrees", Op::Degrees}, {"radians", Op::Radians},  {"rad", Op::Radians},
    {"to_radians", Op::Radians}, {"factorial", Op::Factorial}, {"fact", Op::Factorial},
};

// Multiplies up from 1, so 5 gives 120 and 0 gives 1, the loop not being entered. The limit is 170
// because 171! no longer fits in a double.
Result<double> factorial(double x) {
  if (x < 0) return Err("Factorial is not defined for negative numbers");
  // Also turns away NaN and infinity: the difference is then NaN, which is unequal to 0. Neither
  // can reach the cast to unsigned below.
  if (x - std::trunc(x) != 0) return Err("Factorial is only defined for integers");
  if (x > 170) return Err("Factorial input too large (max 170 to avoid overflow)");
  const auto n = static_cast<unsigned>(x);
  double product = 1.0;
  for (unsigned i = 1; i <= n; ++i) product *= static_cast<double>(i);
  return product;
}

// Unary operations ignore y. Only the cases with an explicit check return an error; the others
// hand back whatever the maths library gives, so power of -8 and 0.5 is a NaN result.
Result<double> compute(Op op, double x, double y) {
  switch (op) {
    case Op::Add: return x + y;
    case Op::Subtract: return x - y;
    case Op::Multiply: return x * y;
    case Op::Divide:
      // Without this check the quotient would be infinite or NaN and would pass as a result.
      // Negative zero compares equal to 0 and is caught as well.
      if (y == 0) return Err("Division by zero");
      return x / y;
    case Op::Power: return std::pow(x, y);
    // The remainder takes the sign of x, so -7 mod 3 is -1 and not 2. A zero y gives NaN, not the
    // division error.
    case Op::Mod: return std::fmod(x, y);
    case Op::Atan2: return std::atan2(x, y);
    case Op::LogBase:
      // Base 1 is refused because its logarithm is 0 and would become the divisor below. For x = 8
      // and y = 2 the quotient is 3, up to rounding.
      if (y <= 0 || y == 1) return Err("Logarithm base must be positive and not equal to 1");
      if (x <= 0) return Err(kNonPositiveLog);
      return std::log(x) / std::log(y);
    case Op::Hypot: return std::hypot(x, y);
    // When just one operand is NaN, fmin and fmax return the other one.
    case Op::Min: return std::fmin(x, y);
    case Op::Max: return std::fmax(x, y);
    case Op::Sqrt:
      if (x < 0) return Err("Cannot calculate square root of a negative number");
      return std::sqrt(x);
    case Op::Cbrt: return std::cbrt(x);
    case Op::Sin: return std::sin(x);
    case Op::Cos: return std::cos(x);
    case Op::Tan: return std::tan(x);
    case Op::Asin:
      if (std::fabs(x) > 1) return Err("asin input must be in range [-1, 1]");
      return std::asin(x);
    case Op::Acos:
      if (std::fabs(x) > 1) return Err("acos input must be in range [-1, 1]");
      return std::acos(x);
    case Op::Atan: return std::atan(x);
    case Op::Sinh: return std::sinh(x);
    case Op::Cosh: return std::cosh(x);
    case Op::Tanh: return std::tanh(x);
    case Op::Ln:
      if (x <= 0) return Err("Cannot calculate natural logarithm of non-positive number");
      return std::log(x);
    case Op::Log:
      if (x <= 0) return Err(kNonPositiveLog);
      return std::log10(x);
    case Op::Log2:
      if (x <= 0) return Err(kNonPositiveLog);
      return std::log2(x);
    case Op::Exp: return std::exp(x);
    case Op::Exp2: return std::exp2(x);
    case Op::Abs: return std::fabs(x);
    // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    case Op::Round: return std::round(x);
    case Op::Floor: return std::floor(x);
    case Op::Ceil: return std::ceil(x);
    // Reads the sign bit, so the answer is 1 or -1 and never 0: zero gives 1 and negative zero
    // gives -1.
    case Op::Sign: return std::signbit(x) ? -1.0 : 1.0;
    case Op::Degrees: return x * 57.29577951308232;
    case Op::Radians: return x * 0.017453292519943295;
    case Op::Factorial: return factorial(x);
  }
  return Err("Unknown operation");
}

}  // namespace

Result<double> evaluate(double x, double y, std::string operation) {
  const std::string op = unicode::to_lower(operation);
  // Logged before the lookup, so unknown operations and failed calculations leave a line too. The
  // flush brings it out at once even when standard output is a pipe.
  const std::string line =
      "Ran advanced calculator: " + op + " (x=" + json::format_plain(x) + ", y=" + json::format_plain(y) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  for (const auto& name : kNames) {
    if (name.text == op) return compute(name.op, x, y);
  }
  return Err("Unknown operation: " + op);
}

std::string Calculator::name() const { return "calculator"; }

// The prompt plays no part in the definition. All three fields are listed as required, in line
// with the decoder, which is why the texts ask for a 0 in y with unary operations.
agent::ToolDefinition Calculator::definition(const std::string&) const {
  return {"calculator", std::string(kDescription),
          object_schema({{"x", "number", "The primary number (or left side of operation)"},
                         {"y", "number",
                          "The secondary number (right side). Required for binary operations: add, subtract, "
                          "multiply, divide, power, mod, atan2, logbase, hypot, min, max. For unary operations, "
                          "pass 0."},
                         {"operation", "string",
                          "The operation to perform. See description for full list of supported operations."}},
                        {"x", "y", "operation"})};
}

// Each step returns early with its own error, so malformed arguments are neither logged nor
// computed.
Result<std::string> Calculator::call(const std::string& arguments) const {
  QEL_TRY(CalculatorParameters p, decode_arguments<CalculatorParameters>(arguments));
  QEL_TRY(double result, evaluate(p.x, p.y, std::move(p.operation)));
  return encode_output(result);
}

}  // namespace qel::model_engine::rig_tools::calculator
