// The connection to a dashboard (addresses, TLS with a certificate made for the test, the
// connection check), the status text, the renewal of a sign-in token, the local file bytes and
// the feedback export file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "common/encoding.h"
#include "common/json.h"
#include "qel_dashboard/codec.h"
#include "qel_dashboard/proto/qel_dashboard.pb.h"
#include "src/dashboard_commands/export_feedback_json.h"
#include "src/dashboard_commands/get_dashboard_feedback.h"
#include "src/dashboard_commands/handlers.h"
#include "src/dashboard_commands/init_client.h"
#include "src/dashboard_commands/read_file_bytes.h"
#include "src/dashboard_commands/tests/answers.h"
#include "testing/endless_feedback_pages.h"
#include "testing/fake_dashboard.h"
#include "testing/file_bytes.h"

#ifndef QEL_DASHBOARD_TEST_DATA
#error "QEL_DASHBOARD_TEST_DATA must name the folder of the golden files"
#endif

namespace qel::dashboard_commands {
namespace {

namespace fs = std::filesystem;
using qel::testing::FakeDashboard;
using qel::testing::FakeDashboardAnswer;
using qel::testing::FakeDashboardOptions;
using qel::testing::slurp;
using testing::outcome;

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dashboard_connection_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Connecting

// Which address reaches the stand-in, and what every other address answers.
TEST(ConnectDashboardClient, AddressesAndTheirTargets) {
  FakeDashboard dashboard;
  const std::string port = std::to_string(dashboard.port());
  struct Case {
    std::string address;
    std::string error;  // empty: connects
  } cases[] = {
      {"HTTP://127.0.0.1:" + port, ""},
      {"grpc://127.0.0.1:" + port + "/api?x=1", ""},
      {"http://user:secret@127.0.0.1:" + port + "/base", ""},
      {"localhost:50051", "host is required!"},
      {"wss://127.0.0.1:" + port, "unsupported dashboard address scheme: wss"},
      {"grpcs://127.0.0.1:" + port, "unsupported dashboard address scheme: grpcs"},
      // port 80 on "default", which does not resolve: the channel is not ready
      {"local-dashboard://default/", "code: 'Unknown error', message: \"Service was not ready: "},
  };
  size_t connected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto url = url::Url::parse(c.address);
    ASSERT_TRUE(url.ok());
    auto client = init_client::connect_dashboard_client(*url);
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok()) << client.error().message;
      ++connected;
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(client.error().message.starts_with(c.error)) << client.error().message;
    }
  }
  auto calls = dashboard.calls();
  ASSERT_EQ(calls.size(), connected);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "/qel_dashboard.Dashboard/GetInfo");
    EXPECT_TRUE(call.authorization().empty());
  }
}

TEST(ConnectDashboardClient, IPv6KeepsItsBrackets) {
  FakeDashboard dashboard(FakeDashboardOptions{.host = "::1"});
  if (dashboard.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto client = init_client::connect_dashboard_client(url::Url::parse(dashboard.address()).value());
  EXPECT_TRUE(client.ok()) << client.error().message;
}

// A failed GetInfo is its status text; a reply without anything in it passes.
TEST(ConnectDashboardClient, TheConnectionCheckDecides) {
  FakeDashboard dashboard;
  auto url = url::Url::parse(dashboard.address()).value();
  dashboard.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::Status(16, "no \"key\""));
  auto refused = init_client::connect_dashboard_client(url);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "code: 'The request does not have valid authentication credentials', message: \"no \\\"key\\\"\"");
  dashboard.answer("/qel_dashboard.Dashboard/GetInfo", FakeDashboardAnswer::Reply(qel_dashboard::GetInfoReply()));
  EXPECT_TRUE(init_client::connect_dashboard_client(url).ok());
}

