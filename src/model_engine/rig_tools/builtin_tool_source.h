// The source of the built-in tools that chat agents are given: one new tool object per enabled id,
// the document tools bound to the chat turn they serve. The application's services registry holds
// it (src/services/registry.h).
#pragma once

#include <memory>

#include "src/model_engine/rig_tools/builtin_tools.h"

namespace qel::model_engine::rig_tools {

std::shared_ptr<const BuiltinToolSource> builtin_tool_source();

}  // namespace qel::model_engine::rig_tools
