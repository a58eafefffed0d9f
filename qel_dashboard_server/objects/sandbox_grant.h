// Filesystem sandbox grants (table `workspace_filesystem_sandbox_grant`): one subject (a user, a
// group or an extension) may read, or read and write, the part of a workspace's file tree under a
// path prefix. Linking an extension gives it ReadWrite on "/extensions/<its dashboard id>".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/variant_object.h"

namespace qel::dashboard_server::records {

enum class FilesystemSandboxSubjectType { User, Group, Extension };
enum class FilesystemSandboxAccess { Read, ReadWrite };

template <>
struct VariantNames<FilesystemSandboxSubjectType> {
  static constexpr std::string_view kTypeName = "FilesystemSandboxSubjectType";
  static constexpr std::array<std::string_view, 3> kNames = {"User", "Group", "Extension"};
};
template <>
struct VariantNames<FilesystemSandboxAccess> {
  static constexpr std::string_view kTypeName = "FilesystemSandboxAccess";
  static constexpr std::array<std::string_view, 2> kNames = {"Read", "ReadWrite"};
};

struct FilesystemSandboxGrant {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  FilesystemSandboxSubjectType subject_type = FilesystemSandboxSubjectType::User;
  std::string subject_id;  // the user's, group's or extension's id as text
  std::string path_prefix;
  FilesystemSandboxAccess access = FilesystemSandboxAccess::Read;
  RecordId created_by_user_id{};
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;

  static constexpr std::string_view kTypeName = "FilesystemSandboxGrant";
  static auto fields() {
    return std::tuple{field("id", &FilesystemSandboxGrant::id),
                      field("workspace_id", &FilesystemSandboxGrant::workspace_id),
                      field("subject_type", &FilesystemSandboxGrant::subject_type),
                      field("subject_id", &FilesystemSandboxGrant::subject_id),
                      field("path_prefix", &FilesystemSandboxGrant::path_prefix),
                      field("access", &FilesystemSandboxGrant::access),
                      field("created_by_user_id", &FilesystemSandboxGrant::created_by_user_id),
                      field("timestamp_created", &FilesystemSandboxGrant::timestamp_created),
                      field("timestamp_updated", &FilesystemSandboxGrant::timestamp_updated)};
  }
  bool operator==(const FilesystemSandboxGrant&) const = default;
};

}  // namespace qel::dashboard_server::records
