// Arrays kept as rows (`DEFINE FIELD f ON t TYPE array AS ROWS`) read and change exactly as arrays
// kept in the document do: the same statements on two databases, one with the definition and one
// without, answer the same.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::rid;
using testing::run_ok;
using testing::answers;
using testing::damage_rows;
using testing::TempDir;

std::string answer(const Result<Value>& r) {
  if (!r.ok()) return "ERR: " + r.error().message;
  auto stored = to_storage(*r);
  return stored.ok() ? stored->dump() : "unstorable";
}

// Elements of every kind the arrays hold, with numbers equal across kinds (1 and 1.0) and values
// whose equality SQL cannot decide alone (containers, an integer past int64).
Value element(std::mt19937& g) {
  switch (g() % 14) {
    case 0:
    case 1:
    case 2: return Value(static_cast<int>(g() % 5));
    case 3: return Value(g() % 2 ? 1.0 : 2.5);
    case 4: return Value(g() % 2 ? "a" : "ab");
    case 5: return Value("b");
    case 6:
    case 7: return rid("tool", std::to_string(g() % 4));
    case 8: return Value::null();
    case 9: return Value(g() % 2 == 0);
    case 10: return Value(Array{Value(1), Value("a")});
    case 11:
      if (g() % 2) return Value(Object{{"x", Value(1)}});
      // Containers without numbers, whose stored texts are equal exactly when they are.
      switch (g() % 4) {
        case 0: return Value(Object{{"user", rid("user", std::to_string(g() % 2))}, {"can", Value("read")}});
        case 1: return Value(Object{{"user", rid("user", std::to_string(g() % 2))}});
        // A member that is a text spelled as a record id's stored form, or a container.
        case 2: return Value(Object{{"user", g() % 2 ? Value("\x01ruser:0") : Value(Array{Value("read")})}});
        default: return Value(Array{Value("a"), Value(true)});
      }
    case 12: return Value::from_unsigned(18446744073709551615ull);
    default: return Value(Datetime{static_cast<int64_t>(g() % 3)});
  }
}

Value list(std::mt19937& g, size_t most = 6) {
  Array a;
  const size_t n = g() % (most + 1);
  for (size_t i = 0; i < n; ++i) a.push_back(element(g));
  return Value(std::move(a));
}

// What the field holds in a written record: mostly an array, sometimes another value or nothing.
Value field_value(std::mt19937& g) {
  switch (g() % 8) {
    case 0: return Value();
    case 1: return Value("ab text");
    case 2: return Value(5);
    default: return list(g);
  }
}

Value content(std::mt19937& g) {
  Object o{{"name", Value("n" + std::to_string(g() % 10))}, {"other", list(g, 2)}};
  if (Value l = field_value(g); !l.is_none()) o["l"] = l;
  return Value(std::move(o));
}

struct Pair {
  Database rows, plain;
};

// The two databases of one store: `rows` for the lists kept as rows, `plain` for the same in documents.
Pair pair_of(const Database& store) {
  Pair p{store, store};
  p.rows.use("ns", "rows");
  p.plain.use("ns", "plain");
  return p;
}

// Runs `text` on both databases and expects the same answers.
void both(Pair& p, const std::string& text, const Params& params) {
  const std::string a = answers(p.rows.query(text, params));
  const std::string b = answers(p.plain.query(text, params));
  EXPECT_EQ(a, b) << text << "\nparams: " << to_json(Value(params)).dump();
}

