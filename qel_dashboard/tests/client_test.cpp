#include "qel_dashboard/client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "qel_dashboard/codec.h"
#include "qel_dashboard/tests/message_fill.h"
#include "testing/connect_proxy.h"
#include "testing/fake_dashboard.h"
#include "testing/free_port.h"

namespace qel_dashboard {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using namespace std::chrono_literals;

std::unique_ptr<Message> make(const google::protobuf::Descriptor* d) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

size_t count_entries(const std::vector<std::pair<std::string, std::string>>& md, std::string_view name) {
  size_t n = 0;
  for (const auto& e : md) n += e.first == name;
  return n;
}

std::string entry(const std::vector<std::pair<std::string, std::string>>& md, std::string_view name) {
  for (const auto& e : md) {
    if (e.first == name) return e.second;
  }
  return "<none>";
}

// A StandardReply whose encoding is exactly `size` bytes (one string field).
size_t varint_len(size_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

std::string reply_of_size(size_t size) {
  size_t payload = size - 2;
  while (1 + varint_len(payload) + payload > size) --payload;
  std::string out = "\x0a";
  size_t v = payload;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
  out.append(payload, 'a');
  return out;
}

class DashboardClientTest : public ::testing::Test {
 protected:
  FakeDashboard server;
  DashboardClient client = DashboardClient::connect(server.address()).value();
};

TEST_F(DashboardClientTest, MethodTableMatchesTheSchema) {
  struct Row {
    const char* rpc;
    const google::protobuf::Descriptor* request;
    const google::protobuf::Descriptor* reply;
  };
  const Row rows[] = {
#define QEL_DASHBOARD_METHOD(Rpc, op, Req, Rep) {#Rpc, Req::descriptor(), Rep::descriptor()},
#include "qel_dashboard/methods.def"
#undef QEL_DASHBOARD_METHOD
  };
  ASSERT_EQ(std::size(rows), service_methods().size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].rpc, service_methods()[i].name);
    EXPECT_EQ(rows[i].request, service_methods()[i].request);
    EXPECT_EQ(rows[i].reply, service_methods()[i].reply);
  }
}

TEST_F(DashboardClientTest, EveryMethodIsCallable) {
  for (const auto& method : service_methods()) {
    auto request = make(method.request);
    testing::fill(request.get(), testing::Fill::kValues);
    auto expected = make(method.reply);
    testing::fill(expected.get(), testing::Fill::kValues);
    server.answer(method.path, FakeDashboardAnswer::Reply(encode(*expected)));

    auto reply = make(method.reply);
    auto result = client.call(method, *request, {{"authorization", "tok"}}, reply.get());
    ASSERT_TRUE(result.ok()) << method.name << ": " << status_text(result.error());
    EXPECT_TRUE(MessageDifferencer::Equals(*expected, *reply)) << method.name;

    auto calls = server.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, method.path);
    EXPECT_EQ(calls.back().request, encode(*request)) << method.name;
    EXPECT_EQ(entry(calls.back().metadata, "authorization"), "tok");
  }
  EXPECT_EQ(server.calls().size(), 91u);
}

TEST_F(DashboardClientTest, TypedOperationsSendTheirMethod) {
  LoginReply login;
  login.set_token("t");
  login.set_fullname("Ann");
  server.answer("/qel_dashboard.Dashboard/Login", FakeDashboardAnswer::Reply(encode(login)));
  LoginObj obj;
  obj.set_username("ann");
  obj.set_password("pw");
  auto reply = client.login(obj);
  ASSERT_TRUE(reply.ok()) << status_text(reply.error());
  EXPECT_EQ(reply->message.token(), "t");
  EXPECT_EQ(reply->message.fullname(), "Ann");
  EXPECT_EQ(count_entries(server.calls().back().metadata, "authorization"), 0u);  // a bare message has no token

  Request<EchoObj> echo;
  echo.message.set_msg("dashboard_test");
  ASSERT_TRUE(authorize_request(echo, "abc").ok());
  ASSERT_TRUE(client.echo(echo).ok());
  auto call = server.calls().back();
  EXPECT_EQ(call.method, "/qel_dashboard.Dashboard/Echo");
  EXPECT_EQ(count_entries(call.metadata, "authorization"), 1u);
  EXPECT_EQ(entry(call.metadata, "authorization"), "abc");
}

