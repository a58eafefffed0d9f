// Server-sent events: splits a byte stream into events and hands over the data of each
// ("data:" lines of one event joined with "\n"). Lines may end in LF, CRLF or CR and may be cut
// anywhere between feeds; comment lines and other fields are skipped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qel::agent::detail {

class SseParser {
 public:
  // Called with the data of each complete event; answers false to stop parsing.
  using OnData = std::function<bool(std::string&&)>;

  // False once `on_data` asked to stop.
  bool feed(std::string_view bytes, const OnData& on_data);
  // End of input: an event still being gathered is handed over.
  bool finish(const OnData& on_data);

 private:
  bool line(std::string_view l, const OnData& on_data);
  bool dispatch(const OnData& on_data);

  std::string line_;
  std::string data_;
  std::string spare_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace qel::agent::detail
