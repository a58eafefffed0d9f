#include "testing/fake_model_hub.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/tests/http_client.h"

namespace qel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeModelHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("hub-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "owner/repo/sub");
    // A 1000-byte repeating alphabet, so a range that starts at the wrong offset shows up unless
    // it is off by a multiple of 26.
    for (int i = 0; i < 1000; ++i) model_ += static_cast<char>('a' + i % 26);
    write("owner/repo/sub/model Q4+x.gguf", model_);
    write("owner/repo/README.md", "hello");
    auto hub = FakeModelHub::start(root_);
    ASSERT_TRUE(hub.ok());
    hub_ = std::move(*hub);
    // The space and the plus sign in the file name make percent-encoding matter in each test that
    // uses this address.
    url_ = hub_->file_url("owner/repo", "sub/model Q4+x.gguf");
  }
  void TearDown() override {
    // The hub goes first, since it serves from the directory that is removed next.
    hub_.reset();
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // A timeout of 0 keeps the default of HttpRequest.
  HttpReply head(const std::string& url, long timeout_ms = 0) {
    HttpRequest r;
    r.method = "HEAD";
    r.url = url;
    if (timeout_ms > 0) r.timeout_ms = timeout_ms;
    return http(r);
  }

  fs::path root_;
  std::string model_;
  std::unique_ptr<FakeModelHub> hub_;
  std::string url_;
};

