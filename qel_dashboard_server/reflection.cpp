/*
 * Answers gRPC server reflection from a serialized descriptor set. Each stream gets a reactor of
 * its own, which alternates between reading a request and writing the answer the shared service
 * computes for it. The descriptor pool is built once, by the first request that asks about files,
 * symbols or extensions, and later requests reuse it. A stream can be ended by its own reactions
 * or by its deadline watch, so an atomic flag picks the one that finishes it and a reference count
 * decides when the reactor is deleted.
 */
#include "qel_dashboard_server/reflection.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include <google/protobuf/descriptor.pb.h>

#include "qel_dashboard_server/utils/call_deadlines.h"

namespace qel::dashboard_server {
namespace v1 = grpc::reflection::v1;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

namespace {

// Gives a whole new response, which replaces the one answer() was filling; host and original
// request are therefore set after it.
v1::ServerReflectionResponse not_found(std::string message) {
  v1::ServerReflectionResponse r;
  r.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  r.mutable_error_response()->set_error_message(std::move(message));
  return r;
}

// Reads requests one after another and writes one response for each, until the client closes.
// A call whose "grpc-timeout" runs out ends with CANCELLED "Timeout expired" (utils/call_deadlines.h).
class ReflectionCall final : public grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse> {
 public:
  ReflectionCall(const ReflectionService& service, grpc::CallbackServerContext* context) : service_(service) {
    // Counted before the watch exists, because its callback may run at once and release. With only
    // gRPC's reference held, that release would delete the reactor while still in use.
    refs_.fetch_add(1);  // the deadline watch's
    deadline_watch_ = utils::watch_deadline(context->deadline(), [this] {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, utils::kTimeoutExpired));
      release();
    });
    // No watch was set, so no callback will give the reference back.
    if (!deadline_watch_) refs_.fetch_sub(1);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (finished_) return;
    // A failed read means that no more requests are coming, which is the normal end of a stream.
    if (!ok) return finish(grpc::Status::OK);
    response_ = service_.answer(request_);
    // response_ is a member because gRPC needs the message to stay alive until OnWriteDone; the
    // next read starts only there.
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (finished_) return;
    if (!ok) return finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
    StartRead(&request_);
  }
  void OnDone() override {
    // When forget_deadline returns true, the watch's reference is given up here: 2 to 1, then 1 to
    // 0 below. Otherwise the callback gives it up itself, and whichever release comes last
    // deletes.
    if (deadline_watch_ && utils::forget_deadline(*deadline_watch_)) release();
    release();
  }

 private:
  void finish(const grpc::Status& status) {
    // exchange returns the old value, so only the first caller reaches Finish, which gRPC allows
    // once per call; a later status is dropped.
    if (!finished_.exchange(true)) Finish(status);
  }
  void release() {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder. No member
    // may be touched after a release.
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  const ReflectionService& service_;
  v1::ServerReflectionRequest request_;
  v1::ServerReflectionResponse response_;
  std::atomic<bool> finished_{false};
  std::atomic<int> refs_{1};  // gRPC's, until OnDone
  std::optional<utils::DeadlineWatchId> deadline_watch_;
};

}  // namespace

// Copies the bytes without parsing them. A bad set shows up later, as an INTERNAL error on
// requests about files.
Result<std::unique_ptr<ReflectionService>> ReflectionService::create(std::string_view descriptor_set,
                                                                     std::vector<std::string> services) {
  std::unique_ptr<ReflectionService> service(new ReflectionService());
  service->services_ = std::move(services);
  service->descriptor_set_ = std::string(descriptor_set);
  return service;
}

