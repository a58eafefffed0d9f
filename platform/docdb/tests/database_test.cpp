// Typed record operations, transactions, indexes, concurrency and vector search of the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "platform/docdb/tests/test_util.h"
#include "platform/docdb/vector_math.h"

namespace qel::docdb {
namespace {

using testing::as_value;
using testing::json_of;
using testing::rid;
using testing::run_ok;
using testing::TempDir;

// An answer with the kind of every value (a record id and its text, 1 and 1.0 differ).
std::string typed(const Value& v) {
  std::string out = std::to_string(static_cast<int>(v.kind()));
  if (v.is_array()) {
    for (const auto& e : v.as_array()) out += "[" + typed(e) + "]";
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) out += "{" + k + ":" + typed(e) + "}";
  } else {
    out += v.to_json_text();
  }
  return out;
}

// A store in a folder of its own, with a row cache of `bytes` (0: none); null when it fails to open.
struct CacheStore {
  TempDir dir;
  Database db;
};
std::unique_ptr<CacheStore> open_cache_store(size_t bytes) {
  auto s = std::make_unique<CacheStore>();
  OpenOptions o;
  o.row_cache_bytes = bytes;
  auto opened = Database::open(s->dir.path(), o);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message;
    return nullptr;
  }
  s->db = *opened;
  s->db.use("ns", "db");
  return s;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    db_ = Database();
    auto opened = Database::open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(opened).value();
    db_.use("ns", "db");
  }
  size_t count(const std::string& table) {
    auto r = db_.query("SELECT count() FROM " + table + " GROUP ALL");
    if (!r.ok() || !(*r)[0].ok()) return 0;
    return static_cast<size_t>((*r)[0]->as_array()[0].get("count").as_int());
  }
  TempDir dir_;
  Database db_;
};

const RecordId kA{"item", "a"};
const RecordId kB{"item", "b"};

Value obj(std::initializer_list<std::pair<const std::string, Value>> l) { return Value(Object(l)); }

// The SQLite table behind the store's first table, for tests that reach past the store ("" when
// there is none).
std::string first_store_table(sqlite3* raw) {
  sqlite3_stmt* st = nullptr;
  std::string table;
  if (sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 't%'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    table = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  return table;
}

// What every file of the store holds, in one text.
std::string store_bytes(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Deleted records stay in the file's free pages and in the log until the store is compacted;
// then no file of the store holds them, and what was kept reads as before, the next writes too.
TEST_F(DatabaseTest, ACompactedStoreHoldsNothingDeleted) {
  const std::string secret = "a text nobody is to find again 7f3a";
  for (int i = 0; i < 200; ++i) {
    run_ok(db_, "CREATE type::thing('item', $k) CONTENT { text: $t }",
           {{"k", Value(std::to_string(i))}, {"t", Value(secret + std::to_string(i))}});
  }
  run_ok(db_, "CREATE item:kept CONTENT { text: 'kept' }");
  run_ok(db_, "DELETE item WHERE text != 'kept'");
  ASSERT_NE(store_bytes(dir_.path()).find(secret), std::string::npos);  // what the fault would leave
  ASSERT_TRUE(db_.compact().ok());
  EXPECT_EQ(store_bytes(dir_.path()).find(secret), std::string::npos);
  EXPECT_EQ(count("item"), 1u);
  EXPECT_EQ(db_.tables().value(), std::vector<std::string>{"item"});
  run_ok(db_, "CREATE item:next CONTENT { text: 'next' }");
  reopen();
  EXPECT_EQ(count("item"), 2u);
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(tx->compact().ok());  // not inside a transaction
}

TEST_F(DatabaseTest, TypedRecordOperations) {
  // A table never written: reads and deletes find nothing, an update names the missing table.
  EXPECT_TRUE(db_.select(kA)->is_none());
  EXPECT_TRUE(db_.remove(kA)->is_none());
  EXPECT_EQ(json_of(run_ok(db_, "SELECT count() FROM item GROUP ALL")), R"([{"count":0}])");
  auto missing = db_.update(kA, obj({}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "The table 'item' does not exist");

  auto made = db_.create(kA, obj({{"n", Value(1)}, {"gone", Value()}}));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(json_of(*made), R"({"id":"item:a","n":1})");
  auto again = db_.create(kA, obj({{"n", Value(2)}}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Database record `item:a` already exists");
  EXPECT_EQ(json_of(*db_.select(kA)), R"({"id":"item:a","n":1})");

  // update replaces the whole content of an existing record only.
  EXPECT_EQ(json_of(*db_.update(kA, obj({{"m", Value(2)}}))), R"({"id":"item:a","m":2})");
  EXPECT_TRUE(db_.update(kB, obj({{"m", Value(3)}}))->is_none());
  EXPECT_TRUE(db_.select(kB)->is_none());

  // upsert creates or replaces.
  EXPECT_EQ(json_of(*db_.upsert(kB, obj({{"x", Value("1")}}))), R"({"id":"item:b","x":"1"})");
  EXPECT_EQ(json_of(*db_.upsert(kB, obj({{"y", Value::null()}}))), R"({"id":"item:b","y":null})");

  // remove answers the former record, then none.
  EXPECT_EQ(json_of(*db_.remove(kB)), R"({"id":"item:b","y":null})");
  EXPECT_TRUE(db_.remove(kB)->is_none());
  EXPECT_TRUE(db_.select(kB)->is_none());

  // generated keys
  auto gen = db_.create("item", obj({{"k", Value(true)}}));
  ASSERT_TRUE(gen.ok());
  const RecordId id = gen->get("id").as_record_id();
  EXPECT_EQ(id.table, "item");
  EXPECT_EQ(id.key.size(), 20u);
  EXPECT_EQ(db_.select(id)->get("k"), Value(true));

  // content "id" must agree with the record named.
  EXPECT_FALSE(db_.create(RecordId{"item", "c"}, obj({{"id", rid("item", "d")}})).ok());
  EXPECT_TRUE(db_.create(RecordId{"item", "c"}, obj({{"id", rid("item", "c")}})).ok());
  EXPECT_FALSE(db_.update(RecordId{"item", "c"}, obj({{"id", rid("other", "c")}})).ok());
}

TEST_F(DatabaseTest, ValuesKeepTheirKindsThroughStorage) {
  Bytes bytes{{0, 1, 0xfe, 0xff}};
  const Datetime when{1700000000123456789};
  const Value content = obj({{"int", Value(1)},
                             {"float", Value(1.0)},
                             {"text", Value("\x01r not a record id")},
                             {"empty", Value("")},
                             {"null", Value::null()},
                             {"ref", rid("user", "a:b:c")},
                             {"refs", Value(Array{rid("x", ""), rid("x", ":"), rid("x", "123")})},
                             {"bytes", Value(bytes)},
                             {"when", Value(when)},
                             {"nested", obj({{"b", Value(2)}, {"a", Value(Array{Value(), Value(false)})}})}});
  auto answered = db_.create(kA, content);
  ASSERT_TRUE(answered.ok());
  reopen();
  const Value back = *db_.select(kA);
  EXPECT_TRUE(*answered == back) << answered->to_json_text();
  for (const auto& [k, v] : content.as_object()) {
    EXPECT_EQ(back.get(k).kind(), v.kind()) << k;
    EXPECT_TRUE(back.get(k) == v) << k << ": " << back.get(k).to_json_text();
  }
  EXPECT_TRUE(back.get("float").is_float());
  EXPECT_TRUE(back.get("int").is_int());
  EXPECT_TRUE(back.get("nested").get("a").as_array()[0].is_none());
  // Typed comparisons in conditions: 1 = 1.0, but a string "1" is not a number and a record id is
  // not its text.
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE float = 1").as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE int = '1'").as_array().size(), 0u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE ref = $r", {{"r", Value("user:a:b:c")}}).as_array().size(), 0u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE ref = $r", {{"r", rid("user", "a:b:c")}}).as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE when > $t", {{"t", Value(Datetime{when.nanos - 1})}}).as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE text = $t", {{"t", Value("\x01r not a record id")}}).as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE null = NULL AND null != NONE AND missing = NONE").as_array().size(), 1u);
}

// Unsigned integers above the signed 64-bit range are kept exactly: stored as their own digits,
// read back (after a reopen, and through a statement) as the same kind, ordered above every
// signed integer and against floats by their exact values.
TEST_F(DatabaseTest, UnsignedIntegersPastTheSignedRangeKeepEveryDigit) {
  const Value top = Value::from_unsigned(std::numeric_limits<uint64_t>::max());
  const Value half = Value::from_unsigned(uint64_t{1} << 63);
  ASSERT_TRUE(top.is_uint() && half.is_uint());
  EXPECT_TRUE(Value::from_unsigned(uint64_t{1} << 62).is_int());
  EXPECT_EQ(compare(half, Value(std::numeric_limits<int64_t>::max())), 1);
  EXPECT_EQ(compare(half, top), -1);
  EXPECT_TRUE(half == Value(9223372036854775808.0));
  EXPECT_FALSE(top == Value(18446744073709551616.0));  // the nearest double lies above it
  EXPECT_FALSE(half == Value(std::numeric_limits<int64_t>::min()));

  ASSERT_TRUE(db_.create(kA, obj({{"n", top}, {"list", Value(Array{half, Value(1)})}})).ok());
  ASSERT_TRUE(db_.create(kB, obj({{"n", Value(std::numeric_limits<int64_t>::max())}})).ok());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string table = first_store_table(raw);
    ASSERT_FALSE(table.empty());
    const std::string q = "SELECT doc FROM \"" + table + "\" WHERE key = 'a'";
    ASSERT_EQ(sqlite3_prepare_v2(raw, q.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
              R"({"list":[9223372036854775808,1],"n":18446744073709551615})");
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    const Value back = *db_.select(kA);
    EXPECT_TRUE(back.get("n").is_uint());
    EXPECT_EQ(back.get("n").as_uint(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(back.get("list").as_array()[0].as_uint(), uint64_t{1} << 63);
    EXPECT_EQ(run_ok(db_, "SELECT n FROM item ORDER BY n DESC").to_json_text(),
              R"([{"n":18446744073709551615},{"n":9223372036854775807}])");
    EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE n > $m", {{"m", Value(std::numeric_limits<int64_t>::max())}})
                  .as_array()
                  .size(),
              1u);
    EXPECT_EQ(run_ok(db_, "SELECT * FROM item WHERE n = 18446744073709551615").as_array().size(), 1u);
    reopen();
  }
}

TEST_F(DatabaseTest, TransactionCommitCancelAndDrop) {
  {
    auto tx = db_.begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->create(kA, obj({{"n", Value(1)}})).ok());
    EXPECT_EQ(tx->select(kA)->get("n"), Value(1));  // own writes are visible inside
    EXPECT_TRUE(db_.select(kA)->is_none());         // others do not see them yet
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->in_transaction());
    EXPECT_EQ(tx->commit().error().message, "The transaction is already finished");
    EXPECT_FALSE(tx->select(kA).ok());
  }
  EXPECT_EQ(db_.select(kA)->get("n"), Value(1));
  {
    auto tx = db_.begin();
    ASSERT_TRUE(tx->update(kA, obj({{"n", Value(2)}})).ok());
    ASSERT_TRUE(tx->create(kB, obj({})).ok());
    ASSERT_TRUE(tx->cancel().ok());
  }
  EXPECT_EQ(db_.select(kA)->get("n"), Value(1));
  EXPECT_TRUE(db_.select(kB)->is_none());
  {
    auto tx = db_.begin();
    ASSERT_TRUE(tx->create(kB, obj({})).ok());
    // dropped without commit: cancelled, and the store takes writes again
  }
  EXPECT_TRUE(db_.select(kB)->is_none());
  EXPECT_TRUE(db_.create(kB, obj({})).ok());
}

TEST_F(DatabaseTest, FailureInTheMiddleOfATransaction) {
  run_ok(db_, "DEFINE INDEX uniq_email ON TABLE user FIELDS email UNIQUE");
  ASSERT_TRUE(db_.create(RecordId{"user", "u1"}, obj({{"email", Value("a@x")}})).ok());

  auto tx = db_.begin();
  ASSERT_TRUE(tx->create(RecordId{"user", "u2"}, obj({{"email", Value("b@x")}})).ok());
  auto clash = tx->create(RecordId{"user", "u3"}, obj({{"email", Value("a@x")}}));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message, "Database index `uniq_email` already contains 'a@x', with record `user:u1`");
  // A statement that fails part-way leaves nothing behind: the second row clashes.
  auto rows = tx->query("INSERT INTO user [{id: 'u4', email: 'd@x'}, {id: 'u5', email: 'b@x'}]");
  ASSERT_FALSE((*rows)[0].ok());
  ASSERT_TRUE(tx->create(RecordId{"user", "u6"}, obj({{"email", Value("f@x")}})).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(json_of(run_ok(db_, "SELECT id FROM user ORDER BY id")), R"([{"id":"user:u1"},{"id":"user:u2"},{"id":"user:u6"}])");

  // In a transaction text a failing statement fails the whole transaction.
  auto text = db_.query(
      "BEGIN TRANSACTION; CREATE user:u7 CONTENT {email: 'g@x'}; CREATE user:u8 CONTENT {email: 'a@x'}; COMMIT "
      "TRANSACTION; SELECT count() FROM user GROUP ALL");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)[1].error().message, "The query was not executed due to a failed transaction");
  EXPECT_NE((*text)[2].error().message.find("already contains"), std::string::npos);
  EXPECT_FALSE((*text)[3].ok());
  EXPECT_EQ(json_of(*(*text)[4]), R"([{"count":3}])");
  // A text that leaves its transaction open is cancelled at its end; CANCEL undoes too.
  ASSERT_TRUE(db_.query("BEGIN; CREATE user:u9 CONTENT {email: 'h@x'}; CANCEL").ok());
  auto open = db_.query("BEGIN TRANSACTION; CREATE user:u9 CONTENT {email: 'h@x'}");
  EXPECT_EQ((*open)[1].error().message, "The query was not executed due to a cancelled transaction");
  EXPECT_EQ(count("user"), 3u);
  // Defining a unique index over duplicates fails and changes nothing.
  ASSERT_TRUE(db_.create(RecordId{"user", "dup"}, obj({{"name", Value("x")}})).ok());
  ASSERT_TRUE(db_.create(RecordId{"user", "dup2"}, obj({{"name", Value("x")}})).ok());
  EXPECT_FALSE(db_.query("DEFINE INDEX uniq_name ON user FIELDS name UNIQUE")->at(0).ok());
  EXPECT_TRUE(db_.create(RecordId{"user", "dup3"}, obj({{"name", Value("x")}})).ok());
}

