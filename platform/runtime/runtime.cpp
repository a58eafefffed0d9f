/*
 * Draws the random bit that orders select's polling.
 */
#include "platform/runtime/runtime.h"

#include <random>

namespace qel::rt {

namespace detail {

bool coin_flip() {
  // One engine per thread, so calls need no lock.
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1U) != 0;
}

}  // namespace detail

}  // namespace qel::rt
