/*
 * Checks what callers of the model server's HTTP layer get to see: error texts, duration texts,
 * the mapping of replies to results, and the JSON of tokenize requests and replies. ClientTest
 * starts a loopback server and hands out clients aimed at its port, so its tests make real
 * requests; the other tests work on plain values. The handlers capture the fixture, which has to
 * outlive the running server. Many checks compare whole strings, so a reworded message fails here.
 */
#include <gmock/gmock.h>

#include "qel-model-server/src/error.h"
#include "qel-model-server/src/server/ipc/http.h"
#include "qel-model-server/tests/helpers.h"
#include "testing/loopback_http.h"

namespace qel::model_server::testing {
namespace {

using nlohmann::json;

// A wrapped client or process error prints its own text with nothing in front, as the 503 case
// shows, while variants such as ServerLaunch add a prefix. The file system message names the
// operation and path but not the OS reason, which the checks after the table reach through
// source() and debug().
TEST(ModelServerErrorText, ShowsWrappedErrorsUnchangedAndOwnVariantsWithTheirPrefix) {
  struct Case {
    ModelServerError error;
    const char* text;
  } cases[] = {
      {ModelServerError::ServerLaunch{"llama-server exited before /health became ready. Command: x"},
       "server launch failed: llama-server exited before /health became ready. Command: x"},
      {ClientError{ClientError::Remote{503, "HTTP 503"}}, "remote error 503: HTTP 503"},
      {ClientError{ClientError::Timeout{std::chrono::seconds(180)}}, "timed out after 180s"},
      {ProcessError{ProcessError::TerminationTimeout{"force-kill", std::chrono::seconds(1), {1234, 5678}}},
       "force-kill exceeded 1s; PIDs still running: [1234, 5678]"},
      {ProcessError{ProcessError::PermissionDenied{"force-kill", IoError::from_errno(EPERM)}},
       "insufficient privilege to force-kill: Operation not permitted (os error 1)"},
      {ModelServerError::file_system("open lock file", "/x/y.lock", IoError::from_errno(EACCES)),
       "open lock file failed for '/x/y.lock'"},
      {ModelServerError::InvalidConfig{"fail_limit", "must be greater than zero"},
       "invalid fail_limit: must be greater than zero"},
      {ModelServerError::BackendUnavailable{"Metal", "linux", "x86_64", "Not macOS"},
       "Metal is unavailable on linux/x86_64: Not macOS"},
      {ModelServerError::Fingerprint{"expected installed, found Built"}, "fingerprint mismatch: expected installed, found Built"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  auto fs_error = ModelServerError::file_system("open lock file", "/x", IoError::from_errno(EACCES));
  ASSERT_NE(fs_error.source(), nullptr);
  EXPECT_EQ(fs_error.source()->os_code, EACCES);
  EXPECT_EQ(fs_error.debug(),
            R"(FileSystem { operation: "open lock file", path: "/x", source: Os { code: 13, message: "Permission denied" } })");
}

// The unit is the largest in which the value is at least 1: 850 ms is below a second and stays in
// ms, while 2500 ms becomes 2.5s. No needless decimals appear, so one second is 1s, not 1.0s.
TEST(FormatDuration, UsesTheLargestUnitWithTheNeededDecimals) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(seconds(1)), "1s");
  EXPECT_EQ(format_duration(milliseconds(2500)), "2.5s");
  EXPECT_EQ(format_duration(milliseconds(850)), "850ms");
  EXPECT_EQ(format_duration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(format_duration(nanoseconds(1200)), "1.2µs");
  EXPECT_EQ(format_duration(nanoseconds(7)), "7ns");
}

class ClientTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& s = http_.server();
    // No body is set, so the expected message is built from the status alone: HTTP 503.
    s.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The handler asks for a 5 s wait, far beyond the 200 ms that the time-out test allows the
      // request.
      http_.wait(std::chrono::seconds(5));
      res.set_content("late", "text/plain");
    });
    // A non-empty body comes back with " x" behind it, which turns valid JSON into text that no
    // longer parses. An empty body gets valid JSON followed by two line feeds.
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      seen_type_ = req.get_header_value("content-type");
      res.set_content(req.body.empty() ? "{\"empty\": true}\n\n" : req.body + " x", "application/json");
    });
    ASSERT_TRUE(http_.start().ok());
  }
  void TearDown() override {
    // The server stops first, since its handlers use members of this fixture.
    http_.stop();
    TempDirTest::TearDown();
  }
  ServerHttpClient client(ClientOptions o = {}) { return *ServerHttpClient::create(std::nullopt, http_.port(), o); }

  qel::testing::LoopbackHttp http_;
  // Written by the /echo handler before it answers, so a test may read it once its request has
  // returned.
  std::string seen_type_;
};

