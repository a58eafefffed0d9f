/*
 * Runs the commands an extension sends over the bridge and tells which things a call reads or
 * writes. A call goes from the sent name to its canonical name, then through the manifest
 * permission check to a row of the command table, whose function does the work on a copy of the
 * caller's entry. The same row carries the order part, from which the keys of a call are gathered
 * out of its arguments without running it. Key functions and handlers must therefore read the
 * arguments alike. The remaining functions build the capability documents and normalise the keys
 * and file names the handlers use.
 */
#include "src/extensions/commands/invoke.h"

#include "src/extensions/installed_footprint.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"
#include "qel-objects/src/builtin_tools.h"
#include "src/dashboard_commands/client_holder.h"
#include "src/db/chat/thread_store.h"
#include "src/db/record_footprint.h"
#include "src/db/record_id.h"
#include "src/db/vector_db/vector_db_state.h"
#include "src/extensions/commands/database.h"
#include "src/extensions/commands/dispatch.h"
#include "src/extensions/commands/filesystem.h"
#include "src/extensions/commands/listings.h"
#include "src/extensions/commands/management.h"
#include "src/model_engine/rig_tools/current_conversation.h"
#include "src/utils/log_buffer.h"
#include "src/extensions/info.h"
#include "src/extensions/storage.h"

