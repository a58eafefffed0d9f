// An index over a document field and the elements of a list kept as rows (`DEFINE INDEX ... FIELDS
// g, list` or `FIELDS g, list.member`): every road that writes records keeps it, and conditions
// pairing `g = c` with a membership test answer through it what they answer without it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::answers;
using testing::rid;
using testing::run_ok;
using testing::TempDir;

// `f` run on the store in `dir` (namespace "ns", database "paired"), opened for it and closed after.
void write_store(const TempDir& dir, const std::function<void(Database&)>& f) {
  auto db = *Database::open(dir.path());
  db.use("ns", "paired");
  f(db);
}

// Values of the lead field: texts, numbers equal across kinds, a boolean, and values the index
// leaves out (null, an array, an object); none leaves the field missing.
Value lead(std::mt19937& g) {
  switch (g() % 11) {
    case 0:
    case 1:
    case 2: return Value("w1");
    case 3: return Value("w2");
    case 4: return Value(1);
    case 5: return Value(1.0);
    case 6: return Value(true);
    case 7: return Value::null();
    case 8: return Value(Array{Value("w1")});
    case 9: return Value(Object{{"w", Value(1)}});
    default: return Value();
  }
}

// Elements of `members`: record ids (the usual), texts, numbers equal across kinds, null, and an
// integer past int64 (its equality is left to C++).
Value member(std::mt19937& g) {
  switch (g() % 10) {
    case 0:
    case 1:
    case 2:
    case 3: return rid("user", std::to_string(g() % 4));
    case 4: return Value("a");
    case 5: return Value(1);
    case 6: return Value(1.0);
    case 7: return Value::null();
    case 8: return Value::from_unsigned(18446744073709551615ull);
    default: return Value("w1");
  }
}

// Elements of `grants`: objects naming a user (a record id, or a text spelled as one), objects
// without one, and elements that are no objects.
Value grant(std::mt19937& g) {
  switch (g() % 7) {
    case 0:
    case 1:
    case 2: return Value(Object{{"user", rid("user", std::to_string(g() % 4))}, {"can", Value("read")}});
    case 3: return Value(Object{{"user", Value("\x01ruser:0")}});
    case 4: return Value(Object{{"can", Value("write")}});
    case 5: return Value(Object{{"user", Value(Array{rid("user", "1")})}});
    default: return rid("user", "1");
  }
}

Value list_of(std::mt19937& g, Value (*one)(std::mt19937&), size_t most = 5) {
  Array a;
  for (size_t i = 0, n = g() % (most + 1); i < n; ++i) a.push_back(one(g));
  return Value(std::move(a));
}

Value content(std::mt19937& g) {
  Object o{{"permissions", Value(Array{Value("read")})}};
  if (Value w = lead(g); !w.is_none()) o["ws"] = w;
  if (g() % 3) o["meta"] = Value(Object{{"ws", lead(g)}});
  if (g() % 8) o["members"] = g() % 10 ? list_of(g, member) : Value("not a list");
  if (g() % 4) o["grants"] = list_of(g, grant);
  return Value(std::move(o));
}

const std::vector<std::string> kWrites = {
    "CREATE role:$k CONTENT $c",
    "INSERT INTO role $rows",
    "UPSERT role:$k CONTENT $c",
    "UPSERT role:$k SET members += $x RETURN NONE",
    "UPDATE role:$k CONTENT $c",
    "UPDATE role:$k SET ws = $g",
    "UPDATE role:$k SET ws = $g RETURN NONE",
    "UPDATE role:$k SET meta = {ws: $g}",
    "UPDATE role SET ws = $h WHERE ws = $g RETURN NONE",
    "UPDATE role:$k SET members = $l",
    "UPDATE role:$k SET members += $x RETURN NONE",
    "UPDATE role:$k SET members += $l RETURN NONE",
    "UPDATE role:$k SET members -= $x RETURN NONE",
    "UPDATE role:$k SET members -= $x",
    "UPDATE role:$k SET members += $x, ws = $g RETURN NONE",
    "UPDATE role:$k SET grants += $e RETURN NONE",
    "UPDATE role:$k SET grants -= $e RETURN NONE",
    "UPDATE role:$k SET grants = $gl",
    "UPDATE role SET members -= $x WHERE ws = $g AND $x IN members RETURN NONE",
    "UPDATE role SET members += $x WHERE ws = $g AND members CONTAINS $y",
    "UPDATE role SET grants = [] WHERE ws = $g AND array::len(grants[WHERE user = $u]) > 0 RETURN NONE",
    "DELETE role:$k",
    "DELETE role WHERE ws = $g AND $x IN members",
    "DELETE role WHERE meta.ws = $g AND $x IN members AND array::len(members) > 2",
};

