/*
 * Sends requests to the inference server and turns replies into checked values, with failures
 * returned as error values. The two JSON senders serialise the value, pass it through request(),
 * which does the HTTP exchange and sorts out transport errors, status and encoding, and then parse
 * the body. For a tokenize call, to_json() builds the value to send and parse_tokenize_response()
 * reads the parsed reply, taking the repeated keys that only post_json_keeping_repeats() records.
 */
#include "qel-model-server/src/server/ipc/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/unicode.h"

namespace qel::model_server {

namespace {

Unexpected<std::string> text_err(std::string s) { return {std::move(s)}; }

ClientError io(IoKind kind, std::string text) { return {ClientError::Io{IoError::make(kind, std::move(text))}}; }

}  // namespace

Result<ServerHttpClient, ClientError> ServerHttpClient::create(std::optional<std::string> host,
                                                               std::optional<uint16_t> port, ClientOptions options) {
  ServerHttpClient c;
  c.host_ = host ? *host : "127.0.0.1";
  if (port) {
    c.port_ = *port;
  } else {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which makes bind() pick a free port; getsockname() then reads
    // back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // errno is read before close(), which may overwrite it. When socket() itself failed, bind()
      // was skipped and there is nothing to close.
      IoError e = IoError::from_errno(errno);
      if (fd >= 0) close(fd);
      return Err(ClientError{ClientError::Setup{"failed to obtain an ephemeral port: " + e.to_string()}});
    }
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      IoError e = IoError::from_errno(errno);
      close(fd);
      return Err(ClientError{ClientError::Setup{"could not read local address: " + e.to_string()}});
    }
    // Closing gives the port up so that another process can listen on it; only the number is kept.
    close(fd);
    c.port_ = ntohs(a.sin_port);
  }
  c.options_ = options;
  c.base_url_ = "http://" + c.host_ + ":" + std::to_string(c.port_);
  return c;
}

