// The calculator tool: two numbers and an operation name in, one double out.
#pragma once

#include <memory>
#include <string>

#include "common/codec.h"
#include "common/result.h"
#include "platform/agent/tool.h"

namespace qel::model_engine::rig_tools::calculator {

struct CalculatorParameters {
  double x = 0;
  double y = 0;
  std::string operation;
};

constexpr auto qel_record(codec::tag<CalculatorParameters>) {
  using namespace codec;
  using P = CalculatorParameters;
  return record<P>("CalculatorParameters", required("x", &P::x), required("y", &P::y),
                   required("operation", &P::operation));
}

// Lower-cases the operation (full Unicode), writes "Ran advanced calculator: {op} (x={x}, y={y})"
// to standard output, then computes. NaN and infinite results are results, not errors; domain
// errors and unknown names are error messages.
Result<double> evaluate(double x, double y, std::string operation);

class Calculator final : public agent::Tool {
 public:
  std::string name() const override;
  agent::ToolDefinition definition(const std::string& prompt) const override;
  Result<std::string> call(const std::string& arguments) const override;
};

}  // namespace qel::model_engine::rig_tools::calculator
