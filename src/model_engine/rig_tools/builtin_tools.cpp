#include "src/model_engine/rig_tools/builtin_tools.h"

#include "common/not_available.h"

namespace qel::model_engine::rig_tools {

namespace {
class BuiltinToolsNotAvailable final : public BuiltinToolSource {
 public:
  Result<std::shared_ptr<const agent::Tool>> create(std::string_view, const ToolTurnContext&) const override {
    return Err(not_available_yet("built-in tools"));
  }
};
}  // namespace

std::shared_ptr<const BuiltinToolSource> builtin_tools_not_available() {
  static const auto placeholder = std::make_shared<const BuiltinToolsNotAvailable>();
  return placeholder;
}

}  // namespace qel::model_engine::rig_tools
