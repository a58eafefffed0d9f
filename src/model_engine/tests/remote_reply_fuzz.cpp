// The streamed reply of a remote OpenAI-compatible server as it is read: the response body's bytes
// through the event-stream parser, each event's data through the reply reader, and the text chunks
// through the think-tag and box-token parsers, as the reply pump passes them on. Whatever the body,
// nothing may crash, and where the body was cut between reads must not matter: fed whole, in uneven
// pieces and byte by byte, it yields the same items and the same reply (text, tool calls, usage,
// done and failed). The reply's text is its text chunks joined, no item carries an empty text,
// nothing follows "[DONE]", and a tool call's argument text reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/agent/reply.h"
#include "platform/agent/sse.h"
#include "src/model_engine/models/rig/box_token_parser.h"
#include "src/model_engine/models/rig/think_tag_parser.h"
#include "src/model_engine/tests/fuzz_pieces.h"

namespace {

using namespace qel::model_engine::models::rig;
namespace agent = qel::agent;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> items;  // in order, tagged by kind
  std::string text;
  std::vector<std::string> calls;
  std::string usage;
  bool done = false;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Outcome run(const std::vector<std::string_view>& pieces) {
  agent::detail::SseParser events;
  agent::detail::ReplyReader reply;
  think_tag_parser::ThinkTagParser think;
  box_token_parser::BoxTokenParser box;
  Outcome o;
  std::string chunks_joined;

  auto visible = [&](std::string_view text) {
    auto out = box.process_chunk(text);
    for (const auto& call : out.tool_calls) {
      require(!call.name.empty() && call.arguments.is_object());
      o.items.push_back("box call: " + call.name + call.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (out.text) {
      require(!out.text->empty());
      o.items.push_back("visible: " + *out.text);
    }
  };
  auto thought = [&](const think_tag_parser::ThinkOutput& out) {
    if (out.reasoning) {
      require(!out.reasoning->empty());
      o.items.push_back("think: " + *out.reasoning);
    }
    if (out.text) {
      require(!out.text->empty());
      visible(*out.text);
    }
  };
  agent::detail::SseParser::OnData on_data = [&](std::string&& data) {
    const bool was_done = reply.done();
    auto items = reply.read(data);
    require(!was_done || items.empty());
    for (auto& item : items) {
      if (auto* chunk = std::get_if<agent::TextChunk>(&item)) {
        require(!chunk->text.empty());
        chunks_joined += chunk->text;
        o.items.push_back("text: " + chunk->text);
        thought(think.process_chunk(chunk->text));
      } else if (auto* reasoning = std::get_if<agent::ReasoningItem>(&item)) {
        for (const auto& r : reasoning->reasoning) require(!r.empty());
        o.items.push_back("reasoning: " + std::to_string(reasoning->reasoning.size()));
      } else if (auto* error = std::get_if<agent::StreamError>(&item)) {
        require(reply.failed());
        o.items.push_back("error: " + error->message);
      } else {
        std::abort();  // calls and the final response are the stream's, never the reader's
      }
    }
    return true;
  };

  for (auto piece : pieces) require(events.feed(piece, on_data));
  require(events.finish(on_data));
  thought(think.flush());
  if (auto rest = box.flush()) {
    require(!rest->empty());
    o.items.push_back("visible: " + *rest);
  }
  o.text = reply.text();
  require(o.text == chunks_joined);
  for (const auto& call : reply.calls()) {
    require(agent::detail::argument_text(call.arguments) == call.arguments);
    o.calls.push_back(call.id + "\n" + call.name + "\n" + call.arguments);
  }
  o.usage = dump(reply.usage());
  o.done = reply.done();
  o.failed = reply.failed();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the pattern of piece lengths; the rest: the response body.
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = run({body});
  require(run(qel::model_engine::testing::cut_into_pieces(body, data[0])) == whole);
  require(run(qel::model_engine::testing::cut_into_bytes(body)) == whole);
  return 0;
}
