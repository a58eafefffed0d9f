// The table of running transfers: registration, the two stops, and which files a stop deletes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/download_manager/download_manager.h"

namespace qel::download_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-download-manager-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path temp(const std::string& folder, const std::string& name) {
    fs::path p = partial_download_path(dir_ / folder / name);
    std::ofstream(p) << "partial";
    return p;
  }
  static std::string error_of(const Result<bool>& r) { return r.ok() ? "ok" : r.error().message; }

  fs::path dir_;
  DownloadManager manager_{DownloadManager::Options{2s}};
};

TEST_F(Manager, StopsFindTheirTransfersOnceAndReportWhatIsLeft) {
  EXPECT_EQ(error_of(manager_.stop_download_session("d1", false)), "Download not found for id: d1");
  rt::CancellationToken first, second;
  auto a = manager_.register_transfer("d1", "x.gguf", temp("a", "x.gguf"), first);
  auto b = manager_.register_transfer("d1", "y.gguf", temp("a", "y.gguf"), second);
  auto ticket = manager_.signal_stop("d1", false);
  ASSERT_TRUE(ticket.ok());
  ASSERT_EQ(ticket->stopped.size(), 2u);  // one stop signals every transfer, in registration order
  EXPECT_EQ(ticket->stopped[0].file_name, "x.gguf");
  EXPECT_EQ(ticket->stopped[1].file_name, "y.gguf");
  EXPECT_TRUE(first.is_cancelled() && second.is_cancelled());
  EXPECT_FALSE(manager_.finish_stop(*ticket));  // a pause deletes nothing
  EXPECT_TRUE(fs::exists(partial_download_path(dir_ / "a" / "x.gguf")));
  EXPECT_EQ(error_of(manager_.stop_download_session("d1", false)), "Download d1 is already stopped");
  a.end();
  b.end();
  EXPECT_EQ(error_of(manager_.stop_download_session("d1", false)), "Download not found for id: d1");
}

// A stop by file name whose key was looked up while the transfer ran, the transfer ending before
// the stop: nothing runs under the name any more, and the answer says so for the name asked.
TEST_F(Manager, AStopByNameWhoseTransferEndedMeanwhileFindsNothingForThatName) {
  rt::CancellationToken stop;
  auto a = manager_.register_transfer("d1", "x.gguf", temp("a", "x.gguf"), stop);
  const auto key = manager_.download_key_for_file("x.gguf");
  ASSERT_EQ(key, "d1");
  a.end();
  auto ticket = manager_.signal_stop(*key, false, "x.gguf");
  ASSERT_FALSE(ticket.ok());
  EXPECT_EQ(ticket.error().message, "Download not found for id: x.gguf");
  EXPECT_EQ(error_of(manager_.stop_download_by_file("x.gguf", false)), "Download not found for id: x.gguf");
}

// A session's files named before its run lists a transfer: a stop by one of the names finds the
// session and succeeds with nothing to signal; the transfers the run lists later stand for it (a
// stop reaches them, and finds nothing once they have ended); forgotten, the names find nothing.
TEST_F(Manager, FilesNamedForASessionFindItBeforeItsTransfersStart) {
  manager_.name_files("d1", {"x.gguf", "y.gguf"});
  EXPECT_EQ(manager_.download_key_for_file("y.gguf"), "d1");
  auto early = manager_.signal_stop("d1", false, "y.gguf");
  ASSERT_TRUE(early.ok()) << early.error().message;
  EXPECT_TRUE(early->stopped.empty());
  rt::CancellationToken stop;
  auto a = manager_.register_transfer("d1", "x.gguf", temp("a", "x.gguf"), stop);
  EXPECT_EQ(error_of(manager_.stop_download_by_file("x.gguf", false)), "ok");
  EXPECT_TRUE(stop.is_cancelled());
  a.end();
  EXPECT_EQ(error_of(manager_.stop_download_by_file("x.gguf", false)), "Download not found for id: x.gguf");
  manager_.forget_files("d1");
  EXPECT_EQ(manager_.download_key_for_file("x.gguf"), std::nullopt);
  EXPECT_EQ(error_of(manager_.stop_download_by_file("x.gguf", false)), "Download not found for id: x.gguf");
}

// Equal key and file name (two folders, or two batches without a session): each end removes only
// its own registration, and a later registration of the name owns the mapping.
TEST_F(Manager, RegistrationsAreToldApartByTheirOwnToken) {
  rt::CancellationToken s1, s2;
  auto one = manager_.register_transfer("m.gguf", "m.gguf", temp("a", "m.gguf"), s1);
  auto two = manager_.register_transfer("m.gguf", "m.gguf", temp("b", "m.gguf"), s2);
  EXPECT_EQ(manager_.transfer_count("m.gguf"), 2u);
  one.end();
  EXPECT_EQ(manager_.transfer_count("m.gguf"), 1u);
  EXPECT_EQ(manager_.download_key_for_file("m.gguf"), "m.gguf");
  EXPECT_FALSE(s2.is_cancelled());

  rt::CancellationToken s3;
  auto session = manager_.register_transfer("d7", "m.gguf", temp("a", "m.gguf"), s3);
  EXPECT_EQ(manager_.download_key_for_file("m.gguf"), "d7");  // the latest registration's key
  two.end();                                                 // does not take d7's mapping away
  EXPECT_EQ(manager_.download_key_for_file("m.gguf"), "d7");
  EXPECT_EQ(manager_.transfer_count("d7"), 1u);
  session.end();
  EXPECT_EQ(manager_.download_key_for_file("m.gguf"), std::nullopt);
}

TEST_F(Manager, StopWithDeletionWaitsForTheTransferThenDeletesOnlyTemporaryFiles) {
  std::ofstream(dir_ / "a" / "x.gguf") << "complete model";
  const fs::path part = temp("a", "x.gguf");
  rt::CancellationToken stop;
  auto reg = std::make_unique<TransferRegistration>(manager_.register_transfer("d1", "x.gguf", part, stop));
  // The transfer lets go of its file a moment after it saw the stop, writing once more.
  std::thread transfer([&] {
    (void)stop.wait();
    std::this_thread::sleep_for(50ms);
    std::ofstream(part, std::ios::app) << "late";
    reg.reset();
  });
  auto deleted = manager_.stop_download_by_file("x.gguf", true);
  transfer.join();
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "x.gguf"));
}

// After a pause the transfers are gone; the temporary files they left are still deleted by a stop
// with deletion, once, and a file that reached its place is not remembered.
TEST_F(Manager, RememberedTemporaryFilesOfEndedTransfers) {
  const fs::path paused = temp("a", "x.gguf");
  const fs::path finished = temp("a", "y.gguf");
  {
    rt::CancellationToken s1, s2;
    auto x = manager_.register_transfer("d1", "x.gguf", paused, s1);
    auto y = manager_.register_transfer("d1", "y.gguf", finished, s2);
    manager_.forget_partial("d1", finished);
  }
  EXPECT_EQ(error_of(manager_.stop_download_session("d1", false)), "Download not found for id: d1");
  auto deleted = manager_.stop_download_session("d1", true);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(paused));
  EXPECT_TRUE(fs::exists(finished));
  EXPECT_EQ(error_of(manager_.stop_download_session("d1", true)), "Download not found for id: d1");
}

}  // namespace
}  // namespace qel::download_manager