TEST(ResolveDashboardUrl, OnlyTheExactPlaceholderIsTheLocalDashboard) {
  auto parse = [](const char* text) { return url::Url::parse(text).value(); };
  auto none = init_client::resolve_dashboard_url(parse("local-dashboard://default"), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "local dashboard not initialized");
  EXPECT_EQ(init_client::resolve_dashboard_url(parse("local-dashboard://default"), "http://127.0.0.1:4000/")->as_str(),
            "http://127.0.0.1:4000/");
  EXPECT_EQ(init_client::resolve_dashboard_url(parse("local-dashboard://default/"), std::nullopt)->as_str(),
            "local-dashboard://default/");
  EXPECT_EQ(init_client::resolve_dashboard_url(parse("http://h.example:1"), "http://127.0.0.1:4000/")->as_str(),
            "http://h.example:1/");
}

// https goes over TLS: a self-signed certificate made now, trusted through the roots file.
TEST_F(Scratch, HttpsConnectsOverTls) {
  const fs::path key = dir_ / "key.pem", cert = dir_ / "cert.pem";
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", cert.c_str(), 1);
  FakeDashboard dashboard(FakeDashboardOptions{.tls_certificate = slurp(cert), .tls_private_key = slurp(key)});
  auto client = init_client::connect_dashboard_client(
      url::Url::parse("HTTPS://localhost:" + std::to_string(dashboard.port()) + "/base").value());
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_EQ(dashboard.calls().size(), 1u);
  // The same server is no plain HTTP/2 dashboard.
  EXPECT_FALSE(init_client::connect_dashboard_client(
                   url::Url::parse("http://127.0.0.1:" + std::to_string(dashboard.port())).value(),
                   {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)})
                   .ok());
}

// ---------------------------------------------------------------------------------------------
// The status text

