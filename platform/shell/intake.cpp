#include "platform/shell/intake.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/environment.h"
#include "common/json_reader.h"
#include "common/repeated_keys.h"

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

RepeatedArgumentKeys arguments_repeats(const std::shared_ptr<const json::RepeatedKeys>& message) {
  const json::RepeatedKeys* args = message ? message->member("args") : nullptr;
  if (!args || args->empty()) return nullptr;
  // Shares the message's record, which lives as long as the arguments' part of it is needed.
  return RepeatedArgumentKeys(message, args);
}

bool nests_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  // Most arguments hold no containers at all: one look at the members, nothing to remember.
  if (std::none_of(value.cbegin(), value.cend(), [](const Json& child) { return child.is_structured(); })) return false;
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

std::size_t max_calls_in_flight_from_env() {
  const auto limit = env::whole_number_from_env("QEL_MAX_CALLS_IN_FLIGHT", "a whole number",
                                                "the default of " + std::to_string(kDefaultMaxCallsInFlight) +
                                                    " is used",
                                                SIZE_MAX);
  return limit ? static_cast<std::size_t>(*limit) : kDefaultMaxCallsInFlight;
}

std::string too_deep_text(std::string_view command) {
  return "arguments of command " + std::string(command) + " nest deeper than " + std::to_string(kMaxCallNesting) +
         " levels";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A member's value as the quick reading below met it: a string without escapes or bytes outside
// ASCII as its text, any other value parsed.
struct QuickValue {
  bool present = false;
  bool plain = false;
  std::string_view text;  // plain
  Json value;             // not plain
  // Keys the container's text repeated (kept for the arguments only).
  RepeatedArgumentKeys repeats;
};

// Reads the value at `at` (past it on success). Strings and whole numbers that need no decoding
// are taken as they stand; every other value is parsed on its own by nlohmann's parser, as it
// would be within the line (with the keys it repeats when `repeats` is asked for). False for
// anything the full reading should judge.
bool read_quick_value(std::string_view s, std::size_t& at, QuickValue& out, bool repeats = false) {
  std::size_t i = at;
  char c = s[i];
  std::size_t end;  // one past the value's text
  if (c == '"') {
    bool plain = true;
    for (end = i + 1; end < s.size(); ++end) {
      auto b = static_cast<unsigned char>(s[end]);
      if (b == '"') break;
      if (b < 0x20) return false;
      if (b == '\\') {
        plain = false;
        ++end;
      } else if (b >= 0x80) {
        plain = false;
      }
    }
    if (end >= s.size()) return false;
    ++end;
    if (plain) {
      out.plain = true;
      out.text = s.substr(i + 1, end - i - 2);
      at = end;
      return true;
    }
  } else if (c == '{' || c == '[') {
    if (s.compare(i, 2, "{}") == 0) {
      out.value = Json::object();
      at = i + 2;
      return true;
    }
    // The extent of the container: brackets outside strings; the parser checks that they match.
    int depth = 0;
    for (end = i; end < s.size(); ++end) {
      char b = s[end];
      if (b == '"') {
        for (++end; end < s.size() && s[end] != '"'; ++end) {
          if (s[end] == '\\') ++end;
        }
        if (end >= s.size()) return false;
      } else if (b == '{' || b == '[') {
        ++depth;
      } else if ((b == '}' || b == ']') && --depth == 0) {
        break;
      }
    }
    if (end >= s.size()) return false;
    ++end;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    bool digits = c != '-';
    for (end = i; end < s.size(); ++end) {
      char b = s[end];
      if (b >= '0' && b <= '9') continue;
      if (b != '-' && b != '+' && b != '.' && b != 'e' && b != 'E') break;
      digits = false;
    }
    std::size_t length = end - i;
    // Up to 19 digits always fit 64 bits; the parser reads any other number.
    if (digits && length <= 19 && (length == 1 || c != '0')) {
      std::uint64_t n = 0;
      std::from_chars(s.data() + i, s.data() + end, n);
      out.value = Json(n);
      at = end;
      return true;
    }
  } else if (s.compare(i, 4, "null") == 0) {
    out.value = nullptr;
    at = i + 4;
    return true;
  } else if (s.compare(i, 4, "true") == 0) {
    out.value = true;
    at = i + 4;
    return true;
  } else if (s.compare(i, 5, "false") == 0) {
    out.value = false;
    at = i + 5;
    return true;
  } else {
    return false;
  }
  if (repeats) {
    json::ParsedWithRepeats parsed = json::parse_keeping_repeats(s.substr(i, end - i));
    out.value = std::move(parsed.value);
    out.repeats = std::move(parsed.repeats);
  } else {
    out.value = Json::parse(s.substr(i, end - i), nullptr, false);
  }
  if (out.value.is_discarded()) return false;
  at = end;
  return true;
}

std::string quick_text(QuickValue& v) {
  return v.plain ? std::string(v.text) : std::move(v.value.get_ref<std::string&>());
}

bool quick_string(const QuickValue& v) { return v.plain || v.value.is_string(); }

// The call of a line that is a JSON object of known members with plain keys, each met once and of
// the type it needs, read without building the object; none for every other line, which the full
// reading takes (it alone gives the errors).
std::optional<CallLine> read_quick_call_line(std::string_view s) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  skip_space();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  skip_space();
  QuickValue id, cmd, args, window, origin;
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= s.size() || s[i] != '"') return std::nullopt;
      std::size_t k = ++i;
      for (; k < s.size() && s[k] != '"'; ++k) {
        auto b = static_cast<unsigned char>(s[k]);
        if (b == '\\' || b < 0x20 || b >= 0x80) return std::nullopt;
      }
      if (k >= s.size()) return std::nullopt;
      std::string_view key = s.substr(i, k - i);
      i = k + 1;
      skip_space();
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      ++i;
      skip_space();
      QuickValue* slot = key == "id"       ? &id
                         : key == "cmd"    ? &cmd
                         : key == "args"   ? &args
                         : key == "window" ? &window
                         : key == "origin" ? &origin
                                           : nullptr;
      if (!slot || slot->present || i >= s.size() || !read_quick_value(s, i, *slot, slot == &args)) return std::nullopt;
      slot->present = true;
      skip_space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != s.size()) return std::nullopt;
  if (!cmd.present || !quick_string(cmd)) return std::nullopt;
  if (id.present && !id.plain && nests_deeper_than(id.value, kMaxCallNesting)) return std::nullopt;
  if (args.present && (args.plain || !args.value.is_object())) return std::nullopt;
  if (window.present && !quick_string(window)) return std::nullopt;
  CallLine out;
  if (id.present) out.id = id.plain ? Json(std::string(id.text)) : std::move(id.value);
  IncomingCall call;
  call.command = quick_text(cmd);
  if (args.present) {
    call.body = std::move(args.value);
    call.repeated_keys = std::move(args.repeats);
  }
  if (window.present) call.window = call.webview = quick_text(window);
  if (origin.present) call.origin = CallOrigin::remote(quick_string(origin) ? quick_text(origin) : std::string());
  out.call = std::move(call);
  return out;
}

}  // namespace

CallLine read_call_line(std::string_view line) {
  if (auto quick = read_quick_call_line(line)) return std::move(*quick);
  return read_call_line_in_full(line);
}

CallLine read_call_line_in_full(std::string_view line) {
  CallLine out;
  // nlohmann's parser keeps its open containers on the heap, so any nesting parses; the members
  // are checked before anything walks them recursively.
  json::ParsedWithRepeats parsed = json::parse_keeping_repeats(line);
  Json& message = parsed.value;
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
    call.repeated_keys = arguments_repeats(parsed.repeats);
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
  std::string head;
  head.reserve(48);
  head += "{\"id\":";
  append_reply_text(head, id);
  head += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  return framed_reply_text(head, std::move(value), "}");
}

std::string invalid_line_reply(const CallLine& line) {
  if (line.id) return answer_line(*line.id, false, Json(line.error));
  return reply_text(Json{{"error", line.error}});
}

}  // namespace qel::shell
