#include "src/model_engine/rig_tools/builtin_tools.h"

namespace qel::model_engine::rig_tools {

namespace {
// Not available yet: stands in for the built-in tools until they exist.
class NoBuiltinTools final : public BuiltinToolSource {
 public:
  std::shared_ptr<const agent::Tool> create(std::string_view, const ToolTurnContext&) const override { return nullptr; }
};
}  // namespace

const BuiltinToolSource& builtin_tool_source() {
  static const NoBuiltinTools source;
  return source;
}

}  // namespace qel::model_engine::rig_tools
