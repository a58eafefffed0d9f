// Resumed downloads against Debian's nginx, started on a loopback port with a configuration of
// its own: the real peer for sizes, 206 against 200 and If-Range.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/download.h"
#include "platform/http/tests/helpers.h"
#include "testing/nginx.h"

namespace qel::http::testing {
namespace {

class NginxTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir_ / "files");
    file_ = pattern(1 << 20);
    write_file(dir_ / "files" / "model.gguf", file_);
    auto nginx = qel::testing::Nginx::start(dir_ / "files", dir_ / "nginx");
    ASSERT_TRUE(nginx.ok()) << nginx.error().message;
    nginx_ = std::move(*nginx);
    url_ = nginx_->base_url() + "/model.gguf";
  }
  void TearDown() override {
    nginx_.reset();
    TempDirTest::TearDown();
  }

  std::string file_;
  std::unique_ptr<qel::testing::Nginx> nginx_;
  std::string url_;
};

TEST_F(NginxTest, ResumesOnlyWhileTheValidatorStillMatches) {
  Client client;
  auto head = client.send({.method = Method::Head, .url = url_});
  ASSERT_TRUE(head.ok()) << head.error().detail;
  EXPECT_EQ(head->header("Content-Length"), std::to_string(file_.size()));
  const Validators current = validators_of(head->headers);
  ASSERT_FALSE(current.etag.empty());
  ASSERT_FALSE(current.last_modified.empty());
  EXPECT_EQ(current.if_range(), current.etag);

  // The first `kept` bytes are on disk; `local` is what they hold.
  struct Case {
    const char* name;
    std::optional<std::string> if_range;
    bool stale_prefix;  // the bytes on disk came from an older version of the file
    long status;
    bool resumed;
  } cases[] = {
      {"etag", current.etag, false, 206, true},
      {"date", current.last_modified, false, 206, true},
      {"no validator", std::nullopt, false, 206, true},
      {"changed etag", std::string("\"0-0\""), true, 200, false},
      {"changed date", std::string("Thu, 01 Jan 1970 00:00:00 GMT"), true, 200, false},
  };
  const size_t kept = 300000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = dir_ / "model.gguf.part";
    write_file(part, c.stale_prefix ? std::string(kept, 'x') : file_.substr(0, kept));
    DownloadProgress last;
    auto got = client.download({.url = url_}, {.path = part, .if_range = c.if_range, .progress = [&](const DownloadProgress& p) {
                                                 last = p;
                                                 return true;
                                               }});
    ASSERT_TRUE(got.ok()) << got.error().detail;
    EXPECT_EQ(got->response.status, c.status);
    EXPECT_EQ(got->resumed, c.resumed);
    EXPECT_EQ(got->kept, c.resumed ? kept : 0u);
    EXPECT_EQ(got->total, file_.size());
    EXPECT_EQ(last.kept + last.received, file_.size());
    EXPECT_EQ(got->validators.etag, current.etag);
    EXPECT_TRUE(slurp(part) == file_) << "the file on disk differs from the server's";
  }
}

// A file that is already whole asks for nothing the server has: 416, and the file stays.
TEST_F(NginxTest, ARangePastTheEndIsAnsweredAndLeavesTheFileAlone) {
  const fs::path part = dir_ / "whole.part";
  write_file(part, file_);
  auto got = Client().download({.url = url_}, {.path = part});
  ASSERT_TRUE(got.ok()) << got.error().detail;
  EXPECT_EQ(got->response.status, 416);
  EXPECT_EQ(got->response.header("Content-Range"), "bytes */" + std::to_string(file_.size()));
  EXPECT_TRUE(slurp(part) == file_);

  auto fresh = Client().download({.url = url_}, {.path = part, .resume = false});
  ASSERT_TRUE(fresh.ok()) << fresh.error().detail;
  EXPECT_EQ(fresh->response.status, 200);
  EXPECT_FALSE(fresh->resumed);
  EXPECT_TRUE(slurp(part) == file_);
}

// A limit below the file's length: a reply that announces more fails before the file is
// touched; the start hook sees the reply first and can stop it the same way.
TEST_F(NginxTest, ALimitAndTheStartHookStopBeforeTheFileIsTouched) {
  const fs::path part = dir_ / "limited.part";
  write_file(part, "earlier bytes");
  auto limited = Client().download({.url = url_}, {.path = part, .resume = false, .limit = file_.size() - 1});
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind, ErrorKind::TooLarge);
  EXPECT_EQ(limited.error().message, "the reply announces " + std::to_string(file_.size()) + " bytes, more than the " +
                                         std::to_string(file_.size() - 1) + " expected");
  EXPECT_EQ(slurp(part), "earlier bytes");

  std::vector<std::pair<long, bool>> starts;
  auto stopped = Client().download({.url = url_}, {.path = part, .on_start = [&](const Response& head, bool append) {
                                                     starts.emplace_back(head.status, append);
                                                     return false;
                                                   }});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Stopped);
  EXPECT_EQ(starts, (std::vector<std::pair<long, bool>>{{206, true}}));
  EXPECT_EQ(slurp(part), "earlier bytes");

  auto exact = Client().download({.url = url_}, {.path = part, .resume = false, .limit = file_.size()});
  ASSERT_TRUE(exact.ok()) << exact.error().detail;
  EXPECT_TRUE(slurp(part) == file_);
}

}  // namespace
}  // namespace qel::http::testing