const ReflectionService::Files& ReflectionService::files() const {
  // Concurrent first callers wait here until the pool is ready. A failure is kept like a success
  // and not retried.
  std::call_once(built_, [this] {
    auto files = std::make_unique<Files>();
    google::protobuf::FileDescriptorSet set;
    if (!set.ParseFromArray(descriptor_set_.data(), static_cast<int>(descriptor_set_.size()))) {
      files->error = "the descriptor set does not parse";
    } else {
      // The reflection protocol describes itself too.
      FileDescriptorProto own;
      v1::ServerReflectionRequest::descriptor()->file()->CopyTo(&own);
      *set.add_file() = own;
      // BuildFile needs a file's imports in the pool already, so the set must list dependencies
      // first. The reflection file comes last, and is skipped if the set has its own copy.
      for (const FileDescriptorProto& file : set.file()) {
        if (files->bytes.contains(file.name())) continue;
        if (!files->pool.BuildFile(file)) {
          files->error = "the descriptor of " + file.name() + " does not build";
          break;
        }
        files->bytes.emplace(file.name(), file.SerializeAsString());
      }
    }
    files_ = std::move(files);
  });
  return *files_;
}

grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse>*
ReflectionService::ServerReflectionInfo(grpc::CallbackServerContext* context) {
  return new ReflectionCall(*this, context);
}

// Writes the file, then its imports, direct and indirect, once each. If a imports b and c, and
// both import d, the order is a, c, d, b; the second d is dropped by seen.
void ReflectionService::add_file_with_dependencies(const Files& files, const FileDescriptor* file,
                                                   v1::FileDescriptorResponse* out) const {
  std::set<std::string> seen;
  std::vector<const FileDescriptor*> todo{file};
  while (!todo.empty()) {
    const FileDescriptor* f = todo.back();
    todo.pop_back();
    if (!seen.insert(f->name()).second) continue;
    if (auto it = files.bytes.find(f->name()); it != files.bytes.end()) out->add_file_descriptor_proto(it->second);
    for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
  }
}

v1::ServerReflectionResponse ReflectionService::answer(const v1::ServerReflectionRequest& request) const {
  v1::ServerReflectionResponse response;
  const auto kind = request.message_request_case();
  const bool about_files = kind == v1::ServerReflectionRequest::kFileByFilename ||
                           kind == v1::ServerReflectionRequest::kFileContainingSymbol ||
                           kind == v1::ServerReflectionRequest::kFileContainingExtension ||
                           kind == v1::ServerReflectionRequest::kAllExtensionNumbersOfType;
  // Listing services needs no descriptors, so it works even when the set fails to build.
  const Files* files = about_files ? &this->files() : nullptr;
  if (files && !files->error.empty()) {
    response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::INTERNAL));
    response.mutable_error_response()->set_error_message(files->error);
    response.set_valid_host(request.host());
    *response.mutable_original_request() = request;
    return response;
  }
  switch (kind) {
    case v1::ServerReflectionRequest::kListServices:
      for (const auto& name : services_) response.mutable_list_services_response()->add_service()->set_name(name);
      break;
    case v1::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* file = files->pool.FindFileByName(request.file_by_filename());
      if (!file) {
        response = not_found("File not found: " + request.file_by_filename());
        break;
      }
      add_file_with_dependencies(*files, file, response.mutable_file_descriptor_response());
      break;
    }
    case v1::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* file = files->pool.FindFileContainingSymbol(request.file_containing_symbol());
      if (!file) {
        response = not_found("Symbol not found: " + request.file_containing_symbol());
        break;
      }
      add_file_with_dependencies(*files, file, response.mutable_file_descriptor_response());
      break;
    }
    case v1::ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const auto* type = files->pool.FindMessageTypeByName(ext.containing_type());
      // An unknown type and an unknown number both end in the same "Extension not found" reply.
      const auto* field = type ? files->pool.FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (!field) {
        response = not_found("Extension not found: " + ext.containing_type() + " " +
                             std::to_string(ext.extension_number()));
        break;
      }
      add_file_with_dependencies(*files, field->file(), response.mutable_file_descriptor_response());
      break;
    }
    case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = files->pool.FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (!type) {
        response = not_found("Type not found: " + request.all_extension_numbers_of_type());
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> extensions;
      files->pool.FindAllExtensions(type, &extensions);
      // A known type without extensions still gets a successful reply, with its name and no
      // numbers.
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const auto* e : extensions) numbers->add_extension_number(e->number());
      break;
    }
    // Also taken when the request has no kind set.
    default: {
      response.mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
      response.mutable_error_response()->set_error_message("Unknown reflection request");
    }
  }
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  return response;
}

}  // namespace qel::dashboard_server
