// The frames that recur among the application's commands: the open main database, and a model
// registered with the model engine. Each runs the command's body once what it needs is there and
// turns the body's outcome into the command's answer.
//
//   CommandResult handle_get_full_thread_object(const std::shared_ptr<DatabaseState>& database,
//                                               std::string thread_id) {
//     return with_database(database, [&](docdb::Database& db) { return get_full_thread_object(db, thread_id); });
//   }
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "src/commands/command.h"
#include "src/db/database_access.h"
#include "src/model_engine/engine_state.h"

namespace qel::commands {

namespace detail {

// A body's value as the answer: a JSON value or a reply as they are, a declared record (or an
// option or list of records) written in field order.
inline shell::Reply answer(Json value) { return shell::Reply(std::move(value)); }
inline shell::Reply answer(shell::Reply reply) { return reply; }
inline shell::Reply answer(shell::WrittenJson written) { return shell::Reply(std::move(written)); }
template <class T>
shell::Reply answer(const T& record) {
  return reply_record(record);
}
template <class T>
shell::Reply answer(const std::vector<T>& list) {
  return reply_list(list);
}

template <class R>
CommandResult settle(R outcome) {
  if constexpr (std::is_same_v<R, CommandResult>) {
    return outcome;
  } else {
    if (!outcome.ok()) return Err(shell::Reply(std::move(outcome).error()));
    return answer(std::move(outcome).value());
  }
}

}  // namespace detail

// Runs `body(database)` on the open main database, waiting for it as db::database_from does (its
// not-ready value rejects the call). The body answers a CommandResult, or a Result whose value is
// the answer and whose error value rejects the call.
template <class Body>
CommandResult with_database(const std::shared_ptr<app::DatabaseState>& state, Body body) {
  auto db = db::database_from(state);
  if (!db.ok()) return reject(std::move(db).error());
  return detail::settle(body(*db));
}

// Runs `body(backend)` on the backend registered under `model_id`; an unregistered id rejects
// with `failure(message)`, one of the error shapes.
template <class Failure, class Body>
CommandResult with_model(const app::ModelEngineState& engine, const std::string& model_id, Failure failure, Body body) {
  auto backend = engine.get_model(model_id);
  if (!backend.ok()) return reject(failure(std::move(backend).error().message));
  return detail::settle(body(std::move(backend).value()));
}

}  // namespace qel::commands
