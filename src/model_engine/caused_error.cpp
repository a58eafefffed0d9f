/*
 * Flattens nested errors into one list of texts, so an error holds copies of its causes' messages.
 */
#include "src/model_engine/caused_error.h"

namespace qel::model_engine {

CausedError::CausedError(std::string msg, const CausedError& cause) : message(std::move(msg)) {
  causes.reserve(cause.causes.size() + 1);
  causes.push_back(cause.message);
  causes.insert(causes.end(), cause.causes.begin(), cause.causes.end());
}

// Only the text of the plain error is kept; its `kind` is dropped.
CausedError::CausedError(std::string msg, const Error& cause) : message(std::move(msg)), causes{cause.message} {}

std::string CausedError::chain() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace qel::model_engine
