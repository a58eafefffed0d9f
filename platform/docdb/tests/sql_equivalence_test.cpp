// Conditions run two ways must agree: compiled to SQL (the normal path) and evaluated in C++
// (used for conditions SQL cannot express; forced here by comparing the condition with true).
#include <gtest/gtest.h>

#include <set>

#include "platform/docdb/tests/test_util.h"

namespace qel::docdb {
namespace {

using testing::rid;
using testing::run_ok;
using testing::TempDir;

std::set<std::string> ids(const Value& rows) {
  std::set<std::string> out;
  for (const auto& r : rows.as_array()) out.insert(r.get("id").as_record_id().key);
  return out;
}

TEST(SqlEquivalenceTest, CompiledConditionsMatchEvaluatedOnes) {
  TempDir dir;
  auto db = *Database::open(dir.path());
  db.use("ns", "db");
  const std::vector<Value> samples = {Value(),         Value::null(),   Value(true),       Value(false),
                                      Value(0),        Value(1),        Value(1.5),        Value(-2),
                                      Value("a"),      Value("Abc"),    Value(""),         Value("b"),
                                      rid("t", "a"),   rid("t", "b"),   Value(Datetime{5}), Value(Array{Value(1)}),
                                      Value(Object{{"a", Value(1)}})};
  Array rows;
  for (size_t i = 0; i < samples.size(); ++i) {
    Object o{{"id", Value("r" + std::to_string(i))}, {"x", samples[i]}};
    Array arr;
    for (size_t j = i; j < i + 3 && j < samples.size(); ++j)
      if (!samples[j].is_none() && !samples[j].is_array() && !samples[j].is_object()) arr.push_back(samples[j]);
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
  values.push_back(rid("item", "r3"));
  int checked = 0;
  for (const auto& cond : conditions) {
    for (const auto& v : values) {
      Params p{{"v", v}, {"list", Value(Array{v, Value(1), Value("a"), rid("item", "r8")})}};
      const Value sql = run_ok(db, "SELECT id FROM item WHERE " + cond, p);
      const Value cpp = run_ok(db, "SELECT id FROM item WHERE (" + cond + ") = true", p);
      EXPECT_EQ(ids(sql), ids(cpp)) << cond << " with $v = " << v.to_json_text();
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<int>(conditions.size() * values.size()));
  // The forced form really takes the other path.
  EXPECT_NE(db.explain("SELECT * FROM item WHERE (x = 1) = true")->find("SCAN"), std::string::npos);
}

}  // namespace
}  // namespace qel::docdb
