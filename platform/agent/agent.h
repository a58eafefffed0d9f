// An agent: a chat client with a model name, an optional preamble (system message), an optional
// temperature, additional request parameters and tools.
//
//   auto agent = std::make_shared<agent::Agent>(
//       agent::AgentBuilder(client, "test").tools(list).additional_params(params).build());
//   agent->preamble = "You are helpful.";
//
// Requests: stream_chat (stream.h) and prompt (below).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/agent/client.h"
#include "platform/agent/message.h"
#include "platform/agent/tool.h"
#include "platform/runtime/runtime.h"

namespace qel::agent {

struct Agent {
  Client client;
  std::string model;
  std::optional<std::string> preamble{};
  std::optional<double> temperature{};
  // Members of this object are put at the top level of every request body, replacing what the
  // framework wrote except "model", "messages", "stream" and "tools" (so a "temperature" here
  // wins over `temperature`). A value that is not an object is not sent.
  std::optional<nlohmann::json> additional_params{};
  ToolSet tools{};
};

class AgentBuilder {
 public:
  AgentBuilder(Client client, std::string model);
  AgentBuilder& preamble(std::string text);
  AgentBuilder& temperature(double value);
  AgentBuilder& additional_params(nlohmann::json params);
  AgentBuilder& tool(std::shared_ptr<const Tool> tool);
  AgentBuilder& tools(const std::vector<std::shared_ptr<const Tool>>& tools);
  Agent build() const;

 private:
  Agent agent_;
};

// The chat-completions request body for `messages` (the preamble, when set, goes first as a
// system message). `prompt_text` is handed to the tools' definitions.
nlohmann::json request_body(const Agent& agent, const std::vector<Message>& messages, bool stream,
                            const std::string& prompt_text);

// Single-answer request: `message` alone (no history) as one non-streamed request; answers the
// model's reply text as received, or an error whose message is the HTTP error ("HTTP <status>:
// <body>"), the transport error, or a reading error. A reply asking for tools is an error too
// (no tool round is run). `cancel` ends the request early with a "cancelled" error.
Result<std::string> prompt(const Agent& agent, Message message,
                           std::optional<rt::CancellationToken> cancel = std::nullopt);
// The same, with none for a reply that carries no text (no "content" string).
Result<std::optional<std::string>> prompt_answer(const Agent& agent, Message message,
                                                 std::optional<rt::CancellationToken> cancel = std::nullopt);

}  // namespace qel::agent
