// The local dashboard's signing key from the installation's key file, the recorded address and its
// reserved name, and the start itself on a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/encoding.h"
#include "qel_dashboard/client.h"
#include "qel_dashboard_server/objects/server_config.h"
#include "src/local_dashboard_server/local_dashboard_server.h"

namespace qel::app::local_dashboard_server {
namespace {
namespace fs = std::filesystem;

// Gives each test a folder of its own and two paths in it. Only root_ is created, so a test begins
// with neither a key file nor a store and adds what its case needs.
class LocalDashboardKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The removal that follows
    // clears what an earlier process with the same id may have left behind.
    root_ = fs::temp_directory_path() / ("qel-ldk-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    key_ = root_ / kKeyFileName;
    store_ = root_ / "backend" / "main_db_local_dashboard";
  }
  void TearDown() override { fs::remove_all(root_); }
  // With this folder and its empty database file in place, prepare_signing_key reports a missing
  // key file where it would otherwise create one.
  void make_store() {
    fs::create_directories(store_);
    std::ofstream(store_ / "docdb.sqlite3") << "";
  }
  fs::path root_, key_, store_;
};

// HMAC-SHA-256 by Python's standard library, an implementation independent of ours.
std::string python_hmac_hex(const fs::path& key_file, std::string_view label) {
  const std::string cmd = "/usr/bin/python3 -c \"import hmac,hashlib,sys; print(hmac.new(open(sys.argv[1],'rb').read(), "
                          "sys.argv[2].encode(), hashlib.sha256).hexdigest())\" '" +
                          key_file.string() + "' '" + std::string(label) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // The digest is 64 hex characters. With the newline and the terminating null that makes 66
  // bytes, so a single fgets takes it whole.
  std::array<char, 128> buf{};
  // If the command prints nothing, fgets returns null and the result is an empty string, which
  // fails the caller's comparison.
  std::string out = std::fgets(buf.data(), buf.size(), p) ? buf.data() : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(LocalDashboardKey, FirstStartMakesThePrivateKeyFileAndTheKeyIsDerivedFromIt) {
  auto key = prepare_signing_key(key_, store_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(fs::file_size(key_), 32u);
  // The mask drops the set-id and sticky bits, leaving the nine permission bits to be compared
  // with 0600.
  EXPECT_EQ(fs::status(key_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(encoding::hex_encode(*key), python_hmac_hex(key_, kSigningKeyLabel));
  // The same at every start, so tokens issued before a restart still verify after it.
  make_store();
  EXPECT_EQ(*prepare_signing_key(key_, store_), *key);
}

// The three failures are produced one after the other at the same path: no file, a file of the
// wrong length, and a folder.
TEST_F(LocalDashboardKey, AStoreWithoutItsKeyFileFailsNamingTheFile) {
  make_store();
  auto missing = prepare_signing_key(key_, store_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Local dashboard key file missing: " + key_.string());
  EXPECT_FALSE(fs::exists(key_));  // no fresh key in place of the lost one

  // Five bytes where 32 are needed. The temporary stream closes at the end of the statement, so
  // they are in the file before the next call reads it.
  std::ofstream(key_) << "short";
  EXPECT_EQ(prepare_signing_key(key_, store_).error().message, "Local dashboard key file has the wrong size: " + key_.string());
  // The file has to go first, as a folder cannot be created under a name that a file holds.
  fs::remove(key_);
  fs::create_directories(key_);  // a folder where the file should be: it cannot be read
  // Only the beginning is compared; whatever the message says after the path is left open.
  EXPECT_EQ(prepare_signing_key(key_, store_).error().message.rfind("Local dashboard key file unreadable: " + key_.string(), 0),
            0u);
}

// The address is recorded once for the whole process, so this test needs a process in which no
// other test has started or recorded a dashboard.
TEST(LocalDashboardAddress, ReservedNameResolvesOnlyOnceRecorded) {
  auto reserved = *url::Url::parse("local-dashboard://default");
  // 25 is the length of the text as given, so parsing adds no slash here, unlike the http address
  // below, which gains one.
  EXPECT_EQ(reserved.as_str().size(), 25u);
  EXPECT_EQ(resolve_dashboard_url(reserved).error().message, "local dashboard not initialized");
  // The reserved name matches only exactly. One more slash or capital letters make it an ordinary
  // address, which comes back unchanged even though nothing is recorded yet.
  for (const char* other : {"local-dashboard://default/", "local-dashboard://DEFAULT", "https://dash.example.com:8443/"}) {
    auto given = *url::Url::parse(other);
    EXPECT_EQ(resolve_dashboard_url(given)->as_str(), given.as_str()) << other;
  }
  ASSERT_TRUE(record_local_dashboard_url(*url::Url::parse("http://127.0.0.1:41234")).ok());
  EXPECT_EQ(resolve_dashboard_url(reserved)->as_str(), "http://127.0.0.1:41234/");
  // A second address is refused and the first one stays, as the last check shows.
  EXPECT_EQ(record_local_dashboard_url(*url::Url::parse("http://127.0.0.1:1")).error().message,
            "local dashboard url set error");
  EXPECT_EQ(local_dashboard_url()->as_str(), "http://127.0.0.1:41234/");
}

TEST_F(LocalDashboardKey, TheStartRecordsTheAddressAndServes) {
  // The thread is never joined, so key and store are copied into the lambda and do not depend on
  // the fixture's lifetime.
  std::thread([key = key_, store = store_] { (void)run_local_dashboard_server(key, store); }).detach();
  // Polls for up to 500 times 10 ms, about five seconds, and stops as soon as the address is
  // recorded.
  for (int i = 0; i < 500 && !local_dashboard_url(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto address = local_dashboard_url();
  ASSERT_TRUE(address);
  // The test does not choose the port, so only the part before it can be compared.
  EXPECT_EQ(address->as_str().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(resolve_dashboard_url(*url::Url::parse("local-dashboard://default"))->as_str(), address->as_str());
  auto client = qel_dashboard::DashboardClient::connect(address->as_str());
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto r = client->get_info(qel_dashboard::GetInfoObj());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->message.info().name(), "Private dashboard");
  EXPECT_TRUE(fs::exists(key_));
  EXPECT_EQ(fs::status(store_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Called on the test's own thread: a failed start has to return its error, and one that kept
// running would hang the test here.
TEST_F(LocalDashboardKey, AFailedStartAnswersAtOnceAndRecordsNothing) {
  make_store();
  auto started = run_local_dashboard_server(key_, store_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Local dashboard key file missing: " + key_.string());
  EXPECT_FALSE(local_dashboard_url());
}

// The upload limit from the environment: a whole number of bytes from 1, else the default (none
// here); the started server holds the limit set.
TEST_F(LocalDashboardKey, TheUploadLimitComesFromTheEnvironment) {
  ::unsetenv(kMaxUploadBytesVariable);
  EXPECT_EQ(max_upload_bytes_from_env(), std::nullopt);
  ::setenv(kMaxUploadBytesVariable, "", 1);
  EXPECT_EQ(max_upload_bytes_from_env(), std::nullopt);
  // In turn: below the minimum, a sign, trailing text, a leading space, an exponent, and 2^64,
  // which is one more than uint64_t holds.
  for (const char* bad : {"0", "-5", "12x", " 12", "1e9", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    ::setenv(kMaxUploadBytesVariable, bad, 1);
    EXPECT_EQ(max_upload_bytes_from_env(), std::nullopt);
  }
  ::setenv(kMaxUploadBytesVariable, "18446744073709551615", 1);
  // 2^64 - 1, the largest value the type holds, is still accepted as a limit.
  EXPECT_EQ(max_upload_bytes_from_env(), uint64_t{18446744073709551615u});
  ::setenv(kMaxUploadBytesVariable, "1000", 1);
  // The variable is set before the thread exists, because the start reads it and changing the
  // environment beside a running reader is not thread-safe.
  std::thread([key = key_, store = store_] { (void)run_local_dashboard_server(key, store); }).detach();
  for (int i = 0; i < 500 && !local_dashboard_url(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(local_dashboard_url());
  // Read only once the address is recorded, when the start has published its configuration for the
  // process.
  auto config = dashboard_server::objects::server_config::server_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)->max_upload_bytes, 1000u);
  ::unsetenv(kMaxUploadBytesVariable);
}

}  // namespace
}  // namespace qel::app::local_dashboard_server