TEST_F(DatabaseTest, WritersWaitForAnOpenTransaction) {
  ASSERT_TRUE(db_.create(kA, obj({{"n", Value(0)}})).ok());
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto r = db_.update(kA, obj({{"n", Value(2)}}));
    EXPECT_TRUE(r.ok());
    done = true;
  });
  // Readers are not blocked by the open transaction.
  EXPECT_EQ(db_.select(kA)->get("n"), Value(0));
  ASSERT_TRUE(tx->update(kA, obj({{"n", Value(1)}})).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(tx->commit().ok());
  writer.join();
  EXPECT_EQ(db_.select(kA)->get("n"), Value(2));
}

TEST_F(DatabaseTest, ManyThreadsReadAndWriteWithoutLockErrors) {
  ASSERT_TRUE(db_.create(kA, obj({})).ok());
  constexpr int kThreads = 8, kWrites = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Database mine = db_;  // handle copies share the store
      for (int i = 0; i < kWrites; ++i) {
        const RecordId id{"item", std::to_string(t) + "-" + std::to_string(i)};
        bool ok = mine.create(id, obj({{"t", Value(t)}, {"i", Value(i)}})).ok();
        if (i % 5 == 0) {
          auto tx = mine.begin();
          ok = ok && tx.ok() && tx->upsert(id, obj({{"t", Value(t)}, {"i", Value(i)}, {"tx", Value(true)}})).ok() &&
               tx->commit().ok();
        }
        auto read = mine.query("SELECT count() FROM item WHERE t = $t GROUP ALL", {{"t", Value(t)}});
        ok = ok && read.ok() && (*read)[0].ok();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("item"), static_cast<size_t>(kThreads * kWrites + 1));
}

