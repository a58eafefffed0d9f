#include "qel-model-server/src/lib.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/log.h"
#include "common/unicode.h"
#include "qel-model-server/src/server/process/listener.h"

namespace qel::model_server {

namespace {
constexpr const char* kTarget = "qel_model_server";
// How long a probe may take once the application has begun to end, while the server has not
// answered over HTTP.
constexpr rt::Duration kEndingProbeLimit = std::chrono::seconds(1);
// The first pause between probes; each next one doubles, up to the request's poll interval, so that
// a server that is ready soon is seen soon, and one that loads long is not asked too often.
constexpr rt::Duration kFirstProbePause = std::chrono::milliseconds(50);

// The last line of the server's output that tells of a failure, or the empty text.
std::string last_error_line(std::string_view output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t cut = rest.rfind('\n');
    std::string_view line = unicode::trim(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    std::string lower(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"error", "fail", "couldn't", "cannot", "unable"}) {
      if (lower.find(word) != std::string::npos) return std::string(line);
    }
  }
  return {};
}
}  // namespace

MsResult<void> ServerHandle::stop() {
  auto r = guard_.stop();
  if (!r) return Err(ModelServerError(std::move(r).error()));
  return {};
}

MsResult<TokenizeResponse> ServerHandle::tokenize(const TokenizeRequest& request) const {
  return tokenize_with(client_, request, std::nullopt);
}

MsResult<TokenizeResponse> ServerHandle::tokenize_with(const ServerHttpClient& client, const TokenizeRequest& request,
                                                       const std::optional<rt::CancellationToken>& cancel) {
  auto reply = client.post_json_keeping_repeats("/tokenize", request.to_json(), cancel);
  if (!reply) return Err(ModelServerError(std::move(reply).error()));
  auto parsed = parse_tokenize_response(reply->value, reply->repeats.get());
  if (!parsed) return Err(ModelServerError(ClientError{ClientError::Serde{parsed.error()}}));
  return std::move(*parsed);
}

