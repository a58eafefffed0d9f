#include "qel_dashboard_server/routes/router.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/schema.h"
#include "qel_dashboard_server/front/call_trailers.h"
#include "qel_dashboard_server/routes/text_limits.h"
#include "qel_dashboard_server/utils/call_context.h"
#include "qel_dashboard_server/utils/call_deadlines.h"

namespace qel::dashboard_server::routes {
static_assert(kListingReplyLimit == kLocalMessageLimit, "paged listings keep within the endpoint's reply limit");
namespace {

using google::protobuf::Message;

// Replies of held pieces below this size are copied into one slice.
constexpr size_t kSmallestSharedReply = 4096;

// What goes out for an operation's reply: every form it was given in.
template <class Rep>
OutgoingReply outgoing(Reply<Rep>&& given) {
  return OutgoingReply{std::make_unique<Rep>(std::move(given.message)), std::move(given.metadata),
                       std::move(given.encoded), std::move(given.shared)};
}

template <class Req, class Rep>
Result<OutgoingReply, RpcStatus> call_operation(Answer<Rep> (DashboardService::*op)(Request<Req>) const,
                                                const DashboardService& service, std::unique_ptr<Message> request,
                                                Metadata metadata, rt::CancellationToken cancel) {
  Request<Req> req{std::move(static_cast<Req&>(*request)), std::move(metadata), std::move(cancel)};
  request.reset();
  auto answer = (service.*op)(std::move(req));
  if (!answer.ok()) return Err(std::move(answer).error());
  return outgoing(std::move(*answer));
}

template <class Req, class Rep>
std::optional<Result<OutgoingReply, RpcStatus>> call_at_once(
    std::optional<Answer<Rep>> (DashboardService::*op)(const Request<Req>&) const, const DashboardService& service,
    Message& request, Metadata& metadata, const rt::CancellationToken& cancel) {
  // Moved in and, when not answered, back: a message without an arena moves by swapping.
  Request<Req> req{std::move(static_cast<Req&>(request)), std::move(metadata), cancel};
  auto answer = (service.*op)(req);
  if (!answer) {
    static_cast<Req&>(request) = std::move(req.message);
    metadata = std::move(req.metadata);
    return std::nullopt;
  }
  if (!answer->ok()) return Result<OutgoingReply, RpcStatus>(Err(std::move(*answer).error()));
  return Result<OutgoingReply, RpcStatus>(outgoing(std::move(**answer)));
}

// The answer given at once of an operation, where DashboardService has one.
template <auto Op>
struct AtOnceForm {
  static constexpr std::nullptr_t form = nullptr;
};
template <>
struct AtOnceForm<&DashboardService::echo> {
  static constexpr auto form = &DashboardService::echo_at_once;
};
template <>
struct AtOnceForm<&DashboardService::get_user_info> {
  static constexpr auto form = &DashboardService::get_user_info_at_once;
};

using AtOnceCall = decltype(MethodBinding::call_at_once);

template <auto Op>
constexpr AtOnceCall at_once_call() {
  if constexpr (std::is_null_pointer_v<decltype(AtOnceForm<Op>::form)>) {
    return nullptr;
  } else {
    return [](const DashboardService& s, Message& m, Metadata& md, const rt::CancellationToken& t) {
      return call_at_once(AtOnceForm<Op>::form, s, m, md, t);
    };
  }
}

std::vector<MethodBinding> build_table() {
  std::vector<MethodBinding> table = {
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep)                                                              \
  MethodBinding{#Rpc, std::string("/qel_dashboard.Dashboard/") + #Rpc,                                    \
                [] { return std::unique_ptr<Message>(std::make_unique<::qel_dashboard::Req>()); },           \
                [](const DashboardService& s, std::unique_ptr<Message> m, Metadata md, rt::CancellationToken t) { \
                  return call_operation(&DashboardService::op, s, std::move(m), std::move(md), std::move(t)); \
                },                                                                                           \
                at_once_call<&DashboardService::op>()},
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD
  };
  return table;
}

// Names that the transport writes itself; a reply's or a status's own entries of these names are
// dropped.
bool reserved_header(std::string_view name) {
  return name == "te" || name == "content-type" || name == "grpc-message" || name == "grpc-message-type" ||
         name == "grpc-status";
}

// What the transport can carry: lower-case names of [0-9a-z_.-] and, unless the name ends in
// "-bin", printable ASCII values. Anything else would end the call inside the core.
bool sendable_header(std::string_view name, std::string_view value) {
  if (name.empty() || reserved_header(name)) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  if (name.ends_with("-bin")) return true;
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}


std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Counts a call for the idle trim below (Admission::enter counts the others).
void note_call_started();

// A path that names no method: status 12, no message, the body never read.
class NotImplementedCall final : public grpc::ServerGenericBidiReactor {
 public:
  NotImplementedCall() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One call of a method. It lives until gRPC is done with it and its operation's task has ended.
class UnaryCall final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryCall(std::shared_ptr<const DashboardService> service, const MethodBinding& method, const MessageLimits& limits,
            rt::Runtime& runtime, std::shared_ptr<Admission> admission,
            std::shared_ptr<front::CallTrailers> trailers, grpc::GenericCallbackServerContext* ctx)
      : service_(std::move(service)),
        method_(method),
        reply_limit_(limits.reply),
        runtime_(runtime),
        admission_(std::move(admission)),
        trailers_(std::move(trailers)),
        ctx_(ctx) {
    // A call whose time runs out is ended by the watch (the core's own deadline checks are off).
    refs_.fetch_add(1);  // the watch's, given back when it has run or was forgotten
    deadline_watch_ = utils::watch_deadline(ctx_->deadline(), [this] {
      timed_out();
      release();
    });
    if (!deadline_watch_) refs_.fetch_sub(1);
    // The front (front/frames.h) has refused a compressed request, a message flag other than 0 and
    // a length past the request limit before the core handed any of it on.
    StartRead(&buffer_);
  }