TEST_F(DatabaseTest, QueriesUseTheIndexes) {
  run_ok(db_,
         "DEFINE TABLE group SCHEMALESS; DEFINE INDEX by_ws ON TABLE group FIELDS workspace_id;"
         "DEFINE INDEX created_at ON TABLE group FIELDS timestamp_created;"
         "DEFINE INDEX open_since ON TABLE group FIELDS open, timestamp_created;"
         "DEFINE INDEX by_source ON TABLE group FIELDS source.artifact.key;"
         "DEFINE INDEX by_other_source ON TABLE group FIELDS source.artifact.other;"
         "CREATE group:g1 CONTENT {workspace_id: workspace:w1, timestamp_created: 1, source: {artifact: {key: 'a'}}}");
  const Params p{{"w", rid("workspace", "w1")}, {"ids", Value(Array{rid("group", "g1")})}};
  struct C {
    const char* select;
    const char* plan_has;
  };
  for (const C& c : {C{"SELECT * FROM group WHERE workspace_id = $w", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE workspace_id IN [$w]", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE id IN $ids", "USING INDEX sqlite_autoindex"},
                     C{"SELECT * FROM group WHERE id = $w", "SCAN"},  // another table's id: nothing matches
                     C{"SELECT * FROM group:g1", "USING INDEX sqlite_autoindex"},
                     C{"SELECT * FROM group WHERE timestamp_created > 0 ORDER BY timestamp_created", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE open = false AND timestamp_created < 5", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE open = true", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE source.artifact.key = 'a'", "USING INDEX i"},
                     C{"SELECT * FROM group WHERE source.artifact.key = 'a' OR source.artifact.other = 'a'",
                       "MULTI-INDEX OR"},
                     C{"SELECT * FROM group WHERE name = 'x'", "SCAN"}}) {
    auto plan = db_.explain(c.select, p);
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_NE(plan->find(c.plan_has), std::string::npos) << c.select << "\n" << *plan;
  }
  EXPECT_EQ(run_ok(db_, "SELECT id FROM group WHERE workspace_id IN [$w]", p).as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT id FROM group WHERE source.artifact.key = 'a'").as_array().size(), 1u);
  EXPECT_EQ(run_ok(db_, "SELECT id FROM group WHERE source.artifact.key = 'b'").as_array().size(), 0u);
  // A boolean compared through the index is still only that boolean: not the numbers 0 and 1, not
  // a missing field.
  run_ok(db_,
         "CREATE group:closed CONTENT {open: false, timestamp_created: 1};"
         "CREATE group:opened CONTENT {open: true, timestamp_created: 1};"
         "CREATE group:zero CONTENT {open: 0, timestamp_created: 1};"
         "CREATE group:one CONTENT {open: 1, timestamp_created: 1};");
  for (const auto& [select, only] : {std::pair{"SELECT id FROM group WHERE open = false AND timestamp_created < 5",
                                               "closed"},
                                     std::pair{"SELECT id FROM group WHERE open = true", "opened"}}) {
    const Value found = run_ok(db_, select);
    ASSERT_EQ(found.as_array().size(), 1u) << select;
    EXPECT_EQ(found.as_array()[0].get("id"), rid("group", only)) << select;
  }
}

std::vector<float> vec3(float a, float b, float c) { return {a, b, c}; }

TEST_F(DatabaseTest, VectorsArePackedAndSearchedThroughThePersistedIndex) {
  run_ok(db_,
         "DEFINE FIELD embedding ON TABLE chunk TYPE array<float>;"
         "DEFINE INDEX idx ON chunk FIELDS embedding HNSW DIMENSION 3 DIST COSINE TYPE F32 EFC 50 M 8;");
  for (int i = 0; i < 40; ++i) {
    const float a = static_cast<float>(i);
    ASSERT_TRUE(db_.create(RecordId{"chunk", "c" + std::to_string(i)},
                           obj({{"embedding", as_value(vec3(1.0f, a, 40.0f - a))}, {"n", Value(i)}}))
                    .ok());
  }
  auto wrong = db_.create(RecordId{"chunk", "bad"}, obj({{"embedding", as_value({1, 2})}}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "Incorrect vector dimension (2). Expected a vector of 3 dimension.");
  auto text = db_.create(RecordId{"chunk", "bad"}, obj({{"embedding", Value("x")}}));
  EXPECT_EQ(text.error().message, "Found 'x' for field `embedding`, with record `chunk:bad`, but expected a array<float>");

  auto nearest = [&](const std::vector<float>& q) {
    const Value rows = run_ok(db_, "SELECT n FROM chunk WHERE embedding <|3,40|> $q", {{"q", as_value(q)}});
    std::vector<int64_t> ns;
    for (const auto& r : rows.as_array()) ns.push_back(r.get("n").as_int());
    return ns;
  };
  EXPECT_EQ(nearest(vec3(1, 10, 30)), (std::vector<int64_t>{10, 9, 11}));
  // Updates and deletes reach the index.
  ASSERT_TRUE(db_.remove(RecordId{"chunk", "c10"}).ok());
  ASSERT_TRUE(db_.upsert(RecordId{"chunk", "c39"}, obj({{"embedding", as_value(vec3(1, 10, 30))}, {"n", Value(99)}})).ok());
  EXPECT_EQ(nearest(vec3(1, 10, 30)), (std::vector<int64_t>{99, 9, 11}));
  // Changes in a cancelled transaction never reach it.
  {
    auto tx = db_.begin();
    ASSERT_TRUE(tx->remove(RecordId{"chunk", "c39"}).ok());
    ASSERT_TRUE(tx->cancel().ok());
  }
  EXPECT_EQ(nearest(vec3(1, 10, 30)), (std::vector<int64_t>{99, 9, 11}));

  // Stored packed: 4 bytes per number, not JSON text.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 't%'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    const std::string q2 = "SELECT doc FROM \"" + table + "\" WHERE doc LIKE '%embedding%'";
    ASSERT_EQ(sqlite3_prepare_v2(raw, q2.c_str(), -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    const std::string q3 = "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE type = 'BLOB'";
    ASSERT_EQ(sqlite3_prepare_v2(raw, q3.c_str(), -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }

  // Persisted beside the store on close; rebuilt when the file is missing. Defining the same
  // index again (the schema runs on every start) keeps it.
  auto list_index_files = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().filename().string().rfind("hnsw-", 0) == 0) files.push_back(e.path());
    return files;
  };
  reopen();
  const auto before = list_index_files();
  run_ok(db_, "DEFINE INDEX idx ON chunk FIELDS embedding HNSW DIMENSION 3 DIST COSINE TYPE F32 EFC 50 M 8;");
  reopen();
  const auto index_files = list_index_files();
  ASSERT_EQ(index_files.size(), 1u);
  EXPECT_EQ(index_files, before);
  EXPECT_EQ(nearest(vec3(1, 10, 30)), (std::vector<int64_t>{99, 9, 11}));
  db_ = Database();
  std::filesystem::remove(index_files[0]);
  reopen();
  EXPECT_EQ(nearest(vec3(1, 10, 30)), (std::vector<int64_t>{99, 9, 11}));
  EXPECT_EQ(nearest(vec3(1, 20, 20)), (std::vector<int64_t>{20, 19, 21}));

  // The same query without a vector index: an exact scan.
  run_ok(db_, "DEFINE FIELD v ON TABLE plain TYPE array<float>; CREATE plain:a CONTENT {v: [1, 0]}; CREATE plain:b CONTENT {v: [0, 1]}");
  EXPECT_EQ(json_of(run_ok(db_, "SELECT id FROM plain WHERE v <|1|> [0.1, 0.9]")), R"([{"id":"plain:b"}])");
}

// Rows of tables with packed vectors are read through the row cache once read before; every
// read must answer as a store without the cache does, across changes, transactions and a bound
// that keeps only some rows.
// The stored columns of a record besides its row number and key, as raw SQLite holds them.
std::vector<std::string> stored_columns(const std::filesystem::path& folder, const std::string& table,
                                        const std::string& key) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2((folder / kStoreFileName).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  std::string name;
  if (sqlite3_prepare_v2(raw, "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = ?1", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) name = "t" + std::to_string(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  EXPECT_EQ(sqlite3_prepare_v2(raw, ("SELECT * FROM \"" + name + "\" WHERE key = ?1").c_str(), -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW)
    for (int c = 2; c < sqlite3_column_count(st); ++c) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
      out.push_back(std::to_string(sqlite3_column_type(st, c)) + ":" +
                    (p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c))) : std::string()));
    }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return out;
}

// A vector handed in packed (Floats) is the same value as the array of its numbers: each way of
// writing it stores the same bytes, answers the same record and errors, and matches the same
// conditions, whether the field is packed, packed with a vector index, or plain JSON.
TEST_F(DatabaseTest, PackedVectorsStoreAndReadBackAsTheirArrays) {
  const std::vector<float> finite = {0.1f, -2.5f, 1e-40f, 3.4e38f, -0.0f, 7.0f};
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.5f};
  struct C {
    const char* table;
    const char* schema;  // empty: schemaless, the vector stays in the JSON document
    std::vector<float> v;
  };
  for (const C& c : {C{"pk", "DEFINE FIELD e ON TABLE pk TYPE array<float>", finite},
                     C{"pks", "DEFINE FIELD e ON TABLE pks TYPE array<float>", special},
                     C{"hn", "DEFINE FIELD e ON TABLE hn TYPE array<float>; DEFINE INDEX h ON hn FIELDS e HNSW DIMENSION 6",
                       finite},
                     C{"js", "", finite},
                     C{"jss", "", special},
                     C{"st", "DEFINE FIELD e ON TABLE st TYPE string", finite}}) {
    SCOPED_TRACE(c.table);
    if (*c.schema) run_ok(db_, c.schema);
    const Value packed(Floats{c.v}), array = as_value(c.v);
    // The same statements with the vector in either form; the record keys tell them apart.
    auto write = [&](const Value& v, const std::string& suffix) {
      std::vector<std::string> answers;
      Params p;
      p.emplace("rows", Value(Array{Value(Object{{"id", rid(c.table, "i" + suffix)}, {"e", v}, {"n", Value(1)}})}));
      p.emplace("row", Value(Object{{"e", v}, {"n", Value(2)}}));
      p.emplace("key_c", Value("c" + suffix));
      p.emplace("key_u", Value("u" + suffix));
      const std::string t = c.table;
      for (const std::string& q : {"INSERT INTO " + t + " $rows", "CREATE type::thing('" + t + "', $key_c) CONTENT $row",
                                   "UPSERT type::thing('" + t + "', $key_u) CONTENT $row RETURN AFTER"}) {
        auto r = db_.query(q, p);
        EXPECT_TRUE(r.ok());
        if (!r.ok()) continue;
        std::string text = (*r)[0].ok() ? json_of(*(*r)[0]) : "error: " + (*r)[0].error().message;
        // The keys differ by their suffix only.
        for (size_t at; (at = text.find(suffix)) != std::string::npos;) text.erase(at, suffix.size());
        answers.push_back(text);
      }
      return answers;
    };
    EXPECT_EQ(write(packed, "Pq"), write(array, "Aq"));
    for (const char* k : {"i", "c", "u"}) {
      const auto stored = stored_columns(dir_.path(), c.table, std::string(k) + "Pq");
      EXPECT_EQ(stored, stored_columns(dir_.path(), c.table, std::string(k) + "Aq"));
      EXPECT_EQ(stored.empty(), std::string(c.table) == "st");
      const Value a = run_ok(db_, "SELECT * FROM type::thing($t, $k)", {{"t", Value(c.table)}, {"k", Value(std::string(k) + "Aq")}});
      const Value p = run_ok(db_, "SELECT * FROM type::thing($t, $k)", {{"t", Value(c.table)}, {"k", Value(std::string(k) + "Pq")}});
      if (std::string(c.table) != "st") {
        ASSERT_EQ(a.as_array().size(), 1u);
        ASSERT_EQ(p.as_array().size(), 1u);
        EXPECT_EQ(json_of(a.as_array()[0].get("e")), json_of(p.as_array()[0].get("e")));
        EXPECT_TRUE(a.as_array()[0].get("e").is_array());
      }
    }
    // As a condition's constant and as a value in expressions, packed and array agree.
    for (const char* q : {"SELECT id FROM %s WHERE e = $v ORDER BY id", "SELECT array::len($v) AS n, $v = $w AS same FROM %s LIMIT 1"}) {
      char text[200];
      std::snprintf(text, sizeof text, q, c.table);
      EXPECT_EQ(json_of(run_ok(db_, text, {{"v", packed}, {"w", array}})),
                json_of(run_ok(db_, text, {{"v", array}, {"w", array}})))
          << text;
    }
  }
  EXPECT_TRUE(Value(Floats{{1.5f, 2}}) == as_value({1.5f, 2}));
  EXPECT_EQ(compare(Value(Floats{{1.5f, 2}}), as_value({1.5f, 3})), -1);
  EXPECT_EQ(json_of(Value(Floats{{1.5f, 2}})), "[1.5,2.0]");
}

TEST(RowCacheTest, ReadsAnswerAsWithoutTheCacheThroughChangesAndTransactions) {
  std::vector<std::unique_ptr<CacheStore>> stores;
  for (size_t bytes : {size_t{0}, size_t{6000}, size_t{1} << 20}) {
    stores.push_back(open_cache_store(bytes));
    ASSERT_TRUE(stores.back());
  }
  const float inf = std::numeric_limits<float>::infinity();
  const Params p{{"q", as_value({1, 2, 3})},
                 {"names", Value(Array{Value("a.pdf"), Value("b.pdf")})},
                 {"inf_q", as_value({inf, 1, 1})},
                 {"inf_v", as_value({1, inf, 0})}};
  const std::vector<std::string> reads = {
      "SELECT fileName, content, vector::similarity::cosine(embedding, $q) AS similarity FROM chunk WHERE fileName "
      "IN $names",
      "SELECT * FROM chunk WHERE fileName = 'a.pdf' ORDER BY seq",
      "SELECT id, seq, embedding FROM chunk ORDER BY seq DESC LIMIT 3",
      "SELECT seq FROM chunk WHERE embedding <|2,10|> $q",
      // Nearest rows nearest first (rows at the same distance in their stored order) or in the
      // order named, then the LIMIT; with the record id, members and cosines.
      "SELECT id, seq FROM chunk WHERE embedding <|4,10|> $q LIMIT 2",
      "SELECT seq, vector::similarity::cosine(embedding, $q) AS s FROM chunk WHERE embedding <|3,10|> $q ORDER BY seq "
      "DESC",
      "SELECT fileName, content FROM chunk WHERE embedding <|3,10|> [1, 1, 1] AND fileName IN $names",
      // Stored members, the record id and cosines under names of their own, in any order.
      "SELECT seq AS a, id, vector::similarity::cosine(embedding, $q), content AS b, fileName FROM chunk WHERE "
      "fileName IN $names ORDER BY seq DESC LIMIT 3",
      "SELECT vector::similarity::cosine(embedding, $q) AS s, vector::similarity::cosine(embedding, [1, 1, 1]) AS t, "
      "missing, seq FROM chunk",
      // Shapes the direct path leaves to the general one: a shared name, a nested path.
      "SELECT seq AS content, content FROM chunk",
      "SELECT fileName.x, seq FROM chunk",
      // Two packed fields: each row keeps its vectors side by side, of any lengths or none.
      "SELECT seq, extra, vector::similarity::cosine(extra, [1, 1]) AS e, vector::similarity::cosine(embedding, $q) AS s "
      "FROM chunk ORDER BY seq",
      // A member that is not a plain value in some rows (an array); cosines that are NaN for some
      // rows or for all (an infinite element in a row's vector or in the query).
      "SELECT fileName, seq, vector::similarity::cosine(embedding, $q) AS s FROM chunk ORDER BY seq",
      "SELECT seq, content, vector::similarity::cosine(embedding, $inf_q) AS s, vector::similarity::cosine(embedding, $q) "
      "AS t FROM chunk WHERE fileName IN $names",
  };
  const std::vector<std::string> steps = {
      "DEFINE FIELD embedding ON TABLE chunk TYPE array<float>; DEFINE INDEX f ON chunk FIELDS fileName; "
      "DEFINE FIELD extra ON TABLE chunk TYPE array<float>",
      "INSERT INTO chunk [{id: 'c1', fileName: 'a.pdf', content: 'one', seq: 1, embedding: [1, 0, 0], extra: [5, 6]},"
      " {id: 'c2', fileName: 'a.pdf', content: 'two', seq: 2, embedding: [0, 1, 0]},"
      " {id: 'c3', fileName: 'b.pdf', content: 'three', seq: 3, embedding: [1, 2, 3.5], extra: [1, 2, 3]},"
      " {id: 'c4', fileName: 'b.pdf', content: 'four', seq: 4, extra: [0.5, 2]},"
      " {id: 'c5', fileName: ['a.pdf'], seq: 5, embedding: [], extra: []}]",
      "UPDATE chunk:c1 SET content = 'ONE', embedding = [3, 2, 1]",
      "DELETE chunk:c2",
      "BEGIN; UPDATE chunk:c3 SET fileName = 'a.pdf', embedding = [0, 0, 1]; SELECT * FROM chunk WHERE fileName = 'a.pdf' "
      "ORDER BY seq; CANCEL",
      "BEGIN; UPDATE chunk:c3 SET seq = 30; SELECT * FROM chunk WHERE fileName IN $names ORDER BY seq; COMMIT",
      "CREATE chunk:c6 CONTENT {fileName: 'b.pdf', content: 'six', seq: 6, embedding: [2, 2, 2]}",
      "CREATE chunk:c7 CONTENT {fileName: 'b.pdf', content: 'seven', seq: 7, embedding: $inf_v}",
      "DELETE chunk WHERE fileName = 'b.pdf'",
  };
  for (const auto& step : steps) {
    std::vector<std::string> answers;
    for (auto& s : stores) {
      auto r = s->db.query(step, p);
      ASSERT_TRUE(r.ok()) << step;
      std::string all;
      for (const auto& one : *r) all += one.ok() ? json_of(*one) : "ERR " + one.error().message;
      answers.push_back(all);
      // Each read three times: the second one finds the rows the first one kept, the third takes
      // them with what its query picked.
      for (int round = 0; round < 3; ++round)
        for (const auto& read : reads) answers.back() += "\n" + typed(run_ok(s->db, read, p));
    }
    EXPECT_EQ(answers[1], answers[0]) << step;
    EXPECT_EQ(answers[2], answers[0]) << step;
  }
  // Rows whose record becomes the output as it is, against projections that build it anew; a
  // missing member and a none similarity are left out alike.
  for (auto& s : stores) {
    const Value plain = run_ok(s->db,
                               "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $q) AS similarity "
                               "FROM chunk ORDER BY seq",
                               p);
    const Value built = run_ok(s->db,
                               "SELECT fileName AS fileName, content AS content, seq AS seq, "
                               "vector::similarity::cosine(embedding, $q) AS similarity FROM chunk ORDER BY seq",
                               p);
    EXPECT_TRUE(plain == built) << json_of(plain) << "\n" << json_of(built);
    EXPECT_EQ(plain.as_array().size(), 2u);
  }
}

// The rows one read keeps share blocks of memory with their texts, which answers made from them
// share in turn: an answer keeps its texts after its rows change, on threads that read while the
// rows are being written, and after the store is closed.
TEST(RowCacheTest, AnswersFromKeptRowsOutliveTheRowsAndTheStore) {
  TempDir dir;
  constexpr size_t kRows = 300;  // rows of about 1 KB each: several blocks
  std::vector<std::string> texts;
  std::vector<Value> kept;
  const Params p{{"names", Value(Array{Value("a.pdf"), Value("b.pdf")})}, {"q", as_value({1, 1, 1})}};
  const std::string read =
      "SELECT content, seq, vector::similarity::cosine(embedding, $q) AS s FROM chunk WHERE fileName IN $names "
      "ORDER BY seq";
  auto same_texts = [&](const Value& answer, const std::string* otherwise) {
    if (!answer.is_array() || answer.as_array().size() != kRows) return false;
    for (size_t i = 0; i < kRows; ++i) {
      const std::string& text = answer.as_array()[i].get("content").as_string();
      if (text != texts[i] && (!otherwise || text != *otherwise)) return false;
    }
    return true;
  };
  {
    auto opened = Database::open(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Database db = *opened;
    db.use("ns", "db");
    run_ok(db, "DEFINE FIELD embedding ON TABLE chunk TYPE array<float>; DEFINE INDEX f ON chunk FIELDS fileName");
    Array rows;
    for (size_t i = 0; i < kRows; ++i) {
      texts.push_back(std::string(100 + i, static_cast<char>('a' + i % 26)));
      rows.push_back(Value(Object{{"fileName", Value(i % 2 ? "a.pdf" : "b.pdf")},
                                  {"content", Value(texts.back())},
                                  {"seq", Value(static_cast<int64_t>(i))},
                                  {"embedding", as_value({1, static_cast<float>(i), 2})}}));
    }
    run_ok(db, "INSERT INTO chunk $rows RETURN NONE", {{"rows", Value(std::move(rows))}});
    // The first read keeps the rows, the second finds them kept, the third takes what its query
    // picked.
    for (int round = 0; round < 3; ++round) kept.push_back(run_ok(db, read, p));
    const std::string changed = "changed";
    std::atomic<bool> readers_ok{true};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
      readers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          const Value copy = run_ok(db, read, p);
          if (!same_texts(copy, &changed)) readers_ok = false;
        }
      });
    run_ok(db, "UPDATE chunk SET content = 'changed'");
    for (auto& r : readers) r.join();
    EXPECT_TRUE(readers_ok);
    const Value after = run_ok(db, read, p);
    ASSERT_EQ(after.as_array().size(), kRows);
    EXPECT_EQ(after.as_array()[0].get("content").as_string(), changed);
  }
  for (const Value& answer : kept) EXPECT_TRUE(same_texts(answer, nullptr));
  // A copy that is changed makes its own text; the others keep theirs.
  Value copy = kept[2];
  copy.as_array()[0].as_object()["content"].as_string() += "!";
  EXPECT_EQ(copy.as_array()[0].get("content").as_string(), texts[0] + "!");
  EXPECT_TRUE(same_texts(kept[2], nullptr));
}

