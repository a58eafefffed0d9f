// The one entry of an extension page's native requests: the calling extension is looked up, the
// bridge's method names are mapped to command names, the manifest's permissions are checked and
// the command's handler runs with exactly the inputs it needs. Its JSON value or error text is the
// answer, unchanged.
//
//   auto answer = extension_invoke(inputs, {.extension_id = "notes", .command = "storage_get",
//                                           .args = {{"key", "theme"}}});
//
// The caller's id is trusted as given: the shell admits only the program's own page, and the host
// end of the bridge names the extension of the frame a message came from.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_order.h"
#include "common/json.h"
#include "common/repeated_keys.h"
#include "common/result.h"
#include "src/extensions/extension_manager.h"
#include "src/extensions/installed_footprint.h"

namespace qel::app {
struct DatabaseState;
struct VectorDB;
struct VectorDbState;
struct DashboardClientHolderState;
}  // namespace qel::app
namespace qel::vector_db {
class TextEmbedder;
}

namespace qel::extensions::commands::dispatch {

// A file dialog for picking existing files: one or several, with name and extension filters.
struct FileDialogRequest {
  bool multiple = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// What the window side of the program offers the commands.
struct Host {
  // Emits an event to every window; an error text when the shell refuses it.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  // Shows the dialog and waits for the user: a path, an array of paths, or null when cancelled; an
  // error when the dialog ended without an answer.
  std::function<Result<json::Value>(const FileDialogRequest&)> open_file_dialog;
  // Makes the text-embedding model's files present in the store's model folder, fetching them
  // when missing; none: they must be there already.
  std::function<Status(const app::VectorDB&)> prepare_embedding_model;
};

// The shared states and the host, as the shell hands them to the command.
struct InvokeInputs {
  std::shared_ptr<app::ExtensionManagerState> extensions;
  std::shared_ptr<app::DatabaseState> database;
  std::shared_ptr<app::VectorDbState> vector_db;
  std::shared_ptr<app::DashboardClientHolderState> dashboard;
  // Embeds the queries of the document search tool; none: the one the last chat turn used.
  std::shared_ptr<const vector_db::TextEmbedder> embedder;
  Host host{};
};

struct InvokeRequest {
  std::string extension_id;
  std::string command;  // as sent, before alias mapping
  json::Value args;
  std::optional<std::string> dashboard_token;
  // Keys the call's text repeated inside `args`, which the commands' record readers refuse.
  const json::RepeatedKeys* args_repeats = nullptr;
};

Result<json::Value> extension_invoke(const InvokeInputs& inputs, InvokeRequest request);

// "getFile", "listDir", "getDownloadLinkFile", "uploadFile" and "deleteFile" become the commands
// they stand for; any other name stays.
std::string_view canonical_command_name(std::string_view command);
// The permission a command needs: its family's ("storage", "filesystem_read", "filesystem_write",
// "filesystem_delete") or its own name.
std::string_view required_permission(std::string_view canonical);
// Whether the manifest grants the command (the tool commands need nothing).
bool check_command_permission(const ExtensionManifest& manifest, std::string_view canonical);
// The seven tool commands and "mcp_list_resources", "mcp_invoke_tool" (exact names).
bool is_builtin_tool_command(std::string_view command);

// The capability document of get_app_info.
json::Value app_info(std::string_view extension_id, const ExtensionManifest& manifest);
json::Value filesystem_capabilities(const ExtensionManifest& manifest);
json::Value extension_storage_capabilities(const ExtensionManifest& manifest);
json::Value tool_capabilities();
json::Value mcp_capabilities();

// The things of the application a bridge call names, in the words of the application's command
// table: "settings"; a "thread" by its record id "thread:{key}", or the listing of threads; an
// "extension storage" entry by the extension's id and the entry's key, or their listing; a
// "document" by the file name its rows are stored under, or the listing of documents; the
// "dashboard" of the file and mail commands; an "extension" by its id, and the installed set as the
// listing of extensions.
inline constexpr std::string_view kExtensionThing = extensions::kExtensionThing;

// What the calls of one bridge command do to the things they name, as a row of the application's
// table says it: they write (`Writes`) or only read (`Reads`) what `keys_of` gives, for the
// extension that calls and the call's `args` (a row that reads and names nothing reads nothing any
// call writes), or take no turn for `reason` (`Unordered`). A call whose arguments name nothing
// gives no key (its command refuses it).
using BridgeKeysOf = void (*)(std::string_view extension_id, const json::Value& args, order::OrderKeys& keys);
struct BridgeOrder {
  order::OrderKind kind = order::OrderKind::Unsaid;
  BridgeKeysOf keys_of = nullptr;
  std::string_view reason;
  // The call appends entries to the log (as a row of the command table that logs).
  bool logs = false;

  constexpr BridgeOrder logging() const {
    BridgeOrder o = *this;
    o.logs = true;
    return o;
  }
};

// One row of the bridge's table: the canonical command name, its handler (the inputs of the row
// taken from the invocation) and the order of its calls.
struct BridgeCommand {
  std::string_view name;
  Result<json::Value> (*run)(const InvokeInputs& inputs, const InstalledExtension& caller, InvokeRequest& request);
  BridgeOrder order;
};
// The table, in the order of its commands.
std::span<const BridgeCommand> bridge_commands();
// The row of a canonical command name, or nullptr.
const BridgeCommand* find_bridge_command(std::string_view canonical);

// The things one extension_invoke call names: the extension it names (read) and what its command's
// row names.
void bridge_order_keys(std::string_view extension_id, std::string_view command, const json::Value& args,
                       order::OrderKeys& keys);

// The member "key" trimmed, when it is a text not blank after trimming; else "key is required".
Result<std::string> require_key_argument(const json::Value& args);
// Both texts as JSON string literals joined by a colon: "notes" and "theme" give "notes":"theme"
// with the quotes. The name of one extension's storage entry.
std::string json_member_text(std::string_view first, std::string_view second);
// A safe file name for a snapshot: trimmed, every character other than ASCII letters, digits, "-",
// "." and "_" replaced by "_", "_" stripped from both ends; "snapshot.txt" when nothing is left;
// ".txt" appended when there is no ".".
std::string sanitize_snapshot_file_name(std::string_view name);

}  // namespace qel::extensions::commands::dispatch