TEST(StatusText, CodeMessageAndCause) {
  auto status = [](int code, std::string message, std::optional<std::string> cause = std::nullopt) {
    qel_dashboard::CallStatus s;
    s.code = code;
    s.message = std::move(message);
    s.cause = std::move(cause);
    return s;
  };
  struct Case {
    qel_dashboard::CallStatus status;
    std::string text;
  } cases[] = {
      {status(13, "Missing response message."), "code: 'Internal error', message: \"Missing response message.\""},
      {status(16, ""), "code: 'The request does not have valid authentication credentials'"},
      {status(5, "a\"b\\c"), "code: 'Some requested entity was not found', message: \"a\\\"b\\\\c\""},
      {status(2, std::string("n\0t\tl\nr\r", 8)), "code: 'Unknown error', message: \"n\\0t\\tl\\nr\\r\""},
      {status(2, "x\x1f\x7fy"), "code: 'Unknown error', message: \"x\\u{1f}\\u{7f}y\""},
      {status(2, "e\xCC\x81 it's"), "code: 'Unknown error', message: \"e\\u{301} it's\""},  // combining acute
      {status(2,
              "a\xC2\xA0"
              "b\xE2\x80\xA8"),
       "code: 'Unknown error', message: \"a\\u{a0}b\\u{2028}\""},  // NBSP, LS
      {status(2, "Zo\xC3\xAB \xF0\x9F\x98\x80"), "code: 'Unknown error', message: \"Zo\xC3\xAB \xF0\x9F\x98\x80\""},
      {status(14, "", "connection refused"),
       "code: 'The service is currently unavailable', source: connection refused"},
      {status(0, "fine"), "code: 'The operation completed successfully', message: \"fine\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_dashboard::status_text(c.status), c.text);
}

// ---------------------------------------------------------------------------------------------
// Renewing a sign-in token

std::string token_expiring_in(std::chrono::seconds left) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string payload = "{\"exp\":" + std::to_string((now + left).count()) + "}";
  return "eyJhbGciOiJIUzI1NiJ9." + encoding::base64url_encode(std::string_view(payload)) + ".c2ln";
}

TEST(JwtCheck, AFreshTokenStaysAndADueOneIsRenewedBySigningIn) {
  FakeDashboard dashboard;
  auto here = url::Url::parse(dashboard.address()).value();
  auto nowhere = url::Url::parse("http://127.0.0.1:1").value();
  const std::string fresh = token_expiring_in(std::chrono::hours(2));
  EXPECT_EQ(outcome(check_jwt(std::nullopt, "u", "wrong", nowhere, fresh)), "ok: \"" + fresh + "\"");
  EXPECT_TRUE(dashboard.calls().empty());

  qel_dashboard::LoginReply reply;
  reply.set_token("new.token.x");
  dashboard.answer("/qel_dashboard.Dashboard/Login", FakeDashboardAnswer::Reply(reply));
  for (const std::string& due : {token_expiring_in(std::chrono::seconds(-5)), std::string("not-a-token")}) {
    EXPECT_EQ(outcome(check_jwt(std::nullopt, "", "pw", here, due)), "ok: \"new.token.x\"");
  }
  auto login = dashboard.calls().back().request_as<qel_dashboard::LoginObj>();
  EXPECT_TRUE(login.has_username() && login.username().empty());
  EXPECT_FALSE(login.has_email());
  EXPECT_EQ(login.password(), "pw");

  dashboard.answer("/qel_dashboard.Dashboard/Login", FakeDashboardAnswer::Status(16, "bad password"));
  EXPECT_EQ(outcome(check_jwt(std::nullopt, "u", "pw", here, "x")),
            R"(error: {"status":"login_error","message":"bad password"})");
  dashboard.answer("/qel_dashboard.Dashboard/Login", FakeDashboardAnswer::Status(16, ""));
  EXPECT_EQ(outcome(check_jwt(std::nullopt, "u", "pw", here, "x")), R"(error: {"status":"login_error","message":""})");
  auto unreachable = outcome(check_jwt(std::nullopt, "u", "pw", nowhere, "x"));
  EXPECT_TRUE(unreachable.starts_with(R"(error: {"error":"client_connect","message":"code: )")) << unreachable;

  // The local dashboard's stored address stands for its own.
  auto local = url::Url::parse("local-dashboard://default").value();
  dashboard.answer("/qel_dashboard.Dashboard/Login", FakeDashboardAnswer::Reply(reply));
  EXPECT_EQ(outcome(check_jwt(dashboard.address(), "u", "pw", local, "x")), "ok: \"new.token.x\"");
  EXPECT_EQ(outcome(check_jwt(std::nullopt, "u", "pw", local, "x")),
            R"(error: {"error":"client_connect","message":"local dashboard not initialized"})");
}

// ---------------------------------------------------------------------------------------------
// Local file bytes

TEST(ReadFileBytes, FileNames) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/a/b.txt", "b.txt"}, {"/a//b.txt", "b.txt"}, {"a\\b\\c.bin", "c.bin"}, {"/a/b/", "b"},
               {"/a/./", "a"},        {"/", "unknown"},       {"/a/..", "unknown"},     {"", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(read_file_bytes::file_name_of(c.path), c.name) << c.path;
}

TEST_F(Scratch, ReadFileBytesReadsTheWholeFileOrSaysWhy) {
  std::ofstream(dir_ / "empty.bin").close();
  std::ofstream(dir_ / "three.bin", std::ios::binary) << std::string("\x00\x0a\xff", 3);
  auto app = shell::AppHandle();
  EXPECT_EQ(outcome(handle_read_file_bytes(app, (dir_ / "empty.bin").string())),
            R"(ok: {"filename":"empty.bin","content":[],"size":0})");
  EXPECT_EQ(outcome(handle_read_file_bytes(app, (dir_ / "three.bin").string())),
            R"(ok: {"filename":"three.bin","content":[0,10,255],"size":3})");
  EXPECT_EQ(outcome(handle_read_file_bytes(app, std::string("no/such file"))), R"(error: "File does not exist: no/such file")");
  EXPECT_EQ(outcome(handle_read_file_bytes(app, dir_.string())),
            R"x(error: "Failed to read file: Is a directory (os error 21)")x");
  // Written in pieces, a file of several pieces (every byte value, a name to escape) gives the
  // record writer's text.
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);
  const std::string name = "q\"uote\tand \u00e9.bin";
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
  read_file_bytes::ReadFileBytesReply record{name, std::vector<uint8_t>(bytes.begin(), bytes.end()), bytes.size()};
  EXPECT_TRUE(outcome(handle_read_file_bytes(app, (dir_ / name).string())) == "ok: " + codec::to_text(record));
}

// Only regular files, and only up to the limit: a FIFO without a writer is refused at once instead
// of holding the worker, and a file one byte over the limit is refused before it is read.
TEST_F(Scratch, ReadFileBytesReadsRegularFilesUpToTheLimit) {
  auto app = shell::AppHandle();
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(handle_read_file_bytes(app, fifo.string())), R"(error: "Failed to read file: not a regular file")");

  const fs::path big = dir_ / "sparse.bin";
  std::ofstream(big).close();
  fs::resize_file(big, read_file_bytes::kSizeLimit + 1);  // sparse: takes no room on the disk
  EXPECT_EQ(outcome(handle_read_file_bytes(app, big.string())),
            "error: \"Failed to read file: the file is " + std::to_string(read_file_bytes::kSizeLimit + 1) +
                " bytes, larger than the limit of " + std::to_string(read_file_bytes::kSizeLimit) + " bytes\"");
}

