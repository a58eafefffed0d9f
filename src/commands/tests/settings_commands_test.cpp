// The settings document and the built-in tool switches on a real main database in a temporary
// folder: round trips of every kind of value, restarts, the database wait, serialised writes and
// the failure objects of the switch's steps.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "src/commands/get_settings.h"
#include "src/commands/set_builtin_tool_enabled.h"
#include "src/commands/tests/main_database_state.h"
#include "testing/store_damage.h"

namespace qel::commands {
namespace {

using json::Value;
using namespace std::chrono_literals;

class SettingsCommands : public testing::MainDatabaseState {
 protected:
  Value read_settings() {
    docdb::Database handle = db();
    auto got = get_settings::get_settings(handle);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().dump());
    return got.ok() ? *got : Value("failed");
  }
  void write_settings(Value v) {
    auto set = set_settings::set_settings(*state_, std::move(v));
    ASSERT_TRUE(set.ok()) << set.error().dump();
  }
  Result<void, Value> switch_tool(const std::string& id, bool on) {
    return set_builtin_tool_enabled::set_builtin_tool_enabled(*state_, id, on);
  }
  Value stored_switches() { return docdb::to_json(db().select({"builtin_tools_enabled", "state"}).value()); }
  // The keys the table's listing shows that begin with `prefix`.
  std::vector<std::string> listed_keys(const std::string& table, std::string_view prefix) {
    std::vector<std::string> keys;
    auto rows = db().query("SELECT id FROM " + table);
    EXPECT_TRUE(rows.ok() && (*rows)[0].ok());
    for (const auto& row : (*rows)[0]->as_array()) {
      const std::string key = row.get("id").as_record_id().key;
      if (key.starts_with(prefix)) keys.push_back(key);
    }
    return keys;
  }
};

TEST_F(SettingsCommands, EveryKindOfValueRoundTripsWholeAcrossARestart) {
  EXPECT_EQ(read_settings(), Value());  // nothing stored, not even the table
  write_settings(Value::parse(R"({"theme": "dark", "fontSize": 14})"));
  write_settings(Value::parse(R"({"language": "de"})"));
  EXPECT_EQ(read_settings(), Value::parse(R"({"language": "de"})"));  // replaced, not merged

  for (const char* text : {R"("plain text")", "42", "-1.5", R"([1, "two", {"three": [null]}])", "true", "null",
                           R"({"nested": {"a": [], "b": {}}})"}) {
    write_settings(Value::parse(text));
    open();
    EXPECT_EQ(read_settings(), Value::parse(text)) << text;
  }
  EXPECT_EQ(docdb::to_json(db().select({"settings", "settings"}).value()),
            Value::parse(R"({"id": "settings:settings", "json": {"nested": {"a": [], "b": {}}}})"))
      << "one record holding only the value";
}

TEST_F(SettingsCommands, AReadFailureIsNullOnlyForTheMissingTable) {
  auto read = [](std::string message) { return get_settings::settings_from_read(Err(Error(std::move(message)))); };
  EXPECT_EQ(read("The table 'settings' does not exist").value(), Value());
  EXPECT_EQ(read("query failed: The table 'settings' does not exist (namespace x)").value(), Value());
  EXPECT_EQ(read("the table 'settings' does not exist").error(),
            Value::parse(R"({"error": "get_settings", "message": "the table 'settings' does not exist"})"));
  EXPECT_EQ(read("disk I/O error").error(), Value::parse(R"({"error": "get_settings", "message": "disk I/O error"})"));
  // A record that is not a settings record is the reading error, not null.
  auto odd = get_settings::settings_from_read(docdb::Value(5));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error()["error"], "get_settings");
}