const std::vector<std::string> kWrites = {
    "CREATE w:$k CONTENT $c",
    "UPDATE w:$k CONTENT $c",
    "UPDATE w:$k SET l = $v",
    "UPDATE w:$k SET l = $x",
    "UPDATE w:$k SET l += $v RETURN NONE",
    "UPDATE w:$k SET l += $x RETURN NONE",
    "UPDATE w:$k SET l -= $x RETURN NONE",
    "UPDATE w:$k SET l -= $v RETURN NONE",
    "UPDATE w:$k SET l += $x",
    "UPDATE w:$k SET l -= $x RETURN BEFORE",
    "UPDATE w SET l += $x WHERE $y IN l RETURN NONE",
    "UPDATE w SET l -= $y WHERE l CONTAINS $y RETURN NONE",
    "UPDATE w SET l -= $y WHERE name = $n RETURN NONE",
    "UPDATE w:$k SET l += $x, n = array::len(l) RETURN NONE",
    "UPDATE w:$k SET n = 1, l += $x, l -= $y, other += $x RETURN NONE",
    "UPDATE w:$k SET l += $x WHERE array::len(l) > 2 RETURN NONE",
    // Records whose field is not an array fail these (a text minus a number, a number plus a
    // text), after the records before them were changed: the statement leaves nothing behind.
    "UPDATE w SET l -= 1 RETURN NONE",
    "UPDATE w SET l += 'x' RETURN NONE",
    "UPSERT w:$k SET l += $x RETURN NONE",
    "UPSERT w:$k CONTENT $c",
    "DELETE w:$k",
    "DELETE w WHERE $y IN l",
    // Held to one record: its rows are probed.
    "UPDATE w SET l += $x WHERE id = $w AND $y IN l RETURN NONE",
    "DELETE w WHERE l CONTAINS $y AND id = $w",
    // An indexed equality beside a membership test (the two indexes walked in step).
    "UPDATE w SET l -= $y WHERE name = $n AND $y IN l RETURN NONE",
    "UPDATE w SET l += $x WHERE $y IN l AND name = $n",
    "DELETE w WHERE name = $n AND l CONTAINS $y",
    // Records that hold no element, found apart from the others; and the writes that make them.
    "UPDATE w SET l += $x WHERE array::is_empty(l) RETURN NONE",
    "UPDATE w SET l = $v WHERE l = NONE AND name = $n",
    "DELETE w WHERE array::len(l) = 0 AND name = $n",
    "UPDATE w:$k SET l = []",
    "UPDATE w:$k SET l = NONE",
    "UPDATE w:$k SET l -= $y, l -= $x RETURN NONE",
    "INSERT INTO w [$c2, $c3]",
    "BEGIN; UPDATE w:$k SET l += $x RETURN NONE; DELETE w:$k2; CREATE w:$k3 CONTENT $c; COMMIT",
    "BEGIN; UPDATE w:$k SET l -= $y RETURN NONE; UPDATE w:$k2 SET l = $v; CANCEL",
};

