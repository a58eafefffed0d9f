// The secrets store on a real main database in a temporary folder: sealing, restarts, damaged
// records, keys that are missing or different, and the readiness wait it starts with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/runtime/runtime.h"
#include "src/db/main_database.h"
#include "src/secrets_manager/database.h"

namespace qel::app::secrets_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

url::Url address(std::string_view text) { return url::Url::parse(text).value(); }

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel-secrets-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.key_file = dir_ / kKeyFileName;
    options_.wait = {.checks = 3, .interval = 1ms};
    ASSERT_TRUE(create_key_file_if_missing(*options_.key_file).value());
    open();
  }
  void TearDown() override {
    state_.reset();
    fs::remove_all(dir_);
  }
  // A fresh start on the same folder.
  void open() {
    state_ = std::make_shared<DatabaseState>();
    auto db = open_main_database(dir_ / "main_db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    **state_->write() = std::move(db).value();
  }
  docdb::Database db() { return ***state_->read(); }
  docdb::Value stored() { return db().select({"secrets", "main"}).value(); }
  void store_bytes(docdb::Value bytes) {
    ASSERT_TRUE(db().upsert({"secrets", "main"}, docdb::Object{{"encrypted_secrets", std::move(bytes)}}).ok());
  }
  std::vector<uint8_t> stored_bytes() { return SecretsDatabaseObject::from_value(stored()).value().encrypted_secrets; }

  fs::path dir_;
  StoreOptions options_;
  std::shared_ptr<DatabaseState> state_;
};

Secrets two_logins() {
  Secrets s;
  s.dashboard_logins[address("local-dashboard://default")] = {"alice-local", "correct horse battery"};
  s.dashboard_logins[address("https://dash.example.test/team")] = {"bob-remote", "s3cr3t-pa55"};
  return s;
}

TEST_F(SecretsStore, SurvivesARestartAndIsSealedOnDisk) {
  EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{});
  EXPECT_TRUE(stored().is_none());  // loading an empty store writes nothing
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  state_.reset();  // the program ends
  open();
  EXPECT_EQ(load_secrets(*state_, options_).value(), two_logins());
  state_.reset();
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "main_db")) {
    std::string bytes = file_bytes(entry.path());
    for (const char* secret : {"alice-local", "correct horse battery", "bob-remote", "s3cr3t-pa55"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
}

TEST_F(SecretsStore, LayoutNoncesAndTheEmptyBundle) {
  ASSERT_TRUE(save_secrets(*state_, Secrets{}, options_).ok());
  EXPECT_EQ(stored_bytes().size(), 29u);  // nonce, the count 00, tag
  EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{});

  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  auto first = stored_bytes();
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  EXPECT_NE(stored_bytes(), first);  // a fresh nonce every time
  EXPECT_EQ(load_secrets(*state_, options_).value(), two_logins());
  EXPECT_EQ(stored_bytes().size(), 12 + encode_secrets(two_logins()).size() + 16);

  // update replaces an existing record only.
  ASSERT_TRUE(update_secrets(*state_, Secrets{}, options_).ok());
  EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{});
  ASSERT_TRUE(db().remove({"secrets", "main"}).ok());
  ASSERT_TRUE(update_secrets(*state_, two_logins(), options_).ok());
  EXPECT_TRUE(stored().is_none());
}

// The bundles set aside beside secrets:main, each as it was stored.
std::vector<docdb::Value> aside_bundles(docdb::Database db) {
  std::vector<docdb::Value> out;
  auto rows = db.query("SELECT * FROM secrets");
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  for (const auto& row : rows->front().value().as_array()) {
    if (row.as_object().at("id").to_json_text().find("main_unreadable_") != std::string::npos) {
      out.push_back(row.as_object().at("encrypted_secrets"));
    }
  }
  return out;
}