TEST_F(DashboardClientTest, ServerStatusesReachTheCaller) {
  const FakeDashboardAnswer answers[] = {
      FakeDashboardAnswer::Status(5, "Role does not exist"),
      FakeDashboardAnswer::Status(16, "Password invalid: bad 100% \xc3\xa9"),
      FakeDashboardAnswer::Status(9, "Workspace file bitmask permissions have been replaced by filesystem sandbox grants"),
      FakeDashboardAnswer::Status(13, "late").after(20ms),
  };
  for (const auto& answer : answers) {
    server.answer("/qel_dashboard.Dashboard/DeleteRole", answer);
    auto result = client.delete_role(DeleteRoleObj());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, answer.code);
    EXPECT_EQ(result.error().message, answer.message);
  }
}

TEST_F(DashboardClientTest, OkWithoutAMessageIsMissingResponse) {
  server.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::OkWithoutMessage());
  auto result = client.get_info(GetInfoObj());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kInternal);
  EXPECT_EQ(result.error().message, "Missing response message.");
}

TEST_F(DashboardClientTest, UndecodableReplyIsInternalWithTheDecodeText) {
  server.answer("/qel_dashboard.Dashboard/Echo", FakeDashboardAnswer::Reply(std::string("\x10\x01", 2)));
  auto result = client.echo(EchoObj());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kInternal);
  EXPECT_EQ(result.error().message,
            "failed to decode Protobuf message: StandardReply.status: invalid wire type: Varint (expected LengthDelimited)");
}

TEST_F(DashboardClientTest, ReplyMetadataHoldsHeadersThenTrailers) {
  auto answer = FakeDashboardAnswer::Reply("");
  answer.initial_metadata = {{"x-first", "1"}};
  answer.trailing_metadata = {{"x-last", "2"}};
  server.answer("/qel_dashboard.Dashboard/GetInfo", answer);
  auto result = client.get_info(GetInfoObj());
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->message.has_info());
  EXPECT_EQ(entry(result->metadata, "x-first"), "1");
  EXPECT_EQ(entry(result->metadata, "x-last"), "2");
}

TEST_F(DashboardClientTest, ReservedEntriesOfTheCallersMetadataAreNotSent) {
  Request<EchoObj> echo;
  echo.metadata = {{"content-type", "text/plain"}, {"te", "x"}, {"grpc-status", "3"}, {"grpc-message", "m"},
                   {"grpc-message-type", "t"}, {"x-extra", "kept"}};
  ASSERT_TRUE(client.echo(echo).ok());
  auto md = server.calls().back().metadata;
  for (const auto& [name, value] : md) {
    EXPECT_NE(value, "text/plain") << name;
    EXPECT_NE(name, "te");
  }
  EXPECT_EQ(count_entries(md, "grpc-status"), 0u);
  EXPECT_EQ(count_entries(md, "grpc-message"), 0u);
  EXPECT_EQ(entry(md, "x-extra"), "kept");
  EXPECT_EQ(count_entries(md, "grpc-timeout"), 0u);
}