// Settings the store cannot read (bytes that are not UTF-8, written past the store) or that are no
// settings record read as none stored and are kept aside whole, so that the user can set them
// again from the program: get_settings and set_settings both go on.
TEST_F(SettingsCommands, UnreadableSettingsAreKeptAsideAndSetAgain) {
  auto aside = [&] { return listed_keys("settings", "settings_unreadable_"); };
  write_settings(Value::parse(R"({"theme": "marker-dark", "fontSize": 14})"));
  state_.reset();
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(dir / "main_db", "settings", "settings", "marker-dark", "mar\xff\xfe" "er-dark"));
  open();
  EXPECT_EQ(read_settings(), Value());
  EXPECT_EQ(aside().size(), 1u);
  EXPECT_EQ(read_settings(), Value());
  write_settings(Value::parse(R"({"theme": "light"})"));
  EXPECT_EQ(read_settings(), Value::parse(R"({"theme": "light"})"));

  // Damaged again, then written straight away: kept aside by the write.
  state_.reset();
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(dir / "main_db", "settings", "settings", "light", "li\xc3ht"));
  open();
  write_settings(Value::parse(R"({"theme": "blue"})"));
  EXPECT_EQ(read_settings(), Value::parse(R"({"theme": "blue"})"));
  EXPECT_EQ(aside().size(), 2u);

  // A record that is no settings record.
  ASSERT_TRUE(db().upsert({"settings", "settings"}, docdb::Object{{"other", docdb::Value(int64_t{1})}}).ok());
  EXPECT_EQ(read_settings(), Value());
  EXPECT_EQ(aside().size(), 3u);
}

TEST_F(SettingsCommands, WritesWaitForTheDatabaseAndLandInLockOrder) {
  state_ = std::make_shared<app::DatabaseState>();  // started, database not published yet
  const app::db_utils::WaitOptions wait{.checks = 400, .interval = 5ms};
  auto first = std::async(std::launch::async, [&] { return set_settings::set_settings(*state_, Value("first"), wait); });
  std::this_thread::sleep_for(100ms);  // the first write holds the lock and waits for the database
  auto second = std::async(std::launch::async, [&] { return set_settings::set_settings(*state_, Value("second"), wait); });
  std::this_thread::sleep_for(100ms);
  publish();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(read_settings(), Value("second"));

  // Without a published database the write gives up with the wait's value and writes nothing.
  state_ = std::make_shared<app::DatabaseState>();
  auto late = set_settings::set_settings(*state_, Value("late"), {.checks = 2, .interval = 1ms});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), Value::parse(R"({"status": "error", "message": "Local database was not ready in time"})"));
}

TEST_F(SettingsCommands, ToolSwitchesKeepEveryEntryAcrossARestart) {
  ASSERT_TRUE(switch_tool("calculator", true).ok());
  EXPECT_EQ(stored_switches()["enabled_states"], Value::parse(R"({"calculator": true})"));
  ASSERT_TRUE(switch_tool("web_search", false).ok());
  ASSERT_TRUE(switch_tool("web_search", false).ok());  // the same value again
  ASSERT_TRUE(switch_tool("not-a-builtin tool", true).ok());
  open();
  EXPECT_EQ(stored_switches()["enabled_states"],
            Value::parse(R"({"calculator": true, "not-a-builtin tool": true, "web_search": false})"));
  ASSERT_TRUE(switch_tool("calculator", false).ok());
  EXPECT_EQ(stored_switches()["enabled_states"]["calculator"], false);  // off is stored, not removed
}

// A record that no longer decodes (no map of booleans) counts as the switches that still read of
// it, as model loading reads it: the switch is written over it with those, and the record is kept
// aside whole.
TEST_F(SettingsCommands, ARecordThatIsNoMapOfBooleansKeepsTheSwitchesThatStillRead) {
  struct Case {
    const char* content;
    const char* after;
  };
  for (const Case& c : {Case{R"({"enabled_states": {"calculator": "yes", "web_search": true}})",
                             R"({"calculator": false, "web_search": true})"},
                        Case{R"({"enabled_states": [true]})", R"({"calculator": false})"},
                        Case{R"({"other": 1})", R"({"calculator": false})"},
                        Case{R"({"enabled_states": null})", R"({"calculator": false})"}}) {
    const char* content = c.content;
    ASSERT_TRUE(db().upsert({"builtin_tools_enabled", "state"}, docdb::from_json(Value::parse(content)).value()).ok());
    auto set = switch_tool("calculator", false);
    ASSERT_TRUE(set.ok()) << content << set.error().dump();
    EXPECT_EQ(stored_switches()["enabled_states"], Value::parse(c.after)) << content;
    ASSERT_TRUE(switch_tool("web_search", true).ok()) << content;
    EXPECT_EQ(stored_switches()["enabled_states"], Value::parse(R"({"calculator": false, "web_search": true})"));
  }
}

