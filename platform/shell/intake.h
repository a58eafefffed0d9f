// Reading interface calls as they arrive from outside: the headless program's input lines (the page
// bridge's messages are read in page_message.h). Nothing here trusts the input: every fault is the call's own error, the
// nesting of the values that are copied, echoed or written again is bounded, and no member is read
// with a type it may not have.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/call.h"
#include "platform/shell/shell.h"

namespace qel::shell {

// The deepest nesting of arrays and objects that a call's arguments (the argument object counting
// as one level) or the headless program's call id may have.
inline constexpr std::size_t kMaxCallNesting = 128;

// Whether arrays and objects nest more than `limit` levels in `value` (a scalar has none, [] and {}
// one, [[1]] two). Walks without recursion and stops as soon as the limit is passed.
bool nests_deeper_than(const Json& value, std::size_t limit);

// "arguments of command {name} nest deeper than 128 levels"
std::string too_deep_text(std::string_view command);

// The limit of calls under way at once (Shell::set_max_calls_in_flight): the environment variable
// QEL_MAX_CALLS_IN_FLIGHT, a whole number from 1, else kDefaultMaxCallsInFlight (a value that is
// not one is named in a WARN line, common/environment.h).
std::size_t max_calls_in_flight_from_env();

// The repeated keys of a message's "args" member, from the repeated keys of the whole message.
RepeatedArgumentKeys arguments_repeats(const std::shared_ptr<const json::RepeatedKeys>& message);

// The headless program's reply to a line that is not a call.
inline constexpr std::string_view kInvalidInputLine = "invalid input line";

// One input line of the headless program, read: {"id": any, "cmd": name, "args": {...},
// "window": label, "origin": page address}.
struct CallLine {
  // The call's id whenever one could be read, also from a line that is otherwise broken.
  std::optional<Json> id;
  // The call, when the line is one; otherwise `error` says why not.
  std::optional<IncomingCall> call;
  std::string error;
};

// Lines that are not JSON objects give "invalid input line"; a member of the wrong type gives
// "invalid input line: {what}". A missing "args" is {}, a missing "window" is "main"; an "origin"
// that is present makes the call a foreign one, whatever its type. Keys repeated inside "args" are
// kept in the call's `repeated_keys` (a repeated member of the line itself: the last one counts).
CallLine read_call_line(std::string_view line);
// The same reading without the quick way through plain lines that read_call_line takes (an object
// of the known members, plain keys, each once): the same call or error for every line.
CallLine read_call_line_in_full(std::string_view line);

// The headless program's answer line: {"id":...,"ok":true,"value":...} or {"id":...,"ok":false,"error":...}.
std::string answer_line(const Json& id, bool ok, Reply value);
// The line for input that is not a call: the answer of its id, or {"error":...} when none was read.
std::string invalid_line_reply(const CallLine& line);

}  // namespace qel::shell