// Answers made from kept rows with another query vector each time: an answer still held keeps its
// own cosines while later answers are made (on one thread, and on several at once), a changed copy
// of one of its rows changes nothing else, and each answer is the one a store without the cache
// gives.
TEST(RowCacheTest, AnAnswerHeldKeepsItsCosinesWhileLaterOnesAreMade) {
  constexpr int kRows = 40, kVectors = 12;
  auto cached_store = open_cache_store(size_t{1} << 20), plain_store = open_cache_store(0);
  ASSERT_TRUE(cached_store && plain_store);
  CacheStore &cached = *cached_store, &plain = *plain_store;
  for (CacheStore* store : {&cached, &plain}) {
    run_ok(store->db, "DEFINE FIELD embedding ON TABLE chunk TYPE array<float>; DEFINE INDEX f ON chunk FIELDS fileName");
    Array rows;
    for (int i = 0; i < kRows; ++i)
      rows.push_back(Value(Object{{"fileName", Value(i % 3 ? "a.pdf" : "b.pdf")},
                                  {"content", Value(std::string(40 + i, 'x'))},
                                  {"seq", Value(int64_t{i})},
                                  {"embedding", as_value({1, static_cast<float>(i % 7), static_cast<float>(i % 5) - 2})}}));
    run_ok(store->db, "INSERT INTO chunk $rows RETURN NONE", {{"rows", Value(std::move(rows))}});
  }
  const std::string read =
      "SELECT fileName, content, seq, vector::similarity::cosine(embedding, $q) AS similarity FROM chunk WHERE "
      "fileName IN $names";
  auto params = [](int v) {
    return Params{{"names", Value(Array{Value("a.pdf"), Value("b.pdf")})},
                  {"q", as_value({static_cast<float>(v % 4) - 1.5f, 1, static_cast<float>(v)})}};
  };
  std::vector<std::string> expected;
  for (int v = 0; v < kVectors; ++v) expected.push_back(typed(run_ok(plain.db, read, params(v))));
  ASSERT_NE(expected[0], expected[1]);

  // Every other answer is held, the rest dropped at once; the cache keeps the rows from the third
  // read on.
  std::vector<std::pair<int, Value>> held;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < kVectors; ++v) {
      Value answer = run_ok(cached.db, read, params(v));
      ASSERT_EQ(typed(answer), expected[v]) << "round " << round << ", vector " << v;
      if (v % 2 == 0) held.emplace_back(v, std::move(answer));
    }
  for (const auto& [v, answer] : held) EXPECT_EQ(typed(answer), expected[v]) << "vector " << v;

  // A changed copy of a held row is its own: the held answer and later answers are unchanged.
  Value row = held.back().second.as_array()[0];
  row.as_object()["similarity"] = Value(42.0);
  row.as_object()["seq"] = Value(int64_t{-1});
  EXPECT_EQ(row.get("similarity").as_float(), 42.0);
  EXPECT_EQ(typed(held.back().second), expected[held.back().first]);
  held.clear();
  for (int v = 0; v < kVectors; ++v) EXPECT_EQ(typed(run_ok(cached.db, read, params(v))), expected[v]);

  // Threads asking at once, each holding some answers while it makes more.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<int, Value>> mine;
      for (int i = 0; i < 60; ++i) {
        const int v = (t * 5 + i) % kVectors;
        Value answer = run_ok(cached.db, read, params(v));
        if (typed(answer) != expected[v]) ++wrong;
        if (i % 3 == 0) mine.emplace_back(v, std::move(answer));
        if (mine.size() > 4) mine.erase(mine.begin());
      }
      for (const auto& [v, answer] : mine)
        if (typed(answer) != expected[v]) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The cosine of rows whose sums of squares are kept with them is the cosine computed from