TEST(DashboardAuthorisation, SetsOneEntryWithTheTokenExactly) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"abc", true},
      {"", true},
      {"eyJ.x y~", true},
      {" lead and trail ", true},
      {"a\tb", false},
      {"t\xc3\xa9k\xe2\x82\xac", false},
      {"\x80", false},
      {"abc\n", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"\x7f", false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    Metadata md = {{"authorization", "old"}, {"x", "y"}, {"authorization", "older"}};
    auto status = authorize_request(md, c.token);
    EXPECT_EQ(status.ok(), c.accepted) << c.token;
    if (c.accepted) {
      EXPECT_EQ(md, (Metadata{{"x", "y"}, {"authorization", c.token}}));
    } else {
      EXPECT_EQ(md, (Metadata{{"authorization", "old"}, {"x", "y"}, {"authorization", "older"}}));
    }
  }
}

// Why the authorisation step refuses a tab and bytes beyond ASCII: gRPC's core cannot send them
// in a header value (it would stop the program), so a metadata entry holding one, set by hand,
// fails the call before anything goes out; printable ASCII, blanks at either end included, goes.
TEST_F(DashboardClientTest, OnlyPrintableAsciiTravelsAsAHeaderValue) {
  for (std::string value : {std::string("a\tb"), std::string("t\xc3\xa9k"), std::string("\x80")}) {
    Request<EchoObj> echo{{}, {{"authorization", value}}};
    size_t before = server.calls().size();
    auto result = client.echo(echo);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kInternal);
    EXPECT_EQ(result.error().message, "metadata entry 'authorization' cannot be sent as a header");
    EXPECT_EQ(server.calls().size(), before);
  }
  server.answer("/qel_dashboard.Dashboard/Echo", FakeDashboardAnswer::Reply(""));
  Request<EchoObj> echo;
  ASSERT_TRUE(authorize_request(echo, " ~x ").ok());
  ASSERT_TRUE(client.echo(echo).ok());
  EXPECT_EQ(server.calls().back().authorization(), std::vector<std::string>{" ~x "});
}

TEST_F(DashboardClientTest, DeadlineOfTheChannelEndsWithTimeoutExpired) {
  auto timed = DashboardClient::lazy(server.address(), {.call_timeout = 100ms, .connect_timeout = 1000ms}).value();
  for (auto answer : {FakeDashboardAnswer::Nothing(), FakeDashboardAnswer::Reply("").after(5000ms)}) {
    server.answer("/qel_dashboard.Dashboard/GetInfo", answer);
    auto result = timed.get_info(GetInfoObj());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kCancelled);
    EXPECT_EQ(result.error().message, "Timeout expired");
  }
  server.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::Reply("").after(10ms));
  EXPECT_TRUE(timed.get_info(GetInfoObj()).ok());
  // A DEADLINE_EXCEEDED status from the server itself reaches the caller unchanged.
  server.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::Status(4, "server side"));
  auto server_status = timed.get_info(GetInfoObj());
  ASSERT_FALSE(server_status.ok());
  EXPECT_EQ(server_status.error().code, kDeadlineExceeded);
  EXPECT_EQ(server_status.error().message, "server side");
  // The client without a time-out waits for a slow reply.
  server.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::Reply("").after(300ms));
  EXPECT_TRUE(client.get_info(GetInfoObj()).ok());
}