const std::vector<std::string> kReads = {
    "SELECT * FROM w ORDER BY id",
    "SELECT id, name FROM w ORDER BY id",
    "SELECT id, l FROM w ORDER BY id",
    "SELECT id FROM w WHERE $y IN l ORDER BY id",
    "SELECT id FROM w WHERE l CONTAINS $y ORDER BY id",
    "SELECT id FROM w WHERE l CONTAINS 'a' ORDER BY id",
    "SELECT id FROM w WHERE id = $w AND $y IN l",
    "SELECT id FROM w:$k WHERE $y IN l",
    "SELECT id FROM w WHERE l CONTAINS 'a' AND id = $w",
    "SELECT id FROM w WHERE id = $w AND ($y IN l OR name = $n)",
    "SELECT id FROM w WHERE name = $n AND l CONTAINS $y ORDER BY id",
    "SELECT id FROM w WHERE $y IN l OR name = $n ORDER BY id",
    "SELECT id, array::len(l) AS n FROM w ORDER BY id",
    "SELECT id FROM w WHERE array::len(l) > 2 ORDER BY id",
    "SELECT id FROM w WHERE array::is_empty(l) ORDER BY id",
    "SELECT id, l[WHERE $this > 1] AS big FROM w ORDER BY id",
    "SELECT id FROM w WHERE l = $v ORDER BY id",
    "SELECT id FROM w WHERE l = NONE ORDER BY id",
    "SELECT l FROM w:$k",
    "SELECT id FROM w WHERE name = $n AND $y IN l ORDER BY id",
    "SELECT id, l FROM w WHERE $y IN l AND array::len(l) > 1 AND name = $n ORDER BY id DESC LIMIT 1",
    "SELECT id FROM w WHERE name = $n AND ($y IN l) AND name != 'n3' ORDER BY name, id LIMIT 2",
    "SELECT count() FROM w WHERE name = $n AND l CONTAINS $y GROUP ALL",
    "SELECT id FROM w WHERE (name = $n AND $y IN l) OR array::is_empty(l) ORDER BY id",
    "SELECT id FROM w WHERE array::len(l) = 0 ORDER BY id",
    "SELECT id FROM w WHERE 0.0 = array::len(l) AND name = $n ORDER BY id",
    "SELECT id FROM w WHERE l = NONE AND name = $n ORDER BY id",
    "SELECT id FROM w WHERE array::is_empty(l) OR l = NONE ORDER BY id",
    "SELECT id FROM w WHERE id = $w AND array::is_empty(l)",
    "SELECT id FROM w WHERE id = $w AND l = NONE",
    "SELECT count() FROM w WHERE $y IN l GROUP ALL",
    "SELECT id FROM w WHERE $y IN l ORDER BY id LIMIT 2",
    // Reads of the field through one filter on a member (read only where the member can match).
    "SELECT id, l[WHERE user = $u] AS mine FROM w ORDER BY id",
    "SELECT id FROM w WHERE array::len(l[WHERE user = $u]) > 0 ORDER BY id",
    "SELECT id, l[WHERE user = $u] AS mine FROM w WHERE array::len(l[WHERE user = $u]) > 0 ORDER BY id",
    "SELECT id, l[WHERE $u = user] AS mine FROM w WHERE name = $n ORDER BY id",
    "SELECT l[WHERE user = $u] AS mine FROM w:$k",
    "SELECT id, l[WHERE user = user:1] AS mine FROM w ORDER BY id",
    "SELECT id, l[WHERE user = 'read'] AS mine FROM w ORDER BY id",
    // ... and along with other reads of it.
    "SELECT id, l[WHERE user = $u] AS mine, l FROM w ORDER BY id",
    "SELECT id, l[WHERE user = $u] AS mine, l[WHERE can = 'read'] AS readers FROM w ORDER BY id",
    "SELECT id, l[WHERE user = $u] AS mine FROM w WHERE array::len(l) > 1 ORDER BY id",
    "SELECT id, l[WHERE user = $u AND can = 'read'] AS mine FROM w ORDER BY id",
};

Params params(std::mt19937& g) {
  auto key = [&] { return Value(std::to_string(g() % 5)); };
  auto keyed = [&] {
    Value c = content(g);
    c.as_object()["id"] = rid("w", "i" + std::to_string(g() % 1000));
    return c;
  };
  return Params{{"k", key()},
                {"k2", key()},
                {"k3", key()},
                {"w", rid("w", key().as_string())},
                {"c", content(g)},
                {"c2", keyed()},
                {"c3", keyed()},
                {"v", field_value(g)},
                {"x", g() % 3 ? element(g) : list(g, 3)},
                {"y", element(g)},
                {"u", g() % 4 == 0   ? Value("\x01ruser:0")
                      : g() % 4 == 0 ? Value(1)
                                     : rid("user", std::to_string(g() % 3))},
                {"n", Value("n" + std::to_string(g() % 10))}};
}

