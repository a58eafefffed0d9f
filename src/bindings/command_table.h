// The one table of the interface's commands. Each row gives the command's name, whether it runs in
// place or as a task, its declared parameters in declaration order with their type expressions, its
// result type, its documentation text and its handler. The dispatcher, the argument reading and the
// exported bindings are all derived from these rows.
//
// Type expressions: text (library text), str (primitive string), bool, u8, u32, u64, usize, f64,
// json (any JSON value), url, path, unit (nothing), opt<X>, list<X>, pair<X,Y>, result<T,E> and
// @Record for one of the records listed in records.cpp. An empty type marks a parameter that the
// shell supplies; its kind follows from its declared name (see injected_kind).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/codec.h"
#include "common/result.h"
#include "platform/shell/call.h"

namespace qel::app::type_bindings {

using Json = shell::Json;

enum class Mode : unsigned char { Sync, Async };

struct ParamSpec {
  std::string_view name;
  std::string_view type;  // empty: supplied by the shell
};

struct CommandCall;
// A handler answers the value that resolves the call or the value that rejects it: a free-form
// Json (keys in byte order) or a declared record written in field order (`reply_record`).
using CommandResult = Result<shell::Reply, shell::Reply>;

// The answer for a declared record: written by its codec, fields in declaration order.
template <class T>
shell::WrittenJson reply_record(const T& record) {
  return shell::WrittenJson(codec::to_text(record));
}
using Handler = CommandResult (*)(CommandCall&);

// The one handler of every command whose work is not part of this build yet:
// rejects with "command not available yet: {name}".
CommandResult not_available_yet(CommandCall& call);

inline constexpr size_t kMaxParams = 10;

struct CommandSpec {
  std::string_view name;
  Mode mode;
  ParamSpec params[kMaxParams];
  std::string_view result;
  std::string_view documentation;
  Handler handler = &not_available_yet;

  size_t param_count() const {
    size_t n = 0;
    while (n < kMaxParams && !params[n].name.empty()) ++n;
    return n;
  }
};

// The 153 commands in registry order.
std::span<const CommandSpec> command_table();

}  // namespace qel::app::type_bindings
