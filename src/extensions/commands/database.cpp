/*
 * Answers the extension commands on chat threads, interface settings and document snapshots. A
 * command reads its arguments from JSON, runs its statements on a database held open for reading,
 * and turns records back into JSON or an error text that names the failing step. Thread access
 * rests on one test, the trimmed extension id in a thread's context against the caller, applied to
 * stored threads before they are shown, changed or deleted on a caller's behalf. Attachments,
 * rewrites and bulk deletes write inside a transaction that is cancelled when a step fails.
 * Snapshots live in the vector database under a path and an owner that both carry the caller's id.
 */
#include "src/extensions/commands/database.h"

#include <cstdio>
#include <string>

#include "common/repeated_keys.h"
#include "common/unicode.h"
#include "src/db/chat/thread_store.h"
#include "src/db/db_utils.h"
#include "src/extensions/commands/dispatch.h"
#include "src/extensions/commands/invoke.h"
#include "src/extensions/commands/listings.h"
#include "src/vector_db/owned_chunks.h"

namespace qel::extensions::commands::database {
namespace {

using db::RecordId;
using db::chat::StoredThreadData;
using dispatch::arg_string;
using json::Value;

// The order matters twice: it decides which missing key an error names first, and
// normalize_extension_context_map pairs its trimmed texts with these keys by index.
constexpr const char* kRequiredContextKeys[] = {"extensionId", "appName", "threadKind", "entityType", "entityId"};
// With the caller's id this forms the owner of a snapshot's rows. Upsert and delete must pass the
// same pair, or a delete would look for rows under another owner.
constexpr const char* kSnapshotSource = "extension_document_snapshot";

// A text argument: the camelCase key when it holds a text, else the snake_case one.
std::optional<std::string> text_arg(const Value& args, std::string_view camel, std::string_view snake) {
  // An empty text under the camelCase key still counts as found, so the alias is read only when
  // the first lookup gives no text at all.
  auto v = arg_string(args, camel);
  return v ? v : arg_string(args, snake);
}
// The same, an empty text counting as absent (the alias is not read then).
std::optional<std::string> non_empty_text_arg(const Value& args, std::string_view camel, std::string_view snake) {
  // With {"workspaceId": "", "workspace_id": "w1"} text_arg stops at the empty text, so the answer
  // is none and not "w1".
  auto v = text_arg(args, camel, snake);
  if (v && v->empty()) return std::nullopt;
  return v;
}
// The value of the first key present, null included.
std::optional<Value> value_arg(const Value& args, std::initializer_list<std::string_view> keys) {
  // Arguments that are not an object have no keys, so the caller falls back to its default.
  if (!args.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = args.find(std::string(key));
    // Presence decides, not the value: a null under an earlier key hides a later alias.
    if (it != args.end()) return *it;
  }
  return std::nullopt;
}

// A text the way the standard-output lines show it: in double quotes, escaped.
std::string debug_quoted(std::string_view s) {
  std::string out;
  // Escaping keeps a title with a line break or a quote from breaking the one-line format of the
  // output.
  json::append_quoted(out, s);
  return out;
}
// Tells an absent argument from a text that reads the same: none prints as None, the text abc as
// Some("abc").
std::string optional_text(const std::optional<std::string>& s) { return s ? "Some(" + debug_quoted(*s) + ")" : "None"; }
std::string optional_link(const std::optional<RecordId>& id) { return id ? "Some(" + id->to_string() + ")" : "None"; }

// One line on standard output, written in one piece so that it never splits another line.
void print_line(std::string line) {
  // The newline joins the text before the write, so that one fwrite carries the whole line; the
  // flush makes it visible at once even when standard output is a pipe.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

RecordId thread_id(std::string key) { return {db::chat::kThreadTable, std::move(key)}; }
RecordId workspace_id(std::string key) { return {"workspace", std::move(key)}; }

// The extension id a thread's context names, when it names one.
std::optional<std::string> context_extension_id(const StoredThreadData& thread) {
  // A thread without a context, or with one that is not an object, names no extension and so
  // belongs to no caller.
  if (!thread.extension_context || !thread.extension_context->is_object()) return std::nullopt;
  auto it = thread.extension_context->find("extensionId");
  if (it == thread.extension_context->end() || !it->is_string()) return std::nullopt;
  // Trimmed on reading, so a context stored with " ext-a " still matches the caller "ext-a". The
  // caller's own id is compared as given.
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}
// A thread whose context names the caller: the only threads an extension reaches.
bool belongs_to(const StoredThreadData& thread, std::string_view caller) {
  // Compares an optional with a text: a thread that names no extension is unequal to any caller,
  // even to an empty id.
  return context_extension_id(thread) == caller;
}
constexpr std::string_view kNotTheCallersContext = "extensionContext.extensionId must be the calling extension's id";

Result<std::vector<StoredThreadData>> decode_rows(const docdb::Value& rows) {
  std::vector<StoredThreadData> out;
  // An answer that is not a list of rows counts as no threads, not as an error.
  if (!rows.is_array()) return out;
  for (const auto& row : rows.as_array()) {
    auto thread = db::chat::thread_from_record(row);
    // One row that cannot be decoded fails the whole command, so a caller does not get a list that
    // is silently short.
    if (!thread.ok()) return Err(thread.error().message);
    out.push_back(std::move(thread).value());
  }
  return out;
}

// The threads of `SELECT * FROM thread` (optionally of one workspace) whose context matches the
// requested one and names the caller.
Result<std::vector<StoredThreadData>> caller_threads(docdb::Database& db, std::string_view command,
                                                     const Value& args, std::string_view caller, bool ordered) {
  auto workspace = non_empty_text_arg(args, "workspaceId", "workspace_id");
  // The snake_case key is used only when the camelCase one is absent; an explicit null under
  // "extensionContext" is taken as the request. With neither key the request is null.
  Value requested = value_arg(args, {"extensionContext"}).value_or(value_arg(args, {"extension_context"}).value_or(Value()));
  std::string statement = "SELECT * FROM thread";
  docdb::Params params;
  if (workspace) {
    statement += " WHERE workspaceId = $workspace_id";
    // The workspace is bound as a parameter, so its text cannot change the statement.
    params["workspace_id"] = docdb::Value(db::db_utils::to_database_id(workspace_id(*workspace)));
  }
  // Only the listing asks for an order, newest update first; the bulk delete has no use for one.
  if (ordered) statement += " ORDER BY timestampUpdated DESC";
  auto answer = db.query(statement, params);
  const std::string name(command);
  // Two levels can fail: the query as a whole, and then the single statement inside its list of
  // results. Both are checked before the rows are read.
  if (!answer.ok()) return Err(name + " query failed: " + answer.error().message);
  if (answer->empty()) return Err(name + " query failed: the statement gave no result");
  if (!answer->front().ok()) return Err(name + " query failed: " + answer->front().error().message);
  auto rows = decode_rows(*answer->front());
  if (!rows.ok()) return Err(name + " decode failed: " + rows.error().message);
  std::vector<StoredThreadData> out;
  // The requested context only narrows the selection. The second test compares with the real
  // caller, so a request that names another extension's id gives that caller nothing.
  for (auto& t : collect_context_matching_threads(std::move(*rows), requested))
    if (context_extension_id(t) == caller) out.push_back(std::move(t));
  return out;
}

// Consumes the threads and keeps their order. The first thread that cannot be serialised fails the
// whole answer.
Result<Value> views(std::vector<StoredThreadData> threads) {
  Value out = Value::array();
  for (auto& t : threads) {
    auto view = extension_thread_view(std::move(t));
    if (!view.ok()) return Err(view.error().message);
    out.push_back(std::move(*view));
  }
  return out;
}

// Runs `step(tx)` in a transaction; the texts are the command's.
template <class Step>
Result<Value> in_transaction(docdb::Database& db, const std::string& command, Step step) {
  // The step's result is held until the commit has succeeded, so a command cannot answer success
  // for changes that were not stored. Commands must do their writes through the `tx` handed to the
  // step, not through `db`.
  auto tx = db.begin();
  if (!tx.ok()) return Err(command + " transaction start failed: " + tx.error().message);
  Result<Value> done = step(*tx);
  if (!done.ok()) {
    // When the cancel fails too, the text carries both errors, the step's own one in parentheses;
    // otherwise the step's cause would be lost.
    if (auto cancelled = tx->cancel(); !cancelled.ok()) {
      return Err(command + " transaction cancel failed after error (" + done.error().message +
                 "): " + cancelled.error().message);
    }
    // After a clean cancel the step's error goes out unchanged, since the steps already put the
    // command's name or a fixed text in it.
    return done;
  }
  if (auto committed = tx->commit(); !committed.ok())
    return Err(command + " transaction commit failed: " + committed.error().message);
  return done;
}

// Turns the record a write answered back into a thread. Callers must first rule out a none or null
// answer, which is not a thread record.
Result<StoredThreadData> read_back(const Result<docdb::Value>& written) {
  if (!written.ok()) return Err(written.error().message);
  return db::chat::thread_from_record(*written);
}

}  // namespace

Status normalize_extension_context_map(json::Value& map) {
  // All five texts are checked before the map is touched, so a refused map is left exactly as it
  // came.
  std::vector<std::string> trimmed;
  for (const char* key : kRequiredContextKeys) {
    auto it = map.find(key);
    // A missing key, a value that is not a text and a blank text are refused alike, with the name
    // of the first such key.
    if (it == map.end() || !it->is_string() || unicode::is_blank(it->get_ref<const std::string&>()))
      return Err(std::string("extensionContext.") + key + " is required");
    trimmed.emplace_back(unicode::trim(it->get_ref<const std::string&>()));
  }
  auto hidden = map.find("hiddenFromMainThreadList");
  // Only an explicit false shows the thread in the main list: a missing key, null or the text
  // "false" all give true.
  const bool hide = hidden == map.end() || !hidden->is_boolean() || hidden->get<bool>();
  // Written back by index, relying on `trimmed` having one entry for each required key in the same
  // order.
  for (size_t i = 0; i < trimmed.size(); ++i) map[kRequiredContextKeys[i]] = std::move(trimmed[i]);
  map["hiddenFromMainThreadList"] = hide;
  return Ok();
}

Result<json::Value> normalize_extension_context(const json::Value& value) {
  if (!value.is_object()) return Err("extensionContext must be an object");
  // Works on a copy, because the caller's value is const and must stay as it was given.
  json::Value copy = value;
  QEL_TRY_VOID(normalize_extension_context_map(copy));
  return copy;
}

Result<json::Value> extension_thread_view(db::chat::StoredThreadData thread) {
  Value view = codec::to_value(db::chat::thread_to_interface_form(std::move(thread)));
  // Members can only be added to an object, so this is checked before "threadId" is set.
  if (!view.is_object()) return Err("serialize thread failed: the thread is not an object");
  view["threadId"] = view["id"].is_string() ? view["id"] : Value("");
  return view;
}

Result<json::Value> get_thread_list(app::DatabaseState& state, const json::Value& args) {
  auto search = non_empty_text_arg(args, "searchQuery", "search_query");
  auto workspace = non_empty_text_arg(args, "workspaceId", "workspace_id");
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // Printed before the query runs, so the line is there even when the query fails. It shows the
    // statement for the same two filters that are set below.
    print_line("[extension_get_thread_list] search_query=" + optional_text(search) +
               " workspace_id=" + optional_text(workspace) +
               " query=" + db::chat::thread_list_statement(search.has_value(), workspace.has_value(), false));
    db::chat::ThreadListFilter filter;
    filter.search_query = search;
    if (workspace) filter.workspace_id = workspace_id(*workspace);
    auto threads = db::chat::list_threads(db, filter);
    if (!threads.ok()) return Err("get_thread_list query failed: " + threads.error().message);
    std::string titles;
    for (const auto& t : *threads) titles += (titles.empty() ? "" : ", ") + debug_quoted(t.title);
    // Counts the threads as the query gave them, before collect_visible_threads runs, so
    // result_count can differ from the length of the answer.
    print_line("[extension_get_thread_list] result_count=" + std::to_string(threads->size()) + " titles=[" + titles +
               "]");
    return views(collect_visible_threads(std::move(*threads)));
  });
}

