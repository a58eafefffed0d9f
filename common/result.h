// Result values: every fallible operation that crosses a module boundary answers one of these
// instead of throwing. An Error carries a message text (exactly what callers may show or
// forward) and an optional machine-readable kind.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

// Equality covers both message and kind, so the same text under two kinds makes two different
// errors.
struct Error {
  std::string message;
  std::string kind;  // empty unless the caller needs to tell errors apart

  Error() = default;
  explicit Error(std::string msg, std::string k = {}) : message(std::move(msg)), kind(std::move(k)) {}
  bool operator==(const Error&) const = default;
};

// Marks a value as a failure. Result has a separate constructor for this wrapper, so a function
// returning Result<std::string> can tell returned text from an error.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<Error> Err(std::string message, std::string kind = {}) {
  return {Error(std::move(message), std::move(kind))};
}
// A string literal takes this overload, since a non-template wins the tie with the template above,
// which would wrap a bare const char* instead of an Error.
inline Unexpected<Error> Err(const char* message) { return {Error(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Takes anything T can be built from, explicit constructors included, so a function returning
  // Result<std::string> can return "abc". Result and T are excluded, which leaves them to the
  // copy, move and T constructors.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. Where NDEBUG removes the assert, std::get throws std::bad_variant_access on
  // a failed Result.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Gives a reference into this Result, not a new object, so the value of a temporary Result must
  // be consumed within the same expression.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Index 0 is success and index 1 failure. Access by index rather than by type keeps this working
  // when T and E are the same type.
  std::variant<T, E> v_;
};

// Result<void>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : e_(E(std::move(u.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  // Holds a value exactly when the operation failed, so a default-constructed Result<void> is a
  // success.
  std::optional<E> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace qel

// Propagate an error from an expression yielding a Result: QEL_TRY(auto x, expr); or QEL_TRY_VOID(expr);
#define QEL_CONCAT_INNER(a, b) a##b
// The extra step lets __LINE__ expand before pasting, giving a name such as qel_try_42 instead of
// qel_try___LINE__.
#define QEL_CONCAT(a, b) QEL_CONCAT_INNER(a, b)
// Expands to several statements so that decl stays visible afterwards. It therefore needs braces
// under an if, and two uses on one source line would clash on tmp.
#define QEL_TRY_IMPL(tmp, decl, expr)         \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return ::qel::Err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define QEL_TRY(decl, expr) QEL_TRY_IMPL(QEL_CONCAT(qel_try_, __LINE__), decl, expr)
// The do-while makes this a single statement, and its own scope lets the fixed name qel_try_v be
// used repeatedly in one function.
#define QEL_TRY_VOID(expr)                                                   \
  do {                                                                       \
    auto qel_try_v = (expr);                                                 \
    if (!qel_try_v.ok()) return ::qel::Err(std::move(qel_try_v).error());    \
  } while (0)