TEST_F(ClientTest, MapsRepliesOutsideTwoHundredToRemoteErrors) {
  auto c = client();
  EXPECT_EQ(c.base_url(), "http://127.0.0.1:" + std::to_string(http_.port()));
  auto loading = c.request("GET", "/health");
  ASSERT_FALSE(loading.ok());
  // get_if gives null for any other variant, so the assertion has to come before the dereferences.
  auto* remote = std::get_if<ClientError::Remote>(&loading.error().v);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->code, 503);
  EXPECT_EQ(remote->message, "HTTP 503");
  // 304 is neither a success nor a 4xx or 5xx status, yet it must come out as an error.
  EXPECT_EQ(c.request("GET", "/moved").error().message(), "remote error 304: Not Modified");
  // No route has this path, so the loopback server answers 404 by itself.
  EXPECT_EQ(c.request("GET", "/nothing").error().message(), "remote error 404: HTTP 404");
}

TEST_F(ClientTest, PostsJsonAndParsesTheReply) {
  auto c = client();
  // No body is passed, yet the request must still announce JSON as its content type.
  auto empty = c.request("POST", "/echo");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(seen_type_, "application/json");
  auto parsed = c.post_json("/echo", nlohmann::ordered_json::object());  // body "{}" -> reply "{} x": not JSON
  ASSERT_FALSE(parsed.ok());
  ASSERT_TRUE(std::holds_alternative<ClientError::Serde>(parsed.error().v));
  // The cause is the wrapped JSON error, also through the model server's own error.
  const std::string json_error = std::get<ClientError::Serde>(parsed.error().v).error.message;
  EXPECT_NE(json_error.find("parse error"), std::string::npos) << json_error;
  EXPECT_EQ(parsed.error().message(), "serialization error: " + json_error);
  const ModelServerError wrapped(parsed.error());
  // Both ways must give the same cause: from the client error directly and from the
  // ModelServerError built on it. Only the json side is filled; io stays null.
  for (const auto& cause : {parsed.error().cause(), wrapped.cause()}) {
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->io, nullptr);
    ASSERT_NE(cause->json, nullptr);
    EXPECT_EQ(cause->to_string(), json_error);
  }
  EXPECT_EQ(wrapped.source(), nullptr);
  EXPECT_FALSE(ClientError{ClientError::Timeout{std::chrono::seconds(1)}}.cause().has_value());
  // A JSON null is sent as the four characters null, not as an empty body, so the echo takes its
  // non-empty branch.
  auto ok = c.post_json("/echo", nlohmann::ordered_json(nullptr));  // "null x" is not JSON either
  EXPECT_FALSE(ok.ok());
  EXPECT_EQ(json::parse(*c.request("POST", "/echo")), json({{"empty", true}}));  // trailing line feeds accepted
}