// The pair queries, asked of both databases.
const std::vector<std::string> kQueries = {
    "SELECT id, permissions FROM role WHERE ws = $g AND $x IN members ORDER BY id",
    "SELECT id FROM role WHERE members CONTAINS $x AND ws = $g",
    "SELECT id FROM role WHERE $g = ws AND $x IN members AND array::len(members) > 1 ORDER BY id DESC LIMIT 2",
    "SELECT id FROM role WHERE meta.ws = $g AND $x IN members",
    "SELECT id, grants[WHERE user = $u] AS held FROM role WHERE ws = $g AND array::len(grants[WHERE user = $u]) > 0",
    "SELECT count() FROM role WHERE ws = $g AND $x IN members GROUP ALL",
};

struct Twin {
  TempDir dir;
  Database paired, plain;
  void open() {
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    paired = *db;
    plain = *db;
    paired.use("ns", "paired");
    plain.use("ns", "plain");
  }
  void close() {
    paired = Database();
    plain = Database();
  }
};

// The lists and their indexes: the plain database has the same lists and the index over `ws`
// alone. Run again at every open, as a schema is.
void define(Twin& t) {
  const char* lists =
      "DEFINE INDEX by_ws ON role FIELDS ws; DEFINE FIELD members ON role TYPE array AS ROWS; "
      "DEFINE FIELD grants ON role TYPE array AS ROWS";
  run_ok(t.plain, lists);
  // The first is defined before its list is kept as rows: the definition of the list makes it a
  // pair index over the arrays it moves.
  run_ok(t.paired, std::string("DEFINE INDEX ws_members ON role FIELDS ws, members; ") + lists +
                       "; DEFINE INDEX ws_grants ON role FIELDS ws, grants.user; "
                       "DEFINE INDEX meta_members ON TABLE role FIELDS meta.ws, members");
}

// What each pair index's table must hold, as the records and rows stored say, against what it
// holds (read from the file, beside the store).
void expect_pair_tables(const std::filesystem::path& folder) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((folder / kStoreFileName).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto rows_of = [&](const std::string& q) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q << ": " << sqlite3_errmsg(raw);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const int type = sqlite3_column_type(st, c);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        line += std::to_string(type) + ":" + (text ? text : "NULL") + "|";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  };
  auto id_of = [&](const std::string& kind, const std::string& name) {
    // A table's row names it as its `tbl`; a field's or an index's names its table there.
    auto r = rows_of("SELECT id FROM docdb_catalog WHERE ns = 'ns' AND db = 'paired' AND kind = '" + kind +
                     "' AND tbl = 'role' AND name = '" + (kind == "table" ? "" : name) + "'");
    EXPECT_EQ(r.size(), 1u) << kind << " " << name;
    return r.empty() ? std::string("?") : r[0].substr(r[0].find(':') + 1, r[0].size() - r[0].find(':') - 2);
  };
  const std::string table = "t" + id_of("table", "role");
  const struct {
    const char* index;
    const char* list;
    const char* lead;
    const char* member;
  } pairs[] = {{"ws_members", "members", "$.ws", nullptr},
               {"ws_grants", "grants", "$.ws", "$.user"},
               {"meta_members", "members", "$.meta.ws", nullptr}};
  for (const auto& p : pairs) {
    const std::string side = table + "_r" + id_of("field", p.list);
    const std::string pair = table + "_p" + id_of("index", p.index);
    const std::string lead = std::string("'") + p.lead + "'";
    // An element's value, or its member's for objects (stored as \x01j and their JSON).
    const std::string val = p.member ? std::string("CASE WHEN substr(e.val, 1, 2) = char(1, 106) THEN json_extract("
                                                   "substr(e.val, 3), '") + p.member + "') END"
                                     : std::string("e.val");
    const auto want = rows_of("SELECT e.rid, e.pos, json_extract(r.doc, " + lead + "), json_type(r.doc, " + lead +
                              "), " + val + " FROM " + side + " AS e JOIN " + table +
                              " AS r ON r.rid = e.rid WHERE json_type(r.doc, " + lead +
                              ") IN ('integer', 'real', 'text', 'true', 'false') AND (" + val +
                              ") IS NOT NULL ORDER BY e.rid, e.pos");
    const auto have = rows_of("SELECT rid, pos, g, gt, val FROM " + pair + " ORDER BY rid, pos");
    EXPECT_EQ(have, want) << p.index;
  }
  sqlite3_close(raw);
}