// The records of the field's table as SQLite holds them: how many documents still hold an array
// in `l`, and how many side rows there are.
std::pair<int64_t, int64_t> stored_shape(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2((folder / kStoreFileName).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto one = [&](const std::string& q) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  auto text = [&](const std::string& q) {
    sqlite3_stmt* st = nullptr;
    std::string s;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      s = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return s;
  };
  const std::string side = text("SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 't*_r*'");
  const std::string table = side.substr(0, side.find('_'));
  std::pair<int64_t, int64_t> out{-1, -1};
  if (!side.empty()) {
    out.first = one("SELECT count(*) FROM \"" + table + "\" WHERE json_type(doc, '$.l') = 'array'");
    out.second = one("SELECT count(*) FROM \"" + side + "\"");
  }
  sqlite3_close(db);
  return out;
}

TEST(RowsFieldTest, AnswersAsArraysKeptInTheDocument) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    {
      auto opened = Database::open(dir.path());
      ASSERT_TRUE(opened.ok());
      Pair p = pair_of(*opened);
      // An index over a member of the elements, defined before or after the field, or none.
      if (seed % 3 == 1) run_ok(p.rows, "DEFINE INDEX l_user ON TABLE w FIELDS l.user");
      run_ok(p.rows, "DEFINE FIELD l ON TABLE w TYPE array AS ROWS");
      if (seed % 3 == 2) run_ok(p.rows, "DEFINE INDEX l_user ON TABLE w FIELDS l.user");
      run_ok(p.plain, "DEFINE TABLE w");
      // Equalities over an index meet the membership tests, in the store with rows (in the other
      // the index would change no plan of interest).
      if (seed % 2 == 1) run_ok(p.rows, "DEFINE INDEX w_name ON TABLE w FIELDS name");
      std::mt19937 g(seed);
      for (int step = 0; step < 400; ++step) {
        const Params ps = params(g);
        const uint32_t pick = g() % (kWrites.size() + 2);
        if (pick < kWrites.size()) {
          both(p, kWrites[pick], ps);
        } else {
          // A caller that reads a record, changes its array and writes the whole record back.
          const RecordId id{"w", ps.at("k").as_string()};
          auto before = p.plain.select(id);
          ASSERT_TRUE(before.ok());
          if (before->is_object()) {
            Value next = *before;
            Value& l = next.as_object()["l"];
            if (pick == kWrites.size() && l.is_array())
              l.as_array().push_back(ps.at("y"));
            else if (l.is_array() && !l.as_array().empty())
              l.as_array()[g() % l.as_array().size()] = ps.at("y");
            EXPECT_EQ(answer(p.rows.update(id, next)), answer(p.plain.update(id, next)));
          }
          EXPECT_EQ(answer(p.rows.select(id)), answer(p.plain.select(id)));
        }
        both(p, kReads[g() % kReads.size()], ps);
      }
      const Params ps = params(g);
      for (const auto& r : kReads) both(p, r, ps);
    }
    // The arrays really are rows: no document holds one.
    const auto [arrays, rows] = stored_shape(dir.path());
    EXPECT_EQ(arrays, 0);
    EXPECT_GT(rows, 0);
  }
}