// A bundle that does not open under the key (cut short, changed, sealed under another key) may
// open once the right key is back: it is kept aside, never deleted, and the store goes on empty.
TEST_F(SecretsStore, ABundleThatDoesNotOpenIsKeptAside) {
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  auto good = stored_bytes();
  std::vector<std::vector<uint8_t>> damaged = {std::vector<uint8_t>(11, 1), std::vector<uint8_t>(12, 1),
                                               std::vector<uint8_t>(good.begin(), good.end() - 5), good};
  damaged.back()[good.size() / 2] ^= 0x04;
  std::vector<docdb::Value> kept;
  for (const auto& bytes : damaged) {
    docdb::Array values(bytes.begin(), bytes.end());
    store_bytes(values);
    kept.push_back(docdb::Value(values));
    EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{}) << bytes.size();
    EXPECT_TRUE(stored().is_none());
    EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{});
    auto aside = aside_bundles(db());
    EXPECT_EQ(aside.size(), kept.size());  // one record each, also within one millisecond
    for (const auto& k : kept) EXPECT_NE(std::find(aside.begin(), aside.end(), k), aside.end()) << bytes.size();
  }

  // Sealed under the right key, read under another one (a backup of the store restored without its
  // key): kept aside; a login stored meanwhile does not touch it, and the right key opens it again.
  ASSERT_TRUE(db().query("DELETE secrets").ok());
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  const docdb::Value sealed = stored().as_object().at("encrypted_secrets");
  StoreOptions other = options_;
  other.key_file = dir_ / "other.key";
  ASSERT_TRUE(create_key_file_if_missing(*other.key_file).value());
  EXPECT_EQ(load_secrets(*state_, other).value(), Secrets{});
  EXPECT_TRUE(stored().is_none());
  Secrets one;
  one.dashboard_logins[address("https://a.example/")] = {"a", "pw"};
  ASSERT_TRUE(save_secrets(*state_, one, other).ok());
  EXPECT_EQ(aside_bundles(db()), std::vector<docdb::Value>{sealed});
  auto opened = decrypt_secrets(SecretsDatabaseObject::from_value(docdb::Object{{"encrypted_secrets", sealed}})
                                    .value()
                                    .encrypted_secrets,
                                read_key_file(*options_.key_file).value());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened, two_logins());
}

