// The command table: names, modes, parameters, keys, shell-supplied kinds and documentation.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/footprint.h"
#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/bindings/command_table.h"
#include "src/commands/order_keys.h"
#include "src/db/record_id.h"
#include "src/dispatcher.h"
#include "src/extensions/commands/invoke.h"

namespace qel::app {
namespace {

using commands::Command;
using commands::InjectedKind;
using commands::Mode;
using type_bindings::commands;
using type_bindings::find_command;
using type_bindings::injected_kind;

// Parameter names a caller has to send, in declaration order. A parameter with a shell-supplied
// kind is left out, so a command whose parameters are all shell-supplied gives an empty list, just
// like one with no parameters.
std::vector<std::string> described(const Command& c) {
  std::vector<std::string> out;
  for (const auto& p : c.params) {
    if (p.injected == InjectedKind::None) out.emplace_back(p.name);
  }
  return out;
}
// Filters the same way as described(), so position i in both lists is the same parameter: for
// read_file_bytes, "file_path" in one and "filePath" in the other.
std::vector<std::string> keys(const Command& c) {
  std::vector<std::string> out;
  for (const auto& p : c.params) {
    if (p.injected == InjectedKind::None) out.push_back(p.key);
  }
  return out;
}
// The complement of the two lists above. Order and repeats are kept, so the expected lists in the
// tests must give the kinds in the order the command declares them.
std::vector<InjectedKind> injected(const Command& c) {
  std::vector<InjectedKind> out;
  for (const auto& p : c.params) {
    if (p.injected != InjectedKind::None) out.push_back(p.injected);
  }
  return out;
}

// Pins the registry as a whole: how many commands there are, how they are spelled, which run
// synchronously and where each group starts and ends. Adding, removing or moving a command means
// updating the numbers here.
TEST(CommandTable, NamesOrderAndModes) {
  const auto& all = commands();
  // An assertion rather than an expectation, because the position checks at the end index up to
  // all[152] and would run off a shorter table.
  ASSERT_EQ(all.size(), 153u);
  std::set<std::string_view> names;
  // Name length to the number of commands with a name that long.
  std::map<size_t, int> by_length;
  std::set<std::string_view> sync;
  // regex_match has to cover the whole name, so this bounds the length at 5 to 40 as well as the
  // alphabet: lower case letters, digits and underscores.
  std::regex shape("[a-z0-9_]{5,40}");
  for (const auto& c : all) {
    names.insert(c.name());
    ++by_length[c.name().size()];
    EXPECT_TRUE(std::regex_match(std::string(c.name()), shape)) << c.name();
    if (c.entry->mode == Mode::Sync) sync.insert(c.name());
  }
  // The table has 153 rows, so 153 distinct names means that no name is registered twice.
  EXPECT_EQ(names.size(), 153u);
  // Compared as a whole set, so it fails both when one of these stops being synchronous and when
  // another command becomes synchronous.
  EXPECT_EQ(sync, (std::set<std::string_view>{"add_log", "clear_logs", "convert_to_native_url", "delete_all_data",
                                              "detect_language", "get_local_dashboard_url", "get_logs",
                                              "get_model_unload_time", "get_models_folder_path", "get_system_info",
                                              "is_debug_mode", "list_local_models", "prepare_local_gguf_model",
                                              "purge_persist_folder"}));
  // Lengths that no command name has. count() is used because operator[] would insert a zero entry
  // for a missing length and so change the map being checked.
  for (size_t len : {6u, 38u, 39u}) EXPECT_EQ(by_length.count(len), 0u) << len;
  EXPECT_EQ(by_length.begin()->first, 5u);
  // The map is ordered by length, so its ends are the shortest and longest names. One name of 40
  // characters is get_internal_model_library_state_command.
  EXPECT_EQ(by_length.rbegin()->first, 40u);
  EXPECT_EQ(by_length[15], 15);
  // Together with the line above, this makes 15 the largest group: no length is shared by more
  // names than length 15 is.
  for (const auto& [len, count] : by_length) EXPECT_LE(count, 15) << len;
  // Registry order: the application's commands, then administration, user and extension commands.
  std::vector<std::pair<size_t, std::string_view>> positions = {
      {1, "add_log"},       {34, "generate_agent_instructions_command"}, {61, "update_thread"},
      {62, "add_agent"},    {110, "update_tool"},                        {111, "accept_invite"},
      {142, "update_workspace_file_permissions"},                        {143, "list_extensions"},
      {153, "extension_invoke_native"}};
  // Positions count from 1, hence the subtraction. Apart from 34, they are the first and last rows
  // of the four groups: 1 to 61, 62 to 110, 111 to 142 and 143 to 153, which makes 61 + 49 + 32 +
  // 11 = 153. A command inserted in one group shifts the expected positions of those after it.
  for (const auto& [pos, name] : positions) EXPECT_EQ(all[pos - 1].name(), name);
}

// Checks selected rows in full, then compares two near-identical commands, then counts over the
// whole table so that rows not listed here are covered as well.
TEST(CommandTable, ParametersKeysAndShellSuppliedKinds) {
  using K = InjectedKind;
  // What one command should declare. `described` holds names as declared, `keys` the names used in
  // the call's arguments, and `injected` the kinds the shell fills in.
  struct Case {
    std::string_view command;
    std::vector<std::string> described;
    std::vector<std::string> keys;
    std::vector<InjectedKind> injected;
  };
  // A key is the declared name in camel case with a leading underscore dropped: "_token" is sent
  // as "token" and "url_and_output_names" as "urlAndOutputNames". An empty `injected` list, as for
  // jwt_check, says that everything the command takes comes from the caller.
  const Case cases[] = {
      {"search_user", {"_token", "_username"}, {"token", "username"}, {K::ClientHolder}},
      {"read_file_bytes", {"file_path"}, {"filePath"}, {K::AppHandle}},
      {"extension_invoke",
       {"extension_id", "command", "args", "dashboard_token"},
       {"extensionId", "command", "args", "dashboardToken"},
       {K::AppHandle, K::Window, K::ExtensionManager, K::Database, K::VectorDb, K::ClientHolder}},
      {"set_model_command",
       {"model_id", "model_ref", "extra_settings", "autoload"},
       {"modelId", "modelRef", "extraSettings", "autoload"},
       {K::AppHandle, K::ModelEngine, K::Database}},
      {"stream_chat_command",
       {"model_id", "extra_options", "thread", "prompt", "with_documents", "stream_event_channel"},
       {"modelId", "extraOptions", "thread", "prompt", "withDocuments", "streamEventChannel"},
       {K::Window, K::ModelEngine, K::VectorDb}},
      {"http_download_command", {"url_and_output_names", "persist_folder"}, {"urlAndOutputNames", "persistFolder"},
       {K::AppHandle, K::Window}},
      {"ingest_document", {"doc_path", "max_chunk_size", "mode"}, {"docPath", "maxChunkSize", "mode"},
       {K::AppHandle, K::VectorDb}},
      {"jwt_check", {"username", "password", "dashboard_url", "token"}, {"username", "password", "dashboardUrl", "token"}, {}},
      {"update_server", {"token", "workspace_id", "server_id", "name", "address", "api_key"},
       {"token", "workspaceId", "serverId", "name", "address", "apiKey"}, {K::ClientHolder}},
      {"invite_user", {"token", "invite_obj"}, {"token", "inviteObj"}, {K::ClientHolder}},
      {"forgot_password", {"email"}, {"email"}, {K::ClientHolder}},
      {"update_group_settings",
       {"token", "workspace_id", "group_id", "allow_local_message_retention_on_removal"},
       {"token", "workspaceId", "groupId", "allowLocalMessageRetentionOnRemoval"}, {K::ClientHolder}},
      {"get_and_sync_dashboard", {"token"}, {"token"}, {K::ClientHolder, K::Database, K::ExtensionManager}},
      {"upload_workspace_file_from_path",
       {"file_path", "filename", "workspace_id", "parent_id", "visibility", "token", "event_tag"},
       {"filePath", "filename", "workspaceId", "parentId", "visibility", "token", "eventTag"},
       {K::ClientHolder, K::Window}},
      {"init_model_status", {}, {}, {K::ModelEngine, K::Window}},
      {"get_settings", {}, {}, {K::Database}},
      {"test_dashboard_online", {}, {}, {K::ClientHolder}},
      {"list_extensions", {}, {}, {K::ExtensionManager}},
      {"validate_extension", {"path"}, {"path"}, {}},
      {"get_internal_model_library_state_command", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Command* cmd = find_command(c.command);
    // Stops here on an unknown name, since the pointer is dereferenced in the next lines.
    ASSERT_NE(cmd, nullptr) << c.command;
    EXPECT_EQ(described(*cmd), c.described) << c.command;
    EXPECT_EQ(keys(*cmd), c.keys) << c.command;
    EXPECT_EQ(injected(*cmd), c.injected) << c.command;
  }
  // add_model and update_model: ten declared parameters, nine sent, differing only at the ends.
  auto add = described(*find_command("add_model"));
  auto update = described(*find_command("update_model"));
  // Both sizes are asserted first because the code below indexes add[3] and erases at that
  // position.
  ASSERT_EQ(add.size(), 9u);
  ASSERT_EQ(update.size(), 9u);
  EXPECT_EQ(update.front(), "model_id");
  EXPECT_EQ(add[3], "group_ids");
  // With "group_ids" taken from one list and "model_id" from the other, eight names are left in
  // each, and they must match in name and in order.
  add.erase(add.begin() + 3);
  update.erase(update.begin());
  EXPECT_EQ(add, update);

  // Commands that take a ClientHolder, each counted once.
  int with_state = 0;
  // Commands to which the caller sends nothing, whether they have only shell-supplied parameters
  // or none at all.
  int only_injected_or_none = 0;
  for (const auto& cmd : commands()) {
    if (described(cmd).empty()) ++only_injected_or_none;
    for (auto k : injected(cmd)) {
      if (k == K::ClientHolder) {
        ++with_state;
        // Leaves the inner loop at the first match, so the total counts commands and not
        // parameters.
        break;
      }
    }
  }
  EXPECT_EQ(only_injected_or_none, 16 + 1 + 3);  // application, dashboard, extension commands
  // The dashboard commands but read_file_bytes, sync_downloadable_models, create_feedback_entry
  // and extension_invoke.
  EXPECT_EQ(with_state, 80 + 3);
}

// Documentation is compared by length for every row and by text for three of them, so a changed,
// added or lost text shows up without repeating all of it here.
TEST(CommandTable, DocumentationTexts) {
  // The only commands with documentation, with the size of each text in bytes. The leading space
  // of each line and the newlines count: " Get all logs as a formatted string" is 1 + 34 = 35.
  std::map<std::string_view, size_t> lengths = {
      {"add_log", 99},        {"check_model_downloaded", 117}, {"clear_logs", 50},
      {"create_summarized_subthread", 367},                    {"delete_thread", 97},
      {"extract_n_ctx_train_from_gguf_command", 159},          {"fetch_server_models", 184},
      {"get_logs", 35},       {"set_builtin_tool_enabled", 50}};
  for (const auto& c : commands()) {
    auto it = lengths.find(c.name());
    // A command missing from the map must have an empty text, so documenting another command means
    // adding its length above.
    EXPECT_EQ(c.documentation.size(), it == lengths.end() ? 0 : it->second) << c.name();
  }
  EXPECT_EQ(find_command("get_logs")->documentation, " Get all logs as a formatted string");
  // The first 86 bytes take in the 70 of the opening line, two newlines and the 14 of " This
  // command:". The rest of this text is held only by its total length of 367.
  EXPECT_EQ(find_command("create_summarized_subthread")->documentation.substr(0, 86),
            " Create a subthread from a parent thread by summarizing older messages\n\n This command:");
  EXPECT_EQ(find_command("add_log")->documentation,
            " Add a log entry from JavaScript side\n This command automatically adds \"side\": \"js\" to the metadata");
}

// Every row says what its calls do to the things they name: a row that writes names what it
// writes, a row that only reads says so, a row left unordered says why. A new row that says none
// of these, or a writer whose key is taken away, fails here.
TEST(CommandTable, EveryRowSaysTheOrderOfItsCalls) {
  using commands::OrderKind;
  // Collected over the loop instead of failing at the first one, so that a single run names every
  // row that still has to declare its order.
  std::vector<std::string_view> unsaid;
  for (const commands::CommandSpec& row : type_bindings::command_table()) {
    const commands::CallOrder& order = row.order;
    // There is no default branch, so a kind added to OrderKind needs its own case here to be
    // checked.
    switch (order.kind) {
      case OrderKind::Unsaid: unsaid.push_back(row.name); break;
      // A writer can name its target in two ways: a fixed `thing` for the whole command, or
      // `keys_of`, which works the target out from the call's arguments. Either one is enough.
      case OrderKind::Writes:
        EXPECT_TRUE(!order.thing.empty() || order.keys_of) << row.name << " writes and names nothing";
        break;
      case OrderKind::Reads: break;
      case OrderKind::Unordered: EXPECT_FALSE(order.reason.empty()) << row.name << " says not why"; break;
    }
  }
  // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
  // names.
  EXPECT_EQ(unsaid, std::vector<std::string_view>{}) << "rows that say nothing of the order of their calls";
  // The controls never wait behind the limit of calls under way.
  for (std::string_view control :
       {"cancel_download", "pause_download", "stop_download", "unload_model_command", "stop_generation"}) {
    // A control acts on work that is still running: stop_generation ends a reply that
    // stream_chat_command is streaming. Held back until running calls finish, it would wait for
    // the very call it is meant to end.
    EXPECT_TRUE(type_bindings::never_held(control)) << control;
  }
  // Starting or resuming work is not a control, so resume_download can be held although
  // pause_download cannot.
  for (std::string_view other : {"set_model_command", "ingest_document", "get_settings", "resume_download"}) {
    EXPECT_FALSE(type_bindings::never_held(other)) << other;
  }
}

// The extension bridge's own table says the order of every row as the application's does, and
// its writers name what they write: a bridge call sent right behind another on the same thing
// waits for it whichever table either stands in.
TEST(CommandTable, EveryBridgeRowSaysTheOrderOfItsCalls) {
  using commands::OrderKind;
  namespace dispatch = extensions::commands::dispatch;
  std::vector<std::string_view> unsaid;
  // A set, so the count below is of distinct bridge command names.
  std::set<std::string_view> names;
  for (const dispatch::BridgeCommand& row : dispatch::bridge_commands()) {
    names.insert(row.name);
    const dispatch::BridgeOrder& order = row.order;
    switch (order.kind) {
      case OrderKind::Unsaid: unsaid.push_back(row.name); break;
      // Stricter than for the application's table: a bridge writer must have `keys_of`, because
      // its target depends on the calling extension or on the arguments.
      case OrderKind::Writes: EXPECT_TRUE(order.keys_of) << row.name << " writes and names nothing"; break;
      case OrderKind::Reads: break;
      case OrderKind::Unordered: EXPECT_FALSE(order.reason.empty()) << row.name << " says not why"; break;
    }
  }
  EXPECT_EQ(unsaid, std::vector<std::string_view>{}) << "bridge rows that say nothing of the order of their calls";
  EXPECT_EQ(names.size(), 36u);
  // Each writer, given arguments that name a thing, writes it: a writer whose key is taken away
  // (or turned into a read) fails here.
  const std::pair<std::string_view, shell::Json> named[] = {
      {"set_settings", {{"json", 1}}},
      {"delete_extension_threads", shell::Json::object()},
      {"new_thread", shell::Json::object()},
      {"create_extension_thread", shell::Json::object()},
      {"set_extension_thread_attachment", {{"threadId", "X"}}},
      {"update_thread", {{"thread", {{"id", {{"table", "thread"}, {"key", {{"String", "X"}}}}}}}}},
      {"storage_put", {{"key", "k"}}},
      {"storage_delete", {{"key", "k"}}},
      {"filesystem_upload_file", shell::Json::object()},
      {"filesystem_delete_file", shell::Json::object()},
      {"upsert_document_snapshot", {{"documentName", "n"}}},
      {"delete_document_snapshot", {{"documentName", "n"}}},
      {"send_email", shell::Json::object()},
  };
  // Writers according to the table, to be compared with the ones exercised below.
  std::set<std::string_view> writers;
  for (const dispatch::BridgeCommand& row : dispatch::bridge_commands()) {
    if (row.order.kind == OrderKind::Writes) writers.insert(row.name);
  }
  std::set<std::string_view> checked;
  for (const auto& [name, args] : named) {
    checked.insert(name);
    const dispatch::BridgeCommand* row = dispatch::find_bridge_command(name);
    // The row is dereferenced next, so a name that the bridge does not know ends the test here.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->order.kind, OrderKind::Writes) << name;
    order::OrderKeys keys;
    // Without a `keys_of` the list stays empty and the next check fails with the command's name,
    // instead of the test calling an empty function.
    if (row->order.keys_of) row->order.keys_of("ext", args, keys);
    // A key that is not shared is a write. One is enough, since a call may also name things that
    // it only reads.
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [](const order::OrderKey& k) { return !k.shared; }))
        << name << " writes nothing it names";
  }
  // Equality works both ways: a writer in the table with no sample fails, and so does a sample
  // whose row is no longer a writer.
  EXPECT_EQ(writers, checked) << "every bridge writer is checked here";
}

// The things two calls name: the same exactly when the two are on one stored thing, whatever
// form its id was written in, whether the call is the application's own or an extension's.
TEST(CommandTable, OneThingIsOneKeyInEveryForm) {
  // Gives the keys a call would be ordered by, from its command name and arguments alone; the
  // command itself is not run. The result maps each key to whether it is shared.
  auto things = [](std::string command, shell::Json args) {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(args);
    return named_things(inv);
  };
  // Wraps a bridge call the way an extension sends it: as the arguments of extension_invoke, with
  // "ext" as the calling extension.
  auto bridge = [](std::string command, shell::Json args) {
    return shell::Json{{"extensionId", "ext"}, {"command", std::move(command)}, {"args", std::move(args)}};
  };
  // A key is the kind of thing, a zero character and the identity, so "thread" and "thread:X" join
  // without running into each other. The separator has to be the character '\0': as a string
  // literal, "\0" would append nothing. The value false marks a write, which is not shared.
  auto writes = [](std::string thing, std::string identity) {
    return std::map<std::string, bool>{{thing + '\0' + identity, false}};
  };
  // The same key as writes() builds, but marked shared. A read and a write of one thing therefore
  // meet on one key and differ only in the flag.
  auto read = [](std::string thing, std::string identity) {
    return std::map<std::string, bool>{{thing + '\0' + identity, true}};
  };
  // insert() leaves a key that is already there untouched, so if both maps held the same key, the
  // flag from `a` would stand.
  auto both = [](std::map<std::string, bool> a, const std::map<std::string, bool>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // An extension's call reads the extension it names besides.
  auto invoked = [&](const std::string& extension, const std::map<std::string, bool>& named) {
    // Expected keys of a bridge call. With an empty map, as for calculator, the read of the
    // extension is all that remains.
    return both(read("extension", extension), named);
  };
  // A thread id in its structured form, which must give the same key as the text "thread:X".
  const shell::Json record_id = {{"table", "thread"}, {"key", {{"String", "X"}}}};
  // `named` is the complete expected map, so a key too many fails just as a missing one does.
  struct Case {
    std::string command;
    shell::Json args;
    std::map<std::string, bool> named;
  };
  const Case cases[] = {
      {"delete_thread", {{"threadId", "X"}}, writes("thread", "thread:X")},
      {"delete_thread", {{"threadId", " X "}}, writes("thread", "thread:X")},
      {"delete_thread", {{"threadId", "thread:X"}}, writes("thread", "thread:X")},
      {"delete_thread", {{"threadId", "secrets:main"}}, {}},
      {"update_thread", {{"thread", {{"id", "thread:X"}}}}, writes("thread", "thread:X")},
      {"update_thread", {{"thread", {{"id", " X"}}}}, writes("thread", "thread:X")},
      {"get_full_thread_object", {{"threadId", "X"}}, read("thread", "thread:X")},
      {"extension_invoke", bridge("update_thread", {{"thread", {{"id", record_id}}}}), invoked("ext", writes("thread", "thread:X"))},
      {"extension_invoke", bridge("update_thread", {{"id", record_id}}), invoked("ext", writes("thread", "thread:X"))},
      // An extension's update writes table thread under the key as given, whatever table its id names.
      {"extension_invoke", bridge("update_thread", {{"id", {{"table", "secrets"}, {"key", {{"String", "main"}}}}}}), invoked("ext", writes("thread", "thread:main"))},
      {"delete_thread", {{"threadId", "main"}}, writes("thread", "thread:main")},
      {"set_settings", {{"json", 1}}, writes("settings", "")},
      {"extension_invoke", bridge("set_settings", {{"json", 1}}), invoked("ext", writes("settings", ""))},
      {"extension_invoke", bridge("get_settings", shell::Json::object()), invoked("ext", read("settings", ""))},
      {"extension_invoke", bridge("storage_put", {{"key", " k "}, {"value", 1}}), invoked("ext", writes("extension storage", "\"ext\":\"k\""))},
      {"extension_invoke", bridge("storage_delete", {{"key", "k"}}), invoked("ext", writes("extension storage", "\"ext\":\"k\""))},
      {"extension_invoke", bridge("calculator", {{"expression", "1"}}), invoked("ext", {})},
      {"store_dashboard_login", {{"url", "HTTPS://Dash.example"}}, writes("dashboard login", "https://dash.example/")},
      {"get_password", {{"url", "https://dash.example/"}}, read("dashboard login", "https://dash.example/")},
      {"ingest_document", {{"docPath", "/d/notes/./a.pdf"}}, writes("document", "a.pdf")},
      {"delete_document", {{"docPath", "/e/a.pdf/"}}, writes("document", "a.pdf")},
      {"rename_group", {{"groupId", "g"}}, writes("dashboard", "")},
      {"test_dashboard_online", shell::Json::object(), writes("dashboard", "")},
      // The installed set is the listing of the extensions (below), which a rescan writes whole; an
      // uninstall writes the extension it removes besides.
      {"uninstall_extension", {{"extensionId", "e"}}, writes("extension", "e")},
      {"get_extension_info", {{"extensionId", "e"}}, read("extension", "e")},
      {"get_and_sync_dashboard", shell::Json::object(), both(writes("dashboard", ""), writes("dashboard synced state", ""))},
      {"get_cross_dashboard_workspaces", shell::Json::object(), read("dashboard synced state", "")},
      // An install ends with a rescan of the set (the listing, below).
      {"install_dashboard_extension", {{"extension", {{"extensionId", "e"}}}}, writes("extension", "e")},
      {"extension_invoke_native", {{"extensionId", "e"}}, read("extension", "e")},
      {"refresh_extensions", shell::Json::object(), {}},
      {"list_extensions", shell::Json::object(), {}},
      {"extension_invoke", bridge("set_extension_thread_attachment", {{"threadId", "X"}}),
       invoked("ext", writes("thread", "thread:X"))},
      {"extension_invoke", bridge("get_full_thread_object", {{"thread_id", "X"}}), invoked("ext", read("thread", "thread:X"))},
      // An extension's thread key is used as given.
      {"extension_invoke", bridge("get_full_thread_object", {{"threadId", "thread:X"}}),
       invoked("ext", read("thread", db::RecordId{"thread", "thread:X"}.to_string()))},
      {"extension_invoke", bridge("upsert_document_snapshot", {{"documentName", " my notes "}}),
       invoked("ext", writes("document", "my_notes.txt"))},
      {"extension_invoke", bridge("delete_document_snapshot", {{"documentPath", "extension-snapshots/ext/my_notes.txt"}}),
       invoked("ext", writes("document", "my_notes.txt"))},
      {"extension_invoke", bridge("get_extension_info", {{"targetExtensionId", "other"}}),
       invoked("ext", read("extension", "other"))},
      {"extension_invoke", bridge("storage_list", shell::Json::object()), invoked("ext", {})},
      {"extension_invoke", bridge("noSuchCommand", shell::Json::object()), invoked("ext", {})},
      {"get_thread_list", shell::Json::object(), {}},
  };
  // An empty map for a listing command such as get_thread_list does not mean that it is unordered:
  // its turn comes from listings_named(), which the next test covers.
  for (const Case& c : cases) EXPECT_EQ(things(c.command, c.args), c.named) << c.command << " " << c.args.dump();
}

// A read of a listing waits for the writes of its members sent before it, and a change of the
// whole listing for every call on a member sent before it: each listing row of both tables reads
// the listing of what it lists, and each call on one member (or making a new one) stands in it.
TEST(CommandTable, ListingsWaitForTheCallsOnTheirMembers) {
  using L = ListingTurn;
  // The counterpart of things() in the test above. The answer holds one turn for each listing and
  // no identities, since a listing is ordered as a whole.
  auto listings = [](std::string command, shell::Json args) {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(args);
    return listings_named(inv);
  };
  auto bridge = [](std::string command, shell::Json args) {
    return shell::Json{{"extensionId", "ext"}, {"command", std::move(command)}, {"args", std::move(args)}};
  };
  using Named = std::map<std::string, ListingTurn>;
  // An extension's call reads one extension besides.
  auto invoked = [](Named named) {
    // Adds the turn for the calling extension. emplace() would not replace an existing "extension"
    // entry, but no bridge case below has one.
    named.emplace("extension", L::ReadsOne);
    return named;
  };
  struct Case {
    std::string command;
    shell::Json args;
    Named named;
  };
  // Reads and Writes concern the whole listing, ReadsOne and WritesOne a single member. So
  // get_document_names (Reads) waits for an ingest_document (WritesOne) sent before it. A call may
  // stand in several listings: ingest_document also reads the embedding model. For mcp_invoke_tool
  // the tool decides: read_document reads documents and threads, calculator neither. The developer
  // install must be a whole write even though its source folder does not exist.
  const Case cases[] = {
      {"get_document_names", shell::Json::object(), {{"document", L::Reads}}},
      {"ingest_document", {{"docPath", "/d/a.pdf"}}, {{"document", L::WritesOne}, {"embedding model", L::Reads}}},
      {"delete_document", {{"docPath", "/d/a.pdf"}}, {{"document", L::WritesOne}}},
      {"get_thread_list", shell::Json::object(), {{"thread", L::Reads}}},
      {"new_thread", shell::Json::object(), {{"thread", L::WritesOne}}},
      {"create_summarized_subthread", {{"parentThreadId", "X"}}, {{"thread", L::WritesOne}}},
      {"update_thread", {{"thread", {{"id", "thread:X"}}}}, {{"thread", L::WritesOne}}},
      {"get_full_thread_object", {{"threadId", "X"}}, {{"thread", L::ReadsOne}}},
      {"get_secrets_with_blanked_passwords", shell::Json::object(), {{"dashboard login", L::Reads}}},
      {"store_dashboard_login", {{"url", "https://dash.example/"}}, {{"dashboard login", L::WritesOne}}},
      // An install, an uninstall or a refresh rescans the set: every extension's entry is replaced.
      {"install_dashboard_extension", {{"extension", {{"extensionId", "e"}}}}, {{"extension", L::Writes}}},
      {"uninstall_extension", {{"extensionId", "e"}}, {{"extension", L::Writes}}},
      {"refresh_extensions", shell::Json::object(), {{"extension", L::Writes}}},
      {"install_developer_extension_from_path", {{"sourcePath", "/no/such/folder"}}, {{"extension", L::Writes}}},
      {"list_extensions", shell::Json::object(), {{"extension", L::Reads}}},
      {"list_active_downloads", shell::Json::object(), {{"download", L::Reads}}},
      {"pause_download", {{"downloadId", "d"}}, {{"download", L::WritesOne}}},
      {"get_and_sync_dashboard", shell::Json::object(), {{"extension", L::Writes}}},
      {"extension_invoke", bridge("get_thread_list", shell::Json::object()), invoked({{"thread", L::Reads}})},
      {"extension_invoke", bridge("list_extension_threads", shell::Json::object()), invoked({{"thread", L::Reads}})},
      {"extension_invoke", bridge("delete_extension_threads", shell::Json::object()), invoked({{"thread", L::Writes}})},
      {"extension_invoke", bridge("new_thread", shell::Json::object()), invoked({{"thread", L::WritesOne}})},
      {"extension_invoke", bridge("storage_list", shell::Json::object()), invoked({{"extension storage", L::Reads}})},
      {"extension_invoke", bridge("storage_put", {{"key", "k"}}), invoked({{"extension storage", L::WritesOne}})},
      {"extension_invoke", bridge("upsert_document_snapshot", {{"documentName", "n"}}),
       invoked({{"document", L::WritesOne}, {"embedding model", L::Reads}})},
      // The document tools read the conversation streamed last: its thread's record names the files.
      {"extension_invoke", bridge("search_documents", {{"query", "q"}}),
       invoked({{"document", L::Reads}, {"thread", L::Reads}, {"embedding model", L::Reads}})},
      {"extension_invoke", bridge("mcp_invoke_tool", {{"toolId", "read_document"}}),
       invoked({{"document", L::Reads}, {"thread", L::Reads}})},
      {"extension_invoke", bridge("mcp_invoke_tool", {{"toolId", "calculator"}}), invoked({})},
  };
  for (const Case& c : cases) EXPECT_EQ(listings(c.command, c.args), c.named) << c.command << " " << c.args.dump();
}

// A file of the data folder is named by the path the system reaches, and, when a link inside the
// data folder stands in the way, also by the path it reaches once that link is gone.
TEST(CommandTable, AFileIsNamedWhereItIsReachedWithAndWithoutLinks) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path data = fs::temp_directory_path() / ("qel-order-links-" + std::to_string(getpid()));
  // Clears what an earlier run with the same process id may have left; creating the link below
  // would throw if "lnk" were still there.
  fs::remove_all(data);
  fs::create_directories(data / "sub");
  std::ofstream(data / "sub" / "f.txt") << "x";
  // The target is relative to the folder that holds the link, so data/lnk leads to data/sub.
  fs::create_directory_symlink("sub", data / "lnk");
  // Set before the shell is created, so that it finds this folder as its data folder whenever it
  // looks the variable up. The last argument replaces a value already in the environment.
  setenv("QEL_APP_DATA_DIR", data.c_str(), 1);
  auto app = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(),
                                          [](const std::string&) {});
  // The temporary folder may itself be reached through a link, as on macOS. Resolving it first
  // leaves "lnk" as the only link in the paths below, so the expected keys hold there too.
  const fs::path base = fs::weakly_canonical(data);
  // Reading one file gives two shared keys: the file's name among the files of its folder, and the
  // folder itself within the data folder.
  auto read_of = [&](const fs::path& folder, const std::string& name) {
    return std::map<std::string, bool>{{commands::order_keys::files_in(folder) + '\0' + name, true},
                                       {std::string(footprint::kDataFolder) + '\0' + folder.string(), true}};
  };
  auto both = [](std::map<std::string, bool> a, const std::map<std::string, bool>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // The first three paths reduce to sub/f.txt and give one pair of keys. new.txt does not exist
  // yet is named all the same. A path through "lnk" gives four keys, the pair for sub and the pair
  // for lnk, so it meets calls that name the file by either path.
  const std::pair<std::string, std::map<std::string, bool>> cases[] = {
      {(base / "sub" / "f.txt").string(), read_of(base / "sub", "f.txt")},
      {(base / "sub" / "." / "f.txt").string(), read_of(base / "sub", "f.txt")},
      {(base / "sub" / ".." / "sub" / "f.txt").string(), read_of(base / "sub", "f.txt")},
      {(base / "sub" / "new.txt").string(), read_of(base / "sub", "new.txt")},
      {(base / "lnk" / "f.txt").string(), both(read_of(base / "sub", "f.txt"), read_of(base / "lnk", "f.txt"))},
      {(base / "lnk" / ".." / "lnk" / "f.txt").string(),
       both(read_of(base / "sub", "f.txt"), read_of(base / "lnk", "f.txt"))},
  };
  for (const auto& [path, named] : cases) {
    shell::Invocation inv;
    inv.command = "read_file_as_base64";
    inv.body = shell::Json{{"filePath", path}};
    // The other tests leave the app unset; here it is needed to tell where the data folder is.
    inv.app = app;
    // An expectation and not an assertion: a mismatch must not leave the test early, or the
    // variable and the folder would outlive it.
    EXPECT_EQ(named_things(inv), named) << path;
  }
  // The shell is let go first, while its data folder and the variable that points to it still
  // exist.
  app.reset();
  unsetenv("QEL_APP_DATA_DIR");
  fs::remove_all(data);
}

// The kind is decided by the parameter's name alone. Several names can share a kind, with or
// without a leading underscore, but the spelling has to match: "app_handle" is recognised and
// "apphandle" is not.
TEST(CommandTable, ShellSuppliedNames) {
  using K = InjectedKind;
  const std::pair<std::string_view, K> cases[] = {
      {"app_handle", K::AppHandle},         {"_app_handle", K::AppHandle},      {"app", K::AppHandle},
      {"webview_window", K::Window},        {"database", K::Database},          {"model_engine", K::ModelEngine},
      {"vector_db_state", K::VectorDb},     {"client_holder", K::ClientHolder}, {"_client_holder", K::ClientHolder},
      {"dashboard_client_holder", K::ClientHolder}, {"extension_manager", K::ExtensionManager},
      {"memory_guard", K::None},            {"token", K::None},                 {"apphandle", K::None}};
  // None is the answer for an ordinary argument such as "token" and for a name that is not
  // recognised, so a misspelt shell-supplied parameter would look like one the caller has to send.
  for (const auto& [name, kind] : cases) EXPECT_EQ(injected_kind(name), kind) << name;
}

}  // namespace
}  // namespace qel::app