// scratch, bit for bit: any length (whole groups of lanes or not), zero vectors, and any number
// of rows (whole groups of the several-row kernels or not).
TEST(VectorMathTest, CosinesWithKeptNormsAreTheCosinesComputedAnew) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-2.f, 2.f);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{768}, size_t{770}}) {
    for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{13}}) {
      std::vector<std::vector<float>> rows(count, std::vector<float>(n));
      for (size_t r = 0; r < count; ++r)
        for (auto& x : rows[r]) x = r == 2 ? 0.f : uni(rng) * static_cast<float>(r + 1);
      std::vector<float> q(n);
      for (auto& x : q) x = uni(rng);
      std::vector<const void*> ptrs;
      std::vector<double> norms;
      for (const auto& r : rows) {
        ptrs.push_back(r.data());
        norms.push_back(vmath::norm_sq(r.data(), n));
      }
      const double qn = vmath::norm_sq(q.data(), n);
      std::vector<double> kept(count), anew(count);
      vmath::cosine_many_normed(ptrs.data(), norms.data(), count, q.data(), n, qn, kept.data());
      vmath::cosine_many(ptrs.data(), count, q.data(), n, qn, anew.data());
      for (size_t r = 0; r < count; ++r) {
        const double one = vmath::cosine_with(rows[r].data(), q.data(), n, qn);
        EXPECT_EQ(std::memcmp(&kept[r], &one, sizeof one), 0) << n << " " << count << " " << r << ": " << kept[r] << " " << one;
        EXPECT_EQ(std::memcmp(&anew[r], &one, sizeof one), 0) << n << " " << count << " " << r;
      }
    }
  }
}

