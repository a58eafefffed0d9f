/*
 * Collects an agent's settings, turns them and a list of messages into a chat-completions body,
 * and runs one non-streamed request. The builder fills an Agent that request_body later reads.
 * prompt is a thin layer over prompt_answer, which posts the body, gathers the response and sorts
 * the outcome into a text, no text or an error.
 */
#include "platform/agent/agent.h"

#include "platform/agent/http.h"
#include "platform/agent/reply.h"
#include "platform/agent/stream.h"

namespace qel::agent {

using nlohmann::json;

AgentBuilder::AgentBuilder(Client client, std::string model) : agent_{std::move(client), std::move(model)} {}

AgentBuilder& AgentBuilder::preamble(std::string text) {
  agent_.preamble = std::move(text);
  return *this;
}

AgentBuilder& AgentBuilder::temperature(double value) {
  agent_.temperature = value;
  return *this;
}

AgentBuilder& AgentBuilder::additional_params(json params) {
  agent_.additional_params = std::move(params);
  return *this;
}

AgentBuilder& AgentBuilder::tool(std::shared_ptr<const Tool> tool) {
  agent_.tools.add(std::move(tool));
  return *this;
}

AgentBuilder& AgentBuilder::tools(const std::vector<std::shared_ptr<const Tool>>& tools) {
  for (const auto& t : tools) agent_.tools.add(t);
  return *this;
}

// Returns a copy, so the builder can be changed further and built again without touching agents
// already made.
Agent AgentBuilder::build() const { return agent_; }

json request_body(const Agent& agent, const std::vector<Message>& messages, bool stream,
                  const std::string& prompt_text) {
  json body = json::object();
  if (agent.temperature) body["temperature"] = *agent.temperature;
  if (agent.additional_params && agent.additional_params->is_object()) {
    // Runs after the temperature and before the fixed fields, and that order decides who wins:
    // with temperature 0.2 set and 0.7 in the parameters, 0.7 is sent, while a "model" here is
    // overwritten below.
    for (const auto& [key, value] : agent.additional_params->items()) body[key] = value;
  }
  json wire = json::array();
  if (agent.preamble) wire.push_back(to_wire(Message::system(*agent.preamble)));
  for (const auto& m : messages) wire.push_back(to_wire(m));
  body["model"] = agent.model;
  body["messages"] = std::move(wire);
  body["stream"] = stream;
  if (agent.tools.empty()) {
    // Drops a "tools" entry that came in through the additional parameters, so the agent's own
    // tool set alone decides what is offered.
    body.erase("tools");
  } else {
    body["tools"] = agent.tools.wire_definitions(prompt_text);
  }
  return body;
}

Result<std::string> prompt(const Agent& agent, Message message, std::optional<rt::CancellationToken> cancel) {
  QEL_TRY(std::optional<std::string> answer, prompt_answer(agent, std::move(message), std::move(cancel)));
  // Folds "no text" into an empty string; callers that must tell the two apart use prompt_answer.
  return answer ? std::move(*answer) : std::string();
}

Result<std::optional<std::string>> prompt_answer(const Agent& agent, Message message,
                                                 std::optional<rt::CancellationToken> cancel) {
  detail::HttpRequest req;
  req.url = agent.client.chat_completions_url();
  req.api_key = agent.client.api_key();
  // Must be taken before the message is moved into the list on the next line.
  std::string prompt_text = message.text();
  req.body = detail::dump_json(request_body(agent, {std::move(message)}, false, prompt_text));

  std::string body;
  detail::HttpSession session;
  detail::StopCheck stop;
  stop.token = std::move(cancel);
  auto outcome = session.post(
      req,
      [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      },
      stop);
  using Kind = detail::HttpOutcome::Kind;
  if (outcome.kind == Kind::Stopped) return Err(rt::cancelled_error());
  if (outcome.kind == Kind::Failed) return Err(outcome.error);
  if (outcome.status < 200 || outcome.status > 299) return Err(detail::http_error_text(outcome.status, outcome.error_body));

  json reply = detail::parse_reply_json(body);
  if (reply.is_discarded() || !reply.is_object()) return Err("invalid response body: " + body);
  if (reply.contains("error")) return Err("response error: " + detail::dump_json(reply["error"]));
  const json* choices = reply.contains("choices") ? &reply["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return Err("invalid response body: no choices");
  // value() returns a temporary, whose life this reference extends. A choice without "message"
  // becomes an empty object and so ends as no text, not as an error.
  const json& msg = (*choices)[0].value("message", json::object());
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array() && !msg["tool_calls"].empty())
    return Err(depth_limit_text(0));
  if (msg.contains("content") && msg["content"].is_string()) return std::optional(msg["content"].get<std::string>());
  return std::optional<std::string>();
}

}  // namespace qel::agent
