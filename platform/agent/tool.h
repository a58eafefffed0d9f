// Tools the model may call. A tool has a name, a definition (description and JSON-schema
// parameters, sent with every request) and a call that takes the model's argument text and
// answers a result text or an error.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qel::agent {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // a JSON-schema object
};

// Error kind a tool gives when its arguments (or its output) are not the JSON it expects; the
// failure text the model receives then names a JSON error rather than a call error.
inline constexpr const char* kToolJsonError = "tool_json";

// Tools may be called from several threads at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  // `prompt` is the text of the request's prompt message.
  virtual ToolDefinition definition(const std::string& prompt) const = 0;
  virtual Result<std::string> call(const std::string& arguments) const = 0;
};

// The tools of an agent, keyed by name (a later tool replaces an earlier one of the same name).
class ToolSet {
 public:
  void add(std::shared_ptr<const Tool> tool);
  bool empty() const { return tools_.empty(); }
  size_t size() const { return tools_.size(); }
  std::shared_ptr<const Tool> find(const std::string& name) const;
  std::vector<std::string> names() const;
  // The chat-completions "tools" array: {"type": "function", "function": {name, description,
  // parameters}} per tool, in name order.
  nlohmann::json wire_definitions(const std::string& prompt) const;

  // Runs a call and answers the text the model receives: the tool's result, or the failure
  // text of an unknown tool ("Toolset error: ToolNotFoundError: <name>") or of a failed call
  // ("Toolset error: ToolCallError: ToolCallError: <message>", or "... ToolCallError: JsonError:
  // <message>" for a JSON error). Failures are logged as warnings.
  std::string call(const std::string& name, const std::string& arguments) const;

 private:
  std::map<std::string, std::shared_ptr<const Tool>> tools_;
};

// The failure texts above.
std::string tool_not_found_text(std::string_view name);
std::string tool_failure_text(const Error& error);

}  // namespace qel::agent