Result<json::Value> list_extension_threads(app::DatabaseState& state, std::string_view caller,
                                           const json::Value& args) {
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // Scoping to the caller happens inside caller_threads; the command name passed along only
    // prefixes its error texts.
    QEL_TRY(auto threads, caller_threads(db, "list_extension_threads", args, caller, true));
    return views(std::move(threads));
  });
}

Result<json::Value> delete_extension_threads(app::DatabaseState& state, std::string_view caller,
                                             const json::Value& args) {
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // Uses the same selection as the listing, so the same arguments pick threads by the same
    // rules. The keys are collected before the transaction starts.
    QEL_TRY(auto threads, caller_threads(db, "delete_extension_threads", args, caller, false));
    std::vector<std::string> keys;
    // A thread without an id cannot be addressed by a removal and is left out.
    for (const auto& t : threads)
      if (t.id) keys.push_back(db::key_text(*t.id));
    int64_t deleted = 0;
    auto done = in_transaction(db, "delete_extension_threads", [&](docdb::Database& tx) -> Result<Value> {
      for (const auto& key : keys) {
        auto removed = tx.remove(db::db_utils::to_database_id(thread_id(key)));
        // The first failing removal ends the step, and in_transaction then cancels the earlier
        // ones: the threads go together or not at all.
        if (!removed.ok()) return Err("delete_extension_threads failed for " + key + ": " + removed.error().message);
        // A removal that answers none or null is not counted, so with three keys and one such
        // answer deletedCount is 2 while threadIds still lists all three.
        if (!removed->is_none() && !removed->is_null()) ++deleted;
      }
      return Value();
    });
    if (!done.ok()) return done;
    return Value{{"deletedCount", deleted}, {"threadIds", keys}};
  });
}