// The dashboard's forms on lists kept as rows, over a small domain so that they meet often: a
// membership test beside an indexed equality (the two indexes walked in step, where neighbouring
// records match alike), and lists emptied or dropped by every kind of write, found apart.
TEST(RowsFieldTest, MembershipBesideAnIndexAndEmptyListsAnswerAsInTheDocument) {
  const std::vector<std::string> writes = {
      "CREATE role:$k CONTENT {ws: $w, members: $m}",
      "UPDATE role:$k SET members += $u RETURN NONE",
      "UPDATE role:$k SET members -= $u RETURN NONE",
      "UPDATE role:$k SET members -= $m RETURN NONE",
      "UPDATE role SET members -= $u WHERE ws = $w AND $u IN members RETURN NONE",
      "UPDATE role SET members += $u WHERE ws = $w AND array::is_empty(members) RETURN NONE",
      "UPDATE role SET members -= $u WHERE ws = $w AND $u IN members",
      "UPDATE role:$k SET members = $m",
      "UPDATE role:$k SET members = NONE",
      "UPDATE role:$k CONTENT {ws: $w}",
      "UPSERT role:$k CONTENT {ws: $w, members: $m}",
      "DELETE role:$k",
      "DELETE role WHERE ws = $w AND members CONTAINS $u",
      "DELETE role WHERE array::len(members) = 0 AND ws = $w",
      "DELETE role WHERE members = NONE",
      "INSERT INTO role [{id: $r, ws: $w, members: $m}, {id: $r2, ws: $w, members: []}]",
      "BEGIN; UPDATE role:$k SET members -= $u RETURN NONE; CREATE role:$k2 CONTENT {ws: $w, members: []}; COMMIT",
      "BEGIN; UPDATE role SET members -= $u WHERE ws = $w AND $u IN members RETURN NONE; CANCEL",
  };
  const std::vector<std::string> reads = {
      "SELECT id FROM role WHERE ws = $w AND $u IN members ORDER BY id",
      "SELECT id, members FROM role WHERE $u IN members AND ws = $w ORDER BY id DESC LIMIT 2",
      "SELECT count() FROM role WHERE ws = $w AND members CONTAINS $u GROUP ALL",
      "SELECT id FROM role WHERE ws = $w AND $u IN members AND array::len(members) > 1 ORDER BY id",
      "SELECT id FROM role WHERE ws = $w AND ($u IN members OR array::is_empty(members)) ORDER BY id",
      "SELECT id FROM role WHERE ws = $w OR $u IN members ORDER BY id",
      "SELECT id FROM role WHERE array::is_empty(members) ORDER BY id",
      "SELECT id FROM role WHERE array::len(members) = 0 AND ws = $w ORDER BY id",
      "SELECT id FROM role WHERE members = NONE ORDER BY id",
      "SELECT id FROM role WHERE id = role:3 AND array::is_empty(members)",
  };
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    auto opened = Database::open(dir.path());
    ASSERT_TRUE(opened.ok());
    Pair p = pair_of(*opened);
    run_ok(p.rows, "DEFINE FIELD members ON role TYPE array AS ROWS; DEFINE INDEX role_ws ON role FIELDS ws");
    run_ok(p.plain, "DEFINE INDEX role_ws ON role FIELDS ws");
    std::mt19937 g(seed);
    auto user = [&] { return rid("user", std::to_string(g() % 4)); };
    auto ps = [&] {
      Array m;
      for (size_t n = g() % 5; n > 0; --n) m.push_back(user());
      const uint32_t kind = g() % 8;
      return Params{{"k", Value(std::to_string(g() % 40))},
                    {"k2", Value(std::to_string(g() % 40))},
                    {"r", rid("role", std::to_string(40 + g() % 20))},
                    {"r2", rid("role", std::to_string(60 + g() % 20))},
                    {"w", Value("w" + std::to_string(g() % 2))},
                    {"u", user()},
                    {"m", kind == 0 ? Value() : kind == 1 ? Value("user:0") : Value(std::move(m))}};
    };
    for (int step = 0; step < 600; ++step) {
      const Params one = ps();
      both(p, writes[g() % writes.size()], one);
      both(p, reads[g() % reads.size()], one);
    }
    for (int w = 0; w < 2; ++w)
      for (int u = 0; u < 4; ++u)
        for (const auto& r : reads)
          both(p, r, {{"w", Value("w" + std::to_string(w))}, {"u", rid("user", std::to_string(u))}});
  }
}

