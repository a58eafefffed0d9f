// The setup hook on a headless shell with stand-in services: the extension manager it fills, the
// failures that end the start-up and the broken extensions that do not, and the bounded wait for
// the local dashboard.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/shell/context.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/ui_assets.h"
#include "src/local_dashboard_server/local_dashboard_server.h"
#include "src/local_dashboard_server/services.h"
#include "src/startup/setup.h"

namespace qel::app::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The basic services with a local dashboard whose address appears (or not) and whose seeding is
// counted, and no artifact storage.
class DashboardServices : public BasicServices {
 public:
  Result<std::optional<std::string>> start_artifact_storage(const fs::path&) override {
    return std::optional<std::string>();
  }
  Status start_local_dashboard_server(const fs::path&, const fs::path&,
                                      const std::function<void()>& listening) override {
    if (fail_start) return Err("DATABASE already initialized!");
    if (throw_on_start) std::rethrow_exception(throw_on_start);
    if (never_address) return Ok();
    {
      std::lock_guard lock(mu);
      address = "http://127.0.0.1:1";
    }
    listening();
    return Ok();
  }
  std::optional<std::string> local_dashboard_address() override {
    std::lock_guard lock(mu);
    return address;
  }
  Status seed_local_dashboard(const std::string& at) override {
    seeded_at = at;
    return Ok();
  }
  bool fail_start = false;
  std::exception_ptr throw_on_start;
  bool never_address = false;
  std::mutex mu;
  std::optional<std::string> address;
  std::string seeded_at;
};

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("qel-setup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    setenv("QEL_APP_DATA_DIR", data_.c_str(), 1);
    app_ = shell::HeadlessShell::create(shell::build_application_context(ui::interface_assets()).value(), {});
  }
  void TearDown() override {
    // The main database opens in the background once the hook got past the extension scan.
    if (fs::exists(data_ / "dashboard_artifacts")) states_.database_task->wait(10s);
    fs::remove_all(data_);
  }
  // The hook and then the local dashboard's wait and seeding, which it leaves running.
  Status run_hook(std::shared_ptr<Services> services, SetupOptions options = {}) {
    QEL_TRY_VOID(make_setup_hook(states_, std::move(services), std::move(options))(*app_));
    EXPECT_TRUE(app_->holding_calls());
    return states_.seeding_task->wait(60s);
  }
  void manifest(const std::string& folder, const std::string& text) {
    fs::create_directories(data_ / "extensions" / folder);
    std::ofstream(data_ / "extensions" / folder / "extension.json") << text;
  }

  fs::path data_;
  std::shared_ptr<shell::HeadlessShell> app_;
  AppStates states_ = create_states();
};

TEST_F(SetupHook, FillsTheExtensionManagerAndOpensTheMainWindow) {
  manifest("one", R"({"id": "one", "name": "One", "version": "1", "entry": "index.html"})");
  fs::create_directories(data_ / "extensions" / "no-manifest");
  ASSERT_TRUE(run_hook(std::make_shared<DashboardServices>()).ok());
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  auto manager = states_.extension_manager->read();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ((*manager)->root_dir, data_ / "extensions");
  ASSERT_TRUE((*manager)->base_url.has_value());
  EXPECT_TRUE((*manager)->base_url->starts_with("http://127.0.0.1:")) << *(*manager)->base_url;
  ASSERT_EQ((*manager)->installed.size(), 1u);
  EXPECT_EQ((*manager)->installed.at("one").install_dir, data_ / "extensions" / "one");
}

TEST_F(SetupHook, BrokenExtensionsAreLeftOutAndTheStartGoesOn) {
  manifest("a", R"({"id": "same", "name": "A", "version": "1", "entry": "index.html"})");
  manifest("b", R"({"id": "same", "name": "B", "version": "1", "entry": "index.html"})");
  manifest("c", R"({"id": "same"})");
  ASSERT_TRUE(run_hook(std::make_shared<DashboardServices>()).ok());
  auto manager = states_.extension_manager->read();
  ASSERT_EQ((*manager)->installed.size(), 1u);
  EXPECT_EQ((*manager)->installed.at("same").manifest.name, "A");
  EXPECT_TRUE(fs::exists(data_ / "dashboard_artifacts"));
}

TEST_F(SetupHook, TheLocalDashboardIsAwaitedAndSeeded) {
  auto services = std::make_shared<DashboardServices>();
  ASSERT_TRUE(run_hook(services, {.dashboard_address_timeout = 10s, .dashboard_address_poll = 1ms}).ok());
  EXPECT_EQ(services->seeded_at, "http://127.0.0.1:1");
}

