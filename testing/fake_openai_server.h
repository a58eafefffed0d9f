// An in-process stand-in for an OpenAI-compatible server on 127.0.0.1 (a free port):
//   GET  /v1/models             the configured model ids, or the configured raw reply
//   POST /v1/chat/completions   the next scripted reply, streamed when the body asks for it
// (also without the /v1 prefix). With a non-empty key, every request must carry
// "Authorization: Bearer <key>" or gets 401. Every request is recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "testing/chat_script.h"
#include "testing/recorded_request.h"

namespace qel::testing {

class FakeOpenAiServer {
 public:
  // A reply sent as given: status, Content-Type header and body bytes; a cut reply announces more
  // bytes than the body and closes the connection after it.
  struct RawReply {
    int status = 500;
    std::string content_type = "text/plain";
    std::string body;
    bool cut = false;
  };
  struct Options {
    std::string api_key{};                             // empty: no key is checked
    std::vector<std::string> models = {"fake-model"};  // ids listed by /v1/models
    std::optional<RawReply> models_reply{};            // sent by /v1/models instead of the list
  };

  static Result<std::unique_ptr<FakeOpenAiServer>> start(Options options);
  static Result<std::unique_ptr<FakeOpenAiServer>> start() { return start(Options{}); }
  ~FakeOpenAiServer();

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  // Replies are served in the order queued; with the queue empty, the default reply is served
  // (initially the text "Hello from the stand-in server.").
  void enqueue(ScriptedReply reply);
  void set_default_reply(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // The parsed bodies of the chat-completions requests that passed the key check, in order.
  std::vector<nlohmann::json> chat_requests() const;
  // Streams whose client went away before the last event.
  int aborted_streams() const;

  struct State;

 private:
  explicit FakeOpenAiServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qel::testing
