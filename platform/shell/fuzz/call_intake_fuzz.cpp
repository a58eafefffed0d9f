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

#include "common/repeated_keys.h"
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

// Values the same down to the kind of each number; values nesting deeper than the intake's limit
// are only compared for that.
bool same_value(const Json& a, const Json& b, std::size_t depth = 0) {
  if (depth == 0 && (nests_deeper_than(a, kMaxCallNesting) || nests_deeper_than(b, kMaxCallNesting)))
    return nests_deeper_than(a, kMaxCallNesting) && nests_deeper_than(b, kMaxCallNesting);
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(*x, *y, depth + 1)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i], depth + 1)) return false;
    }
    return true;
  }
  return a == b || (a.is_number_float() && a.dump() == b.dump());
}

// The quick reading of plain lines must give what the full reading gives.
void require_same_reading(const CallLine& quick, const CallLine& full) {
  require(quick.error == full.error);
  require(quick.id.has_value() == full.id.has_value());
  if (quick.id) require(same_value(*quick.id, *full.id));
  require(quick.call.has_value() == full.call.has_value());
  if (!quick.call) return;
  require(quick.call->command == full.call->command);
  require(same_value(std::get<Json>(quick.call->body), std::get<Json>(full.call->body)));
  require(quick.call->window == full.call->window && quick.call->webview == full.call->webview);
  require(quick.call->origin.local == full.call->origin.local && quick.call->origin.url == full.call->origin.url);
  // The same keys repeated inside the arguments, or none in both.
  const auto& a = quick.call->repeated_keys;
  const auto& b = full.call->repeated_keys;
  require(!a == !b);
  if (a) require(*a == *b);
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
  require_same_reading(line, read_call_line_in_full(input));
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
