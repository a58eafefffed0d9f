// What a stand-in server saw of one request.
#pragma once

#include <map>
#include <string>

namespace qel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                         // raw request target, percent-encoding and query kept
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;

  // The header's value, or empty when it was not sent.
  std::string header(const std::string& lower_case_name) const {
    auto it = headers.find(lower_case_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& lower_case_name) const { return headers.count(lower_case_name) > 0; }
};

}  // namespace qel::testing