std::optional<db::RecordId> named_thread(const json::Value& args) {
  // Must read the key just as the thread commands do, through text_arg, so that the id found here
  // is the one the command acts on. An empty text still counts as named.
  auto key = text_arg(args, "threadId", "thread_id");
  if (!key) return std::nullopt;
  return thread_id(std::move(*key));
}

std::optional<db::RecordId> named_parent_thread(const json::Value& args) {
  // Matches how new_thread reads its parent: an empty text means a thread without a parent.
  auto key = non_empty_text_arg(args, "parentThreadId", "parent_thread_id");
  if (!key) return std::nullopt;
  return thread_id(std::move(*key));
}

Result<json::Value> get_full_thread_object(app::DatabaseState& state, std::string_view caller, const json::Value& args) {
  auto key = text_arg(args, "threadId", "thread_id");
  if (!key) return Err("threadId is required");
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto thread = db::chat::select_thread(db, thread_id(*key));
    if (!thread.ok()) return Err("get_full_thread_object failed: " + thread.error().message);
    // An absent thread and one of another owner give the same null, not an error, so the caller
    // cannot tell the two apart.
    if (!*thread || !belongs_to(**thread, caller)) return Value();
    return extension_thread_view(std::move(**thread));
  });
}

Result<json::Value> new_thread(app::DatabaseState& state, std::string_view caller, const json::Value& args) {
  auto workspace = non_empty_text_arg(args, "workspaceId", "workspace_id");
  auto parent = non_empty_text_arg(args, "parentThreadId", "parent_thread_id");
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // A sub-thread hangs under its parent: not under a thread of the user's or of another extension.
    if (parent) {
      // The parent is looked up before anything is created, so a refused parent leaves no new
      // thread behind.
      auto stored = db::chat::select_thread(db, thread_id(*parent));
      if (!stored.ok()) return Err("new_thread failed: " + stored.error().message);
      if (*stored && !belongs_to(**stored, caller)) return Err("thread not found: " + *parent);
    }
    auto thread = StoredThreadData::make_default();
    if (workspace) thread.workspace_id = workspace_id(*workspace);
    if (parent) thread.parent_thread_id = thread_id(*parent);
    // The id is freshly generated, not taken from the arguments. The three texts cover a failed
    // create, a failed read and a thread that is missing afterwards.
    auto created = db::chat::create_and_read_back(
        db, db::db_utils::new_random_record_id(db::chat::kThreadTable), thread,
        {.create = "new_thread failed: ", .select = "new_thread failed: ", .missing = "new_thread did not return a thread"});
    if (!created.ok()) return Err(created.error().message);
    return extension_thread_view(std::move(*created));
  });
}

