#include "platform/agent/sse.h"

namespace qel::agent::detail {

bool SseParser::feed(std::string_view bytes, const OnData& on_data) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      if (!line(on_data)) return false;
      continue;
    }
    line_.push_back(c);
  }
  return true;
}

bool SseParser::finish(const OnData& on_data) {
  if (!line_.empty() && !line(on_data)) return false;
  return dispatch(on_data);
}

bool SseParser::line(const OnData& on_data) {
  std::string l;
  l.swap(line_);
  if (l.empty()) return dispatch(on_data);
  if (l.front() == ':') return true;
  std::string_view field(l);
  std::string_view value;
  if (auto colon = field.find(':'); colon != std::string_view::npos) {
    value = field.substr(colon + 1);
    field = field.substr(0, colon);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  }
  return true;
}

bool SseParser::dispatch(const OnData& on_data) {
  if (!has_data_) return true;
  has_data_ = false;
  std::string data;
  data.swap(data_);
  return on_data(std::move(data));
}

}  // namespace qel::agent::detail
