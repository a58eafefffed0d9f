/*
 * Runs one chat request as a background task. Each round posts the conversation, passes the
 * response bytes through the event parser into a reply reader and sends the reader's items on as
 * they come. A reply with tool calls has them run in index order, their results joining the
 * conversation for the next round; a reply without calls ends the task. Items leave the task
 * through emit, and its false answer, like a cancelled token, makes the task return early.
 */
#include "platform/agent/stream.h"

#include <exception>

#include "common/log.h"
#include "platform/agent/http.h"
#include "platform/agent/reply.h"
#include "platform/agent/sse.h"

namespace qel::agent {

using nlohmann::json;

namespace {

constexpr const char* kLog = "platform::agent::stream";

std::optional<std::string> optional_id(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

class StreamRun {
 public:
  StreamRun(std::shared_ptr<const Agent> agent, StreamRequest req, rt::Sender<StreamItem> tx, rt::CancellationToken token)
      : tx_(std::move(tx)), agent_(std::move(agent)), req_(std::move(req)), token_(std::move(token)) {}

  void operator()() {
    try {
      run();
    } catch (const std::exception& e) {
      QEL_ERROR(kLog, "chat stream failed: {}", e.what());
      emit(StreamError{std::string("internal error: ") + e.what()});
    } catch (...) {
      emit(StreamError{"internal error"});
    }
  }

 private:
  // False ends the request. With on_item set the channel is passed over, so the token is checked
  // here first; otherwise the send waits for room in the channel, with token_ bounding the wait.
  bool emit(StreamItem item) {
    if (req_.on_item) return !token_.is_cancelled() && req_.on_item(std::move(item));
    return tx_.send(std::move(item), rt::Until(token_)).ok();
  }
  // Cancelled, or nobody reads the items any more.
  bool stopped() const { return token_.is_cancelled() || tx_.is_closed(); }

  void run() {
    std::vector<Message> conversation = std::move(req_.history);
    // Taken before the next line moves the prompt away; later rounds need the same text for their
    // request bodies.
    const std::string prompt_text = req_.prompt.text();
    conversation.push_back(std::move(req_.prompt));

    detail::HttpSession session;
    detail::StopCheck stop;
    stop.token = token_;
    stop.gone = [tx = tx_] { return tx.is_closed(); };
    stop.poll_interval = req_.poll_interval;

    for (size_t round = 0;; ++round) {
      if (stopped()) return;
      detail::HttpRequest http;
      http.url = agent_->client.chat_completions_url();
      http.api_key = agent_->client.api_key();
      http.body = detail::dump_json(request_body(*agent_, conversation, true, prompt_text));
      http.event_stream = true;

      detail::ReplyReader reply;
      detail::SseParser parser;
      detail::SseParser::OnData on_data = [&](std::string&& data) {
        for (auto& item : reply.read(data)) {
          if (!emit(std::move(item))) return false;
        }
        return true;
      };
      auto outcome = session.post(http, [&](std::string_view bytes) { return parser.feed(bytes, on_data); }, stop);
      using Kind = detail::HttpOutcome::Kind;
      if (outcome.kind == Kind::Stopped) return;
      if (outcome.kind == Kind::Failed) {
        emit(StreamError{outcome.error});
        return;
      }
      if (outcome.status < 200 || outcome.status > 299) {
        emit(StreamError{detail::http_error_text(outcome.status, outcome.error_body), outcome.status, outcome.error_body});
        return;
      }
      // finish hands over a last event that no blank line closed. A failed reply has already sent
      // its StreamError through on_data, so nothing more is sent here.
      if (!parser.finish(on_data) || reply.failed()) return;

      std::vector<ToolCall> calls = reply.calls();
      // Same order as calls, so sent[i] belongs to calls[i]: the tool reads sent[i], while the
      // hook and the conversation get the compact text.
      const std::vector<std::string> sent = reply.model_arguments();
      for (const auto& call : calls) {
        if (!emit(ToolCallItem{call})) return;
      }
      if (calls.empty()) {
        emit(FinalResponse{std::move(reply.text()), std::move(reply.usage())});
        return;
      }
      // With max_depth 2, rounds 0 and 1 run their tools and a third reply with calls ends here,
      // its calls yielded but not run. With 0 the first such reply ends the stream.
      if (round >= req_.max_depth) {
        emit(StreamError{depth_limit_text(req_.max_depth)});
        return;
      }
      conversation.push_back(Message::assistant(std::move(reply.text()), calls));
      for (size_t i = 0; i < calls.size(); ++i) {
        if (stopped()) return;
        std::optional<std::string> result = run_call(calls[i], sent[i]);
        if (!result) return;
        conversation.push_back(Message::tool_result(calls[i].id, std::move(*result)));
      }
    }
  }

  // Runs one call with the hook around it, the tool reading the arguments as the model sent
  // them; the text for the model, or none when the request ends here (the hook cancelled it or
  // the reader is gone).
  std::optional<std::string> run_call(const ToolCall& call, const std::string& model_arguments) {
    auto id = optional_id(call.id);
    // Without a hook, or when the hook throws before answering, this default stands and the call
    // runs.
    ToolCallAction action;
    if (req_.hook) {
      guarded("before", call.name, [&] { action = req_.hook->on_tool_call(call.name, id, call.arguments, signal_); });
      if (hook_cancelled()) return std::nullopt;
    }
    // A refused call still gets a result: the reason goes to the model as the tool's answer, and
    // on_tool_result is not called.
    if (!action.run) return action.reason;
    std::string result = agent_->tools.call(call.name, model_arguments);
    if (req_.hook) {
      guarded("after", call.name, [&] { req_.hook->on_tool_result(call.name, id, call.arguments, result, signal_); });
      if (hook_cancelled()) return std::nullopt;
    }
    if (stopped()) return std::nullopt;
    return result;
  }

  // A hook that throws is logged and otherwise ignored.
  template <class F>
  static void guarded(const char* when, const std::string& tool, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      QEL_WARN(kLog, "prompt hook failed {} tool call {}: {}", when, tool, e.what());
    } catch (...) {
      QEL_WARN(kLog, "prompt hook failed {} tool call {}", when, tool);
    }
  }

  bool hook_cancelled() {
    if (!signal_.is_cancelled()) return false;
    std::string reason = signal_.reason();
    emit(StreamError{"request cancelled by the prompt hook" + (reason.empty() ? std::string() : ": " + reason)});
    return true;
  }

  // Declared first so it closes last: once a reader sees the end of the stream, the agent and the
  // request (its HTTP client among them) are gone, and a process that exits then races nothing.
  rt::Sender<StreamItem> tx_;
  std::shared_ptr<const Agent> agent_;
  StreamRequest req_;
  rt::CancellationToken token_;
  // One signal for the whole run: a hook that cancels during one call ends the request, not just
  // that call.
  CancelSignal signal_;
};

}  // namespace

std::string depth_limit_text(size_t max_depth) {
  return "reached the tool-call depth limit (" + std::to_string(max_depth) + " rounds)";
}

ResponseStream stream_chat(std::shared_ptr<const Agent> agent, StreamRequest request) {
  // A capacity of 0 becomes 1, so the try_send below has room for its item when there is no agent.
  auto [tx, rx] = rt::channel<StreamItem>(request.capacity == 0 ? 1 : request.capacity);
  rt::CancellationToken token = request.cancel ? request.cancel->child() : rt::CancellationToken();
  if (!agent) {
    (void)tx.try_send(StreamError{"no agent"});
    return {std::move(rx), std::move(token)};
  }
  // Read before request is moved into the run on the next line.
  rt::Runtime& runtime = request.runtime ? *request.runtime : rt::default_runtime();
  auto run = std::make_shared<StreamRun>(std::move(agent), std::move(request), std::move(tx), token);
  runtime.spawn([run = std::move(run)] { (*run)(); }).detach();
  return {std::move(rx), std::move(token)};
}

}  // namespace qel::agent
