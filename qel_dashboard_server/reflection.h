// gRPC server reflection, protocol v1 ("grpc.reflection.v1.ServerReflection"), answered from
// encoded descriptor sets: the dashboard protocol's embedded one and the reflection protocol's own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/result.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace qel::dashboard_server {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  // Answers from an encoded FileDescriptorSet, which is parsed and built at the first request that
  // needs its files (a start that is never asked pays nothing for it); when the set does not parse
  // or its files do not build, each such request is answered with an INTERNAL error naming why.
  // `services` are listed by ListServices.
  static Result<std::unique_ptr<ReflectionService>> create(std::string_view descriptor_set,
                                                           std::vector<std::string> services);

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // One answer (exposed for the reactor).
  grpc::reflection::v1::ServerReflectionResponse answer(const grpc::reflection::v1::ServerReflectionRequest& request) const;

 private:
  ReflectionService() = default;
  struct Files {
    google::protobuf::DescriptorPool pool;
    std::map<std::string, std::string, std::less<>> bytes;  // file name -> encoded FileDescriptorProto
    std::string error;                                      // why the set could not be built
  };
  // The set built, once, by the first caller.
  const Files& files() const;
  void add_file_with_dependencies(const Files& files, const google::protobuf::FileDescriptor* file,
                                  grpc::reflection::v1::FileDescriptorResponse* out) const;

  std::string descriptor_set_;
  std::vector<std::string> services_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<Files> files_;
};

}  // namespace qel::dashboard_server
