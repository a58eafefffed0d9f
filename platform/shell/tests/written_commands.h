// Test commands that answer or emit written JSON text, shared by the headless and the GTK tests.
#pragma once

#include "platform/shell/args.h"
#include "platform/shell/shell.h"

namespace qel::shell::testing {

// test_written: answers argument `text` as written JSON (as the error when `ok` is false).
// test_writer_text: answers `text` as the JSON text writer's own output.
// test_emit_written: emits `text` as the payload of event "written"; answers "sent" or "refused".
// test_pieces: answers the strings of `parts` as a text written in pieces; with `fail_after` N,
// (`failAfter`) it puts the first N, then `close` (when given), and fails with `error` ("broken");
// with `off_loop` (`offLoop`) answered from a task.
// False for any other command.
inline bool dispatch_written(Invocation& inv) {
  if (inv.command == "test_pieces") {
    auto parts = arg<std::vector<std::string>>(inv, "parts");
    if (!parts.ok()) return true;
    const auto fail_after = optional_arg<int>(inv, "fail_after").value_or(std::nullopt);
    const auto close = optional_arg<std::string>(inv, "close").value_or(std::nullopt);
    const Json error = optional_arg<Json>(inv, "error").value_or(std::nullopt).value_or(Json("broken"));
    WrittenJson written = WrittenJson::by_pieces(
        [parts = *parts, fail_after, close, error](const WrittenJson::Put& put) -> Result<void, Json> {
          for (size_t i = 0; i < parts.size(); ++i) {
            if (fail_after && static_cast<int>(i) == *fail_after) {
              if (close) put(*close);
              return Err(error);
            }
            put(parts[i]);
          }
          return {};
        });
    if (optional_arg<bool>(inv, "off_loop").value_or(std::nullopt).value_or(false)) {
      auto reply = std::make_shared<CallContext>(std::move(inv.reply));
      inv.app->spawn([reply, written = std::move(written)]() mutable { reply->resolve(std::move(written)); });
    } else {
      inv.reply.resolve(std::move(written));
    }
    return true;
  }
  if (inv.command != "test_written" && inv.command != "test_emit_written" && inv.command != "test_writer_text")
    return false;
  auto text = arg<std::string>(inv, "text");
  if (!text.ok()) return true;  // the dropped call is rejected
  if (inv.command == "test_writer_text") {
    inv.reply.resolve(WrittenJson::by_writer(*text));
  } else if (inv.command == "test_emit_written") {
    inv.reply.resolve(inv.app->emit("written", WrittenJson(*text)).ok() ? "sent" : "refused");
  } else if (arg<bool>(inv, "ok").value_or(true)) {
    inv.reply.resolve(WrittenJson(*text));
  } else {
    inv.reply.reject(WrittenJson(*text));
  }
  return true;
}

}  // namespace qel::shell::testing