// A record that is not bytes opens under no key, now or later: it is kept aside beside its record
// (content unchanged), the store reads empty, and the next save stores the logins anew.
TEST_F(SecretsStore, ARecordThatIsNotBytesIsKeptAsideAndTheStoreGoesOnEmpty) {
  const docdb::Value damaged[] = {docdb::Value("not bytes"), docdb::Value(docdb::Array{1, 2, 256})};
  for (const docdb::Value& bytes : damaged) {
    store_bytes(bytes);
    auto loaded = load_secrets(*state_, options_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().dump();
    EXPECT_EQ(*loaded, Secrets{});
    EXPECT_TRUE(stored().is_none());
    bool kept = false;
    auto rows = db().query("SELECT * FROM secrets");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    for (const auto& row : rows->front().value().as_array()) {
      kept = kept || row.get("encrypted_secrets").to_json_text() == bytes.to_json_text();
    }
    EXPECT_TRUE(kept) << bytes.to_json_text();
  }
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  EXPECT_EQ(load_secrets(*state_, options_).value(), two_logins());
}

// A key file that is gone or is not a key opens nothing: the bundle is set aside beside its record
// (bytes unchanged), a file that is not a key is renamed beside itself, a new key is made and the
// store goes on empty. A key file that cannot be read now changes nothing.
TEST_F(SecretsStore, ALostKeySetsTheLoginsAsideAndMakesANewOne) {
  const fs::path key = *options_.key_file;
  auto aside_records = [&] {
    std::vector<docdb::Value> out;
    auto rows = db().query("SELECT * FROM secrets");
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    for (const auto& row : rows->front().value().as_array()) {
      if (row.as_object().at("id").to_json_text().find("main_unreadable_") != std::string::npos) {
        out.push_back(row.as_object().at("encrypted_secrets"));
      }
    }
    return out;
  };
  auto files_named = [&](const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
  };

  // Gone: the next load answers no logins.
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  const docdb::Value sealed = stored().as_object().at("encrypted_secrets");
  fs::remove(key);
  EXPECT_EQ(load_secrets(*state_, options_).value(), Secrets{});
  EXPECT_TRUE(stored().is_none());
  EXPECT_EQ(aside_records(), std::vector<docdb::Value>{sealed});
  EXPECT_EQ(file_bytes(key).size(), kKeySize);
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  EXPECT_EQ(load_secrets(*state_, options_).value(), two_logins());

  // Not a key (cut short): the same on a write, the file kept beside it.
  std::ofstream(key, std::ios::trunc) << "short";
  Secrets one;
  one.dashboard_logins[address("https://a.example/")] = {"a", "pw"};
  ASSERT_TRUE(save_secrets(*state_, one, options_).ok());
  EXPECT_EQ(load_secrets(*state_, options_).value(), one);
  EXPECT_EQ(aside_records().size(), 2u);
  const auto kept = files_named(std::string(kKeyFileName) + ".unreadable-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_bytes(kept[0]), "short");

  // Unreadable now: reported, nothing changed.
  fs::remove(key);
  fs::create_directory(key);
  auto loaded = load_secrets(*state_, options_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error()["message"],
            "Failed to read secrets key: Secrets key file unreadable: " + key.string() + ": Is a directory");
  EXPECT_FALSE(save_secrets(*state_, Secrets{}, options_).ok());
  EXPECT_FALSE(stored().is_none());
  EXPECT_EQ(aside_records().size(), 2u);
}

TEST_F(SecretsStore, AKeyIsMadeForTheFirstWriteOnly) {
  fs::remove(*options_.key_file);
  ASSERT_TRUE(save_secrets(*state_, two_logins(), options_).ok());
  struct stat st{};
  ASSERT_EQ(::stat(options_.key_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(create_key_file_if_missing(*options_.key_file).value(), false);  // never replaced
  EXPECT_EQ(load_secrets(*state_, options_).value(), two_logins());
}

// Makers racing on one path: the name shows a whole key or nothing, exactly one maker wins, and
// everyone reads back the winner's key. A crash now leaves at most a temporary file, which does
// not stand in the way of the next maker.
TEST(SecretsKeyFile, RacingMakersAgreeOnOneWholeKey) {
  fs::path dir = fs::temp_directory_path() / ("qel-secrets-key-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path key = dir / kKeyFileName;
  std::ofstream(dir / ("." + std::string(kKeyFileName) + ".Ab12Cd"), std::ios::binary) << "short";
  constexpr int kMakers = 4;
  for (int round = 0; round < 40; ++round) {
    fs::remove(key);
    std::atomic<bool> done{false};
    std::atomic<int> partial_reads{0};
    std::thread reader([&] {
      while (!done) {
        auto read = read_key_file(key);
        if (!read.ok() && read.error().message.find("wrong size") != std::string::npos) ++partial_reads;
      }
    });
    std::array<std::string, kMakers> keys;
    std::array<bool, kMakers> made{};
    std::vector<std::thread> makers;
    for (int i = 0; i < kMakers; ++i) {
      makers.emplace_back([&, i] {
        made[i] = create_key_file_if_missing(key).value();
        auto read = read_key_file(key);
        if (read.ok()) keys[i] = std::string(reinterpret_cast<const char*>(read->data()), kKeySize);
      });
    }
    for (auto& t : makers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(partial_reads, 0) << round;
    EXPECT_EQ(std::count(made.begin(), made.end(), true), 1) << round;
    EXPECT_EQ(keys[0], file_bytes(key)) << round;
    for (const std::string& k : keys) EXPECT_EQ(k, keys[0]) << round;
  }
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);  // the key and the stale temporary file from before; nothing left over
  fs::remove_all(dir);
}

TEST_F(SecretsStore, WaitsForTheDatabase) {
  auto empty = std::make_shared<DatabaseState>();
  auto loaded = load_secrets(*empty, options_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), db_utils::not_ready_error());
  EXPECT_EQ(loaded.error().dump(), R"({"message":"Local database was not ready in time","status":"error"})");
  EXPECT_EQ(save_secrets(*empty, two_logins(), options_).error(), db_utils::not_ready_error());
}

// The readiness wait: the first check at once, then one per interval; after the last check one
// more pause, then the error value.
TEST(WaitForDatabase, GivesUpAfterItsChecksOrAnswersOncePublished) {
  DatabaseState state;
  auto started = std::chrono::steady_clock::now();
  auto result = db_utils::wait_for_database(state, {.checks = 20, .interval = 2ms});
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), db_utils::not_ready_error());
  EXPECT_FALSE(db_utils::wait_for_database(state, {.checks = 0}).ok());

  // Published while the caller waits.
  auto dir = fs::temp_directory_path() / ("qel-wait-" + std::to_string(getpid()));
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    **state.write() = docdb::Database::open(dir).value();
  });
  EXPECT_TRUE(db_utils::wait_for_database(state, {.checks = 5000, .interval = 1ms}).ok());
  publisher.join();
  fs::remove_all(dir);
}