namespace qel::extensions::commands::dispatch {
namespace {

using json::Value;

// Left the name an extension may send, right the name of the table row. Permission checks and the
// row lookup work on the right one, so an alias added here needs no row or permission rule of its
// own.
constexpr std::string_view kAliases[][2] = {
    {"getFile", "filesystem_get_file"},
    {"listDir", "filesystem_list_dir"},
    {"getDownloadLinkFile", "filesystem_get_download_link_file"},
    {"uploadFile", "filesystem_upload_file"},
    {"deleteFile", "filesystem_delete_file"},
};

// Names listed here pass the permission check whatever the manifest says, and they are the tools
// whose keys `invoked_tool_keys` will gather. Adding a name opens that command to every installed
// extension.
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
  // Stands before the lock and the lookup, so the read is noted for an id that turns out not to be
  // installed too.
  touch_installed(id, footprint::Access::Read);
  auto guard = manager.read();
  if (!guard.ok()) return Err(guard.error().message);
  auto it = (*guard)->installed.find(id);
  if (it == (*guard)->installed.end()) return Err("extension not found: " + id);
  // The lock is given up on return, so the command runs without it: an iterator into the map could
  // dangle by then, and `get_extension_info` and `list_extensions` go to the manager again
  // themselves.
  return it->second;
}

Result<Value> get_extension_info(app::ExtensionManagerState& manager, const std::string& caller, const Value& args) {
  // Without a target in the arguments the caller asks about itself. `target_extension_read`
  // repeats this expression; change both together, or the key would name another entry than the
  // one looked up here.
  const std::string target = fallback_target_extension_id(arg_string(args, "targetExtensionId"), args).value_or(caller);
  touch_installed(target, footprint::Access::Read);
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
  // Taken from the capability document, so that both answers name the same servers.
  out["servers"] = mcp_capabilities()["servers"];
  out["tools"] = builtin_tool_list_json(qel_objects::builtin_tool_descriptors());
  out["resources"] = Value::array();
  return out;
}

Result<Value> mcp_invoke_tool(const Value& args, const BuiltinToolCaller& caller) {
  // "toolId" wins when both spellings are given. `invoked_tool_keys` picks the id in the same
  // order, so the keys belong to the tool that runs.
  auto tool_id = arg_string(args, "toolId");
  if (!tool_id) tool_id = arg_string(args, "tool_id");
  if (!tool_id) return Err("mcp_invoke_tool requires toolId");
  return run_mcp_builtin_tool(*tool_id, args, caller);
}

// ---------------------------------------------------------------------------------------------
// The things the calls name

using order::OrderKey;
using order::OrderKeys;
using order::OrderKind;
using order::Span;

// The thing names come from the modules that own them instead of being spelled here, since keys
// can only meet when their texts are equal.
constexpr std::string_view kSettings = db::kSettingsThing;
constexpr std::string_view kThread = db::kThreadThing;
constexpr std::string_view kStorage = db::kExtensionStorageThing;
constexpr std::string_view kDocument = db::kDocumentThing;
// The connected dashboard, as the application's dashboard commands name it.
constexpr std::string_view kDashboard = app::kDashboardThing;

// A key holds the thing, the id within it, whether it is read (true) or written (false), and
// optionally a span. The settings are one thing, so the id stays empty.
void settings_read(std::string_view, const Value&, OrderKeys& keys) { keys.push_back({std::string(kSettings), {}, true}); }
void settings_written(std::string_view, const Value&, OrderKeys& keys) { keys.push_back({std::string(kSettings), {}, false}); }

// The arguments are not looked at: whatever filter the call carries, its key stands for the thread
// listing as a whole.
void thread_listing_read(std::string_view, const Value&, OrderKeys& keys) {
  keys.push_back({std::string(kThread), {}, true, Span::Listing});
}
// A delete of the threads whose context matches: any thread may be among them.
void thread_listing_written(std::string_view, const Value&, OrderKeys& keys) {
  keys.push_back({std::string(kThread), {}, false, Span::Listing});
}
void named_thread_read(std::string_view, const Value& args, OrderKeys& keys) {
  // When the arguments name no thread, no key is added here, and the call keeps only the key of
  // its own extension from `bridge_order_keys`.
  if (auto id = database::named_thread(args)) keys.push_back({std::string(kThread), id->to_string(), true});
}
void named_thread_written(std::string_view, const Value& args, OrderKeys& keys) {
  if (auto id = database::named_thread(args)) keys.push_back({std::string(kThread), id->to_string(), false});
}
// A new thread, under the parent it names (read).
void new_thread_made(std::string_view, const Value& args, OrderKeys& keys) {
  // The new thread's id is not known before the call has run, hence the empty id with the span
  // `NewOne`.
  keys.push_back({std::string(kThread), {}, false, Span::NewOne});
  if (auto parent = database::named_parent_thread(args)) keys.push_back({std::string(kThread), parent->to_string(), true});
}
// The id as update_thread reads it: the record id of the payload, its key in table thread.
void updated_thread_written(std::string_view, const Value& args, OrderKeys& keys) {
  // Both shapes are accepted: {"thread": {"id": …}} and the payload itself, {"id": …}. If "thread"
  // is present it is taken even when it is no object, and then no key is given.
  const bool wrapped = args.is_object() && args.contains("thread");
  const Value& payload = wrapped ? args["thread"] : args;
  if (!payload.is_object() || !payload.contains("id")) return;
  auto id = codec::from_value<db::RecordId>(payload["id"]);
  if (!id.ok()) return;
  // The id's own table is dropped and the thread table put in its place. The text has to equal the
  // one `named_thread_written` gives for the same thread, or the two calls would not be seen to
  // touch one thing.
  keys.push_back({std::string(kThread), db::RecordId{std::string(db::chat::kThreadTable), db::key_text(*id)}.to_string(), false});
}

// Stands for the set of installed extensions as a whole, unlike the keys with an id that name one
// entry.
void installed_set_read(std::string_view, const Value&, OrderKeys& keys) {
  keys.push_back({std::string(kExtensionThing), {}, true, Span::Listing});
}
void target_extension_read(std::string_view caller, const Value& args, OrderKeys& keys) {
  // A call by extension "a" about extension "b" ends up with two read keys: "a" from
  // `bridge_order_keys` and "b" from here.
  const std::string target = fallback_target_extension_id(arg_string(args, "targetExtensionId"), args).value_or(std::string(caller));
  keys.push_back({std::string(kExtensionThing), target, true});
}

void storage_entry(std::string_view caller, const Value& args, OrderKeys& keys, bool read) {
  // Uses the trimmed key, so " a " and "a" from one caller give the same order key. A missing or
  // blank key gives none. The caller is part of the text, which keeps equal keys of two extensions
  // apart.
  auto key = require_key_argument(args);
  if (key.ok()) keys.push_back({std::string(kStorage), json_member_text(caller, *key), read});
}
void storage_entry_read(std::string_view caller, const Value& args, OrderKeys& keys) { storage_entry(caller, args, keys, true); }
void storage_entry_written(std::string_view caller, const Value& args, OrderKeys& keys) {
  storage_entry(caller, args, keys, false);
}
// The caller is not part of this key: the listing spans the stored entries of every extension, not
// just those of the one that asks.
void storage_listing_read(std::string_view, const Value&, OrderKeys& keys) {
  keys.push_back({std::string(kStorage), {}, true, Span::Listing});
}

// The dashboard is one thing without ids, so two uploads carry the same write key even when their
// paths differ.
void dashboard_read(std::string_view, const Value&, OrderKeys& keys) { keys.push_back({std::string(kDashboard), {}, true}); }
void dashboard_written(std::string_view, const Value&, OrderKeys& keys) { keys.push_back({std::string(kDashboard), {}, false}); }

// A snapshot's rows are a document's: by the file name they are stored under.
void upserted_snapshot_written(std::string_view, const Value& args, OrderKeys& keys) {
  // Both keys depend on the name: arguments that yield no snapshot name add neither the document
  // nor the embedding model.
  if (auto name = database::upserted_snapshot_name(args)) {
    keys.push_back({std::string(kDocument), *name, false});
    // Its chunks are embedded by the embedding model, whose files it reads.
    keys.push_back(app::embedding_model_read_key());
  }
}
void deleted_snapshot_written(std::string_view, const Value& args, OrderKeys& keys) {
  if (auto name = database::deleted_snapshot_name(args)) keys.push_back({std::string(kDocument), *name, false});
}
// The tools that search or read the stored documents: of the conversation a chat streamed last
// (its thread's record names them). What they found goes to the log (their rows log).
void documents_read(std::string_view, const Value&, OrderKeys& keys) {
  // Which documents and which thread are meant cannot be told from the arguments, so both are read
  // as listings, next to the record of the streamed conversation.
  keys.push_back({std::string(kDocument), {}, true, Span::Listing});
  keys.push_back({std::string(model_engine::rig_tools::kStreamedConversationThing), {}, true});
  keys.push_back({std::string(kThread), {}, true, Span::Listing});
}
// A search embeds its query with the embedding model, whose files it reads.
void documents_searched(std::string_view caller, const Value& args, OrderKeys& keys) {
  // Starts from the keys of a plain document read, so a thing added there counts for searches too.
  documents_read(caller, args, keys);
  keys.push_back(app::embedding_model_read_key());
}
// "mcp_invoke_tool": what the tool it names reads.
void invoked_tool_keys(std::string_view caller, const Value& args, OrderKeys& keys);

// What a call of the row names: what its keys give, and the log when the row logs.
void row_keys(const BridgeOrder& order, std::string_view caller, const Value& args, OrderKeys& keys) {
  // Null for the rows made by `reads_nothing`, which add no keys of their own.
  if (order.keys_of) order.keys_of(caller, args, keys);
  if (order.logs) keys.push_back({std::string(app::log_buffer::kLogThing), {}, true});
}

// The kind describes the whole row, while each key says for itself whether it is read or written:
// `new_thread` is a `Writes` row that also carries a read key for the parent.
constexpr BridgeOrder writes(BridgeKeysOf keys_of) { return {OrderKind::Writes, keys_of, {}}; }
constexpr BridgeOrder reads(BridgeKeysOf keys_of) { return {OrderKind::Reads, keys_of, {}}; }
// Reads nothing any call writes: a fixed answer, the caller's manifest, pages outside.
constexpr BridgeOrder reads_nothing() { return {OrderKind::Reads, nullptr, {}}; }

// ---------------------------------------------------------------------------------------------
// The table

using Inputs = const InvokeInputs&;
using Caller = const InstalledExtension&;
using Request = InvokeRequest&;

// The extension id and the dashboard token come from the request and not from `args`, so an id or
// token an extension puts into its arguments does not replace them here.
filesystem::FileCommand file_inputs(Inputs in, Request r) {
  return {*in.dashboard, r.extension_id, r.args, r.dashboard_token, r.args_repeats};
}
// As with the file commands, the id is the request's own; a tool reached through `mcp_invoke_tool`
// gets the same caller as one invoked directly.
BuiltinToolCaller tool_caller(Inputs in, Request r) { return {.extension_id = r.extension_id, .embedder = in.embedder}; }

// `name` is the literal of the row. The unused caller parameter keeps the signature in line with
// the rows' own.
Result<Value> run_tool(Inputs in, Caller, Request r, std::string_view name) {
  return run_builtin_tool_command(name, r.args, tool_caller(in, r));
}

// clang-format off
const BridgeCommand kBridgeCommands[] = {
    {"get_app_info", [](Inputs, Caller c, Request r) -> Result<Value> { return app_info(r.extension_id, c.manifest); },
     reads_nothing()},
    {"get_model_unload_time", [](Inputs, Caller, Request) -> Result<Value> { return Value(3600); }, reads_nothing()},
    {"get_settings", [](Inputs in, Caller, Request) { return database::get_settings(*in.database); }, reads(&settings_read)},
    {"set_settings", [](Inputs in, Caller, Request r) { return database::set_settings(*in.database, r.args); },
     writes(&settings_written)},
    {"open_file_dialog", [](Inputs in, Caller, Request r) { return filesystem::open_file_dialog(in.host, r.extension_id, r.args); },
     reads_nothing()},
    {"get_thread_list", [](Inputs in, Caller, Request r) { return database::get_thread_list(*in.database, r.args); },
     reads(&thread_listing_read)},
    {"list_extension_threads",
     [](Inputs in, Caller, Request r) { return database::list_extension_threads(*in.database, r.extension_id, r.args); },
     reads(&thread_listing_read)},
    {"delete_extension_threads",
     [](Inputs in, Caller, Request r) { return database::delete_extension_threads(*in.database, r.extension_id, r.args); },
     writes(&thread_listing_written)},
    {"get_full_thread_object",
     [](Inputs in, Caller, Request r) { return database::get_full_thread_object(*in.database, r.extension_id, r.args); },
     reads(&named_thread_read)},
    {"new_thread", [](Inputs in, Caller, Request r) { return database::new_thread(*in.database, r.extension_id, r.args); },
     writes(&new_thread_made)},
    {"create_extension_thread",
     [](Inputs in, Caller, Request r) { return database::create_extension_thread(*in.database, r.extension_id, r.args); },
     writes(&new_thread_made)},
    {"set_extension_thread_attachment",
     [](Inputs in, Caller, Request r) {
       return database::set_extension_thread_attachment(*in.database, r.extension_id, r.args);
     },
     writes(&named_thread_written)},
    {"update_thread",
     [](Inputs in, Caller, Request r) { return database::update_thread(*in.database, r.extension_id, r.args, r.args_repeats); },
     writes(&updated_thread_written)},
    {"list_extensions", [](Inputs in, Caller, Request) { return list_extensions(*in.extensions); }, reads(&installed_set_read)},
    {"storage_put", [](Inputs in, Caller, Request r) { return storage::storage_put(*in.database, r.extension_id, r.args, r.args_repeats); },
     writes(&storage_entry_written)},
    {"storage_get", [](Inputs in, Caller, Request r) { return storage::storage_get(*in.database, r.extension_id, r.args); },
     reads(&storage_entry_read)},
    {"storage_delete", [](Inputs in, Caller, Request r) { return storage::storage_delete(*in.database, r.extension_id, r.args); },
     writes(&storage_entry_written)},
    {"storage_list", [](Inputs in, Caller, Request r) { return storage::storage_list(*in.database, r.extension_id, r.args); },
     reads(&storage_listing_read)},
    {"filesystem_upload_file",
     [](Inputs in, Caller c, Request r) {
       // The content folder comes from the copy of the installed entry that `extension_invoke`
       // took, not from the request.
       return filesystem::filesystem_upload_file(file_inputs(in, r), in.host, c.content_dir);
     },
     writes(&dashboard_written)},
    {"filesystem_get_download_link_file",
     [](Inputs in, Caller, Request r) { return filesystem::filesystem_get_download_link_file(file_inputs(in, r)); },
     reads(&dashboard_read)},
    {"filesystem_get_file", [](Inputs in, Caller, Request r) { return filesystem::filesystem_get_file(file_inputs(in, r)); },
     reads(&dashboard_read)},
    {"filesystem_list_dir", [](Inputs in, Caller, Request r) { return filesystem::filesystem_list_dir(file_inputs(in, r)); },
     reads(&dashboard_read)},
    {"filesystem_delete_file",
     [](Inputs in, Caller, Request r) { return filesystem::filesystem_delete_file(file_inputs(in, r)); },
     writes(&dashboard_written)},
    {"upsert_document_snapshot",
     [](Inputs in, Caller, Request r) {
       // Hands on the host's hook for preparing the embedding model; this is the work for which
       // `upserted_snapshot_written` adds the model's read key.
       return database::upsert_document_snapshot(*in.vector_db, r.extension_id, r.args, in.host.prepare_embedding_model);
     },
     writes(&upserted_snapshot_written)},
    {"delete_document_snapshot",
     [](Inputs in, Caller, Request r) { return database::delete_document_snapshot(*in.vector_db, r.extension_id, r.args); },
     writes(&deleted_snapshot_written)},
    {"send_email",
     [](Inputs in, Caller, Request r) {
       // Mail goes by way of the dashboard and is ordered as a write of it, so it shares its key
       // with file uploads and deletes.
       return filesystem::send_email(*in.dashboard, r.args, r.dashboard_token, r.args_repeats);
     },
     writes(&dashboard_written)},
    {"get_extension_info",
     [](Inputs in, Caller, Request r) { return get_extension_info(*in.extensions, r.extension_id, r.args); },
     reads(&target_extension_read)},
    {"mcp_list_resources", [](Inputs, Caller, Request) -> Result<Value> { return mcp_list_resources(); }, reads_nothing()},
    {"mcp_invoke_tool", [](Inputs in, Caller, Request r) { return mcp_invoke_tool(r.args, tool_caller(in, r)); },
     reads(&invoked_tool_keys)},
    {"calculator", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "calculator"); }, reads_nothing()},
    {"web_search", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "web_search"); }, reads_nothing()},
    {"extract_webpage_text", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "extract_webpage_text"); },
     reads_nothing()},
    {"browse_and_extract", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "browse_and_extract"); },
     reads_nothing()},
    {"search_documents", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "search_documents"); },
     reads(&documents_searched).logging()},
    {"documents_in_conversation", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "documents_in_conversation"); },
     reads(&documents_read).logging()},
    {"read_document", [](Inputs in, Caller c, Request r) { return run_tool(in, c, r, "read_document"); },
     reads(&documents_read).logging()},
};
// clang-format on