TEST_F(ClientTest, TimeoutAndRefusedConnection) {
  auto slow = client({.request_timeout = std::chrono::milliseconds(200)}).request("GET", "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "timed out after 200ms");

  auto fresh = ServerHttpClient::create();  // a port that was free a moment ago: nobody listens
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->port(), 0);
  auto refused = fresh->request("GET", "/health");
  ASSERT_FALSE(refused.ok());
  // A refused connection must be distinguishable from a time-out, hence the check on the variant
  // and not just on failure.
  EXPECT_TRUE(std::holds_alternative<ClientError::Io>(refused.error().v)) << refused.error().message();
}

TEST(TokenizeShapes, WritesOnlyTrueFlagsAndReadsBothTokenForms) {
  EXPECT_EQ(TokenizeRequest{"hi"}.to_json().dump(), R"({"content":"hi"})");
  EXPECT_EQ(TokenizeRequest{""}.to_json().dump(), R"({"content":""})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TokenizeRequest{"hi", true, true}.to_json().dump()), R"({"content":"hi","add_special":true,"with_pieces":true})");

  // Bare numbers and objects may be mixed in one reply. Bytes 226 and 130 begin a three-byte UTF-8
  // character and are not valid text alone, which is where the array form of piece is needed.
  auto mixed = parse_tokenize_response(json::parse(R"({"tokens": [5, {"id": 7, "piece": "a"}, {"id": 8, "piece": [226, 130]}]})"));
  ASSERT_TRUE(mixed.ok());
  ASSERT_EQ(mixed->tokens.size(), 3u);
  EXPECT_EQ(std::get<uint32_t>(mixed->tokens[0]), 5u);
  EXPECT_EQ(std::get<IdWithPiece>(mixed->tokens[1]), (IdWithPiece{7, std::string("a")}));
  EXPECT_EQ(std::get<IdWithPiece>(mixed->tokens[2]), (IdWithPiece{8, std::vector<uint8_t>{226, 130}}));
  EXPECT_TRUE(parse_tokenize_response(json::parse(R"({"tokens": []})"))->tokens.empty());

  // The limits are missed by one: 4294967296 is 2^32, one above the largest uint32_t, and 256 is
  // one above the largest byte.
  for (const char* bad : {R"({"tokens": [-1]})", R"({"tokens": [4294967296]})", R"({"tokens": [1.5]})",
                          R"({"tokens": [{"id": 1, "piece": [256]}]})"}) {
    auto r = parse_tokenize_response(json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum TokenOutput") << bad;
  }
  EXPECT_EQ(parse_tokenize_response(json::parse(R"({"ids": []})")).error(), "missing field `tokens`");

  // A reply whose text repeats "tokens", or a token object's "id" or "piece", fails.
  struct Repeated {
    const char* reply;
    const char* error;
  };
  for (const auto& r : {Repeated{R"({"tokens": [1], "tokens": [2]})", "duplicate field `tokens`"},
                        Repeated{R"({"tokens": [{"id": 1, "id": 2, "piece": "a"}]})",
                                 "data did not match any variant of untagged enum TokenOutput"},
                        Repeated{R"({"tokens": [3, {"id": 1, "piece": "a", "piece": "b"}]})",
                                 "data did not match any variant of untagged enum TokenOutput"}}) {
    // A parsed json object holds one value per key, so repeats are recorded beside it and passed
    // as the second argument; the value alone would not show them.
    const auto parsed = qel::json::parse_keeping_repeats(r.reply);
    auto read = parse_tokenize_response(parsed.value, parsed.repeats.get());
    ASSERT_FALSE(read.ok()) << r.reply;
    EXPECT_EQ(read.error(), r.error) << r.reply;
  }
  // "x" is not a field the reader looks for, so its repetition does not fail the reply.
  const auto other = qel::json::parse_keeping_repeats(R"({"tokens": [{"id": 1, "piece": "a", "x": 1, "x": 2}]})");
  EXPECT_TRUE(parse_tokenize_response(other.value, other.repeats.get()).ok());
}

}  // namespace
}  // namespace qel::model_server::testing