// A status that broke down below the protocol carries that failure as its cause, shown after
// ", source: "; a status that the dashboard sent, or that the client made of a reply, carries none.
TEST_F(DashboardClientTest, TransportFailuresCarryTheirCause) {
  auto timed = DashboardClient::lazy(server.address(), {.call_timeout = 100ms, .connect_timeout = 1000ms}).value();
  struct Case {
    const char* what;
    FakeDashboardAnswer answer;
    const DashboardClient* on;
    int code;
    const char* cause;  // a text the cause holds; null: no cause
  } cases[] = {
      {"server status", FakeDashboardAnswer::Status(14, "busy"), &client, kUnavailable, nullptr},
      {"no message", FakeDashboardAnswer::OkWithoutMessage(), &client, kInternal, nullptr},
      {"own deadline", FakeDashboardAnswer::Nothing(), &timed, kCancelled, "time-out of 100 ms expired"},
  };
  for (auto& c : cases) {
    server.answer("/qel_dashboard.Dashboard/GetInfo", c.answer);
    auto result = c.on->get_info(GetInfoObj());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what;
    const std::string text = status_text(result.error());
    if (!c.cause) {
      EXPECT_FALSE(result.error().cause) << c.what << ": " << *result.error().cause;
      EXPECT_EQ(text.find(", source: "), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(result.error().cause) << c.what;
    const std::string& cause = *result.error().cause;
    EXPECT_NE(cause.find(c.cause), std::string::npos) << c.what << ": " << cause;
    EXPECT_EQ(cause.find("created_time"), std::string::npos) << cause;
    EXPECT_EQ(cause.find("file_line"), std::string::npos) << cause;
    EXPECT_TRUE(text.ends_with(", source: " + cause)) << text;
  }
}

TEST_F(DashboardClientTest, ReplySizeLimit) {
  struct Case {
    std::optional<size_t> limit;
    size_t size;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultReceiveLimit, true},
      {std::nullopt, kDefaultReceiveLimit + 1, false},
      {100, 100, true},
      {100, 101, false},
      {kCommandsMessageLimit, kDefaultReceiveLimit + 1, true},
      {kCommandsMessageLimit, kCommandsMessageLimit, true},
      // Past the protocol's limit the channel refuses the frame as it arrives; no receive limit
      // goes beyond it.
      {kCommandsMessageLimit, kCommandsMessageLimit + 1, false},
      {2 * kCommandsMessageLimit, kCommandsMessageLimit + 1, false},
  };
  for (const auto& c : cases) {
    server.answer("/qel_dashboard.Dashboard/Echo", FakeDashboardAnswer::Reply(reply_of_size(c.size)));
    DashboardClient limited = c.limit ? client.with_receive_limit(*c.limit) : client;
    auto result = limited.echo(EchoObj());
    size_t limit = std::min(c.limit.value_or(kDefaultReceiveLimit), kCommandsMessageLimit);
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << c.size << " " << status_text(result.error());
      EXPECT_EQ(encode(result->message).size(), c.size);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, kOutOfRange);
      EXPECT_EQ(result.error().message, "Error, decoded message length too large: found " + std::to_string(c.size) +
                                            " bytes, the limit is: " + std::to_string(limit) + " bytes");
    }
  }
}