// Runs `text` on both databases and expects the same answers.
void both(Twin& t, const std::string& text, const Params& params) {
  const std::string a = answers(t.paired.query(text, params));
  const std::string b = answers(t.plain.query(text, params));
  EXPECT_EQ(a, b) << text << "\nparams: " << to_json(Value(params)).dump();
}

TEST(PairIndexTest, EveryWriteKeepsItAndPairQueriesAnswerAsWithoutIt) {
  Twin t;
  t.open();
  std::mt19937 g(20261229);
  auto key = [&] { return Value(std::to_string(g() % 9)); };
  auto params = [&] {
    Array rows;
    for (size_t i = 0, n = g() % 3; i < n; ++i) {
      Value c = content(g);
      c.as_object()["id"] = rid("role", std::to_string(g() % 12));
      rows.push_back(std::move(c));
    }
    return Params{{"k", key()},          {"c", content(g)},   {"g", lead(g)},
                  {"h", lead(g)},        {"x", member(g)},    {"y", member(g)},
                  {"l", list_of(g, member)}, {"e", grant(g)}, {"gl", list_of(g, grant)},
                  {"u", rid("user", std::to_string(g() % 4))}, {"rows", Value(std::move(rows))}};
  };
  auto write = [&](int step) {
    const Params ps = params();
    const int road = static_cast<int>(g() % (kWrites.size() + 3));
    if (road < static_cast<int>(kWrites.size())) {
      both(t, kWrites[static_cast<size_t>(road)], ps);
      return;
    }
    // The typed writes.
    const RecordId id{"role", ps.at("k").as_string()};
    const Value c = content(g);
    auto text = [](const Result<Value>& r) {
      if (!r.ok()) return "ERR: " + r.error().message;
      auto s = to_storage(*r);
      return s.ok() ? s->dump() : std::string("unstorable");
    };
    switch (road - static_cast<int>(kWrites.size())) {
      case 0: EXPECT_EQ(text(t.paired.create(id, c)), text(t.plain.create(id, c))) << step; break;
      case 1: EXPECT_EQ(text(t.paired.upsert(id, c)), text(t.plain.upsert(id, c))) << step; break;
      default: EXPECT_EQ(text(t.paired.update(id, c)), text(t.plain.update(id, c))) << step; break;
    }
  };
  auto check = [&](int step, bool every) {
    expect_pair_tables(t.dir.path());
    const std::vector<Value> leads = {Value("w1"), Value("w2"), Value(1), Value(1.0), Value(true), Value::null(),
                                      Value(Array{Value("w1")})};
    const std::vector<Value> members = {rid("user", "0"), rid("user", "1"), Value("a"), Value(1), Value::null(),
                                        Value::from_unsigned(18446744073709551615ull)};
    for (size_t i = 0; i < (every ? leads.size() * members.size() : 3); ++i) {
      const Value& w = every ? leads[i / members.size()] : leads[g() % leads.size()];
      const Value& x = every ? members[i % members.size()] : members[g() % members.size()];
      const Params ps{{"g", w}, {"x", x}, {"u", x}};
      for (const auto& q : kQueries) both(t, q, ps);
    }
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  };
  // Records written before the lists are kept as rows and before the indexes exist: defining
  // them moves the arrays and fills the indexes.
  for (int step = 0; step < 40; ++step) write(step);
  define(t);
  check(-1, true);
  for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
    write(step);
    if (step % 60 == 59) {
      // Opened again, with the schema run again, as on every start.
      t.close();
      t.open();
      define(t);
    }
    check(step, step % 50 == 0);
  }
}