// cosine_with, whichever instructions the processor has, adds the products in eight lanes in
// order and folds the lanes in order: the same bits as that sum written out, also for vectors read
// from any address.
TEST(VectorMathTest, CosineWithIsTheEightLaneSumAtAnyAddress) {
  auto reference = [](const float* a, const float* b, size_t n, double b_norm_sq) {
    double dot[8] = {}, na[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (size_t l = 0; l < 8; ++l) {
        dot[l] += static_cast<double>(a[i + l]) * static_cast<double>(b[i + l]);
        na[l] += static_cast<double>(a[i + l]) * static_cast<double>(a[i + l]);
      }
    for (size_t l = 0; i < n; ++i, ++l) {
      dot[l] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      na[l] += static_cast<double>(a[i]) * static_cast<double>(a[i]);
    }
    double d = 0, s = 0;
    for (size_t l = 0; l < 8; ++l) d += dot[l], s += na[l];
    if (s == 0 || b_norm_sq == 0) return 0.0;
    return d / (std::sqrt(s) * std::sqrt(b_norm_sq));
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-3.f, 3.f);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{31}, size_t{768}, size_t{770}}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = uni(rng);
    for (auto& x : b) x = uni(rng);
    const double bn = vmath::norm_sq(b.data(), n);
    const double want = reference(a.data(), b.data(), n, bn);
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
      std::vector<unsigned char> bytes(n * sizeof(float) + 4);
      std::memcpy(bytes.data() + offset, a.data(), n * sizeof(float));
      const double got = vmath::cosine_with(bytes.data() + offset, b.data(), n, bn);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << n << " at +" << offset << ": " << got << " " << want;
    }
  }
}

// query_rows gives the rows query answers, in order, with or without the row cache, whatever the
// visitor does to the rows it was given (it takes their texts out, or replaces them), and its
// answer is query's with the SELECT's rows taken out.
TEST(QueryRowsTest, GivesTheRowsThatQueryAnswers) {
  const Params p{{"q", as_value({1, 2, 3})}, {"names", Value(Array{Value("a.pdf"), Value("b.pdf")})}};
  const std::vector<std::string> texts = {
      "SELECT fileName, content, seq, extensionId, vector::similarity::cosine(embedding, $q) AS similarity FROM chunk "
      "WHERE fileName IN $names",
      "SELECT id, content, seq FROM chunk ORDER BY seq DESC LIMIT 4",
      "SELECT * FROM chunk WHERE fileName = 'a.pdf' ORDER BY seq",
      "SELECT seq, (SELECT content FROM chunk WHERE seq = 1) AS first FROM chunk WHERE seq < 3",
      "SELECT count() FROM chunk GROUP ALL",
      "SELECT seq FROM nothing_here",
      "SELECT seq FROM chunk WHERE seq = $missing LIMIT $bad",
      "SELECT seq FROM chunk LIMIT 1; SELECT content FROM chunk LIMIT 1",
      "SELECT fileName, content FROM chunk WHERE (fileName = 'a.pdf'",
  };
  for (size_t bytes : {size_t{0}, size_t{1} << 20}) {
    TempDir dir;
    OpenOptions o;
    o.row_cache_bytes = bytes;
    auto opened = Database::open(dir.path(), o);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Database db = *opened;
    db.use("ns", "db");
    run_ok(db,
           "DEFINE FIELD embedding ON TABLE chunk TYPE array<float>; DEFINE INDEX f ON chunk FIELDS fileName;"
           "INSERT INTO chunk [{id: 'c1', fileName: 'a.pdf', content: 'one', seq: 1, extensionId: 'x', embedding: [1, 0, 0]},"
           " {id: 'c2', fileName: 'a.pdf', content: 'a longer text than fits in a short string', seq: 2, embedding: [0, 1, 0]},"
           " {id: 'c3', fileName: 'b.pdf', seq: 3, extensionId: NULL, embedding: [1, 2, 3.5]},"
           " {id: 'c4', fileName: 'b.pdf', content: 'four', seq: 4},"
           " {id: 'c5', fileName: 'b.pdf', content: 'five', seq: 5, extensionId: 'y', embedding: [3, 2, 1]}]");
    for (int round = 0; round < 2; ++round) {
      for (const auto& text : texts) {
        auto expected = db.query(text, p);
        for (int mode = 0; mode < 3; ++mode) {
          std::vector<std::string> rows;
          auto got = db.query_rows(text, p, [&](Value& row) {
            rows.push_back(typed(row));
            if (mode == 1 && row.is_object())
              for (auto& [k, v] : row.as_object())
                if (v.is_string()) std::string taken = std::move(v.as_string());
            if (mode == 2) row = Value(Object{{"other", Value(1)}});
            return true;
          });
          ASSERT_EQ(got.ok(), expected.ok()) << text;
          if (!got.ok()) {
            EXPECT_EQ(got.error().message, expected.error().message) << text;
            continue;
          }
          ASSERT_EQ(got->size(), expected->size()) << text;
          std::vector<std::string> want;
          for (size_t i = 0; i < got->size(); ++i) {
            const auto& e = (*expected)[i];
            const auto& g = (*got)[i];
            ASSERT_EQ(g.ok(), e.ok()) << text;
            if (!e.ok()) {
              EXPECT_EQ(g.error().message, e.error().message) << text;
              continue;
            }
            if (expected->size() == 1) {
              EXPECT_TRUE(g->is_none()) << text;
              if (e->is_array())
                for (const auto& row : e->as_array()) want.push_back(typed(row));
            } else {
              EXPECT_EQ(typed(*g), typed(*e)) << text;
            }
          }
          EXPECT_EQ(rows, want) << text << " (mode " << mode << ", cache " << bytes << ")";
        }
      }
    }
    // Answering false stops at that row.
    std::vector<std::string> first_two;
    auto stopped = db.query_rows(texts[1], p, [&](Value& row) {
      first_two.push_back(typed(row));
      return first_two.size() < 2;
    });
    ASSERT_TRUE(stopped.ok());
    const Value all = run_ok(db, texts[1], p);
    ASSERT_EQ(first_two.size(), 2u);
    EXPECT_EQ(first_two[0], typed(all.as_array()[0]));
    EXPECT_EQ(first_two[1], typed(all.as_array()[1]));
  }
}

