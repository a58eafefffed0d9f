// Clients that ask for a large file and never read hold neither loopback server: with more of them
// on each server than the servers have workers, an extension page and a signed artifact are still
// answered, and every such client stays connected meanwhile.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/utc_time.h"
#include "platform/http/client.h"
#include "platform/http/loopback_server.h"
#include "qel_dashboard_server/artifacts/local_storage.h"
#include "src/extensions/server/server.h"
#include "src/local_dashboard_server/artifact_file_server.h"
#include "testing/raw_http.h"

namespace qel::app::local_dashboard_server {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<uint8_t> kKey(32, 9);
constexpr size_t kBig = 20u << 20;
// More than the workers a server may have.
constexpr int kNonReaders = static_cast<int>(http::kLoopbackMaxWorkers) + 76;

std::string signed_target(const std::string& key) {
  const uint64_t expires = *utc::unix_seconds_now() + 600;
  return "/" + key + "?expires=" + std::to_string(expires) +
         "&signature=" + dashboard_server::artifacts::local_link_signature(kKey, key, expires);
}

class NonReaders : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  const fs::path dir_ = fs::temp_directory_path() / ("qel-non-readers-" + std::to_string(::getpid()));
};

TEST_F(NonReaders, HoldNeitherLoopbackServer) {
  // Two sockets and an open file for each non-reader of each server, in this one process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8 * kNonReaders));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(6 * kNonReaders + 256)) << "the test needs more open files";

  const fs::path& dir = dir_;
  fs::remove_all(dir);
  fs::create_directories(dir / "artifacts");
  fs::create_directories(dir / "extensions" / "t");
  const std::string big(kBig, 'b'), small(1024, 's');
  std::ofstream(dir / "artifacts" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir / "artifacts" / "small.bin", std::ios::binary) << small;
  std::ofstream(dir / "extensions" / "t" / "big.bin", std::ios::binary) << big;
  std::ofstream(dir / "extensions" / "t" / "index.html", std::ios::binary) << small;
  {
    auto files_server = ArtifactFileServer::start(dir / "artifacts", kKey);
    auto pages_server = extensions::server::ExtensionServer::start(dir / "extensions");
    ASSERT_TRUE(files_server.ok() && pages_server.ok());
    const auto files_port = (*files_server)->port();
    const auto pages_port = static_cast<uint16_t>((*pages_server)->port());
    const std::string page_host = "t.localhost:" + std::to_string(pages_port);

    qel::testing::IdleConnections on_pages(pages_port, kNonReaders, 10s,
                                           qel::testing::raw_request("GET", "/t/big.bin", page_host));
    qel::testing::IdleConnections on_files(
        files_port, kNonReaders, 10s,
        qel::testing::raw_request("GET", signed_target("big.bin"), "127.0.0.1:" + std::to_string(files_port)));
    ASSERT_EQ(on_pages.established(), kNonReaders);
    ASSERT_EQ(on_files.established(), kNonReaders);
    // Every request has reached a server before the two below are made.
    std::this_thread::sleep_for(1s);

    http::Client client;
    // A bound far above any answer's time: before, these waited for a worker until the
    // non-readers went away.
    auto page = client.send({.url = (*pages_server)->base_url() + "/t/", .headers = {{"Host", page_host}},
                             .timeouts = {.total = 15s}});
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, small);
    auto artifact = client.send({.url = (*files_server)->base_url() + signed_target("small.bin"),
                                 .timeouts = {.total = 15s}});
    ASSERT_TRUE(artifact.ok()) << artifact.error().message;
    EXPECT_EQ(artifact->status, 200);
    EXPECT_EQ(artifact->body, small);

    EXPECT_EQ(on_pages.still_open(), kNonReaders);
    EXPECT_EQ(on_files.still_open(), kNonReaders);
  }
}

}  // namespace
}  // namespace qel::app::local_dashboard_server
