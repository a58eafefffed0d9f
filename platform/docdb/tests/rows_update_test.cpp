// An UPDATE of a record with several fields kept as rows reads and writes only the lists it names:
// the others stay as they are, unread, and every read answers as on arrays kept in the document.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::rid;
using testing::run_ok;
using testing::answers;
using testing::damage_rows;
using testing::TempDir;

Value element(std::mt19937& g) {
  switch (g() % 4) {
    case 0: return Value(static_cast<int>(g() % 4));
    case 1: return Value(g() % 2 ? "a" : "b");
    default: return rid("tool", std::to_string(g() % 4));
  }
}

Value list(std::mt19937& g) {
  Array a;
  const size_t n = g() % 5;
  for (size_t i = 0; i < n; ++i) a.push_back(element(g));
  return Value(std::move(a));
}

// A list field mostly holds an array, sometimes another value or nothing.
Value field_value(std::mt19937& g) {
  switch (g() % 6) {
    case 0: return Value();
    case 1: return Value(7);
    default: return list(g);
  }
}

Value content(std::mt19937& g) {
  Object o{{"name", Value("n" + std::to_string(g() % 4))}};
  for (const char* f : {"a", "b"}) {
    if (Value v = field_value(g); !v.is_none()) o[f] = v;
  }
  return Value(std::move(o));
}

// Writes naming one of the lists, both, or neither (the others left unread where the statement
// allows it), and writes that read a list they do not change.
const std::vector<std::string> kWrites = {
    "CREATE w:$k CONTENT $c",
    "UPDATE w:$k CONTENT $c",
    "UPDATE w:$k SET a += $x RETURN NONE",
    "UPDATE w:$k SET b -= $x RETURN NONE",
    "UPDATE w:$k SET name = $n RETURN NONE",
    "UPDATE w SET name = $n WHERE $x IN b RETURN NONE",
    "UPDATE w SET a += $x WHERE array::len(b) > 1 RETURN NONE",
    "UPDATE w:$k SET a += $x, b += $x RETURN NONE",
    "UPDATE w:$k SET a = $v RETURN NONE",
    "UPDATE w:$k SET n = array::len(b), a += $x RETURN NONE",
    "UPDATE w:$k SET a += b RETURN NONE",
    "UPDATE w:$k SET name = $n",
    "UPDATE w:$k SET a -= $x RETURN BEFORE",
    "UPDATE w SET b += 'x' RETURN NONE",
    "DELETE w:$k",
    "BEGIN; UPDATE w:$k SET name = $n RETURN NONE; UPDATE w:$k2 SET b += $x RETURN NONE; CANCEL",
};

const std::vector<std::string> kReads = {
    "SELECT * FROM w ORDER BY id",
    "SELECT id, a FROM w ORDER BY id",
    "SELECT id, b, n FROM w ORDER BY id",
    "SELECT id FROM w WHERE $x IN a ORDER BY id",
    "SELECT id FROM w WHERE array::is_empty(b) ORDER BY id",
};

TEST(RowsUpdateTest, WritesOfOneListAnswerAsArraysKeptInTheDocument) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    TempDir rows_dir, plain_dir;
    auto rows = *Database::open(rows_dir.path());
    auto plain = *Database::open(plain_dir.path());
    rows.use("ns", "db");
    plain.use("ns", "db");
    run_ok(rows, "DEFINE FIELD a ON w TYPE array AS ROWS; DEFINE FIELD b ON w TYPE array AS ROWS");
    run_ok(plain, "DEFINE TABLE w SCHEMALESS");
    std::mt19937 g(seed);
    for (int step = 0; step < 300; ++step) {
      const Params ps{{"k", Value(std::to_string(g() % 4))}, {"k2", Value(std::to_string(g() % 4))},
                      {"c", content(g)},  {"v", field_value(g)},
                      {"x", element(g)},  {"n", Value("n" + std::to_string(g() % 4))}};
      const std::string& write = kWrites[g() % kWrites.size()];
      ASSERT_EQ(answers(rows.query(write, ps)), answers(plain.query(write, ps))) << "seed " << seed << ": " << write;
      for (const auto& read : kReads) {
        ASSERT_EQ(answers(rows.query(read, ps)), answers(plain.query(read, ps)))
            << "seed " << seed << " after " << write << ": " << read;
      }
    }
  }
}

TEST(RowsUpdateTest, AWriteOfOneListDoesNotReadTheOthers) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  run_ok(db, "DEFINE FIELD members ON workspace TYPE array AS ROWS");
  run_ok(db, "CREATE workspace:a CONTENT {name: 'A', members: [user:1, user:2]}");
  damage_rows(dir.path());
  // Only the damaged list is kept as rows; the one defined after is sound.
  run_ok(db, "DEFINE FIELD tools ON workspace TYPE array AS ROWS");
  EXPECT_FALSE((*db.query("SELECT members FROM workspace:a"))[0].ok());
  // Each of these would fail, were it to read the damaged list.
  run_ok(db, "UPDATE workspace:a SET tools += tool:t1 RETURN NONE");
  run_ok(db, "UPDATE workspace SET tools += tool:t2 WHERE id = workspace:a RETURN NONE");
  run_ok(db, "UPDATE workspace:a SET tools -= tool:t1, name = 'B' RETURN NONE");
  run_ok(db, "UPDATE workspace:a SET name = 'C' RETURN NONE");
  EXPECT_EQ(testing::json_of(run_ok(db, "SELECT name, tools FROM workspace:a")),
            R"([{"name":"C","tools":["tool:t2"]}])");
  // A write that reads the list, or answers the record, still reads it (and finds the damage).
  EXPECT_FALSE((*db.query("UPDATE workspace:a SET n = array::len(members) RETURN NONE"))[0].ok());
  EXPECT_FALSE((*db.query("UPDATE workspace:a SET tools += tool:t3"))[0].ok());
}

}  // namespace
}  // namespace qel::docdb
