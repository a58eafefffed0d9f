// Conditions run two ways must agree: compiled to SQL (the normal path) and evaluated in C++
// (used for conditions SQL cannot express; forced here by comparing the condition with true).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::rid;
using testing::run_ok;
using testing::TempDir;

// Reduces a result to the keys of its record ids, so two results compare equal whatever order
// their rows come in. Each row must hold a record id under id, as the SELECT id requests below ask
// for.
std::set<std::string> ids(const Value& rows) {
  std::set<std::string> out;
  for (const auto& r : rows.as_array()) out.insert(r.get("id").as_record_id().key);
  return out;
}

// Row i is stored under the key r followed by i, with samples[i] in x. Each condition then runs
// with each sample as $v, so values of unlike kinds meet too, such as a string against a datetime.
TEST(SqlEquivalenceTest, CompiledConditionsMatchEvaluatedOnes) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  const std::vector<Value> samples = {Value(),         Value::null(),   Value(true),       Value(false),
                                      Value(0),        Value(1),        Value(1.5),        Value(-2),
                                      Value("a"),      Value("Abc"),    Value(""),         Value("b"),
                                      rid("t", "a"),   rid("t", "b"),   Value(Datetime{5}), Value(Array{Value(1)}),
                                      Value(Object{{"a", Value(1)}}), Value("quote \" and \\ back"),
                                      Value("caf\xc3\xa9"),  Value("\x01tagged"), Value("tab\there")};
  Array rows;
  for (size_t i = 0; i < samples.size(); ++i) {
    Object o{{"id", Value("r" + std::to_string(i))}, {"x", samples[i]}};
    Array arr;
    // Row i takes up to three samples from position i on, leaving out NONE, arrays and objects.
    // Row 14 therefore keeps just the datetime, since samples 15 and 16 are the array and the
    // object.
    for (size_t j = i; j < i + 3 && j < samples.size(); ++j)
      if (!samples[j].is_none() && !samples[j].is_array() && !samples[j].is_object()) arr.push_back(samples[j]);
    // Rows 3, 7, 11, 15 and 19 get no arr, so the array conditions also meet a missing field.
    if (i % 4 != 3) o["arr"] = Value(arr);
    rows.push_back(Value(o));
  }
  run_ok(db, "INSERT INTO item $rows", {{"rows", Value(rows)}});

  const std::vector<std::string> conditions = {
      "x = $v", "x != $v", "x < $v", "x > $v", "x <= $v", "x >= $v", "x IN $list", "$v IN arr", "arr CONTAINS $v",
      "x CONTAINS $v", "x ~ $v", "string::lowercase(x) = $v", "array::len(arr) = $v", "array::is_empty(arr)",
      "string::starts_with(x, $v)", "array::len(arr[WHERE $list CONTAINS $this]) > 0", "x = NONE", "x != NONE",
      "x = NULL", "x != true", "(x = $v OR arr CONTAINS $v) AND x != NONE", "id = $v", "id IN $list"};
  std::vector<Value> values = samples;
  // The record ids among the samples belong to table t, so id = $v needs one from item itself to
  // find a row.
  values.push_back(rid("item", "r3"));
  int checked = 0;
  for (const auto& cond : conditions) {
    for (const auto& v : values) {
      // The fixed item:r8 gives id IN $list a row to find whatever v is.
      Params p{{"v", v}, {"list", Value(Array{v, Value(1), Value("a"), rid("item", "r8")})}};
      const Value sql = run_ok(db, "SELECT id FROM item WHERE " + cond, p);
      const Value cpp = run_ok(db, "SELECT id FROM item WHERE (" + cond + ") = true", p);
      EXPECT_EQ(ids(sql), ids(cpp)) << cond << " with $v = " << v.to_json_text();
      ++checked;
    }
  }
  // 23 conditions with 22 values each make 506 pairs.
  EXPECT_EQ(checked, static_cast<int>(conditions.size() * values.size()));
  // The forced form really takes the other path.
  EXPECT_NE(db.explain("SELECT * FROM item WHERE (x = 1) = true")->find("SCAN"), std::string::npos);
}

