// In-process stand-in for a Dashboard server on 127.0.0.1 (any free port), built on gRPC's
// callback generic service: it records each call (method path, client metadata, request bytes)
// and answers as told per method path: with reply bytes, with a status, with OK and no message,
// after a delay, once several calls of a method wait together, or not at all (until the client
// gives up or the server stops). It listens on plain HTTP/2, or on TLS with a certificate the test
// gives it, and takes requests of any size unless told a receive limit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing {

struct FakeDashboardCall {
  std::string method;  // "/qel_dashboard.Dashboard/Login"
  std::vector<std::pair<std::string, std::string>> metadata;  // as received, in order
  std::string request;  // message bytes

  // The request read as message type M (a default M when the bytes do not parse).
  template <class M>
  M request_as() const {
    M m;
    (void)m.ParseFromString(request);
    return m;
  }
  // The values of the "authorization" entries, in order.
  std::vector<std::string> authorization() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : metadata) {
      if (k == "authorization") out.push_back(v);
    }
    return out;
  }
};

struct FakeDashboardAnswer {
  enum class Kind { kReply, kStatus, kOkWithoutMessage, kNothing };
  Kind kind = Kind::kReply;
  std::string reply;  // kReply: message bytes
  int code = 0;       // kStatus
  std::string message;
  std::chrono::milliseconds delay{0};
  // Held until this many calls of the method wait for their answer (the call's delay, 20 s when
  // none is set, bounds the wait); 0: not held.
  size_t together = 0;
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;

  static FakeDashboardAnswer Reply(std::string bytes) {
    FakeDashboardAnswer a;
    a.reply = std::move(bytes);
    return a;
  }
  // A reply message of any protocol type.
  template <class M>
  requires requires(const M& m) { m.SerializeAsString(); }
  static FakeDashboardAnswer Reply(const M& message) { return Reply(message.SerializeAsString()); }
  static FakeDashboardAnswer Status(int code, std::string message) {
    FakeDashboardAnswer a;
    a.kind = Kind::kStatus;
    a.code = code;
    a.message = std::move(message);
    return a;
  }
  static FakeDashboardAnswer OkWithoutMessage() { return of(Kind::kOkWithoutMessage); }
  static FakeDashboardAnswer Nothing() { return of(Kind::kNothing); }
  static FakeDashboardAnswer of(Kind kind) {
    FakeDashboardAnswer a;
    a.kind = kind;
    return a;
  }
  FakeDashboardAnswer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  FakeDashboardAnswer held_until(size_t calls) && {
    together = calls;
    if (delay.count() == 0) delay = std::chrono::seconds(20);
    return std::move(*this);
  }
};

struct FakeDashboardOptions {
  std::string host = "127.0.0.1";  // "::1" for IPv6 loopback
  // PEM certificate chain and private key: served over TLS instead of plain HTTP/2.
  std::string tls_certificate{};
  std::string tls_private_key{};
  // The largest request message the server takes (gRPC's own default is 4 MiB); -1: any size.
  int max_receive_message_size = -1;
};

class FakeDashboard {
 public:
  FakeDashboard() : FakeDashboard(FakeDashboardOptions{}) {}
  explicit FakeDashboard(const FakeDashboardOptions& options);
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://" with TLS, "[::1]" for IPv6).
  std::string address() const { return address_; }

  // The answer for one method path; methods without one get an empty reply message.
  void answer(const std::string& method_path, FakeDashboardAnswer answer);
  // An answer for the next call of the method only; queued answers are used in order before the
  // standing one.
  void answer_next(const std::string& method_path, FakeDashboardAnswer answer);
  // The answer for each call of the method made from the call itself (in place of a standing
  // answer; queued answers still come first), as a dashboard that answers by the request does.
  void answer_each(const std::string& method_path,
                   std::function<FakeDashboardAnswer(const FakeDashboardCall& call)> make);
  std::vector<FakeDashboardCall> calls() const;
  // The most calls of the method that had arrived and were not yet answered at one time.
  size_t most_waiting(const std::string& method_path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string address_;
};

}  // namespace qel::testing
