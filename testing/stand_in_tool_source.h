// A source of built-in tools for tests of a model backend: each id makes a tool of that name that
// answers the thread id of the chat turn it was made for ("none" without one), so a test sees
// which tools an agent was given and which turn each one serves. Header-only: tests that use it
// link the model engine already.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/agent/tool.h"
#include "src/model_engine/rig_tools/builtin_tools.h"

namespace qel::testing {

using model_engine::rig_tools::ToolTurnContext;

class TurnTool final : public agent::Tool {
 public:
  TurnTool(std::string id, ToolTurnContext turn) : id_(std::move(id)), turn_(std::move(turn)) {}
  std::string name() const override { return id_; }
  agent::ToolDefinition definition(const std::string&) const override { return {id_, "", json::Value::object()}; }
  Result<std::string> call(const std::string&) const override { return turn_.thread_id.value_or("none"); }
  const ToolTurnContext& turn() const { return turn_; }

 private:
  std::string id_;
  ToolTurnContext turn_;
};

class TurnToolSource final : public model_engine::rig_tools::BuiltinToolSource {
 public:
  Result<std::shared_ptr<const agent::Tool>> create(std::string_view id, const ToolTurnContext& turn) const override {
    return std::shared_ptr<const agent::Tool>(std::make_shared<TurnTool>(std::string(id), turn));
  }
};

}  // namespace qel::testing