// Replies at the protocol's limit, one after another on one channel and several at once, are all
// taken: the channel's memory bound leaves room for each reply under way and for what its
// connection reads ahead. The machine's cores are kept busy meanwhile, so that the reader falls
// behind the dashboard as it does under load.
TEST_F(DashboardClientTest, RepliesAtTheLimitOneAfterAnotherAndTogether) {
  struct Case {
    int together;
    int each;
  };
  // The last case comes after calls at once made the connection read ahead in larger bursts.
  const Case cases[] = {{1, 8}, {3, 3}, {1, 8}};
  server.answer("/qel_dashboard.Dashboard/Echo", FakeDashboardAnswer::Reply(reply_of_size(kCommandsMessageLimit)));
  const DashboardClient limited = client.with_receive_limit(kCommandsMessageLimit);
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
    busy.emplace_back([&] {
      volatile unsigned long spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    std::atomic<int> taken{0};
    std::vector<std::string> refusals(c.together);
    std::vector<std::thread> callers;
    for (int t = 0; t < c.together; ++t) {
      callers.emplace_back([&, t] {
        for (int n = 0; n < c.each; ++n) {
          auto r = limited.echo(EchoObj());
          if (r.ok()) {
            ++taken;
          } else if (refusals[t].empty()) {
            refusals[t] = status_text(r.error());
          }
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(taken.load(), c.together * c.each);
    for (const auto& refusal : refusals) EXPECT_EQ(refusal, "");
  }
  done = true;
  for (auto& b : busy) b.join();
}

// A dashboard's own size refusals reach the caller as the dashboard sent them, in the words the
// client's channel also uses for a reply it refuses: servers with gRPC's default receive limit and
// with the protocol's limit refusing a request over it, and a dashboard that answers "Buffers
// full" (the text of the channel's memory quota too). Only the channel's own refusal of a reply
// (ReplySizeLimit) is told in the protocol's words.
TEST(DashboardRefusals, ADashboardsSizeRefusalReachesTheCallerUnchanged) {
  for (const size_t server_limit : {kDefaultReceiveLimit, kCommandsMessageLimit}) {
    FakeDashboard limited(qel::testing::FakeDashboardOptions{.max_receive_message_size = int(server_limit)});
    auto client = DashboardClient::connect(limited.address()).value();
    DeleteRoleObj big;
    big.set_workspace_id(std::string(server_limit + 1024, 'w'));
    big.set_role_id("r");
    const size_t size = encode(big).size();
    auto refused = client.delete_role(big);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kResourceExhausted);
    EXPECT_EQ(refused.error().message, "Received message larger than max (" + std::to_string(size) + " vs. " +
                                           std::to_string(server_limit) + ")");
    if (server_limit != kDefaultReceiveLimit) continue;
    limited.answer("/qel_dashboard.Dashboard/DeleteRole", FakeDashboardAnswer::Status(kResourceExhausted, "Buffers full"));
    auto sent = client.delete_role(DeleteRoleObj());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, kResourceExhausted);
    EXPECT_EQ(sent.error().message, "Buffers full");
    EXPECT_FALSE(sent.error().cause) << *sent.error().cause;
  }
}

TEST_F(DashboardClientTest, RequestSizeLimitIsCheckedBeforeSending) {
  struct Case {
    std::optional<size_t> limit;
    size_t size;
    bool sent;
  };
  const Case cases[] = {
      {1000, 1000, true},
      {1000, 1001, false},
      {kCommandsMessageLimit, kCommandsMessageLimit + 1, false},
      {std::nullopt, kDefaultReceiveLimit + 1, true},  // no limit of its own: any size goes out
  };
  for (const auto& c : cases) {
    DashboardClient limited = c.limit ? client.with_send_limit(*c.limit) : client;
    UploadChunkObj chunk;  // key, length, data
    chunk.set_chunk_data(std::string(c.size - 1 - varint_len(c.size), 'x'));
    ASSERT_EQ(encode(chunk).size(), c.size);
    size_t before = server.calls().size();
    auto result = limited.upload_chunk(chunk);
    if (c.sent) {
      ASSERT_TRUE(result.ok()) << c.size << " " << status_text(result.error());
      EXPECT_EQ(server.calls().back().request, encode(chunk));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, kOutOfRange);
      EXPECT_EQ(result.error().message, "Error, encoded message length too large: found " + std::to_string(c.size) +
                                            " bytes, the limit is: " + std::to_string(*c.limit) + " bytes");
      EXPECT_EQ(server.calls().size(), before);  // nothing was sent
    }
  }
}

TEST(DashboardAddresses, OnlySchemeHostAndPortAreUsed) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:50051", true, false, "127.0.0.1:50051"},
      {"https://dash.example", true, true, "dash.example:443"},
      {"http://dash.example/base?x#y", true, false, "dash.example:80"},
      {"HTTPS://Dash.Example:8443/", true, true, "dash.example:8443"},
      {"http://[::1]:7000", true, false, "[::1]:7000"},
      {"localhost:50051", false, false, ""},
      {"127.0.0.1:50051", false, false, ""},
      {"ftp://dash.example", false, false, ""},
      {"http://", false, false, ""},
      {"http://host:99999", false, false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dashboard_address(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->tls, c.tls) << c.text;
    EXPECT_EQ(parsed->target(), c.target) << c.text;
  }
}

TEST_F(DashboardClientTest, AddressPathDoesNotChangeTheMethodPath) {
  auto based = DashboardClient::connect(server.address() + "/base/").value();
  ASSERT_TRUE(based.echo(EchoObj()).ok());
  EXPECT_EQ(server.calls().back().method, "/qel_dashboard.Dashboard/Echo");
}

TEST(DashboardConnect, FailsWhenNothingListens) {
  int port;
  {
    FakeDashboard gone;
    port = gone.port();
  }
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(DashboardClient::connect(address).ok());
  EXPECT_FALSE(DashboardClient::connect("127.0.0.1:1").ok());
  {
    // TLS is used for https: a plaintext server does not complete the handshake.
    FakeDashboard plain;
    EXPECT_FALSE(DashboardClient::connect("https://127.0.0.1:" + std::to_string(plain.port())).ok());
    EXPECT_TRUE(DashboardClient::connect(plain.address()).ok());
  }
  // A lazy client is made, and its call fails: the channel is not ready.
  auto lazy = DashboardClient::lazy(address, {.call_timeout = 5000ms, .connect_timeout = 1000ms});
  ASSERT_TRUE(lazy.ok());
  auto result = lazy->echo(EchoObj());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kUnknown);
}