// Conditions on the field run in SQLite, through the side table's indexes: membership finds the
// records by the value index alone, the others probe each record's rows by its row number.
TEST(RowsFieldTest, ConditionsOnTheFieldAreIndexLookups) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS; DEFINE INDEX by_owner ON workspace FIELDS owner");
  const struct {
    const char* condition;
    const char* plan_has;
    bool scans_records;
  } cases[] = {
      {"$id IN tools", "_val (val=?)", false},
      {"tools CONTAINS $id", "_val (val=?)", false},
      // Held to one record: its rows are probed, not every record that holds the element listed.
      {"id = $w AND $id IN tools", "_val (val=? AND rid=?)", false},
      {"$id IN tools AND id = $w", "_val (val=? AND rid=?)", false},
      // Records holding no element are kept apart: found without a scan.
      {"array::is_empty(tools)", "t1_e2 USING PRIMARY KEY (state=?)", false},
      {"array::len(tools) = 0", "t1_e2 USING PRIMARY KEY (state=?)", false},
      {"0 = array::len(tools)", "t1_e2 USING PRIMARY KEY (state=?)", false},
      {"tools = NONE", "t1_e2 USING PRIMARY KEY (state=?)", false},
      {"id = $w AND array::is_empty(tools)", "t1_e2 USING PRIMARY KEY (state=? AND rid=?)", false},
      // An indexed equality beside a membership test: both indexes are walked in step, and the
      // records are then read by their row numbers.
      {"owner = $o AND $id IN tools", "IN STEP WITH SEARCH t1 USING INDEX i3 (<expr>=? AND rowid>?)", false},
      {"tools CONTAINS $id AND name != 'x' AND owner = $o", "IN STEP WITH SEARCH t1_r2 USING COVERING INDEX t1_r2_val (val=? AND rid>?)", false},
      {"owner = $o AND $id IN tools", "SEARCH t1 USING INTEGER PRIMARY KEY (rowid=?)", false},
      {"owner = $w AND $id IN tools AND id != $w", "IN STEP WITH SEARCH t1 USING INDEX i3 (<expr>=? AND rowid>?)", false},
      {"5 = owner AND $id IN tools", "IN STEP WITH SEARCH t1 USING INDEX i3 (<expr>=? AND rowid>?)", false},
      // Not beside the membership test: the usual plans.
      {"owner = $o OR $id IN tools", "MULTI-INDEX OR", false},
      {"owner = $o AND ($id IN tools OR name = 'x')", "USING INDEX i3 (<expr>=?)", false},
      {"array::len(tools) > 2", "USING PRIMARY KEY (rid=?)", true},
  };
  for (const auto& c : cases) {
    auto plan = db.explain(std::string("SELECT id FROM workspace WHERE ") + c.condition,
                           {{"id", rid("tool", "1")}, {"w", rid("workspace", "a")}, {"o", Value("ann")}});
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_NE(plan->find(c.plan_has), std::string::npos) << c.condition << "\n" << *plan;
    EXPECT_EQ(plan->find("SCAN t") != std::string::npos, c.scans_records) << c.condition << "\n" << *plan;
  }
}

TEST(RowsFieldTest, ReadsThatDoNotNameTheFieldLeaveItsRowsAlone) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS");
  run_ok(db, "CREATE workspace:a CONTENT {name: 'A', tools: [tool:1, tool:2]}");
  damage_rows(dir.path());
  // Reading the field finds the damage, so the reads below that succeed did not read it. A read
  // of the table leaves the damaged record out; one that names it fails.
  EXPECT_FALSE((*db.query("SELECT * FROM workspace:a"))[0].ok());
  EXPECT_FALSE((*db.query("SELECT tools FROM workspace:a"))[0].ok());
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT * FROM workspace")), "[]");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT tools FROM workspace")), "[]");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id, name FROM workspace WHERE id = workspace:a")),
            R"([{"id":"workspace:a","name":"A"}])");
  run_ok(db, "UPDATE workspace:a SET tools += tool:3, name = 'B' RETURN NONE");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT name FROM workspace:a")), R"([{"name":"B"}])");
}

