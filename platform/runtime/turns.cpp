/*
 * Holds the turn callbacks of the running work in thread-local slots, so code deep in a call can
 * end or keep turns without being handed them. A TurnScope swaps its callbacks in and restores the
 * previous ones, so scopes must end in reverse order on the thread that opened them.
 */
#include "platform/runtime/turns.h"

#include <utility>

namespace qel::rt {

namespace {
thread_local TurnEnds current_turns;
thread_local TurnsKept current_kept;
thread_local std::function<void()> told_in_line;
}  // namespace

TurnScope::TurnScope(TurnEnds ends, TurnsKept kept)
    : previous_(std::exchange(current_turns, std::move(ends))), previous_kept_(std::exchange(current_kept, std::move(kept))) {}

TurnScope::~TurnScope() {
  current_turns = std::move(previous_);
  current_kept = std::move(previous_kept_);
}

std::shared_ptr<void> keep_turns() { return current_kept ? current_kept() : nullptr; }

void in_line(std::string_view thing) {
  if (current_turns) current_turns(thing);
}

TellInLine::TellInLine(std::function<void()> told) { told_in_line = std::move(told); }

TellInLine::~TellInLine() { told_in_line = nullptr; }

namespace detail {
// Taking the word empties the slot, so one lock request at most gets it.
std::function<void()> take_told_in_line() { return std::exchange(told_in_line, nullptr); }
}  // namespace detail

}  // namespace qel::rt
