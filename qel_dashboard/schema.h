// The dashboard schema as compiled into the program: its descriptors, the method table of the
// service and the two spellings of field names that the protocol uses besides the declared one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "qel_dashboard/proto/qel_dashboard.pb.h"

namespace qel_dashboard {

inline constexpr std::string_view kServiceName = "qel_dashboard.Dashboard";

// The encoded FileDescriptorSet of qel_dashboard.proto, with source info (comments), for reflection.
std::string_view descriptor_set_bytes();

// The file descriptor of qel_dashboard.proto in the generated pool.
const google::protobuf::FileDescriptor* schema_file();

struct MethodInfo {
  std::string name;  // "Login"
  std::string path;  // "/qel_dashboard.Dashboard/Login"
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* reply;
};

// The 91 methods of the service in schema order.
const std::vector<MethodInfo>& service_methods();
// The method of that name, or nullptr.
const MethodInfo* find_method(std::string_view name);

// "extraSettingsJSON" -> "extra_settings_json", "workspace_id" unchanged: the field names that
// decode errors and diagnostic texts use.
std::string snake_case_name(std::string_view field_name);
// "workspace_id" -> "workspaceId", "fullName" unchanged: the keys of the JSON forms.
std::string camel_case_key(std::string_view field_name);

}  // namespace qel_dashboard