  void OnReadDone(bool ok) override {
    if (finished_) return;  // ended meanwhile (its time ran out): nothing more is read or run
    if (!ok) {
      // The body has ended.
      if (!request_) return finish(rpc_status(StatusCode::kInternal, "Missing request message."));
      return start_operation();
    }
    // A message in one slice, as a small one comes, is decoded where it lies.
    grpc::Slice single;
    std::string joined;
    std::string_view bytes;
    if (buffer_.TrySingleSlice(&single).ok()) {
      bytes = std::string_view(reinterpret_cast<const char*>(single.begin()), single.size());
    } else {
      joined = bytes_of(buffer_);
      bytes = joined;
    }
    buffer_.Clear();  // `single` holds its own reference
    auto message = method_.new_request();
    if (auto decoded = qel_dashboard::decode(bytes, message.get()); !decoded.ok()) {
      return finish(rpc_status(StatusCode::kInternal, decoded.error().message));
    }
    // The first message is the request; later ones are checked like it and dropped.
    if (!request_) {
      request_ = std::move(message);
      // The front saw the body end whole with this message alone: nothing more comes to read.
      if (one_message()) return start_operation();
    }
    StartRead(&buffer_);
  }

  void OnCancel() override {
    cancel_.cancel();
    finish(rpc_status(StatusCode::kCancelled, "Cancelled"));
  }

  void OnDone() override {
    if (deadline_watch_ && utils::forget_deadline(*deadline_watch_)) release();
    release();
  }

 private:
  // The call's time ran out: the operation, if one runs, is cancelled and its answer dropped.
  void timed_out() {
    finish(rpc_status(StatusCode::kCancelled, utils::kTimeoutExpired));  // first: no answer of the operation's goes out
    cancel_.cancel();
  }

  // Whether the front marked the request as a body of one message (front/call_trailers.h).
  bool one_message() {
    if (!trailers_) return false;
    const auto& headers = ctx_->client_metadata();
    const auto it = headers.find(grpc::string_ref(front::CallTrailers::kCallHeader.data(),
                                                  front::CallTrailers::kCallHeader.size()));
    return it != headers.end() && trailers_->take_one_message(std::string_view(it->second.data(), it->second.size()));
  }

  // Every request header but the front's name of the call, then the request's trailers, which
  // the front kept under that name before the body's end reached the core (front/call_trailers.h).
  Metadata call_metadata() {
    Metadata metadata;
    const auto& headers = ctx_->client_metadata();
    metadata.reserve(headers.size());
    std::optional<std::string_view> call;
    for (const auto& [k, v] : headers) {
      const std::string_view name(k.data(), k.size());
      if (name == front::CallTrailers::kCallHeader) {
        call = std::string_view(v.data(), v.size());
        continue;
      }
      metadata.emplace_back(std::string(name), std::string(v.data(), v.size()));
    }
    if (trailers_ && call) {
      if (auto fields = trailers_->take(*call)) front::apply_trailers(metadata, std::move(*fields));
    }
    return metadata;
  }

