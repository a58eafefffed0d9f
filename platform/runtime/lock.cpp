#include "platform/runtime/lock.h"

#include <algorithm>

#include "platform/runtime/turns.h"

namespace qel::rt::detail {

void FairLock::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

// Hands the lock to the head of the queue for as long as the head fits.
void FairLock::grant_locked() {
  while (!queue_.empty() && free_for(queue_.front()->exclusive)) {
    Request* r = queue_.front();
    queue_.pop_front();
    take(r->exclusive);
    r->granted = true;
    r->parker->unpark();
  }
}

Status FairLock::acquire(bool exclusive, const Until& u) {
  // Whom this request tells once it stands in line (TellInLine).
  const std::function<void()> told = take_told_in_line();
  const std::function<void()>* in_line = told ? &told : nullptr;
  WaitScope ws(u);
  std::unique_lock lk(m_);
  if (ws.cancelled()) return Err(cancelled_error());
  if (queue_.empty() && free_for(exclusive)) {
    take(exclusive);
    lk.unlock();
    if (in_line && *in_line) (*in_line)();
    return Ok();
  }
  Request req{exclusive, &ws.parker()};
  queue_.push_back(&req);
  if (in_line && *in_line) {
    lk.unlock();
    (*in_line)();
    lk.lock();
  }
  for (;;) {
    if (req.granted) return Ok();
    if (auto why = ws.stop_reason()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &req));
      // Leaving may let those behind in: readers queued behind a departing writer.
      grant_locked();
      return Err(std::move(*why));
    }
    lk.unlock();
    ws.park();
    lk.lock();
  }
}

bool FairLock::try_acquire(bool exclusive) {
  std::lock_guard lk(m_);
  if (!queue_.empty() || !free_for(exclusive)) return false;
  take(exclusive);
  return true;
}

void FairLock::release(bool exclusive) {
  std::lock_guard lk(m_);
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_locked();
}

}  // namespace qel::rt::detail
