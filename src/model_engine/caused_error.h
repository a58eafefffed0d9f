// An error value that keeps the errors it was caused by, outermost first. `message` is the text
// of this error alone; `chain()` joins it with its causes ("outer: inner: innermost").
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace qel::model_engine {

struct CausedError {
  std::string message;
  std::vector<std::string> causes;  // the direct cause first

  CausedError() = default;
  explicit CausedError(std::string msg) : message(std::move(msg)) {}
  // A new error `msg` caused by `cause` (whose own causes follow it).
  CausedError(std::string msg, const CausedError& cause);
  CausedError(std::string msg, const Error& cause);

  std::string chain() const;
  bool operator==(const CausedError&) const = default;
};

template <class T>
using CausedResult = Result<T, CausedError>;

}  // namespace qel::model_engine
