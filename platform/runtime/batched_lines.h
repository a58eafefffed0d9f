// Line reading in batches, for a writer that writes many small pieces (a server logging every
// step of every token): the reader of process.h's read_lines, waiting a little after each read so
// that what is written meanwhile comes in one read instead of one wake-up a piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/runtime/process.h"

namespace qel::rt {

// Once `batched` answers true (asked after each read until it does; at once when on_line has
// answered false and the reader only drains), the reader waits `pause` after each read that did
// not fill its buffer. The pipe is asked to hold `pipe_bytes` (best effort), so that the writer
// does not block while the reader waits. The lines, their order and their end are those of
// read_lines; only when they are read changes, by at most `pause`.
struct LineBatching {
  std::chrono::milliseconds pause{0};  // zero: every read as soon as there is something to read
  std::function<bool()> batched{};     // none: from the first read on
  size_t pipe_bytes = 1 << 20;
};

void read_lines(UniqueFd fd, const std::function<bool(std::string_view)>& on_line, const LineBatching& batching,
                size_t max_line = 1 << 20);

// spawn_line_reader with the reads batched.
void spawn_batched_line_reader(UniqueFd fd, std::function<bool(std::string_view)> on_line,
                               std::function<void()> on_end, LineBatching batching);

}  // namespace qel::rt
