/*
 * Talks to a browser over a WebSocket, sending numbered JSON commands and matching replies to them
 * by id. All network work runs on the calling thread: handlers run only while a method drives the
 * io_context, and what they receive waits in a queue. next_message() takes from that queue and
 * enforces both the caller's deadline and the idle limit. call() and pump_until() are built on it
 * and pass events to on_event as they meet them.
 */
#include "src/model_engine/rig_tools/devtools.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json_reader.h"
#include "common/url.h"

namespace qel::model_engine::rig_tools::devtools {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Connection::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // A stream allows one outstanding read at a time. A read may stay pending after a deadline has
  // passed, and this flag lets the next wait go on with it instead of starting a second.
  bool reading = false;
  std::deque<std::string> arrived;
  std::optional<std::string> failure;  // the connection is lost

  void start_read() {
    if (reading || failure) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        failure = ec.message();
        return;
      }
      arrived.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    });
  }

  // Runs handlers until `done` holds or the deadline passes.
  template <class Done>
  void run_until(Done done, Clock::time_point deadline) {
    // An io_context that has run out of work counts as stopped, and without the restart later runs
    // would return 0 at once.
    ioc.restart();
    // run_one_until answers 0 once the deadline passed or no work is left.
    while (!done() && ioc.run_one_until(deadline) != 0) {
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  // Errors are ignored, since the peer may already have closed the socket. Closing it cancels a
  // pending read, whose handler still uses Impl and so has to run before impl_ is destroyed.
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  // Lets the pending read finish with its cancellation before the stream goes away.
  impl_->ioc.restart();
  impl_->ioc.poll();
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& ws_url, Clock::duration idle_limit) {
  auto parsed = url::Url::parse(ws_url);
  if (!parsed.ok()) return Err("invalid DevTools address " + ws_url + ": " + parsed.error().message);
  if (parsed->scheme() != "ws" || !parsed->host()) return Err("invalid DevTools address " + ws_url);
  std::string host = *parsed->host();
  // The resolver wants a bare IPv6 address, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(parsed->port_or_known_default().value_or(80));
  std::string target = parsed->path();
  if (parsed->query()) target += "?" + *parsed->query();

  auto impl = std::make_unique<Impl>();
  try {
    tcp::resolver resolver(impl->ioc);
    auto endpoints = resolver.resolve(host, port);
    beast::get_lowest_layer(impl->ws).expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(idle_limit));
    beast::get_lowest_layer(impl->ws).connect(endpoints);
    // Ends the expiry set above, which would otherwise hit later reads and writes; from here on
    // the deadlines of run_until() apply.
    beast::get_lowest_layer(impl->ws).expires_never();
    // Allows messages of up to 1 GiB; with Beast's much smaller default a large reply would fail
    // the read.
    impl->ws.read_message_max(size_t{1} << 30);
    impl->ws.handshake(host + ":" + port, target);
  } catch (const std::exception& e) {
    return Err("cannot connect to the browser at " + ws_url + ": " + e.what());
  }
  auto c = std::unique_ptr<Connection>(new Connection(std::move(impl)));
  c->idle_limit_ = idle_limit;
  c->last_message_ = Clock::now();
  return c;
}

Result<int64_t> Connection::write_command(const std::string& method, json::Value params,
                                          const std::optional<std::string>& session) {
  if (impl_->failure) return Err("the connection to the browser is lost: " + *impl_->failure);
  const int64_t id = next_id_++;
  json::Value message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session) message["sessionId"] = *session;
  auto text = std::make_shared<std::string>(json::dump(message));
  bool written = false;
  std::optional<std::string> write_error;
  impl_->ws.text(true);
  impl_->ws.async_write(net::buffer(*text), [&, text](beast::error_code ec, size_t) {
    written = true;
    if (ec) write_error = ec.message();
  });
  // A read left pending can complete during this wait too; its message goes into the queue and is
  // not lost.
  impl_->run_until([&] { return written; }, Clock::now() + idle_limit_);
  if (!written) return Err("writing to the browser timed out");
  if (write_error) return Err("cannot write to the browser: " + *write_error);
  return id;
}

Result<std::optional<json::Value>> Connection::next_message(Clock::time_point deadline) {
  while (true) {
    // The queue comes before the failure check, so messages that arrived before the connection
    // broke are still delivered.
    if (!impl_->arrived.empty()) {
      std::string text = std::move(impl_->arrived.front());
      impl_->arrived.pop_front();
      last_message_ = Clock::now();
      auto value = json::parse(text);
      // Text that is not JSON is dropped, but it has already counted as a sign of life for the
      // idle limit.
      if (!value.ok()) continue;  // nothing the protocol sends
      return std::optional<json::Value>(std::move(*value));
    }
    if (impl_->failure) return Err("the connection to the browser is lost: " + *impl_->failure);
    const Clock::time_point idle_deadline = last_message_ + idle_limit_;
    if (Clock::now() >= idle_deadline) {
      return Err("the browser sent nothing for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle_limit_).count()) + " seconds");
    }
    // An empty optional means that the caller's deadline passed, which is no error, unlike
    // reaching the idle limit.
    if (Clock::now() >= deadline) return std::optional<json::Value>();
    impl_->start_read();
    // Waits for whichever limit comes first, and the loop then finds out which it was. With an
    // idle limit of 30 s and the last message 10 s ago, a deadline in 5 s ends in an empty result,
    // one in 60 s in the idle error after 20 s.
    impl_->run_until([&] { return !impl_->arrived.empty() || impl_->failure.has_value(); },
                     std::min(deadline, idle_deadline));
  }
}

// Returns once the command is written. Its reply is dropped later by whichever of call() or
// pump_until() meets it.
Status Connection::send(const std::string& method, json::Value params, const std::optional<std::string>& session) {
  QEL_TRY_VOID(write_command(method, std::move(params), session));
  return Ok();
}

Result<json::Value> Connection::call(const std::string& method, json::Value params,
                                     const std::optional<std::string>& session) {
  QEL_TRY(int64_t id, write_command(method, std::move(params), session));
  while (true) {
    // There is no deadline of its own here: the wait ends with the reply, a lost connection or the
    // idle limit.
    QEL_TRY(std::optional<json::Value> message, next_message(Clock::time_point::max()));
    if (!message) continue;
    if (message->contains("id")) {
      if ((*message)["id"] != id) continue;  // the reply of a command nobody waits for
      if (message->contains("error")) {
        const json::Value& error = (*message)["error"];
        std::string text = error.value("message", std::string("error"));
        if (error.contains("data") && error["data"].is_string()) text += " (" + error["data"].get<std::string>() + ")";
        return Err(text);
      }
      // A reply without a result counts as success and gives an empty object.
      return message->value("result", json::Value::object());
    }
    if (on_event) on_event(*message);
  }
}

// Delivers events until the deadline, and reaching it is the normal end. Replies met on the way
// are discarded.
Status Connection::pump_until(Clock::time_point deadline) {
  while (true) {
    QEL_TRY(std::optional<json::Value> message, next_message(deadline));
    if (!message) return Ok();
    if (!message->contains("id") && on_event) on_event(*message);
  }
}

}  // namespace qel::model_engine::rig_tools::devtools
