// The process-wide in-memory log store shared by the interface and the native side. Entries are
// only appended or all removed at once; nothing of it is written to disk.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::app::log_buffer {

// The thing the calls that append entries stand in the order of calls on (rt::in_line): a call's
// turn on the log ends once its entry is stored, so that get_logs and clear_logs sent after it see
// that entry.
inline constexpr std::string_view kLogThing = "log";

// Stores one entry; a metadata value that is not an object becomes {}; "timestamp" is set to the
// time of storing (RFC 3339, offset +00:00).
void push_entry(std::string message, nlohmann::json metadata);
// "[YYYY-MM-DD HH:MM:SS] message\n" per entry, then "  Metadata: {compact JSON}\n" when the
// metadata has a key.
std::string render_text();
void clear_entries();
// 8 lowercase hex digits of BLAKE3(salt of this run + text).
std::string short_digest(std::string_view text);

}  // namespace qel::app::log_buffer
