#include "platform/agent/sse.h"

namespace qel::agent::detail {

namespace {

// Where the line at `pos` ends (its CR or LF), or npos. One look at each byte.
size_t line_end(std::string_view bytes, size_t pos) {
  for (size_t i = pos; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool SseParser::feed(std::string_view bytes, const OnData& on_data) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[pos] == '\n') {  // the LF of a CRLF
        ++pos;
        continue;
      }
    }
    const size_t end = line_end(bytes, pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      break;
    }
    after_cr_ = bytes[end] == '\r';
    const std::string_view piece = bytes.substr(pos, end - pos);
    pos = end + 1;
    // A line that lies whole in this feed is read where it is; one begun in an earlier feed is
    // completed in line_, which keeps its room for the next.
    bool go_on;
    if (line_.empty()) {
      go_on = line(piece, on_data);
    } else {
      line_.append(piece);
      go_on = line(line_, on_data);
      line_.clear();
    }
    if (!go_on) return false;
  }
  return true;
}

bool SseParser::finish(const OnData& on_data) {
  if (!line_.empty()) {
    const bool go_on = line(line_, on_data);
    line_.clear();
    if (!go_on) return false;
  }
  return dispatch(on_data);
}

bool SseParser::line(std::string_view l, const OnData& on_data) {
  if (l.empty()) return dispatch(on_data);
  if (l.front() == ':') return true;
  std::string_view field = l;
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
  // The data goes out in the spare buffer; the room the reader leaves in it holds the next
  // event's data.
  spare_.swap(data_);
  data_.clear();
  const bool go_on = on_data(std::move(spare_));
  spare_.clear();
  return go_on;
}

}  // namespace qel::agent::detail
