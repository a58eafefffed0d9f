// gRPC server reflection, protocol v1 ("grpc.reflection.v1.ServerReflection"), answered from
// encoded descriptor sets: the dashboard protocol's embedded one and the reflection protocol's own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/result.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace qel::dashboard_server {

class ReflectionService final : public grpc::reflection::v1::ServerReflection::CallbackService {
 public:
  // Builds the answers from an encoded FileDescriptorSet; fails when the set does not parse or its
  // files do not build. `services` are listed by ListServices.
  static Result<std::unique_ptr<ReflectionService>> create(std::string_view descriptor_set,
                                                           std::vector<std::string> services);

  grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

  // One answer (exposed for the reactor).
  grpc::reflection::v1::ServerReflectionResponse answer(const grpc::reflection::v1::ServerReflectionRequest& request) const;

 private:
  ReflectionService() = default;
  void add_file_with_dependencies(const google::protobuf::FileDescriptor* file,
                                  grpc::reflection::v1::FileDescriptorResponse* out) const;

  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string, std::less<>> file_bytes_;  // file name -> encoded FileDescriptorProto
  std::vector<std::string> services_;
};

}  // namespace qel::dashboard_server