// The wait ends when the server says it listens, not at the next look.
TEST_F(SetupHook, TheWaitEndsWhenTheServerListens) {
  auto services = std::make_shared<DashboardServices>();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_hook(services, {.dashboard_address_timeout = 120s, .dashboard_address_poll = 60s}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(services->seeded_at, "http://127.0.0.1:1");
}

TEST_F(SetupHook, TheWaitForADashboardThatNeverStartsIsBounded) {
  auto services = std::make_shared<DashboardServices>();
  services->never_address = true;
  auto failed = run_hook(services, {.dashboard_address_timeout = 30ms, .dashboard_address_poll = 1ms});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Local dashboard server did not become available within timeout");
  EXPECT_TRUE(services->seeded_at.empty());
}

// A start that fails, or throws (a thread it could not make), ends the wait at once with its cause.
struct FailedStart {
  bool fail;
  std::exception_ptr thrown;
  std::string message;
};
class FailedDashboardStart : public SetupHook, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(FailedDashboardStart, IsTheStartUpsResultAtOnce) {
  auto services = std::make_shared<DashboardServices>();
  services->fail_start = GetParam().fail;
  services->throw_on_start = GetParam().thrown;
  const auto began = std::chrono::steady_clock::now();
  auto failed = run_hook(services, {.dashboard_address_timeout = 120s, .dashboard_address_poll = 1ms});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "the local dashboard server did not start: " + GetParam().message);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_TRUE(services->seeded_at.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedDashboardStart,
    ::testing::Values(
        FailedStart{true, nullptr, "DATABASE already initialized!"},
        FailedStart{false,
                    std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
                    "no thread could be made: Resource temporarily unavailable"},
        FailedStart{false, std::make_exception_ptr(std::runtime_error("broken")), "broken"}));

// The real start of the local dashboard's services, run by the hook: a store whose key file is gone
// ends the start-up with the message naming the file (the shell then reports it as the setup's
// failure). The artifact storage, started first, derives its link key from that file.
TEST_F(SetupHook, ALocalStoreWithoutItsKeyFileStopsTheStartNamingTheFile) {
  fs::create_directories(data_ / "backend" / "main_db_local_dashboard");
  std::ofstream(data_ / "backend" / "main_db_local_dashboard" / "docdb.sqlite3") << "";
  auto failed = run_hook(std::make_shared<local_dashboard_server::LocalDashboardServices>(),
                         {.dashboard_address_timeout = 120s, .dashboard_address_poll = 1ms});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "Local dashboard key file missing: " + (data_ / local_dashboard_server::kKeyFileName).string());
  EXPECT_FALSE(fs::exists(data_ / local_dashboard_server::kKeyFileName));
}

TEST_F(SetupHook, AFileWhereAFolderBelongsIsLeftToTheStepsThatNeedIt) {
  fs::create_directories(data_);
  std::ofstream(data_ / "extensions") << "not a folder";
  auto result = run_hook(std::make_shared<DashboardServices>());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "read_dir failed: " + (data_ / "extensions").string() + ": Not a directory");
}

// A user id that no process of the machine runs as: the limit on a user's processes counts every
// process of that user, so the test's own must be the only ones. Made from this process's id (which
// no other running test has) and checked against the running processes.
std::optional<uid_t> unused_uid() {
  for (uid_t uid = 1000000 + static_cast<uid_t>(getpid()); uid < 2000000000u; uid += 4194304u) {
    bool used = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      struct stat st{};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) {
        used = true;
        break;
      }
    }
    if (!used) return uid;
  }
  return std::nullopt;
}

}  // namespace
// The program itself with room for a few threads only (RLIMIT_NPROC, which binds users other than
// root): the first answer says at once that no thread could be made, rather than a time-out two
// minutes later, however few threads the limit leaves. Run as a user id no other process has,
// which needs root to switch to.
TEST(ThreadLimit, TheProgramNamesTheThreadItCouldNotMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  if (std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0) {
    GTEST_SKIP() << "setpriv and prlimit (util-linux) are needed";
  }
  const auto uid = unused_uid();
  ASSERT_TRUE(uid.has_value());
  const std::string user = std::to_string(*uid);
  for (const int limit : {8, 16, 30, 38}) {
    SCOPED_TRACE(limit);
    const fs::path dir = fs::temp_directory_path() / ("qel-thread-limit-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    for (const fs::path& p : {dir, dir / "data"}) fs::permissions(p, fs::perms::all);
    const std::string command =
        "echo '{\"cmd\":\"list_local_models\",\"callback\":1,\"error\":2}' | timeout 100 setpriv "
        "--reuid=" + user + " --regid=" + user + " --clear-groups env HOME='" + dir.string() + "' QEL_APP_DATA_DIR='" +
        (dir / "data").string() + "' XDG_RUNTIME_DIR='" + dir.string() + "' QEL_LOG=off prlimit --nproc=" +
        std::to_string(limit) + " '" QEL_HEADLESS_PATH "' 2>/dev/null";
    const auto began = std::chrono::steady_clock::now();
    std::string first_line;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::fgets(buffer, sizeof buffer, out)) first_line += buffer;
      ::pclose(out);
    }
    EXPECT_NE(first_line.find("no thread could be made"), std::string::npos) << first_line;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    fs::remove_all(dir);
  }
}

}  // namespace qel::app::startup