// query_rows over a table of documents alone (rows streamed from SQLite as it steps, read without
// the memory map) gives the rows query answers, in order, for the shapes that stream and those
// that do not; a record that cannot be read fails the statement as query fails it, after the rows
// before it; and later reads that do not meet it answer as before.
TEST(QueryRowsTest, DocumentRowsStreamAsQueryAnswersThem) {
  TempDir dir;
  auto opened = Database::open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database db = *opened;
  db.use("ns", "db");
  run_ok(db,
         "DEFINE INDEX by_at ON note FIELDS at;"
         "INSERT INTO note [{id: 'n1', title: 'one', at: 3, tags: ['x'], body: {deep: [1, {a: NULL}]}},"
         " {id: 'n2', title: 'a longer title than fits in a short string', at: 1.5, tags: []},"
         " {id: 'n3', title: 'three', at: 'text', extra: true},"
         " {id: 'n4', title: 'four'},"
         " {id: 'n5', title: 'five', at: 3, tags: ['x', 'y'], extra: NULL},"
         " {id: 'n6', title: 'six', at: -2}]");
  const std::vector<std::string> texts = {
      "SELECT id, title, at, extra FROM note ORDER BY at DESC",
      "SELECT * FROM note ORDER BY at, id",
      "SELECT title AS name, at FROM note WHERE at > 1 ORDER BY at DESC LIMIT 2",
      "SELECT title, body.deep FROM note WHERE title ~ 'O' ORDER BY id DESC",
      "SELECT title, (SELECT title FROM note WHERE at = $parent.at AND id != $parent.id) AS same FROM note ORDER BY at",
      "SELECT title, at FROM note WHERE array::len(tags[WHERE $this = 'y']) > 0 OR at = NONE ORDER BY at DESC",
      "SELECT title AS at, at AS title FROM note ORDER BY at",
      "SELECT title FROM note ORDER BY at LIMIT 0",
  };
  auto compare_with_query = [&](const std::string& text) {
    auto expected = db.query(text);
    std::vector<std::string> rows;
    auto got = db.query_rows(text, {}, [&](Value& row) {
      rows.push_back(typed(row));
      return true;
    });
    ASSERT_TRUE(expected.ok() && got.ok()) << text;
    ASSERT_EQ(got->size(), 1u);
    ASSERT_EQ(got->front().ok(), expected->front().ok()) << text;
    if (!expected->front().ok()) {
      EXPECT_EQ(got->front().error().message, expected->front().error().message);
      return;
    }
    EXPECT_TRUE(got->front()->is_none()) << text;
    std::vector<std::string> want;
    for (const auto& row : expected->front()->as_array()) want.push_back(typed(row));
    EXPECT_EQ(rows, want) << text;
  };
  for (const auto& text : texts) compare_with_query(text);

  std::vector<std::string> first_two;
  auto stopped = db.query_rows(texts[0], {}, [&](Value& row) {
    first_two.push_back(typed(row));
    return first_two.size() < 2;
  });
  ASSERT_TRUE(stopped.ok() && stopped->front().ok());
  const Value all = run_ok(db, texts[0]);
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[1], typed(all.as_array()[1]));

  // A member nested deeper than values may be (SQLite takes it; reading it back fails): the record
  // `n4` comes after three others in id order.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
    const std::string table = first_store_table(raw);
    ASSERT_FALSE(table.empty());
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    const std::string damage =
        "UPDATE \"" + table + "\" SET doc = json_set(doc, '$.title', json('" + deep + "')) WHERE key = 'n4'";
    ASSERT_EQ(sqlite3_exec(raw, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // A read of the table leaves the damaged record out, whole or row by row; one that names it fails.
  const std::string by_id = "SELECT title FROM note ORDER BY id";
  auto whole = db.query(by_id);
  ASSERT_TRUE(whole.ok() && whole->front().ok());
  std::vector<std::string> listed;
  for (const auto& row : whole->front()->as_array()) listed.push_back(json_of(row));
  std::vector<std::string> before;
  auto streamed = db.query_rows(by_id, {}, [&](Value& row) {
    before.push_back(json_of(row));
    return true;
  });
  ASSERT_TRUE(streamed.ok());
  ASSERT_TRUE(streamed->front().ok());
  EXPECT_EQ(before, listed);
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + 3),
            (std::vector<std::string>{R"({"title":"one"})", R"({"title":"a longer title than fits in a short string"})",
                                      R"({"title":"three"})"}));
  for (const auto& row : before) EXPECT_EQ(row.find("[[["), std::string::npos) << row;
  auto named = db.query("SELECT title FROM note:n4");
  ASSERT_TRUE(named.ok());
  ASSERT_FALSE(named->front().ok());
  EXPECT_NE(named->front().error().message.find("Stored record `note:n4` is damaged"), std::string::npos)
      << named->front().error().message;
  // The caller can learn which records a read left out: alone, in a text's transaction, through a
  // sub-select and on a handle holding a transaction alike.
  auto left_out_of = [&](Database& on, const std::string& text) {
    std::vector<RecordId> left_out;
    auto r = on.query(text, {}, left_out);
    EXPECT_TRUE(r.ok() && r->back().ok()) << text;
    std::vector<std::string> ids;
    for (const auto& id : left_out) ids.push_back(id.to_string());
    return ids;
  };
  const std::vector<std::string> n4{"note:n4"};
  EXPECT_EQ(left_out_of(db, by_id), n4);
  EXPECT_EQ(left_out_of(db, "BEGIN; SELECT title FROM note; COMMIT"), n4);
  EXPECT_EQ(left_out_of(db, "SELECT (SELECT title FROM note) AS titles FROM note:n1"), n4);
  EXPECT_EQ(left_out_of(db, "SELECT title FROM note:n1"), std::vector<std::string>{});
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(left_out_of(*tx, by_id), n4);
    EXPECT_EQ(left_out_of(*tx, "SELECT title FROM note:n1"), std::vector<std::string>{});
    ASSERT_TRUE(tx->cancel().ok());
  }
  // Reads that do not meet the record go on as before, on the same connections.
  for (const auto& text : {texts[2], texts[7]}) compare_with_query(text);
}

// Query texts are parsed once and their trees reused: a text run again (with other parameters,
// on another handle, after the table changed) answers as the first time it was run, and a text
// that cannot be parsed fails the same way every time.
TEST(QueryTextTest, RepeatedTextsAnswerAsFreshOnes) {
  TempDir dir;
  auto opened = Database::open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Database db = *opened;
  db.use("ns", "db");
  run_ok(db, "CREATE t:a CONTENT {n: 1, s: 'x'}; CREATE t:b CONTENT {n: 2, s: 'y'}");
  const std::string read = "SELECT n, s, $k AS k FROM t WHERE n >= $min ORDER BY n";
  EXPECT_EQ(json_of(run_ok(db, read, {{"min", Value(1)}, {"k", Value("one")}})),
            R"([{"k":"one","n":1,"s":"x"},{"k":"one","n":2,"s":"y"}])");
  EXPECT_EQ(json_of(run_ok(db, read, {{"min", Value(2)}, {"k", Value(Array{Value(3)})}})), R"([{"k":[3],"n":2,"s":"y"}])");
  run_ok(db, "UPDATE t:a SET n = 5");
  EXPECT_EQ(json_of(run_ok(db, read, {{"min", Value(2)}, {"k", Value(true)}})),
            R"([{"k":true,"n":2,"s":"y"},{"k":true,"n":5,"s":"x"}])");
  // A USE inside a text applies to the handle that runs it, each time.
  Database other = *opened;
  const std::string use_and_read = "USE NS ns DB db; SELECT n FROM t ORDER BY n";
  for (int round = 0; round < 2; ++round) {
    auto r = other.query(use_and_read);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    ASSERT_TRUE((*r)[1].ok()) << (*r)[1].error().message;
    EXPECT_EQ(json_of(*(*r)[1]), R"([{"n":2},{"n":5}])");
  }
  const std::string broken = "SELECT n FROM t WHERE (n = 1";
  auto first = db.query(broken);
  auto second = db.query(broken);
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, first.error().message);
}

