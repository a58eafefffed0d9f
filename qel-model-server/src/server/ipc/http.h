// The blocking HTTP/1.1 client for the local inference server on a loopback port, and the
// shapes of its tokenize call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/repeated_keys.h"

#include "platform/http/client.h"
#include "platform/http/status.h"
#include "qel-model-server/src/error.h"

namespace qel::model_server {

using http::reason_phrase;

struct ClientOptions {
  rt::Duration request_timeout = std::chrono::seconds(180);  // from request start to end of body
};

class ServerHttpClient {
 public:
  // Host defaults to "127.0.0.1"; without a port, one that is free on 127.0.0.1 right now.
  static Result<ServerHttpClient, ClientError> create(std::optional<std::string> host = std::nullopt,
                                                      std::optional<uint16_t> port = std::nullopt,
                                                      ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // `verb` is "GET" or "POST"; `path` begins with "/". Answers the body of a 2xx reply. A
  // cancelled `cancel` ends the request at once (an Io error "request cancelled"). `limit`, when
  // shorter than the client's request_timeout, bounds this request instead (Timeout then names it).
  Result<std::string, ClientError> request(std::string_view verb, std::string_view path,
                                           const std::optional<std::string>& body = std::nullopt,
                                           const std::optional<rt::CancellationToken>& cancel = std::nullopt,
                                           std::optional<rt::Duration> limit = std::nullopt) const;
  // POSTs the value as compact JSON (members in their order) and parses the reply as one JSON value;
  // a cancelled `cancel` ends it at once as request() does.
  Result<nlohmann::json, ClientError> post_json(std::string_view path, const nlohmann::ordered_json& value,
                                                const std::optional<rt::CancellationToken>& cancel = std::nullopt) const;
  // The same, with the keys the reply's text repeated (parse_keeping_repeats).
  Result<json::ParsedWithRepeats, ClientError> post_json_keeping_repeats(
      std::string_view path, const nlohmann::ordered_json& value,
      const std::optional<rt::CancellationToken>& cancel = std::nullopt) const;

 private:
  std::string base_url_;
  std::string host_;
  uint16_t port_ = 0;
  ClientOptions options_;
  http::Client http_;  // idle connections, shared by copies
};

// POST /tokenize
struct TokenizeRequest {
  std::string content;
  bool add_special = false;
  bool with_pieces = false;

  // {"content"} plus "add_special" / "with_pieces" only when true.
  nlohmann::ordered_json to_json() const;
};

using TokenPiece = std::variant<std::string, std::vector<uint8_t>>;
struct IdWithPiece {
  uint32_t id;
  TokenPiece piece;
  bool operator==(const IdWithPiece&) const = default;
};
using TokenOutput = std::variant<uint32_t, IdWithPiece>;

struct TokenizeResponse {
  std::vector<TokenOutput> tokens;
};

// Reads a reply of /tokenize; fails with the decoder's text. `repeats` (the keys the reply's text
// gave twice) makes a reply that repeats "tokens" fail ("duplicate field `tokens`"), and a token
// object that repeats "id" or "piece" fit no form.
Result<TokenizeResponse, std::string> parse_tokenize_response(const nlohmann::json& reply,
                                                              const json::RepeatedKeys* repeats = nullptr);

}  // namespace qel::model_server
