// Test commands that answer or emit written JSON text, shared by the headless and the GTK tests.
#pragma once

#include "platform/shell/args.h"
#include "platform/shell/shell.h"

namespace qel::shell::testing {

// test_written: answers argument `text` as written JSON (as the error when `ok` is false).
// test_writer_text: answers `text` as the JSON text writer's own output.
// test_emit_written: emits `text` as the payload of event "written"; answers "sent" or "refused".
// False for any other command.
inline bool dispatch_written(Invocation& inv) {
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
