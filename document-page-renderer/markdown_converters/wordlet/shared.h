// An optional record kept behind a shared pointer. A document repeats a handful of formatting
// records over thousands of runs, paragraphs and cells; those read from identical markup share one
// copy (see read_shared in reading.h), and an absent record costs a pointer.
//
// It reads like std::optional<T>: `if (run.properties && run.properties->bold)`, `*p.properties`,
// value(), value_or(). Reading never copies. Writing goes through assignment, emplace() or
// mutate(), which first makes the value the holder's own when others share it, so a change never
// shows through another record.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace wordlet_oxml {

template <class T>
class Shared {
 public:
  using value_type = T;

  Shared() = default;
  Shared(std::nullopt_t) {}
  Shared(const T& value) : p_(std::make_shared<T>(value)) {}
  Shared(T&& value) : p_(std::make_shared<T>(std::move(value))) {}
  Shared(const std::optional<T>& value) {
    if (value) p_ = std::make_shared<T>(*value);
  }
  Shared(std::optional<T>&& value) {
    if (value) p_ = std::make_shared<T>(std::move(*value));
  }
  // Holds the value `p` points to, shared with whoever else holds it.
  static Shared adopt(std::shared_ptr<T> p) {
    Shared s;
    s.p_ = std::move(p);
    return s;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  const std::shared_ptr<T>& pointer() const noexcept { return p_; }

  void reset() noexcept { p_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_shared<T>(std::forward<Args>(args)...);
    return *p_;
  }
  // The value, to change in place; a default one is made when absent.
  T& mutate() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() > 1) {
      p_ = std::make_shared<T>(*p_);
    }
    return *p_;
  }

  friend bool operator==(const Shared& a, const Shared& b) {
    if (a.p_ == b.p_) return true;
    return a.p_ && b.p_ && *a.p_ == *b.p_;
  }
  friend bool operator==(const Shared& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const Shared& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace wordlet_oxml
