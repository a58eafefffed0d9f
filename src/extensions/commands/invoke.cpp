#include "src/extensions/commands/invoke.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"
#include "qel-objects/src/builtin_tools.h"
#include "src/db/chat/thread_store.h"
#include "src/db/record_id.h"
#include "src/extensions/commands/database.h"
#include "src/extensions/commands/dispatch.h"
#include "src/extensions/commands/filesystem.h"
#include "src/extensions/commands/listings.h"
#include "src/extensions/commands/management.h"
#include "src/extensions/info.h"
#include "src/extensions/storage.h"

namespace qel::extensions::commands::dispatch {
namespace {

using json::Value;

constexpr std::string_view kAliases[][2] = {
    {"getFile", "filesystem_get_file"},
    {"listDir", "filesystem_list_dir"},
    {"getDownloadLinkFile", "filesystem_get_download_link_file"},
    {"uploadFile", "filesystem_upload_file"},
    {"deleteFile", "filesystem_delete_file"},
};

constexpr std::string_view kToolCommands[] = {"calculator",         "web_search",   "read_document",
                                              "mcp_invoke_tool",    "search_documents", "mcp_list_resources",
                                              "browse_and_extract", "extract_webpage_text",
                                              "documents_in_conversation"};

Value strings(std::initializer_list<std::string_view> items) {
  Value out = Value::array();
  for (auto s : items) out.push_back(s);
  return out;
}

// A copy of the caller's entry, taken under the read side of the manager's lock.
Result<InstalledExtension> installed_copy(app::ExtensionManagerState& manager, const std::string& id) {
  auto guard = manager.read();
  if (!guard.ok()) return Err(guard.error().message);
  auto it = (*guard)->installed.find(id);
  if (it == (*guard)->installed.end()) return Err("extension not found: " + id);
  return it->second;
}

Result<Value> get_extension_info(app::ExtensionManagerState& manager, const std::string& caller, const Value& args) {
  const std::string target = fallback_target_extension_id(arg_string(args, "targetExtensionId"), args).value_or(caller);
  auto guard = manager.read();
  if (!guard.ok()) return Err(guard.error().message);
  auto it = (*guard)->installed.find(target);
  if (it == (*guard)->installed.end()) return Err("extension not found: " + target);
  return codec::to_value(ExtensionInfo::from_installed(it->second));
}

Result<Value> list_extensions(app::ExtensionManagerState& manager) {
  auto infos = management::list_extension_infos(manager);
  if (!infos.ok()) return Err(infos.error().message);
  Value out = Value::array();
  for (const auto& info : *infos) out.push_back(codec::to_value(info));
  return out;
}

Value mcp_list_resources() {
  Value out = Value::object();
  out["servers"] = mcp_capabilities()["servers"];
  out["tools"] = builtin_tool_list_json(qel_objects::builtin_tool_descriptors());
  out["resources"] = Value::array();
  return out;
}

Result<Value> mcp_invoke_tool(const Value& args, const BuiltinToolCaller& caller) {
  auto tool_id = arg_string(args, "toolId");
  if (!tool_id) tool_id = arg_string(args, "tool_id");
  if (!tool_id) return Err("mcp_invoke_tool requires toolId");
  return run_mcp_builtin_tool(*tool_id, args, caller);
}

// The handler of one command of the table; none for a name the table does not hold.
std::optional<Result<Value>> route(const InvokeInputs& in, const InstalledExtension& caller, std::string_view name,
                                   InvokeRequest& request) {
  const std::string& id = request.extension_id;
  const Value& args = request.args;
  auto& db = *in.database;
  if (name == "get_model_unload_time") return Value(3600);
  if (name == "get_settings") return database::get_settings(db);
  if (name == "set_settings") return database::set_settings(db, args);
  if (name == "open_file_dialog") return filesystem::open_file_dialog(in.host, id, args);
  if (name == "get_thread_list") return database::get_thread_list(db, args);
  if (name == "list_extension_threads") return database::list_extension_threads(db, id, args);
  if (name == "delete_extension_threads") return database::delete_extension_threads(db, id, args);
  if (name == "get_full_thread_object") return database::get_full_thread_object(db, id, args);
  if (name == "new_thread") return database::new_thread(db, id, args);
  if (name == "create_extension_thread") return database::create_extension_thread(db, id, args);
  if (name == "set_extension_thread_attachment") return database::set_extension_thread_attachment(db, id, args);
  if (name == "update_thread") return database::update_thread(db, id, args, request.args_repeats);
  if (name == "list_extensions") return list_extensions(*in.extensions);
  if (name == "storage_put") return storage::storage_put(db, id, args);
  if (name == "storage_get") return storage::storage_get(db, id, args);
  if (name == "storage_delete") return storage::storage_delete(db, id, args);
  if (name == "storage_list") return storage::storage_list(db, id, args);
  const filesystem::FileCommand file{*in.dashboard, id, args, request.dashboard_token, request.args_repeats};
  if (name == "filesystem_upload_file") return filesystem::filesystem_upload_file(file, in.host, caller.content_dir);
  if (name == "filesystem_get_download_link_file") return filesystem::filesystem_get_download_link_file(file);
  if (name == "filesystem_get_file") return filesystem::filesystem_get_file(file);
  if (name == "filesystem_list_dir") return filesystem::filesystem_list_dir(file);
  if (name == "filesystem_delete_file") return filesystem::filesystem_delete_file(file);
  if (name == "send_email") return filesystem::send_email(*in.dashboard, args, request.dashboard_token, request.args_repeats);
  if (name == "upsert_document_snapshot") return database::upsert_document_snapshot(*in.vector_db, id, args, in.host.prepare_embedding_model);
  if (name == "delete_document_snapshot") return database::delete_document_snapshot(*in.vector_db, id, args);
  if (name == "get_extension_info") return get_extension_info(*in.extensions, id, args);
  if (name == "mcp_list_resources") return mcp_list_resources();
  const BuiltinToolCaller tools{.extension_id = id, .embedder = in.embedder};
  if (name == "mcp_invoke_tool") return mcp_invoke_tool(args, tools);
  if (is_builtin_tool_command(name)) return run_builtin_tool_command(name, args, tools);
  return std::nullopt;
}

}  // namespace

std::string_view canonical_command_name(std::string_view command) {
  for (const auto& alias : kAliases)
    if (command == alias[0]) return alias[1];
  return command;
}

std::string_view required_permission(std::string_view canonical) {
  if (canonical == "storage_put" || canonical == "storage_get" || canonical == "storage_delete" ||
      canonical == "storage_list")
    return "storage";
  if (canonical == "filesystem_get_file" || canonical == "filesystem_list_dir" ||
      canonical == "filesystem_get_download_link_file")
    return "filesystem_read";
  if (canonical == "filesystem_upload_file") return "filesystem_write";
  if (canonical == "filesystem_delete_file") return "filesystem_delete";
  return canonical;
}

bool check_command_permission(const ExtensionManifest& manifest, std::string_view canonical) {
  return is_builtin_tool_command(canonical) || manifest.has_permission(required_permission(canonical));
}

bool is_builtin_tool_command(std::string_view command) {
  return std::find(std::begin(kToolCommands), std::end(kToolCommands), command) != std::end(kToolCommands);
}

Result<json::Value> extension_invoke(const InvokeInputs& inputs, InvokeRequest request) {
  auto caller = installed_copy(*inputs.extensions, request.extension_id);
  if (!caller.ok()) return Err(caller.error().message);
  const std::string_view canonical = canonical_command_name(request.command);
  if (canonical == "get_app_info") return app_info(request.extension_id, caller->manifest);
  if (!check_command_permission(caller->manifest, canonical)) {
    return Err("command '" + request.command + "' is not allowed for extension '" + request.extension_id + "'");
  }
  auto answer = route(inputs, *caller, canonical, request);
  if (!answer) return Err("unsupported extension command: " + request.command);
  return std::move(*answer);
}

json::Value app_info(std::string_view extension_id, const ExtensionManifest& manifest) {
  Value email = Value::object();
  email["enabled"] = manifest.has_permission("send_email");
  email["apiVersion"] = 1;
  email["commands"] = strings({"send_email"});
  email["supportsCcAuthenticatedUser"] = true;
  email["supportsReplyToAuthenticatedUser"] = true;
  email["supportsFromAuthenticatedUser"] = true;
  email["supportsAttachments"] = false;
  email["supportsBcc"] = false;

  Value storage = Value::object();
  storage["enabled"] = manifest.has_permission("storage");
  storage["apiVersion"] = 1;
  storage["commands"] = strings({"storage_put", "storage_get", "storage_delete", "storage_list"});

  Value native = Value::object();
  native["enabled"] = manifest.has_permission("native_code");
  native["protocol"] = "stdio-json-v1";
  native["functions"] = manifest.native_function_names();

  Value doc = Value::object();
  doc["extensionId"] = extension_id;
  doc["apiVersion"] = 1;
  doc["app"] = "qel-tarvel";
  doc["email"] = std::move(email);
  doc["storage"] = std::move(storage);
  doc["filesystem"] = filesystem_capabilities(manifest);
  doc["extensionStorage"] = extension_storage_capabilities(manifest);
  doc["nativeCode"] = std::move(native);
  doc["tools"] = tool_capabilities();
  doc["mcp"] = mcp_capabilities();
  return doc;
}

json::Value filesystem_capabilities(const ExtensionManifest& manifest) {
  const bool read = manifest.has_permission("filesystem_read");
  const bool write = manifest.has_permission("filesystem_write");
  const bool remove = manifest.has_permission("filesystem_delete");
  Value commands = Value::array();
  auto add = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) commands.push_back(n);
  };
  if (write) add({"uploadFile", "filesystem_upload_file"});
  if (read)
    add({"getFile", "filesystem_get_file", "getDownloadLinkFile", "filesystem_get_download_link_file", "listDir",
         "filesystem_list_dir"});
  if (remove) add({"deleteFile", "filesystem_delete_file"});
  Value out = Value::object();
  out["enabled"] = read || write || remove;
  out["apiVersion"] = 1;
  out["commands"] = std::move(commands);
  out["aliasRoot"] = "/extension";
  out["persistedRootPattern"] = "/extensions/<extension-id>";
  out["supportsFiles"] = true;
  out["requiresDashboardToken"] = false;
  out["authentication"] = "host-proxied";
  return out;
}

