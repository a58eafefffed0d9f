#include "platform/shell/intake.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/json_reader.h"

namespace qel::shell {

namespace {

std::string invalid_line(std::string_view what) {
  return std::string(kInvalidInputLine) + ": " + std::string(what);
}

std::string too_deep(std::string_view member) {
  return "`" + std::string(member) + "` nests deeper than " + std::to_string(kMaxCallNesting) + " levels";
}

// The id of a line that is not valid JSON, when its top-level object names one before the fault.
std::optional<Json> id_before_fault(std::string_view line) {
  // The object itself is one level; the id may nest as deep as any call id.
  json::TextReader reader(line, static_cast<int>(kMaxCallNesting) + 1);
  if (!reader.begin_object().ok()) return std::nullopt;
  for (;;) {
    auto key = reader.next_key();
    if (!key.ok() || !*key) return std::nullopt;
    if (**key == "id") {
      auto id = reader.take_value();
      if (!id.ok()) return std::nullopt;
      return std::move(id).value();
    }
    if (!reader.skip().ok()) return std::nullopt;
  }
}

}  // namespace

bool nests_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  struct Frame {
    const Json* node;
    Json::const_iterator next;
  };
  std::vector<Frame> open;
  open.push_back({&value, value.cbegin()});
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.node->cend()) {
      open.pop_back();
      continue;
    }
    const Json& child = *top.next;
    ++top.next;
    if (!child.is_structured()) continue;
    if (open.size() >= limit) return true;
    open.push_back({&child, child.cbegin()});
  }
  return false;
}

Result<std::size_t> max_calls_in_flight_from_env() {
  const char* value = std::getenv("QEL_MAX_CALLS_IN_FLIGHT");
  if (!value || !*value) return kDefaultMaxCallsInFlight;
  std::string_view text(value);
  std::size_t limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size() || limit == 0) {
    return Err("QEL_MAX_CALLS_IN_FLIGHT must be a whole number from 1: " + std::string(text));
  }
  return limit;
}

std::string too_deep_text(std::string_view command) {
  return "arguments of command " + std::string(command) + " nest deeper than " + std::to_string(kMaxCallNesting) +
         " levels";
}

CallLine read_call_line(std::string_view line) {
  CallLine out;
  // nlohmann's parser keeps its open containers on the heap, so any nesting parses; the members
  // are checked before anything walks them recursively.
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    out.id = id_before_fault(line);
    out.error = kInvalidInputLine;
    return out;
  }
  if (!message.is_object()) {
    out.error = kInvalidInputLine;
    return out;
  }
  if (auto id = message.find("id"); id != message.end()) {
    if (nests_deeper_than(*id, kMaxCallNesting)) {
      out.error = invalid_line(too_deep("id"));
      return out;
    }
    out.id = std::move(*id);
  }
  IncomingCall call;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    out.error = invalid_line("`cmd` is not a command name");
    return out;
  }
  call.command = std::move(cmd->get_ref<std::string&>());
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object()) {
      out.error = invalid_line("`args` is not an object");
      return out;
    }
    // Moved, not copied: the shell's intake checks its nesting.
    call.body = std::move(*args);
  }
  if (auto window = message.find("window"); window != message.end()) {
    if (!window->is_string()) {
      out.error = invalid_line("`window` is not a string");
      return out;
    }
    call.window = call.webview = window->get<std::string>();
  }
  if (auto origin = message.find("origin"); origin != message.end()) {
    // Any origin given marks a foreign page; one that is not an address matches no grant.
    call.origin = CallOrigin::remote(origin->is_string() ? origin->get<std::string>() : std::string());
  }
  out.call = std::move(call);
  return out;
}

std::string answer_line(const Json& id, bool ok, Reply value) {
  std::string head = "{\"id\":" + reply_text(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  if (auto* written = std::get_if<WrittenJson>(&value)) {
    // A written answer may be large: the line is made in its own buffer, which the writer leaves
    // room in, instead of a copy.
    std::string line = std::move(written->text);
    line.reserve(line.size() + head.size() + 1);
    line.insert(0, head);
    line += '}';
    return line;
  }
  return head + reply_text(value) + '}';
}

std::string invalid_line_reply(const CallLine& line) {
  if (line.id) return answer_line(*line.id, false, Json(line.error));
  return reply_text(Json{{"error", line.error}});
}

}  // namespace qel::shell