Result<json::Value> create_extension_thread(app::DatabaseState& state, std::string_view caller,
                                            const json::Value& args) {
  auto workspace = non_empty_text_arg(args, "workspaceId", "workspace_id");
  auto title = arg_string(args, "title");
  // A missing title, a value that is not a text and an empty text all get the default; a title of
  // only spaces is kept.
  if (!title || title->empty()) title = "No title";
  // With neither key the value is null, which normalize_extension_context refuses as not being an
  // object: a context is mandatory here.
  Value requested = value_arg(args, {"extensionContext", "extension_context"}).value_or(Value());
  QEL_TRY(Value context, normalize_extension_context(requested));
  // Runs after normalising, which guarantees that "extensionId" is a text and already trimmed;
  // without that, get_ref would not be valid here. Both context checks come before the database is
  // touched.
  if (context["extensionId"].get_ref<const std::string&>() != caller) return Err(std::string(kNotTheCallersContext));
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto thread = StoredThreadData::make_default();
    thread.title = *title;
    if (workspace) thread.workspace_id = workspace_id(*workspace);
    thread.extension_context = context;
    auto created = db::chat::create_and_read_back(db, db::db_utils::new_random_record_id(db::chat::kThreadTable), thread,
                                                  {.create = "create_extension_thread failed: ",
                                                   .select = "create_extension_thread failed: ",
                                                   .missing = "create_extension_thread did not return a thread"});
    if (!created.ok()) return Err(created.error().message);
    return extension_thread_view(std::move(*created));
  });
}

