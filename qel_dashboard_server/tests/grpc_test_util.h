// Raw gRPC calls for the server tests: any path, any number of request messages (a streaming call
// through the generic stub), raw bytes both ways.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

namespace qel::dashboard_server::testing {

struct RawAnswer {
  grpc::Status status;
  bool has_reply = false;
  std::string reply;
};

inline std::shared_ptr<grpc::Channel> loopback_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

inline RawAnswer raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          const std::vector<std::string>& messages) {
  grpc::CompletionQueue cq;
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  auto next = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  };
  auto call = stub.PrepareCall(&ctx, path, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  next();
  for (const auto& m : messages) {
    grpc::Slice slice(m);
    grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    next();
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  next();
  RawAnswer answer;
  grpc::ByteBuffer reply;
  call->Read(&reply, reinterpret_cast<void*>(4));
  if (next()) {
    answer.has_reply = true;
    std::vector<grpc::Slice> slices;
    (void)reply.Dump(&slices);
    for (const auto& s : slices) answer.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  call->Finish(&answer.status, reinterpret_cast<void*>(5));
  next();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return answer;
}

}  // namespace qel::dashboard_server::testing
