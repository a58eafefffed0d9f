// Entries of a workspace's file tree (table `workspace_file`) and the links that give a group
// access to a folder (table `workspace_folder_group_link`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "qel_dashboard_server/objects/record_value.h"

namespace qel::dashboard_server::records {

// The place of an entry in the tree is held twice, as parent_id and as the full path. Changing one
// leaves the other as it was: if a folder docs becomes notes, the entries under it still point at
// the right parent while their stored paths go on starting with docs.
struct WorkspaceFile {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  std::optional<RecordId> parent_id{};  // unset at the workspace's root
  std::string path;                   // full path inside the workspace
  std::string name;
  std::string kind;  // "folder" or "file"
  RecordId owner_user_id;
  std::optional<std::string> extension_id{};  // set for extension-scoped entries
  uint16_t permissions = 0;                 // bitmask of the earlier scheme, no longer consulted
  std::optional<RecordId> artifact_id{};    // a file's content
  std::optional<std::string> content_type{};
  // Stays 0 unless set, so 0 alone does not tell an empty file from a folder; kind does.
  uint64_t file_size = 0;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;

  static constexpr std::string_view kTypeName = "WorkspaceFile";
  // Ties each stored name to its member. A member added to the struct needs an entry here as well,
  // since operator== picks it up by itself but this list does not.
  static auto fields() {
    return std::tuple{field("id", &WorkspaceFile::id),
                      field("workspace_id", &WorkspaceFile::workspace_id),
                      field("parent_id", &WorkspaceFile::parent_id),
                      field("path", &WorkspaceFile::path),
                      field("name", &WorkspaceFile::name),
                      field("kind", &WorkspaceFile::kind),
                      field("owner_user_id", &WorkspaceFile::owner_user_id),
                      field("extension_id", &WorkspaceFile::extension_id),
                      field("permissions", &WorkspaceFile::permissions),
                      field("artifact_id", &WorkspaceFile::artifact_id),
                      field("content_type", &WorkspaceFile::content_type),
                      field("file_size", &WorkspaceFile::file_size),
                      field("timestamp_created", &WorkspaceFile::timestamp_created),
                      field("timestamp_updated", &WorkspaceFile::timestamp_updated)};
  }
  // Compares id and both timestamps too, so two reads of one entry differ once timestamp_updated
  // has changed.
  bool operator==(const WorkspaceFile&) const = default;
};

// One record joins one group to one folder, so a folder open to three groups takes three records.
// Nothing in the type rules out two records with the same pair, which would differ in id.
struct WorkspaceFolderGroupLink {
  std::optional<RecordId> id{};
  RecordId workspace_id;
  RecordId group_id;
  RecordId folder_id;
  uint64_t timestamp_created = 0;
  uint64_t timestamp_updated = 0;

  static constexpr std::string_view kTypeName = "WorkspaceFolderGroupLink";
  static auto fields() {
    return std::tuple{field("id", &WorkspaceFolderGroupLink::id),
                      field("workspace_id", &WorkspaceFolderGroupLink::workspace_id),
                      field("group_id", &WorkspaceFolderGroupLink::group_id),
                      field("folder_id", &WorkspaceFolderGroupLink::folder_id),
                      field("timestamp_created", &WorkspaceFolderGroupLink::timestamp_created),
                      field("timestamp_updated", &WorkspaceFolderGroupLink::timestamp_updated)};
  }
  bool operator==(const WorkspaceFolderGroupLink&) const = default;
};

}  // namespace qel::dashboard_server::records
