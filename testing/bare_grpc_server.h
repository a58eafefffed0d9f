// A grpc++ server with nothing of ours in front of it, for comparisons: 127.0.0.1 on a port the
// system chooses, a callback generic service that answers "/qel_dashboard.Dashboard/Echo" with the
// request's msg in a StandardReply (status "ok"), the canned paths with their fixed reply bytes and
// every other path with UNIMPLEMENTED. Messages up to 64 MiB both ways; no other setting.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qel::testing {

class BareGrpcServer {
 public:
  // None when the server could not start. `canned`: method path -> reply message bytes.
  static std::unique_ptr<BareGrpcServer> start(std::map<std::string, std::string> canned = {});
  ~BareGrpcServer();
  BareGrpcServer(const BareGrpcServer&) = delete;
  BareGrpcServer& operator=(const BareGrpcServer&) = delete;

  int port() const;
  // Ends serving (calls in flight get a second); the destructor does it too.
  void shutdown();

  struct Impl;

 private:
  BareGrpcServer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::testing