// A switch record put aside in the millisecond of one put aside before it (here: every millisecond
// of the next seconds holds one already) writes over none of them and takes the next free name,
// whether it still reads (copied inside the switch's transaction) or not (moved unread).
TEST_F(SettingsCommands, SwitchRecordsPutAsideInTheSameMillisecondEachKeepTheirOwn) {
  constexpr int kTaken = 3000;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  std::map<std::string, int64_t> seeded;  // key: the millisecond it stands for
  auto take_the_coming_milliseconds = [&] {
    docdb::Database tx = db().begin().value();
    for (int64_t ms = now_ms(), end = ms + kTaken; ms < end; ++ms) {
      const std::string key = "state_unreadable_" + std::to_string(ms);
      if (!seeded.emplace(key, ms).second) continue;
      ASSERT_TRUE(tx.upsert({"builtin_tools_enabled", key}, docdb::Object{{"seeded", docdb::Value(ms)}}).ok());
    }
    ASSERT_TRUE(tx.commit().ok());
  };
  auto kept_aside = [&] { return listed_keys("builtin_tools_enabled", "state_unreadable_"); };
  auto seeded_intact = [&] {
    for (const auto& [key, ms] : seeded) {
      auto held = db().select({"builtin_tools_enabled", key});
      ASSERT_TRUE(held.ok()) << key;
      EXPECT_EQ(held->get("seeded").to_json_text(), std::to_string(ms)) << key;
    }
  };

  take_the_coming_milliseconds();
  ASSERT_TRUE(db().upsert({"builtin_tools_enabled", "state"}, docdb::from_json(Value::parse(R"({"enabled_states": [true]})")).value()).ok());
  auto set = switch_tool("calculator", true);
  ASSERT_TRUE(set.ok()) << set.error().dump();
  EXPECT_EQ(stored_switches()["enabled_states"], Value::parse(R"({"calculator": true})"));
  EXPECT_EQ(kept_aside().size(), seeded.size() + 1);
  seeded_intact();

  state_.reset();
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(dir / "main_db", "builtin_tools_enabled", "state", "calculator",
                                                   "calc\xff\xfelator"));
  open();
  const int64_t from = now_ms();
  take_the_coming_milliseconds();
  set = switch_tool("web_search", true);
  ASSERT_TRUE(set.ok()) << set.error().dump();
  EXPECT_EQ(stored_switches()["enabled_states"], Value::parse(R"({"web_search": true})"));
  seeded_intact();
  // The unreadable record (which no listing shows) stands under the first name free after them.
  std::optional<Result<docdb::Value>> moved;
  for (int64_t ms = from, until = now_ms() + kTaken; ms <= until && !moved; ++ms) {
    const std::string key = "state_unreadable_" + std::to_string(ms);
    if (seeded.contains(key)) continue;
    if (auto held = db().select({"builtin_tools_enabled", key}); !held.ok() || !held->is_none()) moved = held;
  }
  ASSERT_TRUE(moved.has_value());
  ASSERT_FALSE(moved->ok());
  EXPECT_EQ(moved->error().kind, docdb::kDamagedRecordKind);
  EXPECT_EQ(kept_aside().size(), seeded.size() + 1);
}

TEST_F(SettingsCommands, AToolSwitchWithoutADatabaseFailsAsTheTransactionStart) {
  state_ = std::make_shared<app::DatabaseState>();
  auto set = set_builtin_tool_enabled::set_builtin_tool_enabled(*state_, "calculator", true,
                                                                {.checks = 2, .interval = 1ms});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), Value::parse(R"({"error": "set_builtin_tool_enabled_transaction_start",
                                          "message": "Local database was not ready in time"})"));
}

}  // namespace
}  // namespace qel::commands