Result<json::Value> set_extension_thread_attachment(app::DatabaseState& state, std::string_view caller,
                                                    const json::Value& args) {
  auto key = text_arg(args, "threadId", "thread_id");
  if (!key) return Err("threadId is required");
  // The first of the three keys present decides. Leaving all of them out means the same as an
  // explicit null: the attachment is removed.
  Value attachment = value_arg(args, {"attachment", "attachedDataset", "attached_dataset"}).value_or(Value());
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // Carries the written thread out of the step, whose own answer is a plain null. It is read
    // only after the commit has succeeded.
    std::optional<StoredThreadData> updated;
    const std::string command = "set_extension_thread_attachment";
    auto done = in_transaction(db, command, [&](docdb::Database& tx) -> Result<Value> {
      // Read through `tx`, so the ownership test and the write that follows belong to one
      // transaction.
      auto stored = db::chat::select_thread(tx, thread_id(*key));
      if (!stored.ok()) return Err(command + " thread_select failed: " + stored.error().message);
      // A thread of the user's or of another extension is not there for this one.
      if (!*stored || !belongs_to(**stored, caller)) return Err("thread not found: " + *key);
      StoredThreadData thread = std::move(**stored);
      Value context = thread.extension_context ? *thread.extension_context : Value::object();
      if (!context.is_object()) return Err("thread extension_context must be an object");
      // The stored context has to meet the rules as well: if it lacks "appName", for example, the
      // call fails and the attachment stays unchanged. A valid one is stored again in trimmed
      // form.
      QEL_TRY_VOID(normalize_extension_context_map(context));
      if (attachment.is_null()) {
        // Erasing the key, instead of storing null, leaves a context without an attachment the
        // same as one that never had it.
        context.erase("attachedDataset");
      } else {
        context["attachedDataset"] = attachment;
      }
      thread.extension_context = std::move(context);
      // The whole thread is written back, not just the context, so it must come from the record
      // read above for its other fields to survive.
      auto content = db::chat::thread_into_value(thread);
      if (!content.ok()) return Err(command + " failed: " + content.error().message);
      auto written = tx.upsert(db::db_utils::to_database_id(thread_id(*key)), *content);
      if (!written.ok()) return Err(command + " failed: " + written.error().message);
      if (!written->is_none() && !written->is_null()) {
        auto back = read_back(written);
        if (!back.ok()) return Err(command + " failed: " + back.error().message);
        updated = std::move(*back);
      }
      return Value();
    });
    if (!done.ok()) return done;
    if (!updated) return Err(command + " did not return updated thread for " + *key);
    return extension_thread_view(std::move(*updated));
  });
}

