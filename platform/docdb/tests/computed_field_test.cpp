// Computed fields (DEFINE FIELD f ON t VALUE expr): whatever road writes a record, the field holds
// what the expression gives for the record as stored, and a value written to it is not kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <random>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {

namespace {

using testing::rid;
using testing::run_ok;
using testing::TempDir;

// A value as expectations compare and show it: its JSON, NONE for none.
std::string show(const Value& v) { return v.is_none() ? std::string("NONE") : testing::json_of(v); }

// A workspace-like table: a name, its lower case computed and indexed, and a list kept as rows
// (whose `+=` / `-=` change rows in place without reading the record's lists).
constexpr const char* kSchema =
    "DEFINE FIELD members ON TABLE w TYPE array AS ROWS;"
    "DEFINE FIELD name_lc ON TABLE w VALUE string::lowercase(name);"
    "DEFINE INDEX w_name_lc ON TABLE w FIELDS name_lc;";

Database open_store(const TempDir& dir) {
  auto db = Database::open(dir.path());
  EXPECT_TRUE(db.ok()) << db.error().message;
  db->use("ns", "db");
  return std::move(db).value();
}

// The one statement of `text`'s answer (its error as a failed result).
Result<Value> one(Database& db, const std::string& text, const Params& params = {}) {
  auto r = db.query(text, params);
  if (!r.ok()) return Err(r.error());
  if (r->size() != 1) return Err("expected one statement, got " + std::to_string(r->size()));
  return (*r)[0];
}

// The first record of a statement's answer list (none when there is none).
Value first(const Value& v) { return v.is_array() && !v.as_array().empty() ? v.as_array()[0] : Value(); }

// Expects the record `id` to hold `lower` in name_lc (none: missing), the statement language to
// give that same value for the stored name, and the index on name_lc to find the record by it.
void expect_computed(Database& db, const RecordId& id, const Value& lower, const std::string& road) {
  SCOPED_TRACE(road);
  auto stored = db.select(id);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  ASSERT_TRUE(stored->is_object()) << "no record " << id.to_string();
  EXPECT_EQ(show(stored->get("name_lc")), show(lower)) << testing::json_of(*stored);
  auto pair = one(db, "SELECT string::lowercase(name) AS want, name_lc AS got FROM $id", {{"id", Value(id)}});
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  EXPECT_EQ(show(first(*pair).get("want")), show(first(*pair).get("got")));
  if (lower.is_none()) return;
  auto found = one(db, "SELECT id FROM w WHERE name_lc = $l", {{"l", lower}});
  ASSERT_TRUE(found.ok()) << found.error().message;
  bool seen = false;
  for (const auto& r : found->as_array()) seen = seen || r.get("id") == Value(id);
  EXPECT_TRUE(seen) << "the index on name_lc misses " << id.to_string();
}

// One way of writing a record: given the store and the id of a record `{name: 'Seed ...',
// members: [u:a]}` made before it, it writes a record and answers the record as the write
// answered it (none when the road answers no record) and the id it wrote.
struct Road {
  const char* name;
  Value lower;  // name_lc of the record after the road
  std::function<Result<std::pair<Value, RecordId>>(Database& db, const RecordId& seeded)> write;
};

// A road that runs a statement text with $id bound to the seeded record ($c: a content, $rows: a
// list of one) and answers the first record it answered.
Road statement(const char* text, Value lower) {
  return Road{text, std::move(lower), [text](Database& db, const RecordId& id) -> Result<std::pair<Value, RecordId>> {
                const Params p{{"id", Value(id)},
                               {"c", Value(Object{{"name", Value("By Param")}, {"name_lc", Value("wrong")}})},
                               {"rows", Value(Array{Value(Object{{"id", Value(id.key + "_rows")},
                                                                 {"name", Value("Rows Param")},
                                                                 {"name_lc", Value(7)}})})}};
                auto r = db.query(text, p);
                if (!r.ok()) return Err(r.error());
                Value rec;
                for (const auto& s : *r) {
                  if (!s.ok()) return Err(s.error());
                  if (rec.is_none()) rec = first(*s);
                }
                RecordId wrote = id;
                if (rec.is_object() && rec.get("id").is_record_id()) wrote = rec.get("id").as_record_id();
                return std::pair{rec, wrote};
              }};
}

Result<std::pair<Value, RecordId>> written(Result<Value> r, const RecordId& fallback) {
  if (!r.ok()) return Err(r.error());
  RecordId id = fallback;
  if (r->is_object() && r->get("id").is_record_id()) id = r->get("id").as_record_id();
  return std::pair{*r, id};
}

TEST(ComputedField, EveryWriteRoadStoresTheExpressionOfTheRecordAsWritten) {
  TempDir dir;
  Database db = open_store(dir);
  run_ok(db, kSchema);
  const Value sigma("\u03c3\u03b1\u03c2");
  const Road roads[] = {
      statement("CREATE w:fresh CONTENT {name: 'Made Here'}", Value("made here")),
      statement("CREATE w:fresh_set SET name = 'Set Made', name_lc = 'wrong'", Value("set made")),
      statement("CREATE w CONTENT {name: 'Generated Key', name_lc: 'wrong'}", Value("generated key")),
      statement("CREATE w:fresh_param CONTENT $c", Value("by param")),
      statement("INSERT INTO w {id: 'inserted', name: 'Inserted', name_lc: NULL}", Value("inserted")),
      statement("INSERT INTO w $rows", Value("rows param")),
      statement("INSERT INTO w [{name: 'One Of Two'}, {name: 'Two Of Two'}]", Value("one of two")),
      statement("UPDATE $id SET name = '\u03a3\u0391\u03a3'", sigma),
      statement("UPDATE $id SET name += ' Plus'", Value("seed plus")),
      statement("UPDATE $id SET name_lc = 'written directly'", Value("seed")),
      statement("UPDATE $id SET name = 'Both', name_lc = 'wrong'", Value("both")),
      statement("UPDATE $id SET name = 'Nameless', name = NONE", Value()),
      statement("UPDATE $id SET name = 42", Value()),
      statement("UPDATE $id SET name = 'In Place', members += u:b RETURN NONE", Value("in place")),
      statement("UPDATE $id SET members -= u:a, name = 'Removed From' RETURN NONE", Value("removed from")),
      statement("UPDATE w SET name = 'Whole Table' WHERE id = $id", Value("whole table")),
      statement("UPDATE $id CONTENT {name: 'Content'}", Value("content")),
      statement("UPDATE $id CONTENT {name: 'Content Wrong', name_lc: 'wrong', members: [u:c]}", Value("content wrong")),
      statement("UPDATE $id CONTENT $c RETURN NONE", Value("by param")),
      statement("UPDATE $id CONTENT {members: [u:a]}", Value()),
      statement("UPDATE $id SET name = 'After' RETURN AFTER", Value("after")),
      statement("UPDATE $id SET name = 'Before' RETURN BEFORE", Value("before")),
      statement("UPSERT $id CONTENT {name: 'Upserted', name_lc: 'wrong'}", Value("upserted")),
      statement("UPSERT $id SET name = 'Upsert Set'", Value("upsert set")),
      statement("UPSERT w:fresh_upsert CONTENT {name: 'Upsert New'}", Value("upsert new")),
      statement("UPSERT $id SET name = 'Upsert Where' WHERE members CONTAINS u:a", Value("upsert where")),
      statement("BEGIN; UPDATE $id SET name = 'In Text Tx'; COMMIT", Value("in text tx")),
      {"Database::create(table)", Value("api made"),
       [](Database& db, const RecordId& id) {
         return written(db.create("w", Value(Object{{"name", Value("API Made")}, {"name_lc", Value("x")}})), id);
       }},
      {"Database::create(id)", Value("api id"),
       [](Database& db, const RecordId& id) {
         const RecordId fresh{"w", id.key + "_api"};
         return written(db.create(fresh, Value(Object{{"name", Value("API Id")}})), fresh);
       }},
      {"Database::update", Value("api update"),
       [](Database& db, const RecordId& id) {
         return written(db.update(id, Value(Object{{"name", Value("API Update")}, {"name_lc", Value("stale")}})), id);
       }},
      {"Database::upsert", Value("api upsert"),
       [](Database& db, const RecordId& id) {
         return written(db.upsert(id, Value(Object{{"name", Value("API Upsert")}})), id);
       }},
      {"tx.update of the record read whole", Value("read whole"),
       [](Database& db, const RecordId& id) -> Result<std::pair<Value, RecordId>> {
         QEL_TRY(auto tx, db.begin());
         QEL_TRY(auto rec, tx.select(id));
         rec.as_object()["name"] = Value("Read Whole");  // the stored name_lc ('seed') is handed back
         QEL_TRY(auto after, tx.update(id, rec));
         QEL_TRY_VOID(tx.commit());
         return std::pair{after, id};
       }},
  };
  int n = 0;
  for (const auto& road : roads) {
    const RecordId id{"w", "r" + std::to_string(n++)};
    run_ok(db, "CREATE $id CONTENT {name: 'Seed', members: [u:a]}", {{"id", Value(id)}});
    auto w = road.write(db, id);
    ASSERT_TRUE(w.ok()) << road.name << ": " << w.error().message;
    const auto& [answered, wrote] = *w;
    expect_computed(db, wrote, road.lower, road.name);
    // The record a write answers is the record as stored (RETURN BEFORE: as it was).
    if (answered.is_object() && std::string(road.name).find("BEFORE") == std::string::npos) {
      EXPECT_EQ(show(answered.get("name_lc")), show(road.lower)) << road.name;
    }
  }
  // Every record of the table, whatever wrote it.
  auto all = one(db, "SELECT string::lowercase(name) AS want, name_lc AS got, id FROM w");
  ASSERT_TRUE(all.ok());
  EXPECT_GT(all->as_array().size(), std::size(roads));
  for (const auto& r : all->as_array()) EXPECT_EQ(show(r.get("want")), show(r.get("got"))) << testing::json_of(r);
}

// Defining the field on a table that holds records gives them its value in the same statement; run
// again (the schema runs on every start) it rewrites only records whose stored value differs.
// Runs `f` on the store's file opened with SQLite alone (the store closed), with the SQLite name of
// the document table w.
void with_file(const TempDir& dir, const std::function<void(sqlite3*, const std::string&)>& f) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &c), SQLITE_OK);
  sqlite3_stmt* id = nullptr;
  sqlite3_prepare_v2(c, "SELECT id FROM docdb_catalog WHERE kind = 'table' AND tbl = 'w'", -1, &id, nullptr);
  ASSERT_EQ(sqlite3_step(id), SQLITE_ROW);
  const std::string table = "t" + std::to_string(sqlite3_column_int64(id, 0));
  sqlite3_finalize(id);
  f(c, table);
  sqlite3_close(c);
}

