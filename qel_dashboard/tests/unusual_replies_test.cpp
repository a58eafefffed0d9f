// Replies that no gRPC server sends, made by hand on HTTP/2: the client answers each as the
// protocol says, and at once (none of them waits for the call's deadline).
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qel_dashboard/client.h"
#include "testing/free_port.h"
#include "testing/raw_grpc_dashboard.h"

namespace qel_dashboard {
namespace {

using qel::testing::grpc_frame;
using qel::testing::HeaderList;
using qel::testing::RawGrpcDashboard;
using qel::testing::RawGrpcReply;
using namespace std::chrono_literals;

const std::string kLogin = "/qel_dashboard.Dashboard/Login";

LoginReply login_reply(const std::string& token) {
  LoginReply r;
  r.set_token(token);
  return r;
}

class UnusualReplies : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server.port(), 0); }
  // The commands' client: its 30 s call bound is far above what any case may take.
  RawGrpcDashboard server;
  DashboardClient client =
      DashboardClient::lazy(server.address(), {.call_timeout = kCommandsCallTimeout, .connect_timeout = 10s}).value();
};

const std::string kMissingTrailer =
    "protocol error: missing grpc-status trailer, stream was terminated without a final status (possible truncation "
    "by a proxy or load balancer)";
const std::string kCompressedFlag = "protocol error: received message with compressed-flag but no grpc-encoding was specified";