void invoked_tool_keys(std::string_view caller, const Value& args, OrderKeys& keys) {
  auto tool_id = arg_string(args, "toolId");
  if (!tool_id) tool_id = arg_string(args, "tool_id");
  // The row of `mcp_invoke_tool` leads back to this function. Without this stop, arguments nested
  // in arguments would recurse as deep as the caller chose to nest them.
  if (!tool_id || *tool_id == "mcp_invoke_tool") return;
  // The name is looked up as given, without resolving aliases.
  const BridgeCommand* tool = find_bridge_command(*tool_id);
  // A row that is no built-in tool adds nothing: naming "storage_put" here yields no storage key.
  if (!tool || !is_builtin_tool_command(tool->name)) return;
  // The tool's own arguments, as mcp_invoke_tool hands them on.
  Value tool_args = Value::object();
  // "arguments" wins over "args". With neither, the tool's key function sees an empty object. The
  // value may also be something other than an object, so key functions have to check the type
  // themselves.
  if (args.is_object()) {
    if (auto it = args.find("arguments"); it != args.end()) {
      tool_args = *it;
    } else if (auto b = args.find("args"); b != args.end()) {
      tool_args = *b;
    }
  }
  // Goes through `row_keys` so that the log key of a logging tool is added as well. The caller's
  // own extension key is already there from `bridge_order_keys`.
  row_keys(tool->order, caller, tool_args, keys);
}

}  // namespace