// A store whose pair index lacks its table or triggers (written by code that kept none) gets them
// on open, filled from what it holds, and the pair query is the one index range lookup.
TEST(PairIndexTest, IsMadeOnOpenWhereMissingAndPlansOneLookup) {
  TempDir dir;
  auto write = [&](const std::function<void(Database&)>& f) { write_store(dir, f); };
  write([](Database& db) {
    run_ok(db, "DEFINE FIELD members ON role TYPE array AS ROWS; DEFINE INDEX ws_members ON role FIELDS ws, members");
    run_ok(db, "CREATE role:a CONTENT {ws: 'w', members: [user:1, user:2]}; CREATE role:b CONTENT {ws: 'v', members: "
               "[user:1]}");
  });
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
  // Such code kept the index over the lead alone, under the index's own name; later code kept the
  // lead by a trigger of another name, which goes with the rebuild (here one that would empty the
  // lists at the next change of a record).
  for (const char* drop : {"DROP TRIGGER t1_p3_rec_lead", "DROP TABLE t1_p3",
                           "CREATE INDEX i3 ON t1 (json_extract(doc, '$.ws'))",
                           "CREATE TRIGGER t1_p3_rec_change AFTER UPDATE ON t1 BEGIN DELETE FROM t1_r2; END"})
    ASSERT_EQ(sqlite3_exec(raw, drop, nullptr, nullptr, nullptr), SQLITE_OK) << drop << ": " << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  write([](Database& db) {
    const Params ps{{"w", Value("w")}, {"u", rid("user", "1")}};
    EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id FROM role WHERE ws = $w AND $u IN members", ps)),
              R"([{"id":"role:a"}])");
    // The lead changes: the trigger dropped above is back.
    run_ok(db, "UPDATE role:b SET ws = 'w'");
    EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id FROM role WHERE ws = $w AND $u IN members", ps)),
              R"([{"id":"role:a"},{"id":"role:b"}])");
    const struct {
      const char* where;
      const char* plan_has;
    } cases[] = {
        {"ws = $w AND $u IN members", "SEARCH t1_p3 USING COVERING INDEX t1_p3_by (g=? AND val=?)"},
        {"members CONTAINS $u AND ws = $w AND id != $w", "SEARCH t1_p3 USING COVERING INDEX t1_p3_by (g=? AND val=?)"},
        // Held to one key, or with a lead the index leaves out: the usual plans.
        {"id = $r AND ws = $w AND $u IN members", "_val (val=? AND rid=?)"},
        {"ws = NULL AND $u IN members", "t1_r2_val (val=?)"},
    };
    // The index over the lead alone is gone with the rebuild, as in a store made now.
    EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id FROM role WHERE ws = $w", ps)),
              R"([{"id":"role:a"},{"id":"role:b"}])");
    auto lead_only = db.explain("SELECT id FROM role WHERE ws = $w", ps);
    ASSERT_TRUE(lead_only.ok()) << lead_only.error().message;
    EXPECT_EQ(lead_only->find("INDEX i3"), std::string::npos) << *lead_only;
    for (const auto& c : cases) {
      auto plan = db.explain(std::string("SELECT id FROM role WHERE ") + c.where,
                             {{"w", Value("w")}, {"u", rid("user", "1")}, {"r", rid("role", "a")}});
      ASSERT_TRUE(plan.ok()) << plan.error().message;
      EXPECT_NE(plan->find(c.plan_has), std::string::npos) << c.where << "\n" << *plan;
      EXPECT_EQ(plan->find("SCAN"), std::string::npos) << c.where << "\n" << *plan;
    }
  });
}

