// Internal to the stand-in servers: a cpp-httplib server on a loopback port served by its own
// thread, recording every request, plus the writer of scripted chat replies.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "testing/chat_script.h"
#include "testing/recorded_request.h"

namespace qel::testing {

class LoopbackHttp {
 public:
  LoopbackHttp();
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  httplib::Server& server() { return server_; }

  // Binds host:port (0: a free port) and serves on a thread of its own.
  Status start(const std::string& host = "127.0.0.1", int port = 0);
  // Wakes every handler that waits (wait() answers false from then on), then stops and joins.
  void stop();

  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sleeps for `d`, cut short when the server stops; false once it is stopping.
  bool wait(std::chrono::milliseconds d) const;
  bool stopping() const { return stopping_.load(); }

  std::vector<RecordedRequest> recorded() const;

  // Writes `reply` as a completion body or, when `stream`, as a chunked server-sent event stream.
  // `aborted` is incremented when the client leaves before the stream ends.
  void serve_chat_reply(const ScriptedReply& reply, bool stream, const std::string& model, httplib::Response& res,
                        std::atomic<int>* aborted = nullptr);

 private:
  httplib::Server server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> recorded_;
  std::atomic<int> next_id_{1};
};

// Reads the request body as JSON; a null value when it is not JSON.
nlohmann::json parse_body(const httplib::Request& req);

}  // namespace qel::testing