// For a name that is no alias the result is a view of the argument itself, so the string passed in
// must outlive it. In `extension_invoke` that is `request.command`.
std::string_view canonical_command_name(std::string_view command) {
  for (const auto& alias : kAliases)
    if (command == alias[0]) return alias[1];
  return command;
}

// Expects a canonical name: "getFile" would come back as its own permission instead of
// "filesystem_read". A command without a rule here needs the permission of its own name, for
// example "send_email".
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
  // The tool test comes first, so a manifest without any permissions still reaches the built-in
  // tools, `mcp_invoke_tool` included.
  return is_builtin_tool_command(canonical) || manifest.has_permission(required_permission(canonical));
}

bool is_builtin_tool_command(std::string_view command) {
  return std::find(std::begin(kToolCommands), std::end(kToolCommands), command) != std::end(kToolCommands);
}

Result<json::Value> extension_invoke(const InvokeInputs& inputs, InvokeRequest request) {
  auto caller = installed_copy(*inputs.extensions, request.extension_id);
  if (!caller.ok()) return Err(caller.error().message);
  const std::string_view canonical = canonical_command_name(request.command);
  // Answered ahead of the permission check, so that an extension can find out what it may do
  // without being granted anything. The table row for this name still serves the lookups and the
  // order keys.
  if (canonical == "get_app_info") return app_info(request.extension_id, caller->manifest);
  if (!check_command_permission(caller->manifest, canonical)) {
    // Quotes the name as it was sent. With "getFile" from "notes" lacking the permission, the text
    // reads: command 'getFile' is not allowed for extension 'notes': it needs the manifest
    // permission 'filesystem_read'.
    std::string refused = "command '" + request.command + "' is not allowed for extension '" + request.extension_id + "'";
    // A command the bridge knows says which permission of the manifest it needs.
    if (find_bridge_command(canonical)) {
      refused += ": it needs the manifest permission '" + std::string(required_permission(canonical)) + "'";
    }
    return Err(std::move(refused));
  }
  const BridgeCommand* row = find_bridge_command(canonical);
  // An unknown name is normally refused above; it gets here only if the manifest lists a
  // permission of that very name, or if it is in `kToolCommands` without having a row.
  if (!row) return Err("unsupported extension command: " + request.command);
  // The request is passed as a mutable reference and may be changed by the handler, so nothing
  // after this call should rely on it. The caller's copy lives until the handler returns.
  return row->run(inputs, *caller, request);
}

