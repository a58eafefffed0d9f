// Request heads that a loopback server must refuse rather than read (RFC 9112): white space
// between a field name and its colon, a NUL or another control character in a value or in the
// request line, a field line folded onto the one before (obs-fold), a line without a name or a
// colon. Each request is followed by a second, well-formed one on the same connection, as a
// smuggled request would be: a server that refuses the head answers 400, closes the connection,
// and answers nothing after it.
#pragma once

#include <string>
#include <vector>

namespace qel::testing {

struct MalformedHead {
  std::string what;
  std::string bytes;  // the whole request, then the second one
};

// The requests for `target` on a server reached as `host`; `second` is the request that follows.
inline std::vector<MalformedHead> malformed_heads(const std::string& target, const std::string& host,
                                                  const std::string& second) {
  const std::string line = "GET " + target + " HTTP/1.1\r\n";
  const std::string host_line = "Host: " + host + "\r\n";
  auto request = [&](const std::string& fields) { return line + fields + "\r\n\r\n" + second; };
  const std::string length = std::to_string(second.size());
  return {
      {"white space before the colon", request(host_line + "Content-Length : " + length)},
      {"a tab before the colon", request(host_line + "Content-Length\t: " + length)},
      {"a NUL in the Host value", request("Host: " + host + std::string(1, '\0') + "junk")},
      {"a NUL in another value", request(host_line + "X-Value: a" + std::string(1, '\0') + "b")},
      {"a bare CR in a value", request(host_line + "X-Value: a\rb")},
      {"a DEL in a value", request(host_line + "X-Value: a\x7f" "b")},
      {"a folded line (space)", request(host_line + "X-Value: a\r\n b")},
      {"a folded line (tab)", request(host_line + "X-Value: a\r\n\tb")},
      {"a folded first field line", "GET " + target + " HTTP/1.1\r\n X-Value: a\r\n" + host_line + "\r\n" + second},
      {"a line without a colon", request(host_line + "no colon here")},
      {"an empty field name", request(host_line + ": value")},
      {"a NUL in the request target",
       "GET " + target + std::string(1, '\0') + ".png HTTP/1.1\r\n" + host_line + "\r\n" + second},
  };
}

}  // namespace qel::testing