// ---------------------------------------------------------------------------------------------
// The feedback export file

TEST(FeedbackExportFile, MatchesTheGoldenFiles) {
  using namespace export_feedback_json;
  FeedbackExport document;
  document.entries = {{"e1", "u1", "Zoë", 1700000000, "g1", "{\"rating\":5,\"text\":\"a\tb\x01\"}"},
                      {"e2", "u2", "bo", 18446744073709551615ull, std::nullopt, ""}};
  document.exported_at = 1700000123;
  document.workspace_id = "w1";
  EXPECT_EQ(build_feedback_export(document), slurp(fs::path(QEL_DASHBOARD_TEST_DATA) / "feedback_export.json"));
  EXPECT_EQ(build_feedback_export({{}, 7, "w"}),
            "{\n  \"entries\": [],\n  \"exportedAt\": 7,\n  \"workspaceId\": \"w\"\n}");
}

TEST_F(Scratch, TheExportReplacesTheFileOrNamesWhyItCannot) {
  using namespace export_feedback_json;
  const fs::path file = dir_ / "out.json";
  std::ofstream(file) << std::string(500, 'x');
  ASSERT_TRUE(write_export_file(file.string(), "{}").ok());
  EXPECT_EQ(slurp(file), "{}");
  const std::string missing = (dir_ / "no" / "out.json").string();
  auto failed = write_export_file(missing, "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(json::dump(failed.error()), json::dump(Json{{"error", "file_creation_error"},
                                                        {"message", "Failed to create file at " + missing +
                                                                        ": No such file or directory (os error 2)"}}));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

// Through the command: the dashboard's entries land in the file, stamped with the time of the reply.
TEST_F(Scratch, ExportFeedbackJsonWritesTheDashboardsEntries) {
  FakeDashboard dashboard;
  app::DashboardClientHolderState holder;
  (*holder.write())->client =
      init_client::connect_dashboard_client(url::Url::parse(dashboard.address()).value()).value();
  qel_dashboard::GetFeedbackEntriesReply reply;
  for (const char* id : {"b", "a"}) reply.add_entries()->set_id(id);
  dashboard.answer("/qel_dashboard.Dashboard/GetFeedbackEntries", FakeDashboardAnswer::Reply(reply));
  const fs::path file = dir_ / "feedback.json";
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = seconds();
  EXPECT_EQ(outcome(handle_export_feedback_json(holder, "t", "ws-9", file.string())), "ok: 2");
  auto after = seconds();
  auto written = json::Value::parse(slurp(file));
  EXPECT_EQ(written["entries"][0]["id"], "b");
  EXPECT_EQ(written["entries"][1]["groupId"], nullptr);
  EXPECT_EQ(written["workspaceId"], "ws-9");
  EXPECT_GE(written["exportedAt"].get<int64_t>(), before);
  EXPECT_LE(written["exportedAt"].get<int64_t>(), after);
  EXPECT_EQ(dashboard.calls().back().request_as<qel_dashboard::GetFeedbackEntriesObj>().workspace_id(), "ws-9");
}

