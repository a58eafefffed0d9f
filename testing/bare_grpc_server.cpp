/*
 * Answers unary calls with prepared bytes through gRPC's generic callback interface, so no
 * generated service class is involved. `start` builds the server around an `Impl` that holds the
 * replies. Each incoming call then gets its own reactor, which reads one message, writes one reply
 * and deletes itself. The reactors point into the canned map, so that map must stay unchanged and
 * outlive the server; the destructor shuts down and waits before either is released.
 */
#include "testing/bare_grpc_server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>

#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel::testing {
namespace {

constexpr int kMessageLimit = 64 << 20;
constexpr std::string_view kEcho = "/qel_dashboard.Dashboard/Echo";

// A message may span several slices, which are joined in order; a failed dump gives an empty
// string.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer buffer_of(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

class Replies final : public grpc::CallbackGenericService {
 public:
  explicit Replies(std::map<std::string, std::string> canned) : canned_(std::move(canned)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Echo is tested first, so a canned entry under the same path is not used.
    if (ctx->method() == kEcho) return new Call(nullptr, true);
    auto it = canned_.find(ctx->method());
    // A null pointer means an unknown path; a canned empty string is still a reply, sent with
    // status OK.
    return new Call(it == canned_.end() ? nullptr : &it->second, false);
  }

 private:
  // One unary call: the first message read, then the reply and the status at once.
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    Call(const std::string* canned, bool echo) : canned_(canned), echo_(echo) {
      if (canned_ || echo_) {
        StartRead(&in_);
      } else {
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      }
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      if (echo_) {
        qel_dashboard::EchoObj request;
        if (!request.ParseFromString(bytes_of(in_))) {
          return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the request does not decode"));
        }
        qel_dashboard::StandardReply reply;
        reply.set_result(std::move(*request.mutable_msg()));
        reply.set_status("ok");
        // The buffer is a member because it must outlive this callback, until the write has
        // finished.
        out_ = buffer_of(reply.SerializeAsString());
      } else {
        out_ = buffer_of(*canned_);
      }
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // gRPC calls this last, after all other callbacks of the reactor, so the object can free
    // itself here.
    void OnDone() override { delete this; }

   private:
    const std::string* canned_;
    bool echo_;
    grpc::ByteBuffer in_, out_;
  };

  std::map<std::string, std::string> canned_;
};

}  // namespace

struct BareGrpcServer::Impl {
  explicit Impl(std::map<std::string, std::string> canned) : replies(std::move(canned)) {}
  // Declared before `server`, so it is destroyed after it.
  Replies replies;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool shut = false;
};

std::unique_ptr<BareGrpcServer> BareGrpcServer::start(std::map<std::string, std::string> canned) {
  std::unique_ptr<BareGrpcServer> out(new BareGrpcServer());
  out->impl_ = std::make_unique<Impl>(std::move(canned));
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; the chosen port is stored through the pointer during
  // BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &out->impl_->port);
  builder.SetMaxReceiveMessageSize(kMessageLimit);
  builder.SetMaxSendMessageSize(kMessageLimit);
  builder.RegisterCallbackGenericService(&out->impl_->replies);
  out->impl_->server = builder.BuildAndStart();
  if (!out->impl_->server || out->impl_->port == 0) return nullptr;
  return out;
}

BareGrpcServer::~BareGrpcServer() {
  if (impl_ && impl_->server) {
    shutdown();
    impl_->server->Wait();
  }
}

int BareGrpcServer::port() const { return impl_->port; }

void BareGrpcServer::shutdown() {
  if (impl_->shut) return;
  impl_->shut = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace qel::testing
