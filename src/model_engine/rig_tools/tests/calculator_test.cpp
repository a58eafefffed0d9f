// The calculator through its tool call: every operation and alias, the domain messages, the number
// text of the output and the line written to standard output before any failure.
#include <gtest/gtest.h>

#include <string>

#include "src/model_engine/rig_tools/calculator.h"

namespace qel::model_engine::rig_tools::calculator {
namespace {

// Sends JSON argument text to the calculator and compares what comes back as plain strings. `run`
// captures standard output around a single call and folds the result text or the failure message
// into one `Outcome`, with `ok` telling them apart, while `args` builds the JSON from its three
// parts. The table test passes its `Case` rows through both helpers; the other tests check the
// printed line, the accepted argument shapes and the tool definition.
struct Outcome {
  std::string output;  // the result text, or the failure message
  bool ok = false;
  std::string printed;
};

Outcome run(const std::string& arguments) {
  ::testing::internal::CaptureStdout();
  auto result = Calculator().call(arguments);
  Outcome o;
  // Ends the capture begun above. Google Test allows one standard output capture at a time, so it
  // has to be closed before the next `run`.
  o.printed = ::testing::internal::GetCapturedStdout();
  o.ok = result.ok();
  o.output = result.ok() ? *result : result.error().message;
  return o;
}

// The operands are pasted in as raw JSON text, so spellings such as -0.0 or 1.5e-7 reach the
// parser unchanged. `op` is quoted but not escaped: a quote or backslash in it would break the
// JSON.
std::string args(const std::string& x, const std::string& y, const std::string& op) {
  return "{\"x\":" + x + ",\"y\":" + y + ",\"operation\":\"" + op + "\"}";
}

struct Case {
  std::string x, y, op;
  std::string expected;  // output text, or the failure message when `fails`
  bool fails = false;
};

// Overflowing and undefined results count as successes and are written as null: 1e308 times 10, -8
// to the power 0.5, 7 mod 0. Division by zero fails instead, for -0.0 too. The remainder takes the
// sign of x (-7 mod 3 is -1), halves round away from zero (-2.5 gives -3), and sign follows the
// sign bit, so 0 gives 1 and -0.0 gives -1.
TEST(Calculator, OperationsAliasesAndOutputText) {
  // Rows with four values leave `fails` false. The text switches to an exponent between 1e15 and
  // 1e16, and between 0.00001 and 0.000001. Logbase checks the base before the number, so -5 with
  // base 1 reports the base. Unknown names are echoed lower-cased by Unicode rules (U+1E9E becomes
  // U+00DF) but untrimmed, so a leading space stays.
  const Case cases[] = {
      {"2", "3", "ADD", "5.0"},
      {"2", "3", "plus", "5.0"},
      {"0.1", "0.2", "add", "0.30000000000000004"},
      {"2", "3", "subtract", "-1.0"},
      {"2", "3", "minus", "-1.0"},
      {"2", "3", "multiply", "6.0"},
      {"2", "3", "times", "6.0"},
      {"1e308", "10", "multiply", "null"},
      {"1.5e-7", "1", "times", "1.5e-7"},
      {"0.000001", "1", "times", "1e-6"},
      {"0.00001", "1", "times", "0.00001"},
      {"1", "4", "divide", "0.25"},
      {"1", "0", "divide", "Division by zero", true},
      {"1", "-0.0", "divide", "Division by zero", true},
      {"10", "15", "power", "1000000000000000.0"},
      {"10", "16", "pow", "1e+16"},
      {"-8", "0.5", "power", "null"},
      {"7", "3", "mod", "1.0"},
      {"-7", "3", "modulo", "-1.0"},
      {"7", "0", "mod", "null"},
      {"1", "0", "atan2", "1.5707963267948966"},
      {"1", "0", "arctan2", "1.5707963267948966"},
      {"8", "2", "logbase", "3.0"},
      {"1000", "10", "log_base", "2.9999999999999996"},
      {"-5", "1", "logbase", "Logarithm base must be positive and not equal to 1", true},
      {"8", "0", "logbase", "Logarithm base must be positive and not equal to 1", true},
      {"0", "2", "logbase", "Cannot calculate logarithm of non-positive number", true},
      {"3", "4", "hypot", "5.0"},
      {"1e300", "1e300", "hypot", "1.4142135623730952e+300"},
      {"3", "-4", "min", "-4.0"},
      {"3", "-4", "max", "3.0"},
      {"16", "0", "sqrt", "4.0"},
      {"-0.0", "0", "sqrt", "-0.0"},
      {"-1", "0", "sqrt", "Cannot calculate square root of a negative number", true},
      {"-8", "0", "cbrt", "-2.0"},
      {"0", "0", "sin", "0.0"},
      {"0", "0", "cos", "1.0"},
      {"0", "0", "tan", "0.0"},
      {"1", "0", "asin", "1.5707963267948966"},
      {"-1", "0", "arcsin", "-1.5707963267948966"},
      {"1.0000001", "0", "asin", "asin input must be in range [-1, 1]", true},
      {"1", "0", "acos", "0.0"},
      {"-1", "0", "arccos", "3.141592653589793"},
      {"-1.5", "0", "acos", "acos input must be in range [-1, 1]", true},
      {"1", "0", "atan", "0.7853981633974483"},
      {"1", "0", "arctan", "0.7853981633974483"},
      {"0", "0", "sinh", "0.0"},
      {"0", "0", "cosh", "1.0"},
      {"0", "0", "tanh", "0.0"},
      {"1", "0", "ln", "0.0"},
      {"0", "0", "ln", "Cannot calculate natural logarithm of non-positive number", true},
      {"1000", "0", "log", "3.0"},
      {"0", "0", "log", "Cannot calculate logarithm of non-positive number", true},
      {"8", "0", "log2", "3.0"},
      {"-2", "0", "log2", "Cannot calculate logarithm of non-positive number", true},
      {"0", "0", "exp", "1.0"},
      {"1000", "0", "exp", "null"},
      {"10", "0", "exp2", "1024.0"},
      {"-3.5", "0", "abs", "3.5"},
      {"2.5", "0", "round", "3.0"},
      {"-2.5", "0", "round", "-3.0"},
      {"-2.5", "0", "floor", "-3.0"},
      {"-2.5", "0", "ceil", "-2.0"},
      {"0", "0", "sign", "1.0"},
      {"-0.0", "0", "sign", "-1.0"},
      {"-7", "0", "signum", "-1.0"},
      {"3.141592653589793", "0", "deg", "180.0"},
      {"3.141592653589793", "0", "degrees", "180.0"},
      {"3.141592653589793", "0", "to_degrees", "180.0"},
      {"180", "0", "radians", "3.141592653589793"},
      {"180", "0", "rad", "3.141592653589793"},
      {"180", "0", "to_radians", "3.141592653589793"},
      {"0", "0", "factorial", "1.0"},
      {"20", "0", "fact", "2.43290200817664e+18"},
      {"170", "0", "factorial", "7.257415615307994e+306"},
      {"171", "0", "factorial", "Factorial input too large (max 170 to avoid overflow)", true},
      {"3.5", "0", "factorial", "Factorial is only defined for integers", true},
      {"-1", "0", "factorial", "Factorial is not defined for negative numbers", true},
      {"1", "2", " add", "Unknown operation:  add", true},
      {"1", "2", "addition", "Unknown operation: addition", true},
      {"1", "2", "\u1E9E", "Unknown operation: \u00DF", true},
      {"1", "2", "", "Unknown operation: ", true},
  };
  for (const auto& c : cases) {
    const Outcome o = run(args(c.x, c.y, c.op));
    EXPECT_EQ(o.ok, !c.fails) << c.op << " " << c.x << " " << c.y << ": " << o.output;
    EXPECT_EQ(o.output, c.expected) << c.op << " " << c.x << " " << c.y;
    // `rfind` with position 0 tests for a prefix. Failing rows are held to it as well, so the line
    // must be printed before the operation is checked.
    EXPECT_EQ(o.printed.rfind("Ran advanced calculator: ", 0), 0u) << c.op;
  }
}

TEST(Calculator, StandardOutputLineComesFirstAndWritesPlainNumbers) {
  EXPECT_EQ(run(args("2", "3", "ADD")).printed, "Ran advanced calculator: add (x=2, y=3)\n");
  // The printed line has its own number format: 1e21 is spelled out in 22 digits, whereas result
  // text switches to an exponent.
  EXPECT_EQ(run(args("1e21", "0.5", "Max")).printed,
            "Ran advanced calculator: max (x=1000000000000000000000, y=0.5)\n");
  const Outcome unknown = run(args("-1.25", "0", " add"));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.printed, "Ran advanced calculator:  add (x=-1.25, y=0)\n");
  // Arguments that do not decode are never evaluated.
  const Outcome missing = run(R"({"x":1,"operation":"add"})");
  EXPECT_FALSE(missing.ok);
  // Column 25 is the closing brace, the point where the object ends without `y`.
  EXPECT_EQ(missing.output, "missing field `y` at line 1 column 25");
  EXPECT_EQ(missing.printed, "");
}

TEST(Calculator, ArgumentFormsAndDefinition) {
  EXPECT_EQ(run(R"({"x":1,"y":2,"operation":"add","note":"ignored"})").output, "3.0");
  // An array is read by position as x, y, operation.
  EXPECT_EQ(run(R"([4,0,"sqrt"])").output, "2.0");
  // Text is not converted to a number; column 8 is the closing quote of "2".
  EXPECT_EQ(run(R"({"x":"2","y":3,"operation":"add"})").output,
            "invalid type: string \"2\", expected f64 at line 1 column 8");

  const agent::ToolDefinition def = Calculator().definition("ignored prompt");
  EXPECT_EQ(def.name, "calculator");
  // Only the byte length of the description is pinned, so an edit that changes it must change this
  // number.
  EXPECT_EQ(def.description.size(), 595u);
  // Object keys come out in alphabetical order, while the `required` array keeps x, y, operation.
  EXPECT_EQ(json::dump(def.parameters),
            R"j({"properties":{"operation":{"description":"The operation to perform. See description for full list of supported operations.","type":"string"},)j"
            R"j("x":{"description":"The primary number (or left side of operation)","type":"number"},)j"
            R"j("y":{"description":"The secondary number (right side). Required for binary operations: add, subtract, multiply, divide, power, mod, atan2, logbase, hypot, min, max. For unary operations, pass 0.","type":"number"}},)j"
            R"j("required":["x","y","operation"],"type":"object"})j");
}

}  // namespace
}  // namespace qel::model_engine::rig_tools::calculator