// Rows deleted from the file while the store is closed (a pair index row; a side-table row, whose
// deletion the triggers follow in the pair index but not in the empty-list set): the next open
// finds the derived tables disagreeing with the records and rebuilds them, so the pair query and
// array::is_empty answer as the documents and lists say.
TEST(PairIndexTest, RowsDeletedBesideTheStoreAreNoticedOnOpen) {
  TempDir dir;
  auto write = [&](const std::function<void(Database&)>& f) { write_store(dir, f); };
  write([](Database& db) {
    run_ok(db, "DEFINE FIELD members ON role TYPE array AS ROWS; DEFINE INDEX ws_members ON role FIELDS ws, members");
    run_ok(db, "CREATE role:a CONTENT {ws: 'w', members: [user:1, user:2]}; CREATE role:b CONTENT {ws: 'w', members: "
               "[user:1]}; CREATE role:c CONTENT {ws: 'v', members: []}; CREATE role:d CONTENT {ws: 'w'}");
  });
  const struct {
    const char* query;
    const char* before;  // as written
    const char* after;   // after the edits below
  } cases[] = {
      {"SELECT id FROM role WHERE ws = 'w' AND user:1 IN members ORDER BY id", R"([{"id":"role:a"},{"id":"role:b"}])",
       R"([{"id":"role:a"}])"},
      {"SELECT id FROM role WHERE ws = 'w' AND members CONTAINS user:2", R"([{"id":"role:a"}])",
       R"([{"id":"role:a"}])"},
      {"SELECT id FROM role WHERE array::is_empty(members) ORDER BY id", R"([{"id":"role:c"}])",
       R"([{"id":"role:b"},{"id":"role:c"}])"},
      {"SELECT id FROM role WHERE members = NONE", R"([{"id":"role:d"}])", R"([{"id":"role:d"}])"},
      {"SELECT id FROM role WHERE array::len(members) = 0 ORDER BY id", R"([{"id":"role:c"}])",
       R"([{"id":"role:b"},{"id":"role:c"}])"},
  };
  auto expect = [&](bool after) {
    write([&](Database& db) {
      for (const auto& c : cases)
        EXPECT_EQ(testing::json_of(run_ok(db, c.query)), after ? c.after : c.before) << c.query;
    });
  };
  expect(false);
  auto edit = [&](const std::vector<std::string>& statements) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
    for (const auto& q : statements)
      ASSERT_EQ(sqlite3_exec(raw, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q << ": " << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  };
  // role:a loses its pair row for user:1; role:b loses its one element (and, by the trigger, its
  // pair row), which leaves its list empty without an entry in the empty-list set.
  edit({"DELETE FROM t1_p3 WHERE rid = (SELECT rid FROM t1 WHERE key = 'a') AND pos = 0",
        "DELETE FROM t1_r2 WHERE rid = (SELECT rid FROM t1 WHERE key = 'b')"});
  expect(true);
  // The empty-list set alone: an entry gone, one made up.
  edit({"DELETE FROM t1_e2 WHERE rid = (SELECT rid FROM t1 WHERE key = 'c')",
        "INSERT INTO t1_e2 (state, rid) SELECT 0, rid FROM t1 WHERE key = 'a'"});
  expect(true);
  // As many pair rows as before: one made up (role:c, whose lead is 'v', listed under 'w' with
  // user:1) and one gone (role:a's user:2), which the number of rows alone would not tell.
  edit({"INSERT INTO t1_p3 (rid, pos, g, gt, val) SELECT rid, 0, 'w', 'text', char(1) || 'ruser:1' FROM t1 WHERE "
        "key = 'c'",
        "DELETE FROM t1_p3 WHERE rid = (SELECT rid FROM t1 WHERE key = 'a') AND pos = 1"});
  expect(true);
}

TEST(PairIndexTest, RefusesShapesItDoesNotKeep) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD members ON role TYPE array AS ROWS; DEFINE FIELD grants ON role TYPE array AS ROWS");
  const struct {
    const char* define;
    const char* error;
  } cases[] = {
      {"DEFINE INDEX x ON role FIELDS ws, members UNIQUE", "An index over elements kept as rows is not unique"},
      {"DEFINE INDEX x ON role FIELDS members, ws", "is indexed beside one field of the document only"},
      {"DEFINE INDEX x ON role FIELDS ws, name, members", "is indexed beside one field of the document only"},
      {"DEFINE INDEX x ON role FIELDS grants, members", "is indexed beside one field of the document only"},
      {"DEFINE INDEX x ON role FIELDS id, members", "is indexed beside one field of the document only"},
      {"DEFINE INDEX x ON role FIELDS ws, grants.user.key", "is indexed beside one field of the document only"},
  };
  for (const auto& c : cases) {
    auto r = db.query(c.define);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_FALSE((*r)[0].ok()) << c.define;
    EXPECT_NE((*r)[0].error().message.find(c.error), std::string::npos) << c.define << ": " << (*r)[0].error().message;
  }
}

}  // namespace
}  // namespace qel::docdb
