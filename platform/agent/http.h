// One chat-completions POST over the program's HTTP client, used by the streaming and the
// single-answer requests. A cancellation wakes the transfer at once, and a quiet transfer still
// checks, every `poll_interval`, whether its reader went away.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace qel::agent::detail {

struct HttpRequest {
  std::string url;
  std::string api_key;  // empty: no Authorization header
  std::string body;     // JSON
  bool event_stream = false;
};

struct StopCheck {
  std::optional<rt::CancellationToken> token;
  std::function<bool()> gone;  // true once nobody wants the answer any more
  std::chrono::milliseconds poll_interval{50};
};

struct HttpOutcome {
  enum class Kind { Completed, Stopped, Failed };
  Kind kind = Kind::Failed;
  long status = 0;
  std::string error_body;  // body of a response outside 2xx (at most 64 KiB)
  std::string error;       // Failed: the transport error text
};

// Receives the body of a 2xx response piece by piece; answers false to stop the transfer.
using BodySink = std::function<bool(std::string_view)>;

// Keeps one connection cache across the requests of a stream.
class HttpSession {
 public:
  HttpOutcome post(const HttpRequest& request, const BodySink& sink, const StopCheck& stop);

 private:
  http::Client client_;
};

// Compact JSON text of a request body; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const nlohmann::json& value);

// "HTTP <status>: <body>", the error text of a response outside 2xx.
std::string http_error_text(long status, const std::string& body);

}  // namespace qel::agent::detail