TEST(DashboardStatusText, CodeDescriptionAndQuotedMessage) {
  EXPECT_EQ(status_text({kNotFound, "Role does not exist", {}, {}}),
            "code: 'Some requested entity was not found', message: \"Role does not exist\"");
  EXPECT_EQ(status_text({kCancelled, "", {}, {}}), "code: 'The operation was cancelled'");
  EXPECT_EQ(status_text({kInternal, "a\"b\\c\nd\te\x01", {}, {}}),
            "code: 'Internal error', message: \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(status_text({kUnauthenticated, "x", {}, {}}),
            "code: 'The request does not have valid authentication credentials', message: \"x\"");
}

}  // namespace
}  // namespace qel_dashboard

namespace qel_dashboard {
namespace {

// Sets an environment variable for the life of the object, then removes it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A proxy in the environment is for other hosts: a dashboard on loopback is reached directly with
// each proxy variable pointing where nothing listens, in every loopback form, while a dashboard
// named by another host goes through the proxy (whose stand-in takes every host to loopback).
TEST(DashboardProxy, LoopbackGoesDirectAndOtherHostsThroughTheProxy) {
  FakeDashboard server;
  qel::testing::FakeDashboardOptions v6;
  v6.host = "::1";
  FakeDashboard server6(v6);
  const std::string port = std::to_string(server.port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(qel::testing::free_port());
  for (const char* variable : {"http_proxy", "https_proxy", "grpc_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "GRPC_PROXY", "ALL_PROXY"}) {
    ScopedEnv proxy(variable, dead);
    for (const std::string& address : {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                      "http://[::1]:" + std::to_string(server6.port())}) {
      SCOPED_TRACE(std::string(variable) + " " + address);
      auto client = DashboardClient::connect(address);
      ASSERT_TRUE(client.ok()) << client.error().message;
      EXPECT_TRUE(client->echo(EchoObj()).ok());
      ChannelSettings settings;
      settings.call_timeout = std::chrono::seconds(10);
      auto lazy = DashboardClient::lazy(address, settings);
      ASSERT_TRUE(lazy.ok());
      EXPECT_TRUE(lazy->echo(EchoObj()).ok());
    }
  }

  auto proxy = qel::testing::ConnectProxy::start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  ScopedEnv via("http_proxy", (*proxy)->url());
  auto remote = DashboardClient::connect("http://dashboard.example:" + port);
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  EXPECT_TRUE(remote->echo(EchoObj()).ok());
  EXPECT_EQ((*proxy)->request_lines(), std::vector<std::string>{"CONNECT dashboard.example:" + port + " HTTP/1.1"});
}

}  // namespace
}  // namespace qel_dashboard
