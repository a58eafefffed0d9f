#include "platform/runtime/runtime.h"

#include <random>

namespace qel::rt {

Error full_error() { return Error("channel full", errc::kFull); }
Error empty_error() { return Error("channel empty", errc::kEmpty); }

namespace detail {

bool coin_flip() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1U) != 0;
}

}  // namespace detail

}  // namespace qel::rt
