#include "qel-model-server/src/server/ipc/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/unicode.h"

namespace qel::model_server {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

size_t append_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Unexpected<std::string> text_err(std::string s) { return {std::move(s)}; }

ClientError io(IoKind kind, std::string text) { return {ClientError::Io{IoError::make(kind, std::move(text))}}; }

}  // namespace

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Idle easy handles; each keeps its connection open for the next request.
struct ServerHttpClient::Pool {
  std::mutex m;
  std::vector<Easy> idle;

  Easy take() {
    {
      std::lock_guard lk(m);
      if (!idle.empty()) {
        Easy e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    return Easy(curl_easy_init());
  }
  void give_back(Easy e) {
    std::lock_guard lk(m);
    idle.push_back(std::move(e));
  }
};

Result<ServerHttpClient, ClientError> ServerHttpClient::create(std::optional<std::string> host,
                                                               std::optional<uint16_t> port, ClientOptions options) {
  ensure_curl_initialized();
  ServerHttpClient c;
  c.host_ = host ? *host : "127.0.0.1";
  if (port) {
    c.port_ = *port;
  } else {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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
    close(fd);
    c.port_ = ntohs(a.sin_port);
  }
  c.options_ = options;
  c.pool_ = std::make_shared<Pool>();
  c.base_url_ = "http://" + c.host_ + ":" + std::to_string(c.port_);
  return c;
}

Result<std::string, ClientError> ServerHttpClient::request(std::string_view verb, std::string_view path,
                                                           const std::optional<std::string>& body) const {
  if (verb != "GET" && verb != "POST") return Err(ClientError{ClientError::Setup{"unsupported verb"}});
  Easy easy = pool_->take();
  if (!easy) return Err(io(IoKind::Other, "could not create an HTTP handle"));
  CURL* h = easy.get();
  curl_easy_reset(h);
  const std::string url = base_url_ + std::string(path);
  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.request_timeout).count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const std::string payload = body.value_or("");
  if (verb == "POST") {
    headers = curl_slist_append(headers, "content-type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  pool_->give_back(std::move(easy));

  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_HTTP_RETURNED_ERROR:
      return Err(ClientError{ClientError::Remote{static_cast<uint16_t>(status), "HTTP " + std::to_string(status)}});
    case CURLE_URL_MALFORMAT:
      return Err(ClientError{ClientError::Setup{"bad URI: " + detail}});
    case CURLE_OPERATION_TIMEDOUT:
      return Err(ClientError{ClientError::Timeout{options_.request_timeout}});
    case CURLE_COULDNT_CONNECT:
      return Err(io(IoKind::ConnectionRefused, detail));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
      return Err(io(IoKind::InvalidData, "protocol error: " + detail));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Err(io(IoKind::Other, detail));
    default:
      return Err(io(IoKind::Other, "HTTP transport failed: " + detail));
  }
  if (status < 200 || status > 299) {
    const char* phrase = reason_phrase(static_cast<int>(status));
    return Err(ClientError{ClientError::Remote{static_cast<uint16_t>(status), phrase ? phrase : "unknown error"}});
  }
  if (!unicode::is_valid_utf8(reply)) return Err(io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return reply;
}

Result<nlohmann::json, ClientError> ServerHttpClient::post_json(std::string_view path,
                                                                const nlohmann::ordered_json& value) const {
  std::string text;
  text.reserve(128);
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
  QEL_TRY(std::string reply, request("POST", path, text));
  try {
    return nlohmann::json::parse(reply);
  } catch (const std::exception& e) {
    return Err(ClientError{ClientError::Serde{e.what()}});
  }
}

nlohmann::ordered_json TokenizeRequest::to_json() const {
  nlohmann::ordered_json j;
  j["content"] = content;
  if (add_special) j["add_special"] = true;
  if (with_pieces) j["with_pieces"] = true;
  return j;
}

namespace {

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

Result<TokenizeResponse, std::string> parse_tokenize_response(const nlohmann::json& reply) {
  if (!reply.is_object()) return text_err(std::string("invalid type: expected struct TokenizeResponse"));
  auto it = reply.find("tokens");
  if (it == reply.end()) return text_err(std::string("missing field `tokens`"));
  if (!it->is_array()) return text_err(std::string("invalid type: expected a sequence"));
  TokenizeResponse out;
  for (const auto& t : *it) {
    if (auto id = as_u32(t)) {
      out.tokens.emplace_back(*id);
      continue;
    }
    if (t.is_object() && t.contains("id") && t.contains("piece")) {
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
