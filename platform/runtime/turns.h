// The turns of the work running on a thread on the things it names, in the order their callers
// were read (the command frame's call order). Work that has taken its place in a queue that keeps
// that order from there on (a fair lock's) says so with in_line: its turn on the thing ends, and
// the work behind it on the thing goes on. Outside a TurnScope in_line does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace qel::rt {

using TurnEnds = std::function<void(std::string_view thing)>;
// Keeps the work's turns past the end of its call, for as long as the handle it gives lives.
using TurnsKept = std::function<std::shared_ptr<void>()>;

// The thread's turns for the scope's length (an enclosing scope's come back after it).
class TurnScope {
 public:
  explicit TurnScope(TurnEnds ends, TurnsKept kept = {});
  ~TurnScope();
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;

 private:
  TurnEnds previous_;
  TurnsKept previous_kept_;
};

// Work that goes on after its call is answered (a download session writing its files) keeps the
// turns of that call on the things it writes for as long as it holds the handle; the calls behind
// it on them wait until then. Null outside a TurnScope (nothing is kept).
std::shared_ptr<void> keep_turns();

// The work on this thread stands in line for `thing`: its turn on it ends.
void in_line(std::string_view thing);

// The next request of this thread for a Mutex or RwLock (lock, read, write) runs `told` once it
// holds the lock or stands in its queue, outside the queue's own lock: from then on the arrival
// order at that lock is kept. It does not run for a request cancelled at once; the scope's end
// drops a word no request took.
class TellInLine {
 public:
  explicit TellInLine(std::function<void()> told);
  ~TellInLine();
  TellInLine(const TellInLine&) = delete;
  TellInLine& operator=(const TellInLine&) = delete;
};

namespace detail {
// The word of the thread's TellInLine, taken by its next lock request.
std::function<void()> take_told_in_line();
}  // namespace detail

}  // namespace qel::rt
