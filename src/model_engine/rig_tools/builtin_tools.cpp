#include "src/model_engine/rig_tools/builtin_tools.h"

#include "common/not_available.h"

namespace qel::model_engine::rig_tools {

namespace {
// Not available yet: stands in for the built-in tools until they exist.
class NoBuiltinTools final : public BuiltinToolSource {
 public:
  Result<std::shared_ptr<const agent::Tool>> create(std::string_view, const ToolTurnContext&) const override {
    return Err(not_available_yet("built-in tools"));
  }
};
}  // namespace

const BuiltinToolSource& builtin_tool_source() {
  static const NoBuiltinTools source;
  return source;
}

}  // namespace qel::model_engine::rig_tools
