/*
 * Answers model-list and chat-completion requests on a loopback HTTP server from scripted data.
 * start() fills a State, binds the routes to it and starts listening; the handlers then work on
 * that State while a test queues replies and reads back what arrived. The mutex covers the reply
 * queue, the default reply and the kept chat bodies, which both sides touch. The options are set
 * before listening starts and only read afterwards.
 */
#include "testing/fake_openai_server.h"

#include <deque>
#include <mutex>

#include "testing/loopback_http.h"

namespace qel::testing {

using json = nlohmann::json;

struct FakeOpenAiServer::State {
  Options options;
  LoopbackHttp http;
  mutable std::mutex mu;
  std::deque<ScriptedReply> queue;
  ScriptedReply default_reply = ScriptedReply::text("Hello from the stand-in server.");
  std::vector<json> chat_requests;
  std::atomic<int> aborted{0};

  // On a mismatch the 401 reply is already written to res, so the caller must return without
  // touching it.
  bool authorized(const httplib::Request& req, httplib::Response& res) const {
    if (options.api_key.empty() || req.get_header_value("Authorization") == "Bearer " + options.api_key) return true;
    res.status = 401;
    res.set_content(json{{"error",
                          {{"message", "Incorrect API key provided."},
                           {"type", "invalid_request_error"},
                           {"param", nullptr},
                           {"code", "invalid_api_key"}}}}
                        .dump(),
                    "application/json");
    return false;
  }

  void models(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    if (const auto& raw = options.models_reply) {
      res.status = raw->status;
      if (!raw->cut) {
        res.set_content(raw->body, raw->content_type);
        return;
      }
      // Announces 100 bytes more than the body: 20 bytes go out under a length of 120. The first
      // call, at offset 0, writes them all; the next has a nonzero offset and returns false, which
      // makes httplib give up the connection. The lambda holds its own copy of the body because it
      // runs after this handler has returned.
      res.set_content_provider(raw->body.size() + 100, raw->content_type,
                               [body = raw->body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size());
                                 return true;
                               });
      return;
    }
    json data = json::array();
    for (const auto& id : options.models)
      data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "stand-in"}});
    res.set_content(json{{"object", "list"}, {"data", std::move(data)}}.dump(), "application/json");
  }

  void chat(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    json body = parse_body(req);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(json{{"error", {{"message", "request body is not a JSON object"}, {"type", "invalid_request_error"}}}}.dump(),
                      "application/json");
      return;
    }
    ScriptedReply reply;
    {
      std::lock_guard lock(mu);
      // Recording the body and taking the reply share one lock, so with concurrent requests the
      // order of chat_requests is also the order in which replies were taken.
      chat_requests.push_back(body);
      if (queue.empty()) {
        reply = default_reply;
      } else {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    bool stream = body.value("stream", false);
    std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "fake-model";
    // Runs after the lock is released, so a slow stream does not hold up enqueue() or another chat
    // request; the counter is atomic for the same reason.
    http.serve_chat_reply(reply, stream, model, res, &aborted);
  }
};

Result<std::unique_ptr<FakeOpenAiServer>> FakeOpenAiServer::start(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  // The handlers keep this raw pointer. Moving the unique_ptr into the server object below does
  // not move the State itself.
  State* s = state.get();
  auto models = [s](const httplib::Request& req, httplib::Response& res) { s->models(req, res); };
  auto chat = [s](const httplib::Request& req, httplib::Response& res) { s->chat(req, res); };
  s->http.server().Get("/v1/models", models).Get("/models", models);
  s->http.server().Post("/v1/chat/completions", chat).Post("/chat/completions", chat);
  QEL_TRY_VOID(s->http.start());
  return std::unique_ptr<FakeOpenAiServer>(new FakeOpenAiServer(std::move(state)));
}

FakeOpenAiServer::FakeOpenAiServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The HTTP server is stopped while the State its handlers point to still exists; state_ is freed
// only after this body.
FakeOpenAiServer::~FakeOpenAiServer() { state_->http.stop(); }

uint16_t FakeOpenAiServer::port() const { return state_->http.port(); }
std::string FakeOpenAiServer::base_url() const { return state_->http.origin() + "/v1"; }

void FakeOpenAiServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

void FakeOpenAiServer::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->default_reply = std::move(reply);
}

std::vector<RecordedRequest> FakeOpenAiServer::requests() const { return state_->http.recorded(); }

std::vector<json> FakeOpenAiServer::chat_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->chat_requests;
}

int FakeOpenAiServer::aborted_streams() const { return state_->aborted.load(); }

}  // namespace qel::testing