MsResult<ServerHandle> start_server(const ServerLaunchRequest& req) {
  QEL_TRY(DrovikToolchainOutcome outcome, run_toolchain(req.toolchain));
  if (!outcome.binary_path) {
    // The message tells the cause; the whole record is for the debug log.
    QEL_DEBUG(kTarget, "{}", outcome.to_string());
    const std::string cause = outcome.error ? outcome.error->message()
                                            : "it ended with status " + std::string(status_name(outcome.status));
    return Err(ModelServerError::ServerLaunch{"llama.cpp toolchain did not return a binary path: " + cause});
  }
  const std::filesystem::path binary = *outcome.binary_path;
  const std::filesystem::path dir = binary.parent_path();
  if (dir.empty()) {
    return Err(ModelServerError::ServerLaunch{"llama.cpp toolchain binary has no parent directory: " + binary.string()});
  }
  auto client = ServerHttpClient::create(req.host, req.port, req.client);
  if (!client) return Err(ModelServerError(std::move(client).error()));
  auto guard = ServerProcessGuard::start(binary, dir, req.args, req.envs, req.guard);
  if (!guard) return Err(ModelServerError(std::move(guard).error()));

  std::string command = unicode::to_valid_utf8(binary.native());
  for (const auto& a : req.args) command += " " + unicode::to_valid_utf8(a);
  std::string last_error = "no health probe completed";

  auto fail = [&](ModelServerError e) -> MsResult<ServerHandle> {
    (void)guard->stop();
    return Err(std::move(e));
  };
  const rt::Clock& clock = *req.guard.clock;
  const rt::TimePoint started = clock.now();
  rt::TimePoint last_answer = started;  // the start, or the last probe answered over HTTP
  bool answered = false;
  // Whether a probe reached something listening on the port: a server still starting up refuses the
  // connection, and only one that takes connections without speaking HTTP is given up at the end.
  bool reached = false;
  auto cancelled = [&] { return req.cancel && req.cancel->is_cancelled(); };
  auto bound_failure = [&](std::string what) {
    return fail(ModelServerError::ServerLaunch{what + ". Command: " + command + ". Last health error: " + last_error});
  };
  auto unanswered_failure = [&] {
    return bound_failure("llama-server gave no HTTP answer on /health within " + format_duration(req.unanswered_limit));
  };
  auto not_ready_failure = [&] {
    return bound_failure("llama-server was not ready on /health within " + format_duration(req.ready_limit));
  };
  // The pauses and the probes end as soon as the server exits (a server that cannot bind its port
  // exits at once, while what else listens there may hold a probe), or when the start is cancelled.
  const rt::CancellationToken waits = req.cancel ? req.cancel->child() : rt::CancellationToken();
  const ExitNotice exit_notice = guard->cancel_on_exit(waits);
  rt::Duration pause = std::min<rt::Duration>(kFirstProbePause, req.poll_interval);
  for (bool first = true;; first = false) {
    if (!first) {
      (void)rt::sleep_for(pause, clock, waits);
      pause = std::min<rt::Duration>(pause * 2, req.poll_interval);
    }
    if (cancelled()) return fail(ModelServerError::ServerLaunch{std::string(kStartCancelled)});
    auto exited = guard->has_exited();
    if (!exited) return fail(std::move(exited).error());
    if (*exited) {
      guard->wait_for_output_end(rt::Deadline::after(req.guard.exit_output_wait, *req.guard.clock));
      std::string tail(unicode::trim(guard->recent_output()));
      std::string details = tail.empty() ? "No llama-server output was captured before exit."
                                         : "Recent llama-server output:\n" + tail;
      // The server's own last error line comes first: the command and its output can run long.
      const std::string cause = last_error_line(tail);
      return fail(ModelServerError::ServerLaunch{"llama-server exited before /health became ready" +
                                                 (cause.empty() ? std::string() : ": " + cause) +
                                                 ". Command: " + command + ". Last health error: " + last_error +
                                                 ". " + details});
    }
    const rt::TimePoint now = clock.now();
    if (!answered && reached && req.ending && req.ending->is_cancelled()) {
      return bound_failure("llama-server gave no HTTP answer on /health before the application began to end");
    }
    if (now - last_answer >= req.unanswered_limit) return unanswered_failure();
    if (now - started >= req.ready_limit) return not_ready_failure();
    // A probe never outlasts the bounds of the wait: one that gets no answer until the nearer bound
    // ends the start with that bound.
    const rt::Duration to_unanswered = req.unanswered_limit - (now - last_answer);
    const rt::Duration to_not_ready = req.ready_limit - (now - started);
    const rt::Duration probe_limit = std::max<rt::Duration>(std::min(to_unanswered, to_not_ready), std::chrono::milliseconds(1));
    // The application's ending also ends a probe under way that something listening holds, while
    // the server has not answered over HTTP.
    // Once it has begun to end, a probe gets a short limit instead: a server still starting up
    // refuses it at once and is waited for, while a probe that something listening holds past that
    // limit is given up as one cut by the ending.
    const rt::CancellationToken probe_token = waits.child();
    const bool ended = !answered && req.ending && req.ending->is_cancelled();
    std::optional<rt::CancelRegistration> at_end;
    if (!answered && req.ending && !ended) {
      at_end.emplace(req.ending->on_cancel([probe_token] { probe_token.cancel(); }));
    }
    const rt::Duration limit = ended ? std::min<rt::Duration>(probe_limit, kEndingProbeLimit) : probe_limit;
    auto probe = client->request("GET", "/health", std::nullopt, probe_token, limit);
    at_end.reset();
    if (probe) {
      // Only the server's own answer makes it ready: another program listening on a fixed port
      // answers too, while the server, unable to bind it, is about to exit.
      const std::optional<pid_t> pid = guard->pid();
      const std::optional<bool> own = pid ? process_listens_on(*pid, req.port) : std::nullopt;
      if (!own || *own) break;
      last_error = "another program answers on port " + std::to_string(req.port);
      QEL_DEBUG(kTarget, "llama-server not listening yet: {}", last_error);
      continue;
    }
    if (cancelled()) return fail(ModelServerError::ServerLaunch{std::string(kStartCancelled)});
    if (waits.is_cancelled()) continue;  // the server exited: said at once, with its last health error
    if (probe_token.is_cancelled() ||
        (ended && limit < probe_limit && std::holds_alternative<ClientError::Timeout>(probe.error().v))) {
      if (!probe_token.is_cancelled()) last_error = probe.error().message();
      return bound_failure("llama-server gave no HTTP answer on /health before the application began to end");
    }
    const ClientError& e = probe.error();
    if (auto* remote = std::get_if<ClientError::Remote>(&e.v); remote && remote->code == 503) {
      last_error = "HTTP 503: " + remote->message;
      last_answer = clock.now();
      answered = true;
    } else if (auto* io = std::get_if<ClientError::Io>(&e.v)) {
      last_error = e.message();
      if (io->error.kind != IoKind::ConnectionRefused) reached = true;
    } else if (std::holds_alternative<ClientError::Timeout>(e.v) && probe_limit < req.client.request_timeout) {
      last_error = e.message();
      return to_unanswered <= to_not_ready ? unanswered_failure() : not_ready_failure();
    } else {
      return fail(std::move(probe).error());
    }
    QEL_DEBUG(kTarget, "llama-server still loading: {}", last_error);
  }
  std::string url = "http://" + req.host + ":" + std::to_string(req.port);
  return ServerHandle(std::move(*guard), std::move(*client), std::move(url));
}

}  // namespace qel::model_server
