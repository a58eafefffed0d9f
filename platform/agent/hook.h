// The prompt hook of a streaming request: called before and after every tool call of the tool
// loop. The defaults let every call run and do nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace qel::agent {

// Handed to the hook; cancelling it ends the whole request after the current hook call, with
// the error item "request cancelled by the prompt hook" (": <reason>" when a reason was given).
class CancelSignal {
 public:
  void cancel(std::string reason = {});
  bool is_cancelled() const;
  std::string reason() const;

 private:
  mutable std::mutex m_;
  bool cancelled_ = false;
  std::string reason_;
};

// What to do with a tool call: run it, or skip it and give the model `reason` as its result.
struct ToolCallAction {
  bool run = true;
  std::string reason;
  static ToolCallAction Run() { return {}; }
  static ToolCallAction Skip(std::string reason) { return {false, std::move(reason)}; }
};

class PromptHook {
 public:
  virtual ~PromptHook() = default;
  // Before a call, before anything about the tool is checked. `call_id` is absent when the
  // server sent none; `arguments` is the model's arguments as compact JSON (reply.h).
  virtual ToolCallAction on_tool_call(const std::string& name, const std::optional<std::string>& call_id,
                                      const std::string& arguments, CancelSignal& cancel);
  // After a call that ran (also an unknown tool or a failed call): `result` is the text the
  // model receives, the tool's result or the failure text.
  virtual void on_tool_result(const std::string& name, const std::optional<std::string>& call_id,
                              const std::string& arguments, const std::string& result, CancelSignal& cancel);
};

}  // namespace qel::agent