json::Value extension_storage_capabilities(const ExtensionManifest& manifest) {
  Value out = Value::object();
  out["enabled"] = manifest.has_permission("filesystem_read") && manifest.has_permission("filesystem_write");
  out["apiVersion"] = 1;
  out["root"] = "/extension";
  out["persistedRootPattern"] = "/extensions/<extension-id>";
  out["commands"] = filesystem_capabilities(manifest)["commands"];
  out["requiresActiveArtifactEndpoint"] = true;
  out["supportsFiles"] = true;
  return out;
}

json::Value tool_capabilities() {
  Value out = Value::object();
  out["enabled"] = true;
  out["apiVersion"] = 1;
  out["commands"] = strings({"calculator", "web_search", "extract_webpage_text", "browse_and_extract",
                             "documents_in_conversation", "search_documents", "read_document"});
  out["mcpCommands"] = strings({"mcp_list_resources", "mcp_invoke_tool"});
  out["tools"] = builtin_tool_list_json(qel_objects::builtin_tool_descriptors());
  return out;
}

json::Value mcp_capabilities() {
  Value server = Value::object();
  server["id"] = kBuiltinToolServerId;
  server["name"] = "Qel Tarvel built-in tools";
  server["kind"] = "builtin";
  Value out = Value::object();
  out["enabled"] = true;
  out["apiVersion"] = 1;
  out["commands"] = strings({"mcp_list_resources", "mcp_invoke_tool"});
  out["servers"] = Value::array({std::move(server)});
  return out;
}