Result<json::Value> update_thread(app::DatabaseState& state, std::string_view caller, const json::Value& args,
                                  const json::RepeatedKeys* repeats) {
  // Accepts both {"thread": {...}} and the bare thread as the arguments.
  const bool wrapped = args.is_object() && args.contains("thread");
  const Value& payload = wrapped ? args["thread"] : args;
  // Keys the call's text repeated in the payload are refused as the record's duplicate fields.
  json::RepeatsReader reader(payload, wrapped && repeats ? repeats->member("thread") : repeats);
  StoredThreadData thread{};
  if (auto read = codec::read(reader, thread); !read.ok()) {
    return Err("update_thread payload decode failed: " + read.error().message);
  }
  // Only text parts are trimmed, so "  hi " is stored as "hi"; other kinds of content stay as
  // sent.
  for (auto& message : thread.messages)
    for (auto& part : message.content)
      if (auto* text = std::get_if<db::chat::TextPart>(&part)) text->content = std::string(unicode::trim(text->content));
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    if (!thread.id) return Err("update_thread requires thread.id");
    // A rewrite cannot hand a thread to the user or to another extension.
    if (!belongs_to(thread, caller)) return Err(std::string(kNotTheCallersContext));
    const std::string key = db::key_text(*thread.id);
    // Shows the payload's links, which for an existing thread are replaced below by the stored
    // ones.
    print_line("[extension_update_thread] thread_id=" + key + " title=" + debug_quoted(thread.title) +
               " workspace_id=" + optional_link(thread.workspace_id) +
               " parent_thread_id=" + optional_link(thread.parent_thread_id));
    return in_transaction(db, "update_thread", [&](docdb::Database& tx) -> Result<Value> {
      auto stored = db::chat::select_thread(tx, thread_id(key));
      if (!stored.ok()) return Err("update_thread thread_select failed: " + stored.error().message);
      if (*stored) {
        if (!belongs_to(**stored, caller)) return Err("thread not found: " + key);
        // An existing thread keeps its workspace, parent and creation time whatever the payload
        // says, so a rewrite cannot move it or change its age.
        thread.workspace_id = (*stored)->workspace_id;
        thread.parent_thread_id = (*stored)->parent_thread_id;
        thread.timestamp_created = (*stored)->timestamp_created;
      }
      // Rebuilt from the key alone, so the id in the content names the thread table and agrees
      // with the record the upsert addresses.
      thread.id = thread_id(key);
      auto content = db::chat::thread_into_value(thread);
      if (!content.ok()) return Err("update_thread failed: " + content.error().message);
      auto written = tx.upsert(db::db_utils::to_database_id(thread_id(key)), *content);
      if (!written.ok()) return Err("update_thread failed: " + written.error().message);
      return Value{{"ok", true}};
    });
  });
}

Result<json::Value> get_settings(app::DatabaseState& state) {
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    auto stored = db.select({"settings", "settings"});
    if (!stored.ok()) {
      // Before the first save the table may not exist, which is answered as null like a missing
      // record. The test depends on the database's wording: if that changed, this case would
      // become an error.
      if (stored.error().message.find("The table 'settings' does not exist") != std::string::npos) return Value();
      return Err("get_settings failed: " + stored.error().message);
    }
    if (stored->is_none() || stored->is_null()) return Value();
    Value record = db::db_utils::from_database_value(*stored);
    // The settings sit under "json" in the one settings record, so a record without that member is
    // an error, unlike an absent record.
    if (!record.is_object() || !record.contains("json")) return Err("get_settings failed: value is missing");
    return record["json"];
  });
}

Result<json::Value> set_settings(app::DatabaseState& state, const json::Value& args) {
  // Without a "json" key the whole arguments are the settings; with one, only its value is, even
  // when that is null.
  Value value = value_arg(args, {"json"}).value_or(args);
  return with_database(state, [&](docdb::Database& db) -> Result<Value> {
    // Wrapping keeps the record an object even when the settings themselves are a list, a text or
    // null, and gives get_settings the member it looks for.
    auto content = db::db_utils::to_database_value(Value{{"json", value}});
    if (!content.ok()) return Err("set_settings failed: " + content.error().message);
    auto written = db.upsert({"settings", "settings"}, *content);
    if (!written.ok()) return Err("set_settings failed: " + written.error().message);
    return Value{{"ok", true}};
  });
}

uint32_t snapshot_chunk_size(const json::Value& args) {
  // The alias is tried only when the first key is absent, so {"maxChunkSize": null,
  // "max_chunk_size": 500} gives 1200.
  auto size = value_arg(args, {"maxChunkSize"});
  if (!size) size = value_arg(args, {"max_chunk_size"});
  if (!size) return 1200;
  // Clamped in 64 bits before the cast, so a huge number becomes 16384 instead of wrapping around.
  // 50 becomes 128, and 2000 stays 2000.
  if (size->is_number_unsigned()) return static_cast<uint32_t>(std::clamp<uint64_t>(size->get<uint64_t>(), 128, 16384));
  // A non-negative number can also be held as a signed integer, so it gets the same limits. A
  // negative one such as -5 falls through to 1200, not to 128.
  if (size->is_number_integer() && size->get<int64_t>() >= 0)
    return static_cast<uint32_t>(std::clamp<int64_t>(size->get<int64_t>(), 128, 16384));
  return 1200;
}