// A record the store cannot read moves to another key unread, its lists with it; the key it left
// is free for a new record, and a taken key refuses the move.
TEST(RowsFieldTest, ADamagedRecordMovesAsideUnread) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS");
  run_ok(db, "CREATE workspace:a CONTENT {name: 'A', tools: [tool:1, tool:2]}");
  run_ok(db, "CREATE workspace:b CONTENT {name: 'B'}");
  damage_rows(dir.path());
  EXPECT_FALSE((*db.query("SELECT * FROM workspace:a"))[0].ok());
  EXPECT_FALSE((*db.query("UPDATE workspace:a SET n = array::len(tools)"))[0].ok());
  EXPECT_FALSE(db.move_record(RecordId{"workspace", "a"}, "b").ok());  // taken
  EXPECT_EQ(db.move_record(RecordId{"workspace", "a"}, "a_aside").value(), true);
  EXPECT_EQ(db.move_record(RecordId{"workspace", "a"}, "a_aside2").value(), false);  // gone
  EXPECT_EQ(db.move_record(RecordId{"nothing", "a"}, "x").value(), false);
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT * FROM workspace:a")), "[]");
  EXPECT_FALSE((*db.query("SELECT * FROM workspace:a_aside"))[0].ok());  // kept as it was
  run_ok(db, "UPSERT workspace:a CONTENT {name: 'new', tools: [tool:t3]}");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT name, tools FROM workspace ORDER BY name")),
            R"([{"name":"B"},{"name":"new","tools":["tool:t3"]}])");
}

// Damages the stored elements at the positions `pos` of the table's field from outside the store.
void damage_positions(const std::filesystem::path& folder, const std::string& pos) {
  damage_rows(folder, "pos IN (" + pos + ")");
}

// A read of the field only through a filter on a member of its elements reads only the elements
// whose member matches: with an index over the member (or without one), the others are never
// decoded, so the read succeeds although they are damaged.
TEST(RowsFieldTest, AFilterOnAMemberReadsOnlyTheMatchingElements) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed");
    TempDir dir;
    {
      auto db = *Database::open(dir.path());
      db.use("ns", "db");
      run_ok(db, "DEFINE FIELD grants ON group TYPE array AS ROWS");
      if (indexed) run_ok(db, "DEFINE INDEX grants_user ON group FIELDS grants.user");
      run_ok(db,
             "CREATE group:a CONTENT {workspace: 'w', grants: [{user: user:ann, keys: ['a']}, {user: user:bob}, 5, "
             "{user: user:ann, keys: ['b']}, {user: user:cy}]}");
    }
    damage_positions(dir.path(), "1, 2, 4");
    auto db = *Database::open(dir.path());
    db.use("ns", "db");
    EXPECT_FALSE((*db.query("SELECT grants FROM group:a"))[0].ok());
    const Params u1{{"u", rid("user", "ann")}};
    EXPECT_EQ(testing::json_of(run_ok(db, "SELECT grants[WHERE user = $u] AS mine FROM group:a", u1)),
              R"([{"mine":[{"keys":["a"],"user":"user:ann"},{"keys":["b"],"user":"user:ann"}]}])");
    EXPECT_EQ(testing::json_of(run_ok(db,
                                      "SELECT id, grants[WHERE user = $u] AS mine FROM group WHERE workspace = 'w' AND "
                                      "array::len(grants[WHERE user = $u]) > 0",
                                      u1)),
              R"([{"id":"group:a","mine":[{"keys":["a"],"user":"user:ann"},{"keys":["b"],"user":"user:ann"}]}])");
    // Another read of the field reads it whole.
    EXPECT_FALSE((*db.query("SELECT grants[WHERE user = $u] AS mine, array::len(grants) AS n FROM group:a", u1))[0].ok());
  }
}