std::optional<BridgeThing> bridge_thing(std::string_view extension_id, std::string_view command,
                                        const json::Value& args) {
  const std::string_view canonical = canonical_command_name(command);
  if (canonical == "set_settings" || canonical == "get_settings")
    return BridgeThing{"settings", "", canonical == "get_settings"};
  if (canonical == "update_thread") {
    // The id as update_thread reads it: the record id of the payload, its key in table thread.
    const bool wrapped = args.is_object() && args.contains("thread");
    const Value& payload = wrapped ? args["thread"] : args;
    if (!payload.is_object() || !payload.contains("id")) return std::nullopt;
    auto id = codec::from_value<db::RecordId>(payload["id"]);
    if (!id.ok()) return std::nullopt;
    return BridgeThing{"thread", db::RecordId{std::string(db::chat::kThreadTable), db::key_text(*id)}.to_string()};
  }
  // The dashboard's files and mail, as the dashboard commands name the connected dashboard.
  if (canonical == "filesystem_upload_file" || canonical == "filesystem_delete_file" || canonical == "send_email")
    return BridgeThing{"dashboard", "", false};
  if (canonical == "filesystem_get_file" || canonical == "filesystem_list_dir" ||
      canonical == "filesystem_get_download_link_file")
    return BridgeThing{"dashboard", "", true};
  if (canonical == "storage_put" || canonical == "storage_delete" || canonical == "storage_get") {
    auto key = require_key_argument(args);
    if (!key.ok()) return std::nullopt;
    return BridgeThing{"extension storage", json_member_text(extension_id, *key), canonical == "storage_get"};
  }
  return std::nullopt;
}

Result<std::string> require_key_argument(const json::Value& args) {
  if (args.is_object()) {
    auto it = args.find("key");
    if (it != args.end() && it->is_string()) {
      std::string_view key = unicode::trim(it->get_ref<const std::string&>());
      if (!key.empty()) return std::string(key);
    }
  }
  return Err("key is required");
}

std::string json_member_text(std::string_view first, std::string_view second) {
  std::string out;
  json::append_quoted(out, first);
  out += ':';
  json::append_quoted(out, second);
  return out;
}

std::string sanitize_snapshot_file_name(std::string_view name) {
  std::string_view trimmed = unicode::trim(name);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
      out += kept ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character, however many bytes it takes.
    out += '_';
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += std::min(len, trimmed.size() - i);
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "snapshot.txt";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.find('.') == std::string::npos) out += ".txt";
  return out;
}

}  // namespace qel::extensions::commands::dispatch