  void start_operation() {
    Metadata metadata = call_metadata();
    const utils::CallContext context{.deadline = utils::deadline_from(ctx_->deadline()), .cancel = cancel_};
    bool limits_checked = false;
    if (method_.call_at_once) {
      // Its turn is now: the checks a runtime thread would make, then the answer if it comes at once.
      note_call_started();
      if (!still_wanted(context) || !within_limits()) return;
      limits_checked = true;
      utils::ScopedCallContext scope(context);
      if (auto answered = method_.call_at_once(*service_, *request_, metadata, cancel_)) {
        return deliver(std::move(*answered));
      }
    }
    refs_.fetch_add(1);
    admission_->enter([this, context, limits_checked, metadata = std::move(metadata)]() mutable {
      auto task = runtime_.spawn([this, context, limits_checked, metadata = std::move(metadata)]() mutable {
        run_operation(context, limits_checked, std::move(metadata));
        admission_->done();
        release();
      });
      task.detach();
    });
  }

  void run_operation(const utils::CallContext& context, bool limits_checked, Metadata metadata) {
    if (!still_wanted(context) || (!limits_checked && !within_limits())) return;
    utils::ScopedCallContext scope(context);
    auto result = method_.call(*service_, std::move(request_), std::move(metadata), cancel_);
    deliver(std::move(result));
  }

  // A call that waited past its deadline or was cancelled meanwhile is not worked on.
  bool still_wanted(const utils::CallContext& context) {
    if (cancel_.is_cancelled()) return false;
    if (context.deadline.expired()) {
      timed_out();
      return false;
    }
    return true;
  }

  // What one caller may store is bounded field by field before any operation sees it.
  bool within_limits() {
    if (auto within = check_text_limits(*request_); !within.ok()) {
      finish(within.error());
      return false;
    }
    return true;
  }

  void deliver(Result<OutgoingReply, RpcStatus> result) {
    if (!result.ok()) return finish(std::move(result).error());
    std::optional<SharedBytes> shared = std::move(result->shared);
    // Held pieces are sent as they are; a small reply is copied (a slice of its own costs more).
    if (shared && shared->size() < kSmallestSharedReply) {
      std::string copy;
      copy.reserve(shared->size());
      for (auto p : shared->pieces) copy.append(p);
      result->encoded = std::move(copy);
      shared.reset();
    }
    std::string bytes;
    if (!shared) bytes = result->encoded ? std::move(*result->encoded) : qel_dashboard::encode(*result->message);
    const size_t size = shared ? shared->size() : bytes.size();
    if (reply_limit_ && size > *reply_limit_) {
      return finish(rpc_status(StatusCode::kOutOfRange, qel_dashboard::message_too_large("encoded", size, *reply_limit_)));
    }
    if (size >= (size_t{1} << 32)) {
      return finish(rpc_status(StatusCode::kResourceExhausted, "Cannot return body with more than 4GB of data but got " +
                                                                   std::to_string(size) + " bytes"));
    }
    if (finished_.exchange(true)) return;
    for (const auto& [k, v] : result->metadata) {
      if (sendable_header(k, v)) ctx_->AddInitialMetadata(k, v);
    }
    reply_ = shared ? buffer_of_shared(std::move(*shared)) : buffer_of_owned(std::move(bytes));
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The bytes are handed over, not copied: the slice frees them once the transport is done.
  static grpc::ByteBuffer buffer_of_owned(std::string bytes) {
    auto* held = new std::string(std::move(bytes));
    grpc::Slice slice(held->data(), held->size(), [](void* p) { delete static_cast<std::string*>(p); }, held);
    return grpc::ByteBuffer(&slice, 1);
  }

  // One slice per piece over the owner's memory; the owner goes once the last slice is freed.
  static grpc::ByteBuffer buffer_of_shared(SharedBytes bytes) {
    struct Held {
      std::shared_ptr<const void> owner;
      std::atomic<size_t> slices;
    };
    std::vector<std::string_view> pieces;
    for (auto p : bytes.pieces) {
      if (!p.empty()) pieces.push_back(p);
    }
    auto* held = new Held{std::move(bytes.owner), pieces.size()};
    std::vector<grpc::Slice> slices;
    slices.reserve(pieces.size());
    for (auto p : pieces) {
      slices.emplace_back(const_cast<char*>(p.data()), p.size(), [](void* h) {
        auto* held = static_cast<Held*>(h);
        if (held->slices.fetch_sub(1) == 1) delete held;
      }, held);
    }
    return grpc::ByteBuffer(slices.data(), slices.size());
  }

  void finish(const RpcStatus& status) {
    if (finished_.exchange(true)) return;
    for (const auto& [k, v] : status.metadata) {
      if (sendable_header(k, v)) ctx_->AddTrailingMetadata(k, v);
    }
    Finish(grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message, status.details));
  }

