// select: waits on two receivers (channel, broadcast or one-shot receivers, in any mix) and
// answers the outcome of the first that is ready. Each round polls the two in a fresh random order,
// so a busy receiver cannot starve the other. "Ready" includes a receiver's own error (closed,
// lagged): that outcome is returned as the branch's Result.
//
//   auto r = rt::select(tokens, stop, {deadline, cancel});
//   if (!r) ...                                  // timeout / cancelled
//   else if (r->index() == 0) use(std::get<0>(*r));  // Result<Token>
//   else on_stop(std::get<1>(*r));
#pragma once

#include <variant>

#include "platform/runtime/wait.h"

namespace qel::rt {

namespace detail {
bool coin_flip();
}

template <class A, class B>
using Selected = std::variant<Result<typename A::value_type>, Result<typename B::value_type>>;

template <class A, class B>
Result<Selected<A, B>> select(A& a, B& b, const Until& u = {}) {
  using Out = std::optional<Result<Selected<A, B>>>;
  auto poll_a = [&](detail::Parker* p) -> Out {
    if (auto r = a.poll_recv(p)) return Selected<A, B>(std::in_place_index<0>, std::move(*r));
    return std::nullopt;
  };
  auto poll_b = [&](detail::Parker* p) -> Out {
    if (auto r = b.poll_recv(p)) return Selected<A, B>(std::in_place_index<1>, std::move(*r));
    return std::nullopt;
  };
  return detail::block(
      u,
      [&](detail::Parker* p) -> Out {
        // When the second is ready, the first has registered `p`: take it off again.
        if (detail::coin_flip()) {
          if (auto r = poll_a(p)) return r;
          if (auto r = poll_b(p)) {
            a.unpoll_recv(p);
            return r;
          }
        } else {
          if (auto r = poll_b(p)) return r;
          if (auto r = poll_a(p)) {
            b.unpoll_recv(p);
            return r;
          }
        }
        return std::nullopt;
      },
      [&](detail::Parker* p) {
        a.unpoll_recv(p);
        b.unpoll_recv(p);
      });
}

}  // namespace qel::rt
