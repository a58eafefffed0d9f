#include "platform/agent/http.h"

#include "common/log.h"

namespace qel::agent::detail {

namespace {

constexpr const char* kLog = "platform::agent::http";
constexpr std::chrono::milliseconds kStreamReadPause{5};

}  // namespace

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string http_error_text(long status, const std::string& body) {
  return "HTTP " + std::to_string(status) + ": " + body;
}

HttpOutcome HttpSession::post(const HttpRequest& request, const BodySink& sink, const StopCheck& stop) {
  http::Request req{.method = http::Method::Post, .url = request.url, .body = request.body};
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", request.event_stream ? "text/event-stream" : "application/json"}};
  if (!request.api_key.empty()) req.headers.push_back({"Authorization", "Bearer " + request.api_key});
  req.cancel = stop.token;
  req.abandoned = stop.gone;
  req.poll_interval = stop.poll_interval;
  // A streamed reply from a fast local model comes a token every millisecond or two: read at most
  // every few milliseconds, several come in one read, far below what anybody sees on a screen.
  if (request.event_stream) req.read_pause = kStreamReadPause;

  auto reply = client_.stream(req, {.on_data = sink});
  HttpOutcome out;
  if (stop.token && stop.token->is_cancelled()) {
    out.kind = HttpOutcome::Kind::Stopped;
    return out;
  }
  if (!reply.ok()) {
    const http::HttpError& e = reply.error();
    out.status = e.status;
    if (e.kind == http::ErrorKind::Cancelled || e.kind == http::ErrorKind::Stopped) {
      out.kind = HttpOutcome::Kind::Stopped;
      return out;
    }
    // The generic text is what callers see; the detailed one (with the address) goes to the log.
    QEL_DEBUG(kLog, "request to {} failed: {}", request.url, e.detail);
    out.error = e.message;
    return out;
  }
  out.kind = HttpOutcome::Kind::Completed;
  out.status = reply->status;
  if (!reply->success()) out.error_body = std::move(reply->body);
  return out;
}

}  // namespace qel::agent::detail
