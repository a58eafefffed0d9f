#include "src/commands/thread_command_handlers.h"

#include "src/commands/create_subthread_from_messages.h"
#include "src/commands/create_text_only_conversation_copy.h"
#include "src/commands/delete_thread.h"
#include "src/commands/get_full_thread_object.h"
#include "src/commands/get_thread_list.h"
#include "src/commands/new_thread.h"
#include "src/commands/update_thread.h"
#include "src/db/database_access.h"
#include "src/dispatcher.h"
#include "src/bindings/command_table.h"

namespace qel::commands {

namespace {

using app::type_bindings::reply_record;
using Text = std::string;
using OptText = std::optional<std::string>;
using OptTexts = std::optional<std::vector<std::string>>;

// Threads (one, maybe one, or a list) are declared records and answer in field order; any
// other value is free-form JSON.
shell::Reply answer(json::Value value) { return shell::Reply(std::move(value)); }
shell::Reply answer(shell::Reply reply) { return reply; }
template <class T>
shell::Reply answer(const T& record) {
  return reply_record(record);
}

// Runs `body(database, arguments...)` once the database and every argument are read; the
// arguments were checked against their types by the dispatcher already.
template <class... Args, class Body>
CommandResult with_database(CommandCall& call, Body body, const std::pair<const char*, Args*>... args) {
  auto db = db::database_from(call.state<app::DatabaseState>("database"));
  if (!db.ok()) return Err(shell::Reply(std::move(db).error()));
  Status read = Ok();
  auto read_one = [&](const char* name, auto* out) {
    if (!read.ok()) return;
    auto value = call.get<std::remove_pointer_t<decltype(out)>>(name);
    if (!value.ok()) {
      read = Err(value.error());
      return;
    }
    *out = std::move(value).value();
  };
  (read_one(args.first, args.second), ...);
  if (!read.ok()) return Err(json::Value(read.error().message));
  auto result = body(*db);
  if (!result.ok()) return Err(shell::Reply(std::move(result).error()));
  return answer(std::move(result).value());
}

}  // namespace

CommandResult handle_new_thread(CommandCall& call) {
  new_thread::NewThreadArgs a;
  return with_database(
      call, [&](docdb::Database& db) { return new_thread::new_thread(db, std::move(a)); },
      std::pair{"workspace_id", &a.workspace_id}, std::pair{"parent_thread_id", &a.parent_thread_id},
      std::pair{"extension_context", &a.extension_context}, std::pair{"group_ids", &a.group_ids});
}

CommandResult handle_get_thread_list(CommandCall& call) {
  OptText search, workspace;
  OptTexts groups;
  return with_database(
      call,
      [&](docdb::Database& db) {
        return get_thread_list::get_thread_list(db, std::move(search), std::move(workspace), std::move(groups));
      },
      std::pair{"search_query", &search}, std::pair{"workspace_id", &workspace}, std::pair{"group_ids", &groups});
}

CommandResult handle_get_full_thread_object(CommandCall& call) {
  Text id;
  return with_database(
      call, [&](docdb::Database& db) { return get_full_thread_object::get_full_thread_object(db, id); },
      std::pair{"thread_id", &id});
}

CommandResult handle_update_thread(CommandCall& call) {
  db::chat::ThreadData thread;
  return with_database(
      call,
      [&](docdb::Database& db) -> CommandResult {
        auto saved = update_thread::update_thread(db, std::move(thread));
        if (!saved.ok()) return Err(std::move(saved).error());
        return json::Value(nullptr);
      },
      std::pair{"thread", &thread});
}

CommandResult handle_delete_thread(CommandCall& call) {
  Text id;
  return with_database(
      call, [&](docdb::Database& db) { return delete_thread::delete_thread(db, id); }, std::pair{"thread_id", &id});
}

CommandResult handle_create_subthread_from_messages(CommandCall& call) {
  Text parent;
  uint64_t index = 0;
  OptText workspace;
  return with_database(
      call,
      [&](docdb::Database& db) {
        return create_subthread_from_messages::create_subthread_from_messages(db, parent, index, std::move(workspace));
      },
      std::pair{"parent_thread_id", &parent}, std::pair{"message_index", &index},
      std::pair{"workspace_id", &workspace});
}

CommandResult handle_create_text_only_conversation_copy(CommandCall& call) {
  Text parent;
  OptText workspace;
  return with_database(
      call,
      [&](docdb::Database& db) {
        return create_text_only_conversation_copy::create_text_only_conversation_copy(db, parent,
                                                                                      std::move(workspace));
      },
      std::pair{"parent_thread_id", &parent}, std::pair{"workspace_id", &workspace});
}

}  // namespace qel::commands