Result<std::string, ClientError> ServerHttpClient::request(std::string_view verb, std::string_view path,
                                                           const std::optional<std::string>& body,
                                                           const std::optional<rt::CancellationToken>& cancel,
                                                           std::optional<rt::Duration> limit) const {
  if (verb != "GET" && verb != "POST") return Err(ClientError{ClientError::Setup{"unsupported verb"}});
  // A limit can only shorten the wait: with the default of 180 s, a limit of 5 s gives 5 s and one
  // of 600 s still gives 180 s.
  const rt::Duration timeout = limit && *limit < options_.request_timeout ? *limit : options_.request_timeout;
  // The two parts are joined as they are, so a path without its leading "/" would run into the
  // port number.
  http::Request req{.url = base_url_ + std::string(path), .timeouts = {.total = timeout}};
  req.cancel = cancel;
  if (verb == "POST") {
    req.method = http::Method::Post;
    req.headers = {{"content-type", "application/json"}};
    req.body = body.value_or("");
  }
  auto reply = http_.send(req);
  if (!reply.ok()) {
    const http::HttpError& e = reply.error();
    switch (e.kind) {
      case http::ErrorKind::Setup:
        return Err(io(IoKind::Other, e.detail));
      case http::ErrorKind::BadUrl:
        return Err(ClientError{ClientError::Setup{"bad URI: " + e.detail}});
      case http::ErrorKind::Timeout:
        // Carries the bound that really applied, which may be the caller's shorter limit.
        return Err(ClientError{ClientError::Timeout{timeout}});
      case http::ErrorKind::Cancelled: return Err(io(IoKind::Other, "request cancelled"));
      case http::ErrorKind::Connect:
        return Err(io(IoKind::ConnectionRefused, e.detail));
      case http::ErrorKind::Protocol:
      case http::ErrorKind::Unsupported:
        return Err(io(IoKind::InvalidData, "protocol error: " + e.detail));
      case http::ErrorKind::Send:
      case http::ErrorKind::Receive:
      case http::ErrorKind::Partial:
        return Err(io(IoKind::Other, e.detail));
      default:
        return Err(io(IoKind::Other, "HTTP transport failed: " + e.detail));
    }
  }
  const long status = reply->status;
  // The reply's body is dropped. A 503 becomes Remote with "HTTP 503", so a caller can tell a
  // server that answered with an error status from a request that failed in transport.
  if (status >= 400) return Err(ClientError{ClientError::Remote{static_cast<uint16_t>(status), "HTTP " + std::to_string(status)}});
  // Only codes below 200 or from 300 to 399 get in here. A code without a known phrase yields
  // null, which must not reach the std::string.
  if (status < 200 || status > 299) {
    const char* phrase = reason_phrase(static_cast<int>(status));
    return Err(ClientError{ClientError::Remote{static_cast<uint16_t>(status), phrase ? phrase : "unknown error"}});
  }
  // Checked ahead of any parsing, so bad bytes are reported as an Io error and not as a Serde one.
  if (!unicode::is_valid_utf8(reply->body)) return Err(io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::move(reply->body);
}

Result<nlohmann::json, ClientError> ServerHttpClient::post_json(std::string_view path,
                                                                const nlohmann::ordered_json& value,
                                                                const std::optional<rt::CancellationToken>& cancel) const {
  std::string text;
  text.reserve(128);
  // dump() throws when a string in the value is not valid UTF-8; nothing has been sent at that
  // point.
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
  QEL_TRY(std::string reply, request("POST", path, text, cancel));
  try {
    return nlohmann::json::parse(reply);
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
}

Result<json::ParsedWithRepeats, ClientError> ServerHttpClient::post_json_keeping_repeats(
    std::string_view path, const nlohmann::ordered_json& value, const std::optional<rt::CancellationToken>& cancel) const {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
  QEL_TRY(std::string reply, request("POST", path, text, cancel));
  json::ParsedWithRepeats parsed = json::parse_keeping_repeats(reply);
  // A discarded value marks text that is not JSON. This parser gives no reason, hence the second
  // parse below, whose exception supplies one.
  if (!parsed.value.is_discarded()) return parsed;
  try {
    // For the parser's own text of what is wrong.
    [[maybe_unused]] const nlohmann::json again = nlohmann::json::parse(reply);
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
  // Reached only if the second parse accepts what the first refused; the discarded value still
  // never gets out.
  return Err(ClientError{ClientError::Serde{"invalid JSON"}});
}

nlohmann::ordered_json TokenizeRequest::to_json() const {
  nlohmann::ordered_json j;
  j["content"] = content;
  if (add_special) j["add_special"] = true;
  if (with_pieces) j["with_pieces"] = true;
  return j;
}

namespace {

// Accepts whole numbers from 0 to 4294967295. The range is tested before the cast, which would
// turn 4294967296 into 0. A 1.0 is stored as a float and is refused, as is -1.
std::optional<uint32_t> as_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// A piece is either text or an array of byte values, which can carry bytes that are not valid
// UTF-8 on their own: [195] gives one byte. A single element outside 0 to 255 refuses the whole
// piece; an empty array gives an empty one.
std::optional<TokenPiece> as_piece(const nlohmann::json& v) {
  if (v.is_string()) return TokenPiece(v.get<std::string>());
  if (!v.is_array()) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (const auto& b : v) {
    auto n = as_u32(b);
    if (!n || *n > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*n));
  }
  return TokenPiece(std::move(bytes));
}

}  // namespace

// One element that fits no form fails the whole reply, so no partial list is returned; an empty
// array is a valid, empty result. For example, [5, {"id": 7, "piece": "a"}] gives the plain id 5,
// then id 7 with its text.
Result<TokenizeResponse, std::string> parse_tokenize_response(const nlohmann::json& reply,
                                                              const json::RepeatedKeys* repeats) {
  if (!reply.is_object()) return text_err(std::string("invalid type: expected struct TokenizeResponse"));
  auto it = reply.find("tokens");
  if (it == reply.end()) return text_err(std::string("missing field `tokens`"));
  // Tested before the type, so a repeated key is reported as such whatever its value is.
  if (repeats && repeats->repeats("tokens")) return text_err(std::string("duplicate field `tokens`"));
  if (!it->is_array()) return text_err(std::string("invalid type: expected a sequence"));
  const json::RepeatedKeys* in_tokens = repeats ? repeats->member("tokens") : nullptr;
  TokenizeResponse out;
  size_t index = 0;
  for (const auto& t : *it) {
    const json::RepeatedKeys* in_token = in_tokens ? in_tokens->element(index) : nullptr;
    // Advanced ahead of the continue statements below, so the index stays in step with the
    // elements.
    ++index;
    if (auto id = as_u32(t)) {
      out.tokens.emplace_back(*id);
      continue;
    }
    // An object that gives "id" or "piece" twice fits no form.
    const bool repeated = in_token && (in_token->repeats("id") || in_token->repeats("piece"));
    // Both keys must be known to exist before t["id"] and t["piece"], since operator[] on a const
    // json must not be given a missing key. Other members of the object are ignored.
    if (!repeated && t.is_object() && t.contains("id") && t.contains("piece")) {
      auto id2 = as_u32(t["id"]);
      if (!id2) return text_err(std::string("data did not match any variant of untagged enum TokenOutput"));
      auto piece = as_piece(t["piece"]);
      if (!piece) return text_err(std::string("data did not match any variant of untagged enum TokenOutput"));
      out.tokens.emplace_back(IdWithPiece{*id2, std::move(*piece)});
      continue;
    }
    return text_err(std::string("data did not match any variant of untagged enum TokenOutput"));
  }
  return out;
}

}  // namespace qel::model_server
