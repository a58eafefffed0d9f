// A Dashboard service for the server tests that records what each operation receives (its name,
// the decoded message's debug text and the request headers) and answers with empty replies, with
// a few Echo messages that behave as named: "big:N" answers N bytes, "hold" waits until
// release_holds is cancelled, "slow" waits for the call's cancellation; "at once" is answered
// without its operation. GetInfo answers reserved reply headers, DeleteRole a status with details,
// ListWorkspaceFiles a listing of held pieces.
#pragma once

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "qel_dashboard/codec.h"
#include "qel_dashboard_server/routes/router.h"
#include "qel_dashboard_server/routes/service.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server {

struct Seen {
  std::string method;
  std::string message;  // debug text of the decoded request
  Metadata metadata;
};

class RecordingService : public routes::DashboardService {
 public:
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  mutable std::atomic<bool> slow_started{false};
  mutable std::atomic<bool> slow_cancelled{false};
  // "hold": the operation waits until release_holds is cancelled.
  mutable std::atomic<int> holding{0};
  rt::CancellationToken release_holds;

#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep)                                                     \
  routes::Answer<::qel_dashboard::Rep> op(routes::Request<::qel_dashboard::Req> r) const override { \
    record(#Rpc, r.message.DebugString(), r.metadata);                                              \
    return respond<::qel_dashboard::Rep>(r);                                                        \
  }
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD

  // Only "at once" is answered at once; every other Echo is declined and runs as its operation,
  // which must then see the message and headers the call came with.
  std::optional<routes::Answer<qel_dashboard::StandardReply>> echo_at_once(
      const routes::Request<qel_dashboard::EchoObj>& r) const override {
    if (r.message.msg() != "at once") return std::nullopt;
    qel_dashboard::StandardReply reply;
    reply.set_result("answered at once");
    return routes::reply(std::move(reply));
  }

 private:
  template <class Rep, class Req>
  routes::Answer<Rep> respond(const routes::Request<Req>&) const {
    return routes::reply(Rep());
  }
  template <class Rep>
  routes::Answer<Rep> respond(const routes::Request<qel_dashboard::EchoObj>& r) const {
    return echo_reply(r);
  }
  template <class Rep>
  routes::Answer<Rep> respond(const routes::Request<qel_dashboard::GetInfoObj>&) const {
    return info();
  }
  template <class Rep>
  routes::Answer<Rep> respond(const routes::Request<qel_dashboard::DeleteRoleObj>&) const {
    return refused();
  }
  template <class Rep>
  routes::Answer<Rep> respond(const routes::Request<qel_dashboard::ListWorkspaceFilesObj>& r) const {
    if constexpr (std::is_same_v<Rep, qel_dashboard::ListWorkspaceFilesReply>) {
      return held_listing(r.message.workspace_id());
    } else {
      return routes::reply(Rep());
    }
  }
  void record(const char* method, std::string message, const Metadata& md) const {
    std::lock_guard lock(mu_);
    seen_.push_back({method, std::move(message), md});
  }
  routes::Answer<qel_dashboard::StandardReply> echo_reply(const routes::Request<qel_dashboard::EchoObj>& r) const {
    const std::string& msg = r.message.msg();
    qel_dashboard::StandardReply reply;
    if (msg.rfind("big:", 0) == 0) {
      reply.set_result(std::string(std::stoul(msg.substr(4)), 'x'));
    } else if (msg == "hold") {
      ++holding;
      (void)release_holds.wait(rt::Deadline::after(std::chrono::seconds(60)));
      --holding;
      reply.set_result("held");
    } else if (msg == "slow") {
      slow_started = true;
      slow_cancelled = r.cancel.wait(rt::Deadline::after(std::chrono::seconds(20))).ok();
      reply.set_result("slow done");
    } else {
      reply.set_result(msg.size() > 64 ? "length " + std::to_string(msg.size()) : msg);
    }
    return routes::reply(std::move(reply));
  }
  // A listing of N entries ("N"), each a piece of one held buffer; "over": pieces of one
  // 1 MiB buffer repeated to one byte past the reply limit.
  routes::Answer<qel_dashboard::ListWorkspaceFilesReply> held_listing(const std::string& what) const {
    auto held = std::make_shared<std::string>();
    routes::SharedBytes bytes;
    if (what == "over") {
      held->assign(1 << 20, 'x');
      bytes.pieces.assign(64, *held);
      bytes.pieces.push_back(std::string_view(*held).substr(0, 1));
    } else {
      std::vector<size_t> ends;
      int n = 0;  // another test's filled request names no number: no entries
      std::from_chars(what.data(), what.data() + what.size(), n);
      for (int i = 0; i < n; ++i) {
        qel_dashboard::ListWorkspaceFilesReply one;
        one.add_files()->set_path("/f-" + std::to_string(i));
        *held += qel_dashboard::encode(one);
        ends.push_back(held->size());
      }
      for (size_t i = 0; i < ends.size(); ++i) {
        const size_t from = i ? ends[i - 1] : 0;
        bytes.pieces.push_back(std::string_view(*held).substr(from, ends[i] - from));
      }
    }
    {
      std::lock_guard lock(mu_);
      last_held_ = held;
    }
    bytes.owner = std::move(held);
    return routes::reply_shared<qel_dashboard::ListWorkspaceFilesReply>(std::move(bytes));
  }

 public:
  // The buffer the last held listing answered from, while anything holds it.
  std::weak_ptr<const std::string> last_held() const {
    std::lock_guard lock(mu_);
    return last_held_;
  }

 private:
  mutable std::weak_ptr<const std::string> last_held_;
  routes::Answer<qel_dashboard::GetInfoReply> info() const {
    return routes::Reply<qel_dashboard::GetInfoReply>{
        {}, {{"x-reply", "1"}, {"content-type", "text/plain"}, {"grpc-status", "5"}, {"Bad Name", "x"}}};
  }
  routes::Answer<qel_dashboard::StandardReply> refused() const {
    RpcStatus status = unauthenticated("No valid auth token");
    status.details = "detail-bytes";
    status.metadata = {{"x-why", "because"}, {"grpc-message", "forged"}};
    return Err(status);
  }

  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

}  // namespace qel::dashboard_server
