// In-process stand-in for a Dashboard server on 127.0.0.1 (any free port), built on gRPC's
// callback generic service: it records each call (method path, client metadata, request bytes)
// and answers as told per method path: with reply bytes, with a status, with OK and no message,
// after a delay, or not at all (until the client gives up or the server stops).
#pragma once

#include <chrono>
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
};

struct FakeDashboardAnswer {
  enum class Kind { kReply, kStatus, kOkWithoutMessage, kNothing };
  Kind kind = Kind::kReply;
  std::string reply;  // kReply: message bytes
  int code = 0;       // kStatus
  std::string message;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;

  static FakeDashboardAnswer Reply(std::string bytes) {
    FakeDashboardAnswer a;
    a.reply = std::move(bytes);
    return a;
  }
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
};

class FakeDashboard {
 public:
  FakeDashboard();
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for one method path; methods without one get an empty reply message.
  void answer(const std::string& method_path, FakeDashboardAnswer answer);
  // An answer for the next call of the method only; queued answers are used in order before the
  // standing one.
  void answer_next(const std::string& method_path, FakeDashboardAnswer answer);
  std::vector<FakeDashboardCall> calls() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace qel::testing