TEST(RowsFieldTest, DefiningAgainChangesNothing) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS; CREATE workspace:a CONTENT {tools: [1]}");
  auto stamp = db.change_stamp();
  ASSERT_TRUE(stamp);
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS");
  EXPECT_TRUE(db.unchanged_since(*stamp, {"workspace"}));
  // A change of the rows alone is a change of the table.
  run_ok(db, "UPDATE workspace:a SET tools += 2 RETURN NONE");
  EXPECT_FALSE(db.unchanged_since(*stamp, {"workspace"}));
  auto retyped = (*db.query("DEFINE FIELD tools ON workspace TYPE string"))[0];
  EXPECT_FALSE(retyped.ok());
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT tools FROM workspace:a")), R"([{"tools":[1,2]}])");
}

// A store written before the definition reads the same once the field is defined (the arrays move
// into rows in the defining transaction), and after it is opened again.
TEST(RowsFieldTest, ExistingArraysMoveIntoRows) {
  TempDir dir;
  const std::vector<std::string> reads = {
      "SELECT * FROM w ORDER BY id", "SELECT id FROM w WHERE $y IN l ORDER BY id", "SELECT id, name FROM w ORDER BY id",
      "SELECT id FROM w WHERE l CONTAINS 'ab' ORDER BY id", "SELECT id, array::len(l) AS n FROM w ORDER BY id"};
  const Params ps{{"y", Value(1)}};
  std::vector<std::string> before;
  {
    auto db = *Database::open(dir.path());
    db.use("ns", "db");
    run_ok(db, "DEFINE INDEX by_l ON w FIELDS l UNIQUE");
    std::mt19937 g(7);
    for (int i = 0; i < 30; ++i) {
      Value c = content(g);
      c.as_object()["id"] = rid("w", std::to_string(i));
      // Under the unique index every value differs: each array ends with its own number.
      Value l = i % 5 == 0 ? Value("ab text " + std::to_string(i)) : i == 7 ? Value(Array{}) : list(g);
      if (l.is_array() && i != 7) l.as_array().push_back(Value(i));
      c.as_object()["l"] = l;
      if (i % 9 == 0) c.as_object().erase("l");
      run_ok(db, "CREATE w CONTENT $c", {{"c", c}});
    }
    for (const auto& r : reads) before.push_back(answers(db.query(r, ps)));
  }
  for (int open = 0; open < 2; ++open) {
    auto db = *Database::open(dir.path());
    db.use("ns", "db");
    run_ok(db, "DEFINE FIELD l ON TABLE w TYPE array AS ROWS");
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(answers(db.query(reads[i], ps)), before[i]) << reads[i];
  }
  const auto [arrays, rows] = stored_shape(dir.path());
  EXPECT_EQ(arrays, 0);
  EXPECT_GT(rows, 0);
  // The moved arrays change as any other: the unique index no longer covers the field.
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "UPDATE w:1 SET l += 1 RETURN NONE; UPDATE w:2 SET l = [1, 2]; UPDATE w:3 SET l = [1, 2]");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT l FROM w:2")), R"([{"l":[1,2]}])");
}

// A store written before the records holding no element were kept apart (its tables lack them)
// gets them on open, from its documents and rows.
TEST(RowsFieldTest, AStoreWithoutTheEmptyListsGetsThemOnOpen) {
  TempDir dir;
  {
    auto db = *Database::open(dir.path());
    db.use("ns", "db");
    run_ok(db,
           "DEFINE FIELD l ON w TYPE array AS ROWS; CREATE w:full CONTENT {l: [1]}; CREATE w:emptied CONTENT {l: [2]}; "
           "CREATE w:empty CONTENT {l: []}; CREATE w:none CONTENT {}; CREATE w:text CONTENT {l: 'x'}; "
           "UPDATE w:emptied SET l -= 2 RETURN NONE");
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / kStoreFileName).c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE t1_e2", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id FROM w WHERE array::is_empty(l) ORDER BY id")),
            R"([{"id":"w:emptied"},{"id":"w:empty"}])");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT id FROM w WHERE l = NONE")), R"([{"id":"w:none"}])");
}

}  // namespace
}  // namespace qel::docdb
