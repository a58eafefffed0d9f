// Visitor made of several lambdas, for std::visit over a variant: Overload{[](A){...}, [](B){...}}.
#pragma once

namespace qel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace qel