// A waiter is woken by the start-up task's outcome, not by its next check: on a clock that never
// moves, both the published handle and the reason the open failed reach it.
TEST(WaitForDatabase, WakesWhenTheStartUpTaskPublishesOrGivesUp) {
  auto root = fs::temp_directory_path() / ("qel-wake-" + std::to_string(getpid()));
  fs::create_directories(root / "legacy");
  std::ofstream(root / "legacy" / "CURRENT") << "MANIFEST-000001\n";
  struct Case {
    fs::path folder;
    bool opens;
  } cases[] = {{root / "main_db", true}, {root / "legacy", false}};
  for (const Case& c : cases) {
    auto state = std::make_shared<DatabaseState>();
    auto vectors = std::make_shared<VectorDbState>();
    rt::ManualClock clock;
    std::optional<Result<docdb::Database, json>> result;
    std::thread waiter([&] { result = db_utils::wait_for_database(*state, {.checks = 2, .interval = 1h, .clock = &clock}); });
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << c.folder;
    init_main_database(c.folder, root / "vectors", state, vectors);
    waiter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok(), c.opens) << c.folder;
    if (!c.opens) {
      EXPECT_EQ(result->error()["message"].get<std::string>().rfind("Local database could not be opened: Old RocksDB data", 0), 0u)
          << result->error().dump();
    }
  }
  fs::remove_all(root);
}

TEST(SecretsForm, CompactAndJsonForms) {
  Secrets one;
  one.dashboard_logins[address("local-dashboard://default")] = {"u", "p"};
  compact::Bytes bytes = encode_secrets(one);
  compact::Bytes expected = {0x01, 0x19};
  std::string addr = "local-dashboard://default";
  expected.insert(expected.end(), addr.begin(), addr.end());
  expected.insert(expected.end(), {0x01, 'u', 0x01, 'p'});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(to_json(one).dump(),
            R"({"dashboardLogins":{"local-dashboard://default":{"password":"p","username":"u"}}})");

  // Bytes after the last login are ignored; a count above the logins held fails.
  compact::Bytes trailing = bytes;
  trailing.push_back(0x07);
  EXPECT_EQ(decode_secrets(trailing).value(), one);
  compact::Bytes three = bytes;
  three[0] = 0x03;
  EXPECT_EQ(decode_secrets(three).error(), compact::CompactError::UnexpectedEnd);
  compact::Bytes relative = {0x01, 0x03, 'a', '/', 'b', 0x00, 0x00};
  EXPECT_EQ(decode_secrets(relative).error(), compact::CompactError::Refused);

  // Addresses are kept by their normalised text: the later one of two equal addresses wins.
  compact::Bytes twice = {0x02};
  for (auto [text, user] : {std::pair{"HTTP://EXAMPLE.COM", "first"}, std::pair{"http://example.com/", "second"}}) {
    compact::write_text(twice, text);
    compact::write_text(twice, user);
    compact::write_text(twice, "pw");
  }
  Secrets merged = decode_secrets(twice).value();
  ASSERT_EQ(merged.dashboard_logins.size(), 1u);
  EXPECT_EQ(merged.dashboard_logins.begin()->first.as_str(), "http://example.com/");
  EXPECT_EQ(merged.dashboard_logins.begin()->second.username, "second");

  EXPECT_EQ(dashboard_login_from_json(json::array({"u", "p"})).value(),
            dashboard_login_from_json(json{{"username", "u"}, {"password", "p"}, {"other", 1}}).value());
  EXPECT_EQ(dashboard_login_from_json(json{{"username", "u"}}).error().message, "missing field `password`");
}

}  // namespace
}  // namespace qel::app::secrets_manager