  void release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  std::shared_ptr<const DashboardService> service_;
  const MethodBinding& method_;
  const std::optional<size_t> reply_limit_;
  rt::Runtime& runtime_;
  std::shared_ptr<Admission> admission_;
  std::shared_ptr<front::CallTrailers> trailers_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer buffer_;
  grpc::ByteBuffer reply_;
  std::unique_ptr<Message> request_;
  rt::CancellationToken cancel_;
  std::atomic<bool> finished_{false};
  std::atomic<int> refs_{1};  // gRPC's, until OnDone; the operation's task and the deadline watch take one more each
  std::optional<utils::DeadlineWatchId> deadline_watch_;
};

// Gives the allocator's free memory back to the system once no call has been under way for a
// quiet second. A burst of calls spreads its memory over the allocator's per-thread arenas, which
// keep what is freed for later use: without this a process that served a burst stays that large.
class IdleTrim {
 public:
  static IdleTrim& instance() {
    static IdleTrim* trim = new IdleTrim();  // never destroyed: its thread runs until the process ends
    return *trim;
  }
  void call_started() { started_.fetch_add(1, std::memory_order_relaxed); }
  // No call is under way on one router now.
  void idle() {
#if defined(__GLIBC__)
    std::lock_guard lk(m_);
    if (pending_) return;
    pending_ = true;
    if (!running_) {
      running_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
#endif
  }

 private:
  IdleTrim() = default;
  void run() {
#if defined(__GLIBC__)
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return pending_; });
      // A second in which no call started; then the arenas' free pages go back.
      for (uint64_t seen = started_.load();;) {
        cv_.wait_for(lk, std::chrono::seconds(1));
        const uint64_t now = started_.load();
        if (now == seen) break;
        seen = now;
      }
      pending_ = false;
      lk.unlock();
      ::malloc_trim(0);
      lk.lock();
    }
#endif
  }

  std::atomic<uint64_t> started_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
};

void note_call_started() { IdleTrim::instance().call_started(); }

}  // namespace

void memory_let_go() { IdleTrim::instance().idle(); }

size_t max_operations_under_way() {
  const size_t cores = std::thread::hardware_concurrency();
  return std::max<size_t>(16, 4 * cores);
}

void Admission::enter(std::function<void()> start) {
  IdleTrim::instance().call_started();
  {
    std::lock_guard lock(m_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++running_;
  }
  start();
}

void Admission::done() {
  std::function<void()> next;
  {
    std::lock_guard lock(m_);
    if (waiting_.empty()) {
      if (--running_ == 0) IdleTrim::instance().idle();
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();  // takes over the slot of the one that is done
}

const std::vector<MethodBinding>& method_table() {
  static const std::vector<MethodBinding> table = build_table();
  return table;
}

const MethodBinding* find_method_by_path(std::string_view path) {
  // Hashed: the front and the router each look up every request's path.
  static const std::unordered_map<std::string_view, const MethodBinding*> by_path = [] {
    std::unordered_map<std::string_view, const MethodBinding*> m;
    for (const auto& b : method_table()) m.emplace(b.path, &b);  // the table's paths live on
    return m;
  }();
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : it->second;
}

const MethodBinding* method_for_request_path(std::string_view path) {
  if (size_t query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return find_method_by_path(path);
}

DashboardRouter::DashboardRouter(std::shared_ptr<const DashboardService> service, MessageLimits limits,
                                 rt::Runtime& runtime, std::shared_ptr<front::CallTrailers> trailers)
    : service_(std::move(service)),
      limits_(limits),
      runtime_(runtime),
      admission_(std::make_shared<Admission>(max_operations_under_way())),
      trailers_(std::move(trailers)) {}

grpc::ServerGenericBidiReactor* DashboardRouter::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const MethodBinding* method = method_for_request_path(ctx->method());
  if (!method) return new NotImplementedCall();
  return new UnaryCall(service_, *method, limits_, runtime_, admission_, trailers_, ctx);
}

int DashboardRouter::core_receive_limit() const {
  // Room above our own limit, so that a message just over it reaches the frame and gets its text.
  const size_t limit = limits_.request.value_or(kDefaultRequestLimit) + 1024 * 1024;
  return limit > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit);
}

}  // namespace qel::dashboard_server::routes