TEST(ComputedField, DefiningItFillsTheRecordsAndRunningItAgainChangesOnlyStaleOnes) {
  TempDir dir;
  // The stored documents of table w, by key, read from the file with SQLite alone.
  auto raw_docs = [&] {
    std::map<std::string, std::string> docs;
    with_file(dir, [&](sqlite3* c, const std::string& table) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(c, ("SELECT key, doc FROM \"" + table + "\"").c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW)
        docs[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
    });
    return docs;
  };
  {
    Database db = open_store(dir);
    run_ok(db,
           "CREATE w:plain CONTENT {name: 'Plain'};"
           "CREATE w:stale CONTENT {name: 'Stale', name_lc: 'old'};"
           "CREATE w:nameless CONTENT {name_lc: 'left over'};"
           "CREATE w:number CONTENT {name: 3};"
           "CREATE w:listed CONTENT {name: 'Listed', members: [u:a, u:b]};");
    // The list is kept as rows from here on; the definition of the field fills in the same text.
    auto r = db.query(kSchema);
    ASSERT_TRUE(r.ok());
    for (const auto& s : *r) ASSERT_TRUE(s.ok()) << s.error().message;
    const std::pair<const char*, Value> want[] = {{"plain", Value("plain")}, {"stale", Value("stale")},
                                                  {"nameless", Value()},     {"number", Value()},
                                                  {"listed", Value("listed")}};
    for (const auto& [key, lower] : want) expect_computed(db, RecordId{"w", key}, lower, key);
    EXPECT_EQ(show(db.select(RecordId{"w", "listed"})->get("members")), show(Value(Array{rid("u", "a"), rid("u", "b")})));
  }
  // Every row SQLite rewrites from here on is counted by a trigger of the test's own.
  with_file(dir, [](sqlite3* c, const std::string& table) {
    EXPECT_EQ(sqlite3_exec(c,
                           ("CREATE TABLE rewritten(key TEXT); CREATE TRIGGER count_rewrites AFTER UPDATE ON \"" +
                            table + "\" BEGIN INSERT INTO rewritten VALUES (new.key); END")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  auto rewritten = [&] {
    std::vector<std::string> keys;
    with_file(dir, [&](sqlite3* c, const std::string&) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(c, "SELECT key FROM rewritten ORDER BY key", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    });
    return keys;
  };
  // Run again on a reopened store: no record is rewritten, and the documents are the same bytes.
  const auto before = raw_docs();
  {
    Database db = open_store(dir);
    run_ok(db, kSchema);
  }
  EXPECT_EQ(raw_docs(), before);
  EXPECT_EQ(rewritten(), std::vector<std::string>{});
  // A stored value that went stale behind the store's back (as a change of the lower-casing rules
  // would leave it) is put right by the next run, which rewrites only that record.
  with_file(dir, [](sqlite3* c, const std::string& table) {
    EXPECT_EQ(sqlite3_exec(c,
                           ("UPDATE \"" + table + "\" SET doc = json_set(doc, '$.name_lc', 'PLAIN') WHERE key = 'plain';"
                            "DELETE FROM rewritten")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  {
    Database db = open_store(dir);
    // The definition is kept: a write before the schema runs again computes the field too.
    run_ok(db, "CREATE w:early CONTENT {name: 'Early', name_lc: 'no'}");
    expect_computed(db, RecordId{"w", "early"}, Value("early"), "written before the schema runs");
    EXPECT_EQ(show(db.select(RecordId{"w", "plain"})->get("name_lc")), show(Value("PLAIN")));
    run_ok(db, kSchema);
    expect_computed(db, RecordId{"w", "plain"}, Value("plain"), "stale on disk");
  }
  EXPECT_EQ(rewritten(), std::vector<std::string>{"plain"});
}

// The index on a computed field serves `f = constant`, and a unique one refuses a clash of
// computed values however the clashing value was written (or a definition that would make one).
TEST(ComputedField, IndexesOnItWorkAsOnAnyField) {
  TempDir dir;
  Database db = open_store(dir);
  run_ok(db, kSchema);
  for (int i = 0; i < 50; ++i) run_ok(db, "CREATE w CONTENT {name: $n}", {{"n", Value("Name " + std::to_string(i))}});
  auto plan = db.explain("SELECT id FROM w WHERE name_lc = 'name 7'");
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_NE(plan->find("USING INDEX"), std::string::npos) << *plan;
  auto found = one(db, "SELECT name FROM w WHERE name_lc = 'name 7'");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->as_array().size(), 1u);

  run_ok(db,
         "DEFINE FIELD key_lc ON TABLE u VALUE string::lowercase(key);"
         "DEFINE INDEX u_key_lc ON TABLE u FIELDS key_lc UNIQUE;"
         "CREATE u:one CONTENT {key: 'Abc'}");
  auto clash = one(db, "CREATE u:two CONTENT {key: 'ABC'}");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message, "Database index `u_key_lc` already contains 'abc', with record `u:one`");
  // A value written to the field is not stored, so it cannot clash.
  auto written = one(db, "CREATE u:two CONTENT {key: 'x', key_lc: 'abc'}");
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(show(db.select(RecordId{"u", "two"})->get("key_lc")), show(Value("x")));
  run_ok(db, "CREATE v:one CONTENT {key: 'Abc'}; CREATE v:two CONTENT {key: 'aBC'}");
  run_ok(db, "DEFINE INDEX v_key_lc ON TABLE v FIELDS key_lc UNIQUE");
  auto refused = one(db, "DEFINE FIELD key_lc ON TABLE v VALUE string::lowercase(key)");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("Database index `v_key_lc` already contains 'abc', with record `v:", 0), 0u)
      << refused.error().message;
  // The failed definition left nothing behind: writes do not compute the field.
  run_ok(db, "CREATE v:three CONTENT {key: 'Q', key_lc: 'kept'}");
  EXPECT_EQ(show(db.select(RecordId{"v", "three"})->get("key_lc")), show(Value("kept")));
}

TEST(ComputedField, DefinitionsAndWritesItCannotTakeAreRefused) {
  TempDir dir;
  Database db = open_store(dir);
  run_ok(db, std::string(kSchema) + "DEFINE FIELD vec ON TABLE w TYPE array<float>;");
  const struct {
    const char* text;
    const char* error;  // the start of the error
  } cases[] = {
      {"DEFINE FIELD f ON w VALUE (SELECT * FROM w)", "The VALUE of a field is computed from the record alone: it "
                                                      "cannot use a sub-select"},
      {"DEFINE FIELD f ON w VALUE string::lowercase($name)", "The VALUE of a field is computed from the record "
                                                             "alone: it cannot use a parameter"},
      {"DEFINE FIELD f ON w VALUE count()", "The VALUE of a field is computed from the record alone: it cannot use "
                                            "count()"},
      {"DEFINE FIELD f ON w VALUE f", "The VALUE of field `f` cannot read the field `f`"},
      {"DEFINE FIELD f ON w VALUE [name_lc]", "The VALUE of field `f` cannot read the field `name_lc`"},
      {"DEFINE FIELD f ON w VALUE array::len(members)", "The VALUE of field `f` cannot read the field `members`"},
      {"DEFINE FIELD f ON w VALUE vec[0]", "The VALUE of field `f` cannot read the field `vec`"},
      {"DEFINE FIELD id ON w VALUE name", "The field `id` cannot have a VALUE"},
      {"DEFINE FIELD members ON w VALUE name", "The field `members` is kept as rows and cannot change its type"},
      {"DEFINE FIELD vec ON w VALUE name", "The field `vec` holds packed vectors and cannot change its type"},
      {"DEFINE FIELD name ON w TYPE array AS ROWS", "The VALUE of field `name_lc` reads the field `name`, which must "
                                                    "stay stored as written"},
      {"DEFINE FIELD name ON w VALUE 'x'", "The VALUE of field `name_lc` reads the field `name`"},
      // Parse errors keep their form; a VALUE where a type belongs is no type.
      {"DEFINE FIELD f ON w TYPE VALUE name", "Parse error at line 1, column 26: expected the type string, "
                                              "array<float> or array AS ROWS, found 'VALUE'"},
      {"DEFINE FIELD f ON w", "Parse error at line 1, column 20: expected 'TYPE' or 'VALUE', found the end"},
      {"DEFINE FIELD f ON w VALUE", "Parse error at line 1, column 26: expected an expression"},
  };
  for (const auto& c : cases) {
    auto r = one(db, c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.text << ": " << r.error().message;
  }
  // An expression that fails on a record fails the write, which leaves nothing behind.
  run_ok(db, "DEFINE FIELD f ON TABLE x VALUE array::len(name, name)");
  auto failed = one(db, "CREATE x:one CONTENT {name: [1]}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Incorrect arguments for function array::len(). Expected 1 argument");
  EXPECT_TRUE(db.select(RecordId{"x", "one"})->is_none());
  // The refused definitions changed nothing of the table's.
  run_ok(db, "CREATE w:after CONTENT {name: 'After', members: [u:a]}");
  expect_computed(db, RecordId{"w", "after"}, Value("after"), "after the refusals");
}

// Random writes by random roads on a few records: the field always holds the lower case of the
// name the model says the record has.
TEST(ComputedField, RandomWritesByRandomRoadsKeepItEqualToTheExpression) {
  TempDir dir;
  Database db = open_store(dir);
  run_ok(db, kSchema);
  const std::pair<Value, Value> names[] = {{Value("Ann"), Value("ann")},
                                           {Value("ANN"), Value("ann")},
                                           {Value("\u03a3\u0391\u03a3"), Value("\u03c3\u03b1\u03c2")},
                                           {Value("mIxEd Case"), Value("mixed case")},
                                           {Value(5), Value()},
                                           {Value(), Value()}};
  std::map<std::string, Value> model;  // key -> name (none: the record has no name)
  std::mt19937 g(20261229);
  for (int step = 0; step < 400; ++step) {
    const std::string key = "k" + std::to_string(g() % 5);
    const RecordId id{"w", key};
    const Value name = names[g() % std::size(names)].first;
    const bool exists = model.count(key) > 0;
    Object content;
    if (!name.is_none()) content["name"] = name;
    if (g() % 2) content["name_lc"] = Value("junk");
    if (g() % 2) content["members"] = Value(Array{rid("u", "a")});
    const Params p{{"id", Value(id)}, {"name", name}, {"c", Value(content)}};
    std::string road;
    bool names_it = true;  // the road leaves the record with `name`
    switch (g() % 10) {
      case 0: road = exists ? "DELETE $id" : "CREATE $id CONTENT $c"; names_it = !exists; break;
      case 1: road = "UPDATE $id SET name = $name"; break;
      case 2: road = "UPDATE $id SET name_lc = 'junk', members += u:b RETURN NONE"; names_it = false; break;
      case 3: road = "UPDATE $id CONTENT $c"; break;
      case 4: road = "UPSERT $id CONTENT $c"; break;
      case 5: road = "UPSERT $id SET name = $name"; break;
      case 6: road = "UPDATE w SET name = $name, members -= u:a WHERE id = $id RETURN NONE"; break;
      case 7: road = exists ? "api update" : "INSERT INTO w [$c]"; break;
      case 8: road = "api upsert"; break;
      default: road = "cancelled"; names_it = false; break;
    }
    if (road == "INSERT INTO w [$c]") content["id"] = Value(key);
    Result<Value> r = Value();
    if (road == "api update") {
      r = db.update(id, Value(content));
    } else if (road == "api upsert") {
      r = db.upsert(id, Value(content));
    } else if (road == "cancelled") {
      auto tx = db.begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(tx->query("UPSERT $id SET name = 'Cancelled'", p).ok());
      ASSERT_TRUE(tx->cancel().ok());
    } else if (road == "INSERT INTO w [$c]") {
      r = one(db, "INSERT INTO w [$c]", {{"c", Value(content)}});
    } else {
      r = one(db, road, p);
    }
    ASSERT_TRUE(r.ok()) << road << ": " << r.error().message;
    const bool updates_only = road.starts_with("UPDATE") || road == "api update";
    if (road == "DELETE $id") {
      model.erase(key);
    } else if (names_it && (exists || !updates_only)) {
      model[key] = name;
    }
    for (const auto& [k, n] : model) {
      Value lower;
      for (const auto& [nm, lc] : names)
        if (nm == n) lower = lc;
      auto rec = db.select(RecordId{"w", k});
      ASSERT_TRUE(rec.ok());
      ASSERT_TRUE(rec->is_object()) << k << " after " << road;
      ASSERT_EQ(show(rec->get("name")), show(n)) << k << " after " << road << " at step " << step;
      ASSERT_EQ(show(rec->get("name_lc")), show(lower)) << k << " after " << road << " at step " << step;
    }
  }
  auto all = one(db, "SELECT string::lowercase(name) AS want, name_lc AS got FROM w");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->as_array().size(), model.size());
  for (const auto& r : all->as_array()) EXPECT_EQ(show(r.get("want")), show(r.get("got")));
}

}  // namespace
}  // namespace qel::docdb