std::optional<std::string> upserted_snapshot_name(const json::Value& args) {
  auto name = text_arg(args, "documentName", "document_name");
  // A name of only spaces counts as missing; anything else is sanitised, so the stored name may
  // differ from the one sent.
  if (!name || unicode::is_blank(*name)) return std::nullopt;
  return dispatch::sanitize_snapshot_file_name(*name);
}

std::optional<std::string> deleted_snapshot_name(const json::Value& args) {
  std::optional<std::string> value;
  bool is_path = false;
  for (const char* key : {"documentName", "document_name", "documentPath", "document_path"}) {
    // Stops at the first key holding a text, even an empty one: an empty "documentName" gives none
    // although "documentPath" is set.
    if ((value = arg_string(args, key))) {
      // Only the two path keys allow the cut at the last slash below; a slash in a document name
      // is left to the sanitiser.
      is_path = std::string_view(key).starts_with("document_p") || std::string_view(key) == "documentPath";
      break;
    }
  }
  if (!value || unicode::is_blank(*value)) return std::nullopt;
  // The path an upsert answered names its snapshot by its last component.
  std::string_view name = unicode::trim(*value);
  if (is_path) {
    // "extension-snapshots/ext-a/notes.md" becomes "notes.md". A text that ends in a slash has no
    // last component and is passed on whole.
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos && slash + 1 < name.size())
      name = name.substr(slash + 1);
  }
  // The same sanitiser as for an upsert, so a name sent again to a delete leads to the same stored
  // file name.
  return dispatch::sanitize_snapshot_file_name(name);
}

Result<json::Value> upsert_document_snapshot(app::VectorDbState& state, std::string_view caller,
                                             const json::Value& args,
                                             const std::function<Status(const app::VectorDB&)>& prepare_model) {
  auto named = upserted_snapshot_name(args);
  if (!named) return Err("documentName is required");
  auto text = text_arg(args, "content", "text");
  if (!text) return Err("content is required");
  const uint32_t chunk_size = snapshot_chunk_size(args);
  // The arguments are checked first, so a bad call fails the same way whether or not the store is
  // open. The guard then stays held while the model is prepared and the chunks are replaced.
  auto guard = state.read();
  if (!guard.ok()) return Err(guard.error().message);
  if (!**guard) return Err("vector database not initialized");
  const std::string file_name = std::move(*named);
  // The caller's id is part of the path, so "notes.md" from "ext-a" and from "ext-b" are two
  // separate snapshots.
  const std::string path = "extension-snapshots/" + std::string(caller) + "/" + file_name;
  // A blank text has no chunks to embed: it fails below without fetching the model.
  if (prepare_model && !unicode::is_blank(*text)) {
    // Must come before the replacement, so that a failed preparation leaves the stored chunks as
    // they were.
    if (auto prepared = prepare_model(***guard); !prepared.ok())
      return Err("replace document snapshot failed: " + prepared.error().message);
  }
  auto replaced = vector_db::replace_owned_document_chunks(***guard, path, *text, chunk_size,
                                                           {kSnapshotSource, std::string(caller)});
  if (!replaced.ok()) return Err("replace document snapshot failed: " + replaced.error().message);
  // Answers the values actually used, after sanitising and clamping; the path can be given back to
  // a delete as "documentPath".
  return Value{{"ok", true},
               {"documentName", file_name},
               {"documentPath", path},
               {"maxChunkSize", chunk_size},
               {"hiddenFromDocumentList", true}};
}

Result<json::Value> delete_document_snapshot(app::VectorDbState& state, std::string_view caller,
                                             const json::Value& args) {
  auto named = deleted_snapshot_name(args);
  if (!named) return Err("documentName or documentPath is required");
  auto guard = state.read();
  if (!guard.ok()) return Err(guard.error().message);
  if (!**guard) return Err("vector database not initialized");
  const std::string file_name = std::move(*named);
  // Built from the caller's id and the file name only, so the directories of a given path are
  // ignored: a path that names another extension still leads to the caller's own snapshot.
  const std::string path = "extension-snapshots/" + std::string(caller) + "/" + file_name;
  auto deleted = vector_db::delete_owned_document_chunks(***guard, path, {kSnapshotSource, std::string(caller)});
  if (!deleted.ok()) return Err("delete document snapshot failed: " + deleted.error().message);
  return Value{{"ok", true}, {"documentName", file_name}, {"documentPath", path}};
}

}  // namespace qel::extensions::commands::database
