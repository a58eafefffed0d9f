/*
 * Runs an HTTP server on its own thread, records requests before they are routed, and sends
 * scripted chat replies whole or as a stream. Handlers pause through wait(), which shares
 * stopping_, mu_ and cv_ with stop(). Stopping therefore wakes them first and joins the server
 * thread afterwards.
 */
#include "testing/loopback_http.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace qel::testing {

using json = nlohmann::json;

LoopbackHttp::LoopbackHttp() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      // Header names are case-insensitive, so they are stored in lower case for lookup by one
      // spelling. When a name is repeated, the value visited last remains.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[lower] = value;
    }
    {
      std::lock_guard lock(mu_);
      recorded_.push_back(std::move(r));
    }
    // The library would cut the body of every reply to a "Range" request itself, and not always
    // correctly; handlers that honour ranges read the header and answer 206/416 on their own.
    // The request object is not const; only the handler signature makes it so.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackHttp::~LoopbackHttp() { stop(); }

Status LoopbackHttp::start(const std::string& host, int port) {
  if (port == 0) {
    // Binding is done on the caller's thread, so a failure can be returned and port_ is set before
    // start() returns.
    int bound = server_.bind_to_any_port(host);
    if (bound <= 0) return Err("cannot bind a loopback port");
    port_ = static_cast<uint16_t>(bound);
  } else {
    if (!server_.bind_to_port(host, port)) return Err("cannot bind port " + std::to_string(port));
    port_ = static_cast<uint16_t>(port);
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return Ok();
}

void LoopbackHttp::stop() {
  {
    std::lock_guard lock(mu_);
    // The flag is atomic but still set under mu_. Otherwise wait() could test it, miss the
    // notification and sleep for its full time.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

bool LoopbackHttp::wait(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  return !stopping_;
}

std::vector<RecordedRequest> LoopbackHttp::recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

void LoopbackHttp::serve_chat_reply(const ScriptedReply& reply, bool stream, const std::string& model,
                                    httplib::Response& res, std::atomic<int>* aborted) {
  const std::string id = "chatcmpl-" + std::to_string(next_id_++);
  if (reply.status != 200) {
    res.status = reply.status;
    res.set_content(reply.error_body.is_null() ? std::string() : reply.error_body.dump(), "application/json");
    return;
  }
  if (!stream) {
    res.set_content(completion_body(reply, model, id).dump(), "application/json");
    return;
  }
  struct State {
    std::vector<std::string> events;
    size_t next = 0;
  };
  // The provider runs after this function has returned, so it shares ownership of the state and
  // holds its own copy of `reply`. `aborted` stays a plain pointer and must outlive the stream.
  auto state = std::make_shared<State>();
  state->events = stream_events(reply, model, id);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [this, state, reply, aborted](size_t, httplib::DataSink& sink) {
        // With a value of 2, two events are sent and the connection is then held open until the
        // server stops. Returning false ends it without the closing chunk.
        if (reply.stall_after_events && state->next >= *reply.stall_after_events) {
          while (wait(std::chrono::milliseconds(50))) {
          }
          return false;
        }
        if (reply.chunk_delay_ms > 0 && !wait(std::chrono::milliseconds(reply.chunk_delay_ms))) return false;
        if (state->next >= state->events.size()) {
          sink.done();
          return true;
        }
        // Each provider call sends one event, so the delay and the stall check apply between
        // events. A failed write means the client has left.
        std::string line = sse_line(state->events[state->next++]);
        if (!sink.write(line.data(), line.size())) {
          if (aborted) ++*aborted;
          return false;
        }
        if (state->next == state->events.size()) sink.done();
        return true;
      });
}

json parse_body(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  return body.is_discarded() ? json() : body;
}

}  // namespace qel::testing
