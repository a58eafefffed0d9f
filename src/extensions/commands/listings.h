// The JSON objects and lists the extension commands hand to extensions: workspace files as an
// extension sees them, the built-in tools, threads filtered by their extension context, and
// trimmed e-mail addresses. Objects are JSON values, so their keys come out in byte order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "qel-objects/src/builtin_tools.h"
#include "src/db/chat/thread.h"

namespace qel::extensions::commands {

// The id under which the built-in tools are offered to extensions.
inline constexpr std::string_view kBuiltinToolServerId = "qel-tarvel-builtin";

// A stored path in the extension's view: "/extensions/<id>" becomes "/extension", a path below it
// "/extension/<rest>"; any other path is kept.
std::string extension_view_path(std::string_view stored, std::string_view extension_id);

// One object per workspace file of a listing (a dashboard WorkspaceFileObject: id(), path(),
// has_parent_id()/parent_id(), ...), in order; absent optional fields are null.
template <class File>
json::Value workspace_file_entry(const File& f, std::string_view extension_id) {
  auto opt = [](bool present, const std::string& v) { return present ? json::Value(v) : json::Value(); };
  json::Value o = json::Value::object();
  o["id"] = f.id();
  o["path"] = extension_view_path(f.path(), extension_id);
  o["name"] = f.name();
  o["kind"] = f.kind();
  o["workspaceId"] = f.workspace_id();
  o["parentId"] = opt(f.has_parent_id(), f.parent_id());
  o["ownerUserId"] = f.owner_user_id();
  o["extensionId"] = opt(f.has_extension_id(), f.extension_id());
  o["artifactId"] = opt(f.has_artifact_id(), f.artifact_id());
  o["contentType"] = opt(f.has_content_type(), f.content_type());
  o["fileSize"] = static_cast<uint64_t>(f.file_size());
  o["timestampCreated"] = static_cast<uint64_t>(f.timestamp_created());
  o["timestampUpdated"] = static_cast<uint64_t>(f.timestamp_updated());
  o["canRead"] = f.can_read();
  o["canWrite"] = f.can_write();
  return o;
}

template <class Files>
std::vector<json::Value> workspace_file_list_json(const Files& files, std::string_view extension_id) {
  std::vector<json::Value> out;
  for (const auto& f : files) out.push_back(workspace_file_entry(f, extension_id));
  return out;
}

// One object per built-in tool: id, serverId, name (the title), description, capability (the id)
// and source.
std::vector<json::Value> builtin_tool_list_json(const std::vector<qel_objects::BuiltinToolDescriptor>& tools);

// Threads not hidden from the main thread list, unchanged.
std::vector<db::chat::StoredThreadData> collect_visible_threads(std::vector<db::chat::StoredThreadData> threads);

// JSON equality in which numbers are equal only within one kind: non-negative integers, negative
// integers or floats (1 is not 1.0).
bool json_values_equal(const json::Value& a, const json::Value& b);

// True when the thread's extension context is an object holding every member of `filter` (an
// object) with an equal value. A filter that is not an object matches nothing.
bool context_matches(const db::chat::StoredThreadData& thread, const json::Value& filter);

std::vector<db::chat::StoredThreadData> collect_context_matching_threads(
    std::vector<db::chat::StoredThreadData> threads, const json::Value& filter);

// The key texts of the matching threads that have an id.
std::vector<std::string> context_matching_thread_ids(std::vector<db::chat::StoredThreadData> threads,
                                                     const json::Value& filter);

// Each address trimmed of Unicode white space; addresses that end up empty are dropped.
std::vector<std::string> trimmed_email_addresses(const std::vector<std::string>& addresses);

}  // namespace qel::extensions::commands