TEST_F(UnusualReplies, EachAnswersAsTheProtocolSays) {
  const std::string a = login_reply("first").SerializeAsString();
  const std::string b = login_reply("second").SerializeAsString();
  struct Case {
    const char* what;
    RawGrpcReply reply;
    int code;  // kOk: the reply's token is "first"
    std::string message;
    Metadata metadata{};  // of the failure, when it has some
  } cases[] = {
      {"two messages, then status 0", {.data = {grpc_frame(a), grpc_frame(b)}}, kOk, ""},
      {"three messages in one DATA frame", {.data = {grpc_frame(a) + grpc_frame(b) + grpc_frame(b)}}, kOk, ""},
      {"two messages, then status 13",
       {.data = {grpc_frame(a), grpc_frame(b)}, .trailers = HeaderList{{"grpc-status", "13"}, {"grpc-message", "late"}}},
       kInternal,
       "late"},
      {"a second message that does not decode", {.data = {grpc_frame(a), grpc_frame("\x10\x01")}}, kInternal,
       "failed to decode Protobuf message: LoginReply.full_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"grpc-encoding identity", {.headers = {{"grpc-encoding", "identity"}}, .data = {grpc_frame(a)}}, kOk, ""},
      {"grpc-encoding gzip", {.headers = {{"grpc-encoding", "gzip"}}, .data = {grpc_frame(a)}}, kUnimplemented,
       "Content is compressed with `gzip` which isn't supported", {{"grpc-accept-encoding", "identity"}}},
      {"grpc-encoding deflate on a compressed frame", {.headers = {{"grpc-encoding", "deflate"}}, .data = {grpc_frame(a, 1)}},
       kUnimplemented, "Content is compressed with `deflate` which isn't supported",
       {{"grpc-accept-encoding", "identity"}}},
      {"grpc-message with a byte UTF-8 does not have",
       RawGrpcReply::trailers_only({{"grpc-status", "5"}, {"grpc-message", "no%FFpe"}}), kUnknown,
       "Error deserializing status message header: invalid utf-8 sequence of 1 bytes from index 2"},
      {"grpc-message with a raw byte UTF-8 does not have",
       {.data = {}, .trailers = HeaderList{{"grpc-status", "7"}, {"grpc-message", "ab\xe2\x28"}}}, kUnknown,
       "Error deserializing status message header: invalid utf-8 sequence of 1 bytes from index 2"},
      {"grpc-message ending inside a character",
       RawGrpcReply::trailers_only({{"grpc-status", "5"}, {"grpc-message", "%E2%82"}}), kUnknown,
       "Error deserializing status message header: incomplete utf-8 byte sequence from index 0"},
      {"grpc-message in UTF-8, percent-encoded", RawGrpcReply::trailers_only({{"grpc-status", "5"}, {"grpc-message", "caf%C3%A9 ok"}}),
       kNotFound, "caf\xc3\xa9 ok"},
      {"a grpc-status that is no code", RawGrpcReply::trailers_only({{"grpc-status", "17"}, {"grpc-message", "x"}}),
       kUnknown, "x"},
      // Ends that gRPC's core judges itself, answered in the protocol's words.
      {"a body that ends without trailers", {.data = {grpc_frame(a)}, .trailers = std::nullopt}, kUnknown,
       kMissingTrailer},
      {"a body that ends before any message, without trailers", {.data = {""}, .trailers = std::nullopt}, kUnknown,
       kMissingTrailer},
      {"trailers without grpc-status", {.data = {grpc_frame(a)}, .trailers = HeaderList{{"x-note", "n"}}}, kUnknown,
       kMissingTrailer},
      {"a header block alone without grpc-status", RawGrpcReply::trailers_only({}), kUnknown, kMissingTrailer},
      {"HTTP 404 alone", {.http_status = 404, .data = {}, .trailers = std::nullopt}, kUnimplemented,
       "grpc-status header missing, mapped from HTTP status code 404"},
      {"HTTP 401 alone", {.http_status = 401, .data = {}, .trailers = std::nullopt}, kUnauthenticated,
       "grpc-status header missing, mapped from HTTP status code 401"},
      {"HTTP 503 with a message", {.http_status = 503, .data = {grpc_frame(a)}}, kUnavailable,
       "grpc-status header missing, mapped from HTTP status code 503"},
      {"HTTP 418 alone", {.http_status = 418, .data = {}, .trailers = std::nullopt}, kUnknown,
       "grpc-status header missing, mapped from HTTP status code 418"},
      {"HTTP 404 with a grpc-status", RawGrpcReply{.http_status = 404, .headers = {{"grpc-status", "7"}}, .data = {}, .trailers = std::nullopt},
       kPermissionDenied, ""},
      {"a frame marked compressed", {.data = {grpc_frame(a, 1)}}, kInternal, kCompressedFlag},
      {"a frame marked compressed, grpc-encoding identity", {.headers = {{"grpc-encoding", "identity"}}, .data = {grpc_frame(a, 1)}},
       kInternal, kCompressedFlag},
      {"a message, then a frame marked compressed", {.data = {grpc_frame(a), grpc_frame(b, 1)}}, kInternal, kCompressedFlag},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.answer(kLogin, c.reply);
    // A call that waited for more would end at the deadline, Cancelled.
    auto result = client.login(LoginObj());
    if (c.code == kOk) {
      ASSERT_TRUE(result.ok()) << status_text(result.error());
      EXPECT_EQ(result->message.token(), "first");
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().cause);
    for (const auto& e : c.metadata) {
      EXPECT_NE(std::find(result.error().metadata.begin(), result.error().metadata.end(), e), result.error().metadata.end())
          << e.first;
    }
  }
}

// What gRPC's core keeps to itself: a frame with a flag other than 0 and 1 arrives there as an empty
// message or none, and the client refuses it from what the socket brought (first or later, padded
// or not); a body cut inside a frame loses the frame, as if the dashboard had sent nothing there
// (the README lists this).
TEST_F(UnusualReplies, WhatTheCoreKeepsToItself) {
  const std::string a = login_reply("first").SerializeAsString();
  const auto invalid_flag = [](int flag) {
    return "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
           " (valid flags are 0 and 1) while receiving response with status: 200 OK";
  };
  const std::string cut = grpc_frame(a).substr(0, 7);
  struct Case {
    const char* what;
    RawGrpcReply reply;
    int code;  // kOk: the reply's token is `token`
    std::string text;
    bool or_no_message = false;  // the core may also answer Internal "Missing response message."
  } cases[] = {
      {"a frame with flag 2", {.data = {grpc_frame(a, 2)}}, kInternal, invalid_flag(2)},
      {"a frame with flag 255 in two DATA frames",
       {.data = {grpc_frame(a, 255).substr(0, 3), grpc_frame(a, 255).substr(3)}}, kInternal, invalid_flag(255)},
      {"a message, then a frame with flag 2", {.data = {grpc_frame(a), grpc_frame(a, 2)}}, kInternal, invalid_flag(2)},
      {"a body cut inside a frame, then status 0", {.data = {cut}}, kInternal, "Missing response message."},
      {"a message, then a cut frame and status 0", {.data = {grpc_frame(a), cut}}, kOk, "first"},
      {"a body cut inside a frame, without trailers", {.data = {cut}, .trailers = std::nullopt}, kUnknown, kMissingTrailer},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.answer(kLogin, c.reply);
    auto result = client.login(LoginObj());
    if (c.or_no_message && !result.ok()) {
      EXPECT_EQ(result.error().code, kInternal);
      EXPECT_EQ(result.error().message, "Missing response message.");
      continue;
    }
    if (c.code == kOk) {
      ASSERT_TRUE(result.ok()) << status_text(result.error());
      EXPECT_EQ(result->message.token(), c.text);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.text);
  }
}

// A channel that cannot connect does not take the request: Unknown, "Service was not ready: " and
// the channel's reason, with no cause below it; nothing is sent. The client stays usable.
TEST(DashboardReadiness, AChannelThatCannotConnectIsNotReady) {
  const uint16_t port = qel::testing::free_port();
  auto client = DashboardClient::lazy("http://127.0.0.1:" + std::to_string(port),
                                      {.call_timeout = kCommandsCallTimeout, .connect_timeout = 10s})
                    .value();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = client.get_info(GetInfoObj());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, kUnknown);
    EXPECT_TRUE(result.error().message.starts_with("Service was not ready: failed to connect to all addresses"))
        << result.error().message;
    EXPECT_NE(result.error().message.find("Connection refused"), std::string::npos) << result.error().message;
    EXPECT_FALSE(result.error().cause);
  }
}

}  // namespace
}  // namespace qel_dashboard
