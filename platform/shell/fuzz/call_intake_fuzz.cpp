// Any byte string, read as a line of the headless program and as a message of the page bridge, must
// give a call or that line's error; every call then goes through the shell's intake (nesting bound,
// call limit, permission check) to a command that reads its arguments with the shell's readers.
// Every answer must be one valid JSON line, and nothing may throw or crash on the way.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/args.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/intake.h"
#include "platform/shell/page_message.h"
#include "platform/shell/ui_assets.h"

namespace {

using namespace qel::shell;

void require(bool condition) {
  if (!condition) std::abort();
}

// A command with one parameter of each kind the shell reads.
bool read_every_argument(Invocation& inv) {
  if (inv.command.rfind("plugin:", 0) == 0) return false;
  for (std::string_view param : {"value", "file_path", "model_id", "x"}) {
    (void)arg<Json>(inv, param);
    (void)arg<std::string>(inv, param);
    (void)arg<std::int64_t>(inv, param);
    (void)arg<std::uint32_t>(inv, param);
    (void)arg<double>(inv, param);
    (void)arg<bool>(inv, param);
    (void)arg<std::vector<std::string>>(inv, param);
    (void)optional_arg<std::map<std::string, Json>>(inv, param);
    (void)optional_arg<std::vector<std::int64_t>>(inv, param);
  }
  auto value = arg<Json>(inv, "value");
  if (inv.command.size() % 2 == 0) {
    inv.reply.settle(std::move(value));
  } else if (value.ok() && value->is_string()) {
    // Text the command wrote itself: the shell must refuse what is not JSON.
    inv.reply.resolve(WrittenJson(value->get<std::string>()));
  } else {
    inv.reply.reject(Json(inv.command));
  }
  return true;
}

struct Intake {
  std::shared_ptr<HeadlessShell> shell;
  std::vector<std::string> answers;

  Intake() {
    shell = HeadlessShell::create(build_application_context(qel::ui::interface_assets()).value(), nullptr);
    shell->set_dispatcher(read_every_argument);
    shell->set_max_calls_in_flight(1);
  }

  // Runs one call through the intake on this thread (standing in for the main thread); the test
  // command answers at once, so every call is answered before this returns.
  void run(IncomingCall call, const Json& id) {
    answers.clear();
    shell->handle_call(std::move(call), [this, id](bool ok, Reply value) { answers.push_back(answer_line(id, ok, value)); });
    require(answers.size() == 1);
    require(Json::accept(answers[0]));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Intake intake;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  CallLine line = read_call_line(input);
  if (line.id) require(!nests_deeper_than(*line.id, kMaxCallNesting));
  if (line.call) {
    require(line.error.empty());
    require(std::holds_alternative<Json>(line.call->body) && std::get<Json>(line.call->body).is_object());
    intake.run(std::move(*line.call), line.id ? *line.id : Json(nullptr));
  } else {
    require(line.error.rfind(kInvalidInputLine, 0) == 0);
    require(Json::accept(invalid_line_reply(line)));
  }

  for (std::string_view page : {"qel://localhost/index.html", "http://127.0.0.1:8080/frame.html", ""}) {
    auto message = read_page_message(input, "secret", page, "main");
    if (!message) continue;
    require(!message->command.empty());
    if (message->origin.local) require(page == "qel://localhost/index.html");
    intake.run(std::move(*message), Json(1));
  }
  return 0;
}
