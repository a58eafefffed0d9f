// The program's one HTTP client, over libcurl: plain requests, streamed bodies and downloads into
// a file that resume where an earlier transfer stopped.
//
//   http::Client client;                                   // copies share idle connections
//   auto reply = client.send({.url = "https://host/v1/models", .headers = {{"Authorization", "Bearer k"}},
//                             .timeouts = {.total = 10s}});
//   if (!reply) log(reply.error().message);                // "Couldn't connect to server", ...
//   else if (!reply->success()) ...                        // a status outside 2xx is a reply, not an error
//
//   client.stream(request, {.on_data = [&](std::string_view bytes) { return parser.feed(bytes); }});
//   client.download(request, {.path = part_file, .if_range = validators.if_range()});   // download.h
//
// Rules:
// - Transport failures are values (`HttpError`) whose `message` is libcurl's generic text of the
//   failure ("Couldn't connect to server", "Transferred a partial file", "Timeout was reached"):
//   callers pass it on as their own error text. A failure to receive or to send, whose generic
//   text does not say what went wrong, has libcurl's account after it ("Failure when receiving
//   data from the peer (Recv failure: Connection reset by peer)"). `detail` has the specific text
//   (with the address) for logs.
// - A reply outside 2xx is answered as a `Response`, also when its body broke off on the way:
//   the status is the failure the caller reports, with whatever of the body arrived and
//   `partial` set.
// - Stopping: a cancelled token wakes the transfer at once (kind `Cancelled`); `abandoned` is asked
//   every `poll_interval`; a sink that answers false stops it too (kind `Stopped`).
// - Time-outs are measured on the client's clock (injectable, so tests need not sleep), except the
//   connect time-out, which libcurl keeps on the real clock. None is set unless a request asks.
// - Redirects are not followed unless the request says how many; only http and https are spoken.
// - Requests to a loopback address never go through a proxy from the environment.
// - A reply read whole (`send`, and `stream` without a sink) is held in memory: its body is
//   limited to the request's `max_body`, or to kWholeReplyLimit when the request sets none. A
//   longer one fails at once with kind TooLarge ("Maximum file size exceeded"), also when the
//   server never ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/runtime/wait.h"

namespace qel::http {

enum class Method { Get, Head, Post, Put, Delete };

// The body limit of a reply read whole when the request names none.
inline constexpr uint64_t kWholeReplyLimit = 64ull * 1024 * 1024;

struct Header {
  std::string name{};
  std::string value{};
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (any letter case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Redirects {
  long max = 0;             // 0: a 3xx reply is the answer; n: followed n times, the (n+1)th fails
  bool https_only = false;  // a redirect to anything but https fails (kind Unsupported)
};

struct Timeouts {
  std::optional<rt::Duration> connect{};  // until the connection stands
  std::optional<rt::Duration> stall{};    // no byte moved either way for this long
  std::optional<rt::Duration> total{};    // from the start to the end of the body
};

struct Request {
  Method method = Method::Get;
  std::string url{};
  Headers headers{};
  // Sent as it is, with "Expect: 100-continue" turned off. No Content-Type is added: give one in
  // `headers` when the server needs it.
  std::optional<std::string> body{};
  Timeouts timeouts{};
  Redirects redirects{};
  // A longer body (announced or received, of any status) fails the request (kind TooLarge). A
  // reply read whole is limited to kWholeReplyLimit without one.
  std::optional<uint64_t> max_body{};
  std::optional<rt::CancellationToken> cancel{};
  std::function<bool()> abandoned{};  // true once nobody wants the answer any more
  std::chrono::milliseconds poll_interval{50};
  // While the reply keeps arriving less than twice this apart, each read of it is followed by a
  // pause this long, so that what arrives meanwhile comes in one read instead of one wake-up a
  // piece (a reply streamed piece by piece from a fast local model). Zero: every read as soon as
  // there is something to read. The body, its pieces and its end are the same; a piece is passed
  // on later by at most the pause, and a cancellation still ends the wait at once.
  std::chrono::microseconds read_pause{0};
  // The address's path goes out exactly as written: "." and ".." segments are not resolved (an
  // object store's key may hold them, and a signed request must reach the server as signed).
  bool path_as_is = false;
  // False: the "Accept: */*" that libcurl adds to a request without an Accept header is left out,
  // so the request carries no header its caller did not give (Host aside).
  bool default_accept = true;
  // Asked before every connection the request opens (redirects included) with the host of the
  // address being fetched and the numeric address it resolved to ("127.0.0.1", "::1"); a text
  // refuses the connection and becomes the error's message (kind Refused). With a check the
  // request goes straight to the server (no proxy, no reused connection), so the address checked
  // is the server's own.
  std::function<std::optional<std::string>(std::string_view host, std::string_view address)> connect_check{};
};

struct Response {
  long status = 0;
  Headers headers;   // of the final reply (after redirects)
  std::string body;  // send(): the whole body; stream()/download(): a reply outside 2xx only (up to 64 KiB)
  bool partial = false;  // a reply outside 2xx whose body broke off: `body` holds what arrived

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind {
  Setup,             // no handle could be made
  BadRequest,        // the request cannot be sent: a header with a line break, a body on GET or HEAD
  BadUrl,            // the address cannot be parsed
  Unsupported,       // a scheme other than http(s), also as a redirect target the policy refuses
  Resolve,           // the host name did not resolve
  Connect,           // nobody accepted the connection
  Tls,               // TLS handshake or certificate
  Timeout,           // the total or the connect time-out passed
  Stalled,           // the stall time-out passed
  TooManyRedirects,  // more redirects than the policy allows
  Protocol,          // the server's reply made no sense
  Send,              // sending failed
  Receive,           // receiving failed, or the server closed without a reply
  Partial,           // the body ended before its announced length
  TooLarge,          // the body is longer than `max_body`
  Cancelled,         // the request's token was cancelled
  Stopped,           // the sink answered false or `abandoned` answered true
  Refused,           // the request's connect_check refused the address
  FileOpen,          // download: the file could not be opened (`os_error`)
  FileWrite,         // download: writing or closing the file failed (`os_error`)
  Changed,           // download: a 206 without the validator sent in If-Range (the file changed)
  Other,
};

struct HttpError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;      // the generic text callers show: libcurl's, or the client's own
  std::string detail;       // the specific text for logs (libcurl's error buffer); never empty
  long status = 0;          // status of a reply that had arrived when it failed, else 0
  uint64_t body_bytes = 0;  // body bytes received before it failed
  int os_error = 0;         // errno of a file failure
};

// Receives a streamed body. Only a 2xx reply's body reaches it; any other reply is collected into
// `Response::body` (up to 64 KiB).
struct BodySink {
  // The final reply's status and headers, before its first byte (or at its end when it is empty).
  // False stops the transfer.
  std::function<bool(const Response& head)> on_head{};
  // One piece of the body; false stops the transfer.
  std::function<bool(std::string_view bytes)> on_data{};
};

struct FileDownload;
struct Downloaded;

struct ClientOptions {
  const rt::Clock* clock = &rt::system_clock();  // the stall and total time-outs
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // The whole reply, body included.
  Result<Response, HttpError> send(const Request& request) const;
  // The reply with the body handed to `sink` piece by piece.
  Result<Response, HttpError> stream(const Request& request, const BodySink& sink) const;
  // The body of a 2xx reply written to a file (download.h).
  Result<Downloaded, HttpError> download(Request request, const FileDownload& file) const;

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;  // idle handles, each keeping its connections open; shared by copies
};

}  // namespace qel::http