std::span<const BridgeCommand> bridge_commands() { return kBridgeCommands; }

// Matches canonical names exactly, so resolve aliases first. The first match wins, which makes a
// second row of the same name unreachable. The pointer refers to the static table and stays valid.
const BridgeCommand* find_bridge_command(std::string_view canonical) {
  for (const BridgeCommand& row : kBridgeCommands)
    if (row.name == canonical) return &row;
  return nullptr;
}

// Neither checks permissions nor runs anything, so the arguments can have any shape and the key
// functions must cope with that. Keys are appended; what `keys` already holds stays.
void bridge_order_keys(std::string_view extension_id, std::string_view command, const json::Value& args,
                       order::OrderKeys& keys) {
  // Every call reads the extension it names, so that an install or an uninstall of it sent before
  // it takes effect first. (Not the installed set as a whole: a call waiting for an install of its
  // extension would hold up the changes of the set sent after it, which that install lets run.)
  keys.push_back({std::string(kExtensionThing), std::string(extension_id), true});
  const BridgeCommand* row = find_bridge_command(canonical_command_name(command));
  // An unknown command keeps the key of its extension and nothing more.
  if (!row) return;
  // Rows of any other kind add no keys of their own either.
  if (row->order.kind != OrderKind::Writes && row->order.kind != OrderKind::Reads) return;
  row_keys(row->order, extension_id, args, keys);
}