TEST(VectorIndexFileTest, WrittenSoonAfterChangesWhileTheStoreStaysOpen) {
  TempDir dir;
  OpenOptions options;
  options.index_save_delay = std::chrono::milliseconds(1);
  auto db = Database::open(dir.path(), options);
  ASSERT_TRUE(db.ok());
  db->use("ns", "db");
  run_ok(*db, "DEFINE FIELD e ON TABLE c TYPE array<float>; DEFINE INDEX i ON c FIELDS e HNSW DIMENSION 2;"
              "CREATE c:a CONTENT {e: [1, 2]}; CREATE c:b CONTENT {e: [2, 1]}");
  // Two commits changed the index after it was built: the file written is its version 2.
  auto saved = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n.rfind("hnsw-", 0) == 0 && n.size() > 6 && n.substr(n.size() - 6) == "-2.bin") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!saved() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(saved());
}

TEST_F(DatabaseTest, FolderHoldsNoNamesOfTheOlderEngine) {
  run_ok(db_, "DEFINE FIELD e ON TABLE c TYPE array<float>; DEFINE INDEX i ON c FIELDS e HNSW DIMENSION 2;"
              "CREATE c:a CONTENT {e: [1, 2]}");
  ASSERT_TRUE(db_.flush_indexes().ok());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string n = e.path().filename().string();
    ++files;
    EXPECT_NE(n.rfind("LOG", 0), 0u) << n;
    EXPECT_NE(n, "CURRENT");
    EXPECT_NE(n.rfind("MANIFEST-", 0), 0u) << n;
    EXPECT_NE(n.rfind("OPTIONS-", 0), 0u) << n;
    EXPECT_FALSE(n.size() >= 4 && n.substr(n.size() - 4) == ".sst") << n;
  }
  EXPECT_GE(files, 2u);
}

TEST_F(DatabaseTest, NamesNeverReachSqlText) {
  for (const char* text : {"DEFINE INDEX i ON t FIELDS `a') ; DROP TABLE docdb_catalog; --`",
                           "DEFINE FIELD `x'y` ON t TYPE string", "DEFINE TABLE `t'; --`"}) {
    auto r = db_.query(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE((*r)[0].ok()) << text;
  }
  // Keys and values of any text are bound, never pasted.
  const RecordId odd{"t", "'); DROP TABLE docdb_catalog; --"};
  ASSERT_TRUE(db_.create(odd, obj({{"v", Value("' OR 1=1 --")}})).ok());
  EXPECT_EQ(run_ok(db_, "SELECT * FROM t WHERE v = $v", {{"v", Value("' OR 1=1 --")}}).as_array().size(), 1u);
  EXPECT_EQ(db_.select(odd)->get("id"), Value(odd));
  // Such field names in conditions and orderings are evaluated outside SQL.
  EXPECT_EQ(run_ok(db_, "SELECT * FROM t WHERE `a'b` = NONE ORDER BY `c'd`").as_array().size(), 1u);
  Database closed;
  EXPECT_EQ(closed.select(odd).error().message, "The database is not open");
}

TEST_F(DatabaseTest, RecordsNestedPastTheLimitAreRefusedAndTheTableStaysQueryable) {
  std::string text = "1";
  for (int i = 1; i < kMaxValueDepth; ++i) text = "[" + text + "]";
  const Value inner = from_json(nlohmann::json::parse(text)).value();  // the record adds one level
  ASSERT_TRUE(db_.create(kA, obj({{"a", inner}, {"n", Value(1)}})).ok());
  // One level more, written by a statement that wraps the field in an array, or given as content.
  auto wrapped = db_.query("UPDATE item:a SET a = [a]");
  ASSERT_TRUE(wrapped.ok());
  ASSERT_FALSE((*wrapped)[0].ok());
  EXPECT_EQ((*wrapped)[0].error().message, too_deep().message);
  auto created = db_.create(kB, obj({{"a", Value(Array{inner})}}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, too_deep().message);
  // The stored record reads back whole, and conditions SQLite evaluates on the table still work.
  EXPECT_TRUE(db_.select(kA)->get("a") == inner);
  EXPECT_EQ(json_of(run_ok(db_, "SELECT n FROM item WHERE n = 1 AND array::len(a) = 1")), R"([{"n":1}])");
  EXPECT_EQ(count("item"), 1u);
}

TEST_F(DatabaseTest, ChangeStampsTellWhichTablesACommitChanged) {
  ASSERT_TRUE(db_.create(kA, obj({{"n", Value(int64_t{1})}})).ok());
  ASSERT_TRUE(db_.create(RecordId{"other", "x"}, obj({{"n", Value(int64_t{1})}})).ok());
  auto stamp = db_.change_stamp();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_TRUE(db_.unchanged_since(*stamp, {"item", "other"}));
  // Reads change nothing; a write elsewhere leaves the stamp good for these tables.
  run_ok(db_, "SELECT * FROM item");
  ASSERT_TRUE(db_.create(RecordId{"other", "y"}, obj({})).ok());
  EXPECT_TRUE(db_.unchanged_since(*stamp, {"item"}));
  EXPECT_FALSE(db_.unchanged_since(*stamp, {"item", "other"}));
  // Updates, removals and definitions each count as changes.
  for (const std::string text : {"UPDATE item:a SET n = 2", "DELETE item:a", "DEFINE INDEX item_n ON TABLE item FIELDS n"}) {
    auto before = db_.change_stamp();
    run_ok(db_, text);
    EXPECT_FALSE(db_.unchanged_since(*before, {"item"})) << text;
    EXPECT_TRUE(db_.unchanged_since(*db_.change_stamp(), {"item"})) << text;
  }
  // A table that does not exist, or another store's stamp, is never unchanged.
  EXPECT_FALSE(db_.unchanged_since(*db_.change_stamp(), {"missing"}));
  TempDir elsewhere;
  auto other = Database::open(elsewhere.path());
  ASSERT_TRUE(other.ok());
  other->use("ns", "db");
  ASSERT_TRUE(other->create(kB, obj({})).ok());
  EXPECT_FALSE(other->unchanged_since(*db_.change_stamp(), {"item"}));
  // Inside a transaction there is no stamp, and nothing passes for unchanged; its commit changes.
  const auto outside = db_.change_stamp();
  auto tx = db_.begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_FALSE(tx->change_stamp().has_value());
  EXPECT_FALSE(tx->unchanged_since(*outside, {"item"}));
  ASSERT_TRUE(tx->create(kB, obj({})).ok());
  EXPECT_TRUE(db_.unchanged_since(*outside, {"item"}));  // not committed yet
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(db_.unchanged_since(*outside, {"item"}));
  // A transaction that is cancelled changes nothing.
  const auto kept = db_.change_stamp();
  auto cancelled = db_.begin();
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(cancelled->create(RecordId{"item", "c"}, obj({})).ok());
  ASSERT_TRUE(cancelled->cancel().ok());
  EXPECT_TRUE(db_.unchanged_since(*kept, {"item"}));
}

TEST_F(DatabaseTest, OpeningAnOpenFolderAgainSharesTheStore) {
  // Two stores on one folder would each miss the definitions and vectors the other writes.
  auto again = Database::open(dir_.path());
  ASSERT_TRUE(again.ok()) << again.error().message;
  Database other = std::move(again).value();
  other.use("ns", "db");
  run_ok(db_, "DEFINE FIELD v ON vec TYPE array<float>; DEFINE INDEX iv ON vec FIELDS v HNSW DIMENSION 2");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db_.create(RecordId{"vec", "a" + std::to_string(i)}, obj({{"v", as_value({1.0f, float(i)})}})).ok());
    ASSERT_TRUE(other.create(RecordId{"vec", "b" + std::to_string(i)}, obj({{"v", as_value({float(i), 1.0f})}})).ok());
  }
  for (Database* handle : {&db_, &other})
    EXPECT_EQ(run_ok(*handle, "SELECT id FROM vec WHERE v <|40,200|> [1.0, 1.0]").as_array().size(), 40u);
}

TEST_F(DatabaseTest, NamespacesAndDatabasesAreSeparate) {
  Database other = db_;
  other.use("ns", "other");
  ASSERT_TRUE(db_.create(kA, obj({{"here", Value(true)}})).ok());
  EXPECT_TRUE(other.select(kA)->is_none());
  Database unset = *Database::open(dir_.path());
  EXPECT_EQ(unset.select(kA).error().message, "Specify a namespace to use");
  run_ok(unset, "USE NS ns DB db");
  EXPECT_EQ(unset.select(kA)->get("here"), Value(true));
}

}  // namespace
}  // namespace qel::docdb
