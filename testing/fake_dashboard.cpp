/*
 * Serves any gRPC method without generated stubs and answers from tables that the test fills by
 * method path. CreateReactor makes one Call per request; it reads a message, picks its answer and
 * records itself under the owner's mutex, then responds at once, from an alarm, or when another
 * call releases it. Two locks are used: a Call's mu_ guards its finishing and alarm, and Impl's mu
 * guards the shared tables. Where both are needed mu_ is taken first, so code holding Impl's mu
 * must not call Respond or Unhold.
 */
#include "testing/fake_dashboard.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace qel::testing {

struct FakeDashboard::Impl : grpc::CallbackGenericService {
  // Guards the maps and the call list below, which gRPC's threads and the test's thread both use.
  mutable std::mutex mu;
  std::map<std::string, FakeDashboardAnswer> answers;
  std::map<std::string, std::deque<FakeDashboardAnswer>> next_answers;
  std::map<std::string, std::function<FakeDashboardAnswer(const FakeDashboardCall&)>> makers;
  std::vector<FakeDashboardCall> calls;
  // Per method path: calls arrived and not yet answered, the most of them at one time, and the
  // calls held until enough wait together.
  std::map<std::string, size_t> waiting;
  std::map<std::string, size_t> most_waiting;
  // Each listed pointer owns one reference to its Call, dropped by whoever takes it off the list.
  std::map<std::string, std::vector<grpc::ServerGenericBidiReactor*>> held;
  std::unique_ptr<grpc::Server> server;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

namespace {

// A message may arrive in several slices, which are joined; an invalid buffer gives an empty
// string.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One call. It is deleted once gRPC is done with it and no alarm is pending.
class Call : public grpc::ServerGenericBidiReactor {
 public:
  Call(FakeDashboard::Impl* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner), ctx_(ctx) {
    StartRead(&request_);
  }

  // Chooses the answer in the order queued, maker, standing, empty reply. A failed read is still
  // recorded, with an empty request.
  void OnReadDone(bool ok) override {
    std::vector<grpc::ServerGenericBidiReactor*> released;
    bool hold = false;
    FakeDashboardCall call;
    call.method = ctx_->method();
    // gRPC's strings are views without a terminating zero, so they are copied by length.
    for (const auto& [k, v] : ctx_->client_metadata()) call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    if (ok) call.request = bytes_of(request_);
    {
      std::lock_guard lock(owner_->mu);
      auto queued = owner_->next_answers.find(call.method);
      auto it = owner_->answers.find(call.method);
      if (queued != owner_->next_answers.end() && !queued->second.empty()) {
        answer_ = std::move(queued->second.front());
        queued->second.pop_front();
      } else if (auto made = owner_->makers.find(call.method); made != owner_->makers.end()) {
        // The maker runs with the owner's mutex held, so it must not call the dashboard's own
        // methods: the mutex is not recursive and would deadlock.
        answer_ = made->second(call);
      } else {
        answer_ = it != owner_->answers.end() ? it->second : FakeDashboardAnswer::Reply("");
      }
      method_ = call.method;
      owner_->calls.push_back(std::move(call));
      size_t& waiting = owner_->waiting[method_];
      ++waiting;
      owner_->most_waiting[method_] = std::max(owner_->most_waiting[method_], waiting);
      if (answer_.together > 0) {
        auto& held = owner_->held[method_];
        // This call is not on the list yet, hence the + 1: with together = 3, two calls are held
        // and the third finds 2 + 1 >= 3 and releases them.
        if (held.size() + 1 >= answer_.together) {
          // Enough wait together: every held call is answered now, this one too.
          released = std::move(held);
          held.clear();
        } else {
          refs_.fetch_add(1);  // the held list's
          held.push_back(this);
          hold = true;
        }
      }
    }
    // Done after the owner's mutex is let go, because Unhold reaches Answered, which locks it
    // again.
    for (auto* other : released) static_cast<Call*>(other)->Unhold();
    if (answer_.kind == FakeDashboardAnswer::Kind::kNothing) return;  // finished on cancellation
    // The call that completed the group skips its delay, which only bounds the wait of held calls.
    if (answer_.together > 0 && !hold) {
      Respond();
      return;
    }
    if (answer_.delay.count() > 0) {
      // Setting the alarm under mu_ pairs with Unhold, which responds first and cancels under mu_:
      // either the cancel finds the alarm set, or finished_ is seen here and no alarm is started.
      std::lock_guard lock(mu_);
      if (finished_) return;  // held, and released already
      refs_.fetch_add(1);
      // The callback also runs, with false, when the alarm is cancelled, so the alarm's reference
      // is released exactly once either way.
      alarm_.Set(std::chrono::system_clock::now() + answer_.delay, [this, hold](bool fired) {
        if (fired) Respond();
        if (fired && hold) Unlist();
        Release();
      });
      return;
    }
    Respond();
  }

  // Released from the held list: answered at once (the alarm that bounded the wait is cancelled).
  void Unhold() {
    Respond();
    {
      std::lock_guard lock(mu_);
      alarm_.Cancel();
    }
    Release();
  }

