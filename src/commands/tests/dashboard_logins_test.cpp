// Dashboard logins on a real main database in a temporary folder: URL keys compared by their
// WHATWG serialisation, the blanked listing, the not-found texts, the last login's deletion, a
// bundle sealed under another key, overlapping changes, and no password in clear on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "src/commands/dashboard_logins.h"
#include "src/commands/tests/main_database_state.h"

namespace qel::commands {
namespace {

namespace fs = std::filesystem;
using namespace dashboard_logins;
using nlohmann::json;
using namespace std::chrono_literals;

url::Url address(std::string_view text) { return url::Url::parse(text).value(); }

class DashboardLogins : public testing::MainDatabaseState {
 protected:
  void SetUp() override {
    MainDatabaseState::SetUp();
    options_.key_file = dir / "secrets.key";
    options_.wait = {.checks = 3, .interval = 1ms};
    ASSERT_TRUE(app::secrets_manager::create_key_file_if_missing(*options_.key_file).ok());
  }
  docdb::Value stored_record() { return db().select({"secrets", "main"}).value(); }
  json listing() {
    auto secrets = secrets_with_blanked_passwords(*state_, options_);
    EXPECT_TRUE(secrets.ok()) << (secrets.ok() ? "" : secrets.error().dump());
    return secrets.ok() ? json::parse(app::secrets_manager::serialize_json(*secrets)) : json("failed");
  }
  void store(std::string_view url, std::string user, std::string password) {
    auto stored = store_dashboard_login(*state_, address(url), {std::move(user), std::move(password)}, options_);
    ASSERT_TRUE(stored.ok()) << stored.error().dump();
  }
  json password_of(std::string_view url) {
    auto got = get_password(*state_, address(url), options_);
    return got.ok() ? json(*got) : got.error();
  }
  static json not_found(std::string_view url) {
    return {{"status", "error"}, {"message", "No dashboard login found for URL: " + std::string(url)}};
  }

  app::secrets_manager::StoreOptions options_;
};

TEST_F(DashboardLogins, NothingStoredListsEmptyAndWritesNothing) {
  EXPECT_EQ(listing(), json::parse(R"({"dashboardLogins": {}})"));
  EXPECT_EQ(password_of("https://dash.example.test"), not_found("https://dash.example.test/"));
  auto deleted = delete_dashboard_login(*state_, address("https://dash.example.test"), options_);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), not_found("https://dash.example.test/"));
  EXPECT_TRUE(stored_record().is_none());
}

TEST_F(DashboardLogins, TextsThatSerialiseAlikeNameOneLogin) {
  store("HTTPS://Dash.Example.TEST:443", "alice", "first");
  store("https://dash.example.test/", "alice2", "second");  // replaces the login whole
  store("http://LOCAL.test:80", "bob", "pw-bob");
  store("http://local.test:8080/team", "carol", "pw-carol");
  EXPECT_EQ(listing(), json::parse(R"({"dashboardLogins": {
      "https://dash.example.test/": {"username": "alice2", "password": ""},
      "http://local.test/": {"username": "bob", "password": ""},
      "http://local.test:8080/team": {"username": "carol", "password": ""}}})"));
  EXPECT_EQ(password_of("https://DASH.example.test"), "second");
  EXPECT_EQ(password_of("http://local.test/"), "pw-bob");
  EXPECT_EQ(password_of("http://local.test:8080/team/"), not_found("http://local.test:8080/team/"));
  EXPECT_EQ(password_of("HTTP://Nowhere.TEST:80"), not_found("http://nowhere.test/"));

  // The listing writes each login's members in the order username, password.
  auto blanked = secrets_with_blanked_passwords(*state_, options_).value();
  const std::string text = app::secrets_manager::serialize_json(blanked);
  EXPECT_NE(text.find(R"({"username":"bob","password":""})"), std::string::npos) << text;
}

TEST_F(DashboardLogins, PasswordsComeBackExactlyAndNeverLieInClearOnDisk) {
  const std::string password = "quote\" back\\ tab\t nl\n \x01 \xc3\xa9 correct-horse-battery";
  store("https://dash.example.test", "alice", password);
  open();  // a restart
  EXPECT_EQ(password_of("https://dash.example.test"), password);
  std::string disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "main_db")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    disk += std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk.find("correct-horse-battery"), std::string::npos);
  EXPECT_NE(disk.find("encrypted_secrets"), std::string::npos);
}

TEST_F(DashboardLogins, DeletingTheLastLoginKeepsTheRecordWithAnEmptyBundle) {
  store("https://a.test", "a", "pa");
  store("https://b.test", "b", "pb");
  ASSERT_TRUE(delete_dashboard_login(*state_, address("https://A.test:443/"), options_).ok());
  EXPECT_EQ(password_of("https://a.test"), not_found("https://a.test/"));
  EXPECT_EQ(password_of("https://b.test"), "pb");
  ASSERT_TRUE(delete_dashboard_login(*state_, address("https://b.test"), options_).ok());
  EXPECT_FALSE(stored_record().is_none());
  EXPECT_EQ(listing(), json::parse(R"({"dashboardLogins": {}})"));
}

TEST_F(DashboardLogins, ABundleSealedUnderAnotherKeyIsDropped) {
  store("https://a.test", "a", "pa");
  options_.key_file = dir / "other.key";
  ASSERT_TRUE(app::secrets_manager::create_key_file_if_missing(*options_.key_file).ok());
  EXPECT_EQ(password_of("https://a.test"), not_found("https://a.test/"));
  EXPECT_TRUE(stored_record().is_none());
  EXPECT_EQ(listing(), json::parse(R"({"dashboardLogins": {}})"));

  // A key file that cannot be read just now is an error and drops nothing.
  store("https://b.test", "b", "pb");
  options_.key_file = dir / "folder.key";
  fs::create_directory(*options_.key_file);
  auto listed = secrets_with_blanked_passwords(*state_, options_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error()["status"], "error");
  EXPECT_FALSE(stored_record().is_none());

  // One that is gone opens nothing any more: the logins are set aside and the listing is empty.
  options_.key_file = dir / "missing.key";
  EXPECT_EQ(listing(), json::parse(R"({"dashboardLogins": {}})"));
  EXPECT_TRUE(stored_record().is_none());
  EXPECT_TRUE(fs::exists(*options_.key_file));
}

TEST_F(DashboardLogins, OverlappingChangesKeepEachOther) {
  store("https://keep.test", "k", "pk");
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string url = "https://host" + std::to_string(i) + ".test";
      EXPECT_TRUE(store_dashboard_login(*state_, address(url), {"u" + std::to_string(i), "p"}, options_).ok());
    });
  }
  writers.emplace_back([&] { EXPECT_TRUE(delete_dashboard_login(*state_, address("https://keep.test"), options_).ok()); });
  for (auto& w : writers) w.join();
  const json logins = listing()["dashboardLogins"];
  EXPECT_EQ(logins.size(), 8u) << logins.dump();
  EXPECT_FALSE(logins.contains("https://keep.test/"));
}

}  // namespace
}  // namespace qel::commands