json::Value app_info(std::string_view extension_id, const ExtensionManifest& manifest) {
  Value email = Value::object();
  // The "enabled" flags here follow the manifest, but the command lists of mail and storage are
  // fixed and appear even when the part is disabled. The file commands differ: they are listed by
  // permission.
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
  // Filled from the manifest whether or not "enabled" is true, so a reader has to look at both.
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

// Lists aliases and canonical names side by side, since the bridge takes both. A manifest with
// just `filesystem_read` gives "enabled" true and the six read names, without upload or delete.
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
  // An extension need not supply a token: `file_inputs` takes it from the request, outside the
  // arguments.
  out["requiresDashboardToken"] = false;
  out["authentication"] = "host-proxied";
  return out;
}

json::Value extension_storage_capabilities(const ExtensionManifest& manifest) {
  Value out = Value::object();
  // Needs reading and writing together, whereas the plain file capabilities are enabled by any one
  // of the three permissions. With `filesystem_read` alone this is false, yet the command list
  // below still holds the read names.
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
  // Fixed, because the tools need no manifest permission. The two command lists below together
  // hold the names of `kToolCommands`; a new tool has to go into both places.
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

// A missing key, a value that is no string and a string of white space alone all give the same
// error. Otherwise the key comes back trimmed at both ends, with white space inside it kept.
Result<std::string> require_key_argument(const json::Value& args) {
  if (args.is_object()) {
    auto it = args.find("key");
    if (it != args.end() && it->is_string()) {
      // A view into the string held by `args`, which is why a copy is returned.
      std::string_view key = unicode::trim(it->get_ref<const std::string&>());
      if (!key.empty()) return std::string(key);
    }
  }
  return Err("key is required");
}

// Quoting both parts keeps pairs apart that plain joining would merge: "a:b" with "c" gives
// "a:b":"c", while "a" with "b:c" gives "a":"b:c".
std::string json_member_text(std::string_view first, std::string_view second) {
  std::string out;
  json::append_quoted(out, first);
  out += ':';
  json::append_quoted(out, second);
  return out;
}

// Different names can end up the same: "a b" and "a_b" both become "a_b.txt". A name with nothing
// left to keep, the empty one included, becomes "snapshot.txt".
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
    // The lead byte tells the length of the UTF-8 character; a stray continuation byte (0x80 to
    // 0xBF) counts as one. So "x é y" becomes "x___y": a space, the two bytes of é and a space
    // give three underscores.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A character cut off at the end claims more bytes than are left; the minimum keeps `i` from
    // passing the end.
    i += std::min(len, trimmed.size() - i);
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "snapshot.txt";
  // Strips underscores at both ends only, whether typed or put in above: "(draft)" turns into
  // "_draft_" and then "draft". The check before it ensures that a last kept character exists.
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  // Any dot counts as an extension being there: "draft" becomes "draft.txt", while "v1.2" stays as
  // it is.
  if (out.find('.') == std::string::npos) out += ".txt";
  return out;
}

}  // namespace qel::extensions::commands::dispatch