  // Answered without the others it waited for: off the held list.
  void Unlist() {
    bool listed = false;
    {
      std::lock_guard lock(owner_->mu);
      auto& held = owner_->held[method_];
      auto it = std::find(held.begin(), held.end(), this);
      if (it != held.end()) held.erase(it), listed = true;
    }
    // If the call is no longer listed, a releasing call has taken the list over and its Unhold
    // drops that reference; dropping it here too would delete the call early.
    if (listed) Release();
  }

  // Ends calls that were told to get no answer, when the client gives up or the server shuts down.
  void OnCancel() override {
    std::lock_guard lock(mu_);
    FinishOnce(grpc::Status::CANCELLED);
  }

  // gRPC is finished with the call, so the initial reference goes; a pending alarm is cancelled so
  // that its reference goes soon as well.
  void OnDone() override {
    {
      std::lock_guard lock(mu_);
      alarm_.Cancel();
    }
    Release();
  }

 private:
  // May be reached from the read, the alarm and another call's Unhold; the first one answers and
  // later ones return.
  void Respond() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // Counted down before anything is sent: otherwise a client could get its answer and send the
    // next call while this one still counted, and strictly sequential calls would show a
    // most_waiting of 2.
    Answered();
    for (const auto& [k, v] : answer_.initial_metadata) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : answer_.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
    switch (answer_.kind) {
      case FakeDashboardAnswer::Kind::kReply: {
        if (finished_.exchange(true)) return;
        grpc::Slice slice(answer_.reply);
        // Kept in a member because the buffer must outlive the asynchronous write.
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
        return;
      }
      case FakeDashboardAnswer::Kind::kStatus:
        FinishOnce(grpc::Status(static_cast<grpc::StatusCode>(answer_.code), answer_.message));
        return;
      default:
        FinishOnce(grpc::Status::OK);
    }
  }

  void FinishOnce(const grpc::Status& s) {
    if (finished_.exchange(true)) return;
    Answered();
    Finish(s);
  }

  // No longer waiting for its answer (once).
  void Answered() {
    if (answered_.exchange(true) || method_.empty()) return;
    std::lock_guard lock(owner_->mu);
    --owner_->waiting[method_];
  }

  void Release() {
    // fetch_sub gives the value before the subtraction, so 1 means this was the last reference.
    // Nothing may touch the call afterwards.
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  FakeDashboard::Impl* owner_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  FakeDashboardAnswer answer_;
  grpc::Alarm alarm_;
  std::mutex mu_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> answered_{false};
  // Starts with gRPC's reference, dropped in OnDone; a pending alarm and the held list add one
  // each.
  std::atomic<int> refs_{1};
  std::string method_;
};

}  // namespace

grpc::ServerGenericBidiReactor* FakeDashboard::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  // Not owned by the caller: the call deletes itself on its last Release.
  return new Call(this, ctx);
}

FakeDashboard::FakeDashboard(const FakeDashboardOptions& options) : impl_(std::make_unique<Impl>()) {
  // Keep gRPC initialised for the life of the test process: when the last server or channel goes
  // away gRPC shuts down, and that can wait up to 10 s for sockets still being closed.
  static const bool kept_up = (grpc_init(), true);
  (void)kept_up;
  grpc::ServerBuilder builder;
  // An IPv6 host needs brackets before a port can follow: "::1" becomes "[::1]:0" to listen on.
  const bool v6 = options.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options.host + "]" : options.host;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options.tls_certificate.empty()) {
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({options.tls_private_key, options.tls_certificate});
    credentials = grpc::SslServerCredentials(tls);
  }
  // Port 0 asks for a free port. The number is written to port_ during BuildAndStart, so the
  // address can only be put together after it.
  builder.AddListeningPort(host + ":0", credentials, &port_);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
  address_ = (options.tls_certificate.empty() ? "http://" : "https://") + host + ":" + std::to_string(port_);
}

FakeDashboard::~FakeDashboard() {
  // Calls still open after two seconds are cancelled, which finishes those left without an answer.
  // Waiting here keeps Impl alive until its calls no longer need it.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

void FakeDashboard::answer(const std::string& method_path, FakeDashboardAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier standing answer; a maker set for the same method still takes precedence
  // over it.
  impl_->answers[method_path] = std::move(answer);
}

void FakeDashboard::answer_next(const std::string& method_path, FakeDashboardAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->next_answers[method_path].push_back(std::move(answer));
}

void FakeDashboard::answer_each(const std::string& method_path,
                                std::function<FakeDashboardAnswer(const FakeDashboardCall& call)> make) {
  std::lock_guard lock(impl_->mu);
  impl_->makers[method_path] = std::move(make);
}

size_t FakeDashboard::most_waiting(const std::string& method_path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->most_waiting.find(method_path);
  return it == impl_->most_waiting.end() ? 0 : it->second;
}

std::vector<FakeDashboardCall> FakeDashboard::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

}  // namespace qel::testing