// The entries are read page after page by `since_timestamp` until a page holds nothing newer: the
// pages come together newest first; a dashboard that ignores the time answers its entries once;
// entries past the budget fail the call instead of answering part of them; a failed page fails it.
TEST(FeedbackPages, EveryEntryIsReadOrTheCallFails) {
  auto page = [](std::vector<std::pair<const char*, uint64_t>> entries) {
    qel_dashboard::GetFeedbackEntriesReply reply;
    for (const auto& [id, time] : entries) {
      auto* e = reply.add_entries();
      e->set_id(id);
      e->set_timestamp(time);
      e->set_feedback_content(std::string(100, 'c'));
    }
    return FakeDashboardAnswer::Reply(reply);
  };
  FakeDashboardAnswer failed;
  failed.kind = FakeDashboardAnswer::Kind::kStatus;
  failed.code = 13;
  failed.message = "broken";
  struct Case {
    const char* what;
    std::vector<FakeDashboardAnswer> pages;  // in order; then the standing answer
    FakeDashboardAnswer standing;
    size_t budget;
    std::string ids;                // newest first, or the error's code and its message's start
    std::vector<std::string> since;  // of each call ("-": none)
  } cases[] = {
      {"three pages, then none newer", {page({{"b", 2}, {"a", 1}}), page({{"d", 4}, {"c", 3}}), page({{"e", 9}})},
       page({}), 100000, "e d c b a", {"-", "2", "4", "9"}},
      {"a dashboard that answers the same entries again", {}, page({{"b", 2}, {"a", 2}}), 100000, "b a", {"-", "2"}},
      {"older entries in a later page are dropped", {page({{"b", 5}})}, page({{"c", 6}, {"a", 5}, {"z", 1}}), 100000,
       "c b", {"-", "5", "6"}},
      {"an entry of the latest time ends it", {page({{"m", 18446744073709551615ull}})}, page({{"x", 1}}), 100000, "m",
       {"-"}},
      // (Each entry counts some 1,000 bytes in memory: 128 for it, 128 for each of its six members
      // and its 100-odd bytes.)
      {"past the budget", {page({{"b", 2}, {"a", 1}}), page({{"d", 4}, {"c", 3}})}, page({}), 3000,
       "8: the workspace's feedback entries do not fit in one answer: the 4 entries of 2 pages read so far take",
       {"-", "2"}},
      {"a failed second page", {page({{"a", 1}})}, failed, 100000, "13: broken", {"-", "1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDashboard dashboard;
    for (auto& p : c.pages) dashboard.answer_next("/qel_dashboard.Dashboard/GetFeedbackEntries", p);
    dashboard.answer("/qel_dashboard.Dashboard/GetFeedbackEntries", c.standing);
    auto client = init_client::connect_dashboard_client(url::Url::parse(dashboard.address()).value());
    ASSERT_TRUE(client.ok());
    qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj> request;
    request.message.set_workspace_id("w");
    auto all = get_dashboard_feedback::every_feedback_entry(*client, request, c.budget);
    std::string got;
    if (all.ok()) {
      for (const auto& e : all->entries()) got += (got.empty() ? "" : " ") + e.id();
    } else {
      got = std::to_string(all.error().code) + ": " + all.error().message;
    }
    EXPECT_TRUE(got.starts_with(c.ids)) << got;
    std::vector<std::string> since;
    for (const auto& call : dashboard.calls()) {
      if (call.method != "/qel_dashboard.Dashboard/GetFeedbackEntries") continue;
      const auto asked = call.request_as<qel_dashboard::GetFeedbackEntriesObj>();
      EXPECT_EQ(asked.workspace_id(), "w");
      EXPECT_FALSE(asked.has_limit());
      since.push_back(asked.has_since_timestamp() ? std::to_string(asked.since_timestamp()) : "-");
    }
    EXPECT_EQ(since, c.since);
  }
}

// Dashboards that answer every page with entries newer than the time asked from, for ever: the
// pages together are bounded as one reply is, by what their entries take in memory (many tiny
// entries), and by the call's time limit (one entry a page, or a page held past that limit); the
// call fails with ResourceExhausted naming what it reached, never answering part of the entries.
TEST(FeedbackPages, EndlessPagesEndAtTheBudgetOrTheTimeLimit) {
  qel_dashboard::FeedbackEntry tiny;
  tiny.set_id("e");
  tiny.set_timestamp(20'000);
  const size_t tiny_room = qel_dashboard::converted_item_room(tiny);
  // The pages of 20,000 tiny entries read until their entries pass the budget, the last one among
  // them (each page's entries are some 140 KB on the wire, 18 MB in memory).
  const size_t pages_to_budget = get_dashboard_feedback::kFeedbackEntriesBudget / (20'000 * tiny_room) + 1;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::function<FakeDashboardAnswer(const qel::testing::FakeDashboardCall&)> page;
    milliseconds time_limit;
    std::string error;  // the start of the status text
    size_t fewest_pages, most_pages;
  } cases[] = {
      {"20,000 tiny entries a page", qel::testing::endless_feedback_pages(20'000), milliseconds(60'000),
       "8: the workspace's feedback entries do not fit in one answer: the " +
           std::to_string(pages_to_budget * 20'000) + " entries of " + std::to_string(pages_to_budget) +
           " pages read so far take ",
       pages_to_budget, pages_to_budget},
      {"one entry a page", qel::testing::endless_feedback_pages(1), milliseconds(1'500),
       "8: the workspace's feedback entries do not fit in one answer: the ", 2, SIZE_MAX},
      {"a second page held past the time limit",
       [&](const qel::testing::FakeDashboardCall& call) {
         FakeDashboardAnswer a = qel::testing::endless_feedback_pages(1)(call);
         if (call.request_as<qel_dashboard::GetFeedbackEntriesObj>().has_since_timestamp()) {
           a = std::move(a).after(milliseconds(5'000));
         }
         return a;
       },
       milliseconds(1'000),
       "8: the workspace's feedback entries do not fit in one answer: the 1 entries of 1 pages read in ", 2, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDashboard dashboard;
    dashboard.answer_each("/qel_dashboard.Dashboard/GetFeedbackEntries", c.page);
    auto client = init_client::connect_dashboard_client(url::Url::parse(dashboard.address()).value());
    ASSERT_TRUE(client.ok());
    qel_dashboard::Request<qel_dashboard::GetFeedbackEntriesObj> request;
    request.message.set_workspace_id("w");
    auto all = get_dashboard_feedback::every_feedback_entry(client->with_call_timeout(c.time_limit), request);
    ASSERT_FALSE(all.ok()) << all->entries_size() << " entries answered";
    const std::string got = std::to_string(all.error().code) + ": " + all.error().message;
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    if (c.time_limit < milliseconds(60'000)) {
      EXPECT_NE(got.find(" ms were not all of them when the call's time limit of " +
                         std::to_string(c.time_limit.count()) + " ms ran out"),
                std::string::npos)
          << got;
    }
    size_t pages = 0;
    for (const auto& call : dashboard.calls()) pages += call.method == "/qel_dashboard.Dashboard/GetFeedbackEntries";
    EXPECT_GE(pages, c.fewest_pages);
    EXPECT_LE(pages, c.most_pages);
  }
}

}  // namespace
}  // namespace qel::dashboard_commands
