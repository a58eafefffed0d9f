/*
 * Keeps an agent's tools by name, describes them for the request and runs the calls the model asks
 * for. Whatever goes wrong in a call becomes text for the model, so a failed tool does not end the
 * conversation.
 */
#include "platform/agent/tool.h"

#include <exception>

#include "common/log.h"

namespace qel::agent {

namespace {
constexpr const char* kLog = "platform::agent::tool";
constexpr std::string_view kToolCallLabel = "ToolCallError: ";
}  // namespace

void ToolSet::add(std::shared_ptr<const Tool> tool) {
  if (!tool) return;
  // The name is read first because the next statement moves the pointer away.
  std::string name = tool->name();
  tools_[std::move(name)] = std::move(tool);
}

std::shared_ptr<const Tool> ToolSet::find(const std::string& name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolSet::names() const {
  std::vector<std::string> out;
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

nlohmann::json ToolSet::wire_definitions(const std::string& prompt) const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, tool] : tools_) {
    ToolDefinition def = tool->definition(prompt);
    // The model sees the name from the definition, but find uses the one from name(), so a tool
    // must give the same in both.
    out.push_back({{"type", "function"},
                   {"function", {{"name", def.name}, {"description", def.description}, {"parameters", def.parameters}}}});
  }
  return out;
}

std::string tool_not_found_text(std::string_view name) {
  return "Toolset error: ToolNotFoundError: " + std::string(name);
}

std::string tool_failure_text(const Error& error) {
  std::string text = "Toolset error: ToolCallError: ";
  if (error.kind == kToolJsonError) return text + "JsonError: " + error.message;
  // Adds the label only if it is missing: "kaput" becomes "ToolCallError: kaput", while a message
  // that already starts with it stays as it is.
  if (std::string_view(error.message).substr(0, kToolCallLabel.size()) != kToolCallLabel) text += kToolCallLabel;
  return text + error.message;
}

std::string ToolSet::call(const std::string& name, const std::string& arguments) const {
  std::string failure;
  if (auto tool = find(name)) {
    Result<std::string> result = Err("unknown failure");
    // Exceptions are turned into errors here, so those a tool throws take the same path as those
    // it returns.
    try {
      result = tool->call(arguments);
    } catch (const std::exception& e) {
      result = Err(e.what());
    } catch (...) {
      result = Err("unknown exception");
    }
    if (result.ok()) return std::move(result).value();
    failure = tool_failure_text(result.error());
  } else {
    failure = tool_not_found_text(name);
  }
  QEL_WARN(kLog, "Error while calling tool: {}", failure);
  return failure;
}

}  // namespace qel::agent