TEST_F(FakeModelHubTest, ServesFilesWithHeadAndRanges) {
  EXPECT_EQ(url_, hub_->base_url() + "/owner/repo/resolve/main/sub%2Fmodel%20Q4%2Bx.gguf");
  auto h = head(url_);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "1000");
  EXPECT_TRUE(h.body.empty());

  EXPECT_EQ(get(url_).body, model_);
  // The same file addressed with plain slashes.
  EXPECT_EQ(get(hub_->base_url() + "/owner/repo/resolve/main/sub/model%20Q4%2Bx.gguf").body, model_);

  struct Case {
    const char* range;
    long status;
    const char* content_range;
    size_t first, length;
  };
  const Case cases[] = {
      {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(url_, {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-range"], c.content_range);
    // For the 416 cases first and length are 0, so the body must be empty.
    EXPECT_EQ(r.body, model_.substr(c.first, c.length));
    if (c.status == 206) {
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
    }
  }
}

TEST_F(FakeModelHubTest, ListsTheRepositoryAndRefusesUnknownOrEscapingPaths) {
  auto tree = get(hub_->base_url() + "/api/models/owner/repo/tree/main?recursive=true");
  ASSERT_EQ(tree.status, 200);
  json entries = json::parse(tree.body);
  // The recursive listing counts the directory "sub" as well as the two files. Without recursion
  // the file inside it drops out, leaving two entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["path"], "README.md");
  EXPECT_EQ(entries[0]["size"], 5);
  EXPECT_EQ(entries[1]["type"], "directory");
  EXPECT_EQ(entries[2]["path"], "sub/model Q4+x.gguf");
  EXPECT_EQ(entries[2]["size"], 1000);
  EXPECT_EQ(json::parse(get(hub_->base_url() + "/api/models/owner/repo/tree/main").body).size(), 2u);
  EXPECT_EQ(get(hub_->base_url() + "/api/models/owner/none/tree/main").status, 404);

  write("owner/repo/empty.bin", "");
  auto empty = get(hub_->file_url("owner/repo", "empty.bin"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  EXPECT_EQ(head(hub_->file_url("owner/repo", "empty.bin")).headers["content-length"], "0");
  // An empty file has no byte 0, so even a range from the start can't be satisfied.
  EXPECT_EQ(get(hub_->file_url("owner/repo", "empty.bin"), {"Range: bytes=0-"}).status, 416);

  EXPECT_EQ(get(hub_->file_url("owner/repo", "missing.gguf")).status, 404);
  EXPECT_EQ(get(hub_->file_url("owner/repo", "../../etc/passwd")).status, 400);
  // The dots and slashes are percent-encoded here. A 400 instead of a 404 shows that the path is
  // checked in its decoded form.
  EXPECT_EQ(get(hub_->base_url() + "/owner/repo/resolve/main/%2E%2E%2F%2E%2E%2Fx").status, 400);
}

TEST_F(FakeModelHubTest, RedirectsToASignedAddress) {
  hub_->set_redirects(true);
  auto direct = get(url_);
  EXPECT_EQ(direct.status, 302);
  EXPECT_NE(direct.headers["location"].find("X-Amz-Signature="), std::string::npos);
  HttpRequest r;
  r.url = url_;
  r.follow = true;
  r.headers = {"Range: bytes=500-"};
  // The client sends its Range header again to the redirect target, so the partial reply comes
  // from the second address.
  auto followed = http(r);
  EXPECT_EQ(followed.status, 206);
  EXPECT_EQ(followed.body, model_.substr(500));
  auto seen = hub_->requests();
  ASSERT_GE(seen.size(), 2u);
  // rfind with position 0 is a prefix test; the signature's value is left open.
  EXPECT_EQ(seen.back().target.rfind("/cdn/owner/repo/sub%2Fmodel%20Q4%2Bx.gguf?X-Amz-Signature=", 0), 0u);
  EXPECT_EQ(seen.back().header("range"), "bytes=500-");
}

TEST_F(FakeModelHubTest, FaultSwitches) {
  const std::string file = "owner/repo/sub/model Q4+x.gguf";

  hub_->set_fault(file, {.status = 404});
  EXPECT_EQ(head(url_).status, 404);
  EXPECT_EQ(get(url_).status, 404);

  // Setting a fault replaces the earlier one for that file: the 404 no longer applies.
  hub_->set_fault(file, {.ignore_range = true});
  auto whole = get(url_, {"Range: bytes=10-"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, model_);

  hub_->set_fault(file, {.no_content_length = true});
  EXPECT_FALSE(head(url_).has("content-length"));
  // Without a length the client can't tell a short body by counting, so the code must be CURLE_OK
  // as well as the body complete.
  auto chunked = get(url_);
  EXPECT_EQ(chunked.code, CURLE_OK);
  EXPECT_FALSE(chunked.has("content-length"));
  EXPECT_EQ(chunked.body, model_);

  // A cut that happens once: the retry resumes from where the body ended.
  hub_->set_fault(file, {.cut_after = 300, .times = 1});
  EXPECT_EQ(head(url_).headers["content-length"], "1000");  // HEAD does not use the fault up
  auto cut = get(url_);
  // The headers promised 1000 bytes and the connection ended after 300, which curl reports as a
  // partial file.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, model_.substr(0, 300));
  // The single use is spent, so this request delivers the remaining 700 bytes.
  auto rest = get(url_, {"Range: bytes=300-"});
  EXPECT_EQ(rest.code, CURLE_OK);
  EXPECT_EQ(cut.body + rest.body, model_);

  hub_->clear_faults();
  EXPECT_EQ(get(url_).body, model_);
}

TEST_F(FakeModelHubTest, StallHoldsTheBodyUntilReleased) {
  // Two uses: one for the request that times out, one for the request that is released.
  hub_->set_fault("owner/repo/sub/model Q4+x.gguf", {.stall_after = 100, .times = 2});
  HttpRequest r;
  r.url = url_;
  r.timeout_ms = 800;
  auto stalled = http(r);
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.body, model_.substr(0, 100));

  r.timeout_ms = 10000;
  HttpReply released;
  // The release must come after the hub has seen this second request, so the main thread waits for
  // the request count before it calls release_stalls.
  std::thread client([&] { released = http(r); });
  while (hub_->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hub_->release_stalls();
  client.join();
  EXPECT_EQ(released.code, CURLE_OK);
  EXPECT_EQ(released.body, model_);
}

// Releasing one file's stall lets its reply go on and leaves another file's held.
TEST_F(FakeModelHubTest, ReleasingOneFileLeavesTheOthersStalled) {
  write("owner/repo/other.bin", model_);
  hub_->set_fault("owner/repo/sub/model Q4+x.gguf", {.stall_after = 100});
  // With stall_head the HEAD reply is held too, not just the body after 100 bytes.
  hub_->set_fault("owner/repo/other.bin", {.stall_after = 100, .stall_head = true});
  HttpRequest r;
  r.url = url_;
  r.timeout_ms = 10000;
  HttpReply released;
  std::thread client([&] { released = http(r); });
  while (hub_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The fixture itself sends no requests, so the first one recorded is the client's.
  hub_->release_stalls("owner/repo/sub/model Q4+x.gguf");
  client.join();
  EXPECT_EQ(released.code, CURLE_OK);
  EXPECT_EQ(released.body, model_);

  HttpRequest other;
  other.url = hub_->file_url("owner/repo", "other.bin");
  other.timeout_ms = 800;
  auto held = http(other);
  EXPECT_EQ(held.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(held.body, model_.substr(0, 100));
  EXPECT_EQ(head(other.url, 800).code, CURLE_OPERATION_TIMEDOUT);  // its HEAD waits too
  hub_->release_stalls("owner/repo/other.bin");
  // Once released, the file answers HEAD again although its fault was never cleared.
  EXPECT_EQ(head(other.url, 10000).headers["content-length"], "1000");
}

}  // namespace
}  // namespace qel::testing