// A SELECT that names its fields reads only those members, each taken out of the stored document
// by SQLite; a residual condition on $this makes the same SELECT read whole records instead.
TEST(SqlEquivalenceTest, SelectedMembersReadAsWholeRecordsDo) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show in the text. Value(1.0) has to come back as 1.0 and not as 1.
  const std::vector<Value> samples = {
      Value::null(), Value(true), Value(7), Value(1.0), Value(-2.5e300), Value(int64_t{9007199254740993}),
      Value("plain"), Value("\x01tagged"), Value("quote \" and \\ back"), Value("caf\xc3\xa9 \xe2\x9c\x93"),
      Value(""), rid("t", "a"), Value(Datetime{1700000000123456789}), Value(Bytes{{0, 255}}),
      Value(Array{Value(1), Value(), Value("x")}), Value(Object{{"a", Value(Object{{"b", Value(2)}})}})};
  Array rows;
  // o.a takes the sample three places further on and wraps round: with 16 samples, row 13 gets
  // samples[0].
  for (size_t i = 0; i < samples.size(); ++i)
    rows.push_back(Value(Object{{"x", samples[i]}, {"n", Value(static_cast<int64_t>(i))},
                                {"o", Value(Object{{"a", samples[(i + 3) % samples.size()]}})}}));
  rows.push_back(Value(Object{{"n", Value(99)}}));  // x and o missing
  run_ok(db, "INSERT INTO item $rows", {{"rows", Value(rows)}});
  for (const char* fields : {"x", "x, n", "x AS y, id", "o.a, n", "x[0], o.a.b", "[x, n] AS pair", "id"}) {
    const std::string text = std::string("SELECT ") + fields + " FROM item";
    const Value members = run_ok(db, text + " WHERE n >= 0");
    const Value whole = run_ok(db, text + " WHERE n >= 0 AND $this != NONE");
    EXPECT_EQ(testing::json_of(members), testing::json_of(whole)) << fields;
    // n >= 0 holds for the row without x and o as well, so 17 rows come back.
    EXPECT_EQ(members.as_array().size(), samples.size() + 1) << fields;
  }
}

// The similarity of packed vectors (computed by SQLite's function over the stored floats) is the
// very number the expression gives in C++ on the same floats.
TEST(SqlEquivalenceTest, PackedCosineEqualsEvaluatedCosine) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  // Only packed declares v as array<float>; plain receives the same rows without a definition and
  // supplies the number to compare with.
  run_ok(db, "DEFINE FIELD v ON TABLE packed TYPE array<float>");
  // The fixed seed repeats the same vectors on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uni(-1, 1);
  auto vec = [&](size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = uni(rng);
    return testing::as_value(v);
  };
  // 1, 7 and 9 are not multiples of eight while 8 and 768 are, so a loop working in blocks of
  // eight runs both with and without a remainder.
  for (size_t n : {1u, 7u, 8u, 9u, 768u}) {
    const Value q = vec(n);
    Array rows;
    for (int i = 0; i < 5; ++i) rows.push_back(Value(Object{{"n", Value(i)}, {"v", vec(n)}}));
    // A zero vector has length 0, by which a cosine would divide; the last check of the loop pins
    // the answer to 0.0.
    rows.push_back(Value(Object{{"n", Value(5)}, {"v", testing::as_value(std::vector<float>(n, 0.0f))}}));
    // Emptying both tables first leaves just the six rows of this size, which the row count below
    // relies on.
    run_ok(db, "DELETE packed; DELETE plain; INSERT INTO packed $rows; INSERT INTO plain $rows", {{"rows", Value(rows)}});
    const Value packed = run_ok(db, "SELECT n, vector::similarity::cosine(v, $q) AS s FROM packed ORDER BY n", {{"q", q}});
    const Value plain = run_ok(db, "SELECT n, vector::similarity::cosine(v, $q) AS s FROM plain ORDER BY n", {{"q", q}});
    ASSERT_EQ(packed.as_array().size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      const Value& a = packed.as_array()[i].get("s");
      ASSERT_TRUE(a.is_float()) << n;
      // Compared without a tolerance: a single rounding step done differently on one path fails
      // here.
      EXPECT_EQ(a.as_float(), plain.as_array()[i].get("s").as_float()) << n << " row " << i;
    }
    EXPECT_EQ(packed.as_array()[5].get("s").as_float(), 0.0);
  }
}

}  // namespace
}  // namespace qel::docdb
