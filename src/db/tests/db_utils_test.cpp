// Record ids from interface texts and from their JSON forms, random keys, and JSON values in the
// database's value form.
#include "src/db/db_utils.h"

#include <gtest/gtest.h>

#include <set>

namespace qel::db::db_utils {
namespace {

using json::Value;

// The text splits at its first colon only when both sides hold something: "a:b:c" gives table a
// and key b:c, while ":abc" and "abc:" stay whole as keys of the default table. Surrounding space
// is trimmed first, the wide space U+3000 included, and blank text gives an empty key, not a
// failure.
TEST(RecordIdText, TableBeforeTheFirstColonElseTheDefaultTable) {
  struct Case {
    std::string text, default_table, table, key;
  } cases[] = {
      {" abc ", "thread", "thread", "abc"},
      {"agent:xyz", "thread", "agent", "xyz"},
      {" thread:abc ", "workspace", "thread", "abc"},
      {"abc", "group", "group", "abc"},
      {":abc", "thread", "thread", ":abc"},
      {"abc:", "thread", "thread", "abc:"},
      {":", "thread", "thread", ":"},
      {"a:b:c", "thread", "a", "b:c"},
      {"", "group", "group", ""},
      {" \u3000", "group", "group", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_id_with_default_table(c.text, c.default_table), (RecordId{c.table, c.key})) << c.text;
  }
  // Links treat blank text differently from the function above: it means no link, not an id with
  // an empty key.
  EXPECT_EQ(link_record_id(std::string("  "), "workspace"), std::nullopt);
  EXPECT_EQ(link_record_id(std::nullopt, "workspace"), std::nullopt);
  EXPECT_EQ(link_record_id(std::string(" w1 "), "workspace"), (RecordId{"workspace", "w1"}));
}

TEST(RecordIdText, RandomKeysAreSixteenLettersAndDigits) {
  std::set<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    RecordId id = new_random_record_id("thread");
    EXPECT_EQ(id.table, "thread");
    ASSERT_EQ(id.key.size(), 16u);
    // std::isalnum is undefined for negative values, and char may be signed, hence the cast.
    for (char c : id.key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id.key;
    keys.insert(id.key);
  }
  // The set drops duplicates, so a single repeated key would leave fewer than 200.
  EXPECT_EQ(keys.size(), 200u);
}

// Members of the wrong type are passed over in favour of a usable one: "tb": 5 yields to "table",
// and "id": {"String": 5} yields to "key": {"id": "k"}. A bare "thread" names no key and gives no
// id, while "thread:" gives an empty one, unlike the interface texts above. The array form gives
// no id from this function.
TEST(RecordIdJson, EveryFormReadsAndNormalisesToTheCanonicalObject) {
  struct Case {
    const char* json;
    std::optional<RecordId> id;
  } cases[] = {
      {R"("thread:abc")", RecordId{"thread", "abc"}},
      {R"("a:b:c")", RecordId{"a", "b:c"}},
      {R"("thread:")", RecordId{"thread", ""}},
      {R"("thread")", std::nullopt},
      {R"({"tb": 5, "table": "thread", "key": "k"})", RecordId{"thread", "k"}},
      {R"({"table": "thread", "id": {"String": 5}, "key": {"id": "k"}})", RecordId{"thread", "k"}},
      {R"({"tb": "t", "id": {"String": "s"}})", RecordId{"t", "s"}},
      {R"({"table": "thread", "key": {"String": "x:y"}})", RecordId{"thread", "x:y"}},
      {R"({"table": "thread"})", std::nullopt},
      {R"({"key": "k"})", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {R"(["thread", {"String": "k"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = Value::parse(c.json);
    EXPECT_EQ(record_id_from_json(v), c.id) << c.json;
    Value holder = {{"id", v}};
    normalize_record_id_field(holder, "id");
    // A value that gives no id must stay exactly as it was, so "thread" remains a string while
    // "thread:abc" becomes the object form.
    EXPECT_EQ(holder["id"], c.id ? record_id_to_json(*c.id) : v) << c.json;
  }
  EXPECT_EQ(record_id_to_json({"thread", "abc"}), Value::parse(R"({"table": "thread", "key": {"String": "abc"}})"));
}

// The text "thread:x" has the look of a record id but must come back as text, and the null inside
// the array must keep its position.
TEST(DatabaseValues, JsonGoesInAndComesBackUnchanged) {
  Value v = Value::parse(R"({"a": [1, -2, 2.5, "\u0001x", null, true, {"b": {}}], "id": "thread:x", "n": 9223372036854775807})");
  auto stored = to_database_value(v);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(from_database_value(*stored), v);
  // A record link comes out as the canonical object. The member holding a default-constructed
  // database value disappears from the result, unlike the JSON null above, which is kept.
  docdb::Object o{{"link", docdb::Value(docdb::RecordId{"thread", "a b"})}, {"gone", docdb::Value()}};
  EXPECT_EQ(from_database_value(docdb::Value(o)),
            Value::parse(R"({"link": {"table": "thread", "key": {"String": "a b"}}})"));
}

// The values sit at the edges: 9223372036854775807 is the largest signed 64-bit integer, the next
// one up needs the unsigned range, and 18446744073709551615 is the end of that.
TEST(DatabaseValues, EveryUnsigned64BitIntegerIsKeptExactly) {
  for (const char* text : {R"({"deep": [18446744073709551615]})", R"({"n": 9223372036854775808})",
                           R"({"n": 9223372036854775807, "m": -9223372036854775808})"}) {
    SCOPED_TRACE(text);
    const Value v = Value::parse(text);
    auto stored = to_database_value(v);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // Comparing the written texts exposes each digit, so a number that came back as a rounded
    // double would fail.
    EXPECT_EQ(json::dump(from_database_value(*stored)), json::dump(v));
  }
}

TEST(DatabaseValues, NestingDeeperThanTheDatabaseKeepsIsRefusedNotRecursed) {
  // As a stored thread's extensionContext would arrive: about 11,000 levels overflowed the stack.
  for (int levels : {docdb::kMaxValueDepth + 1, 11000, 100000}) {
    // The outer object adds a level to the brackets, so the smallest case here nests
    // kMaxValueDepth + 2 deep.
    std::string text = "{\"extensionContext\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
    auto stored = to_database_value(Value::parse(text));
    ASSERT_FALSE(stored.ok()) << levels;
    EXPECT_EQ(stored.error().message, "The value nests arrays and objects more than 1000 levels deep");
  }
  // Bare arrays with no object around them nest exactly kMaxValueDepth deep, which must still be
  // accepted.
  std::string at_limit = std::string(docdb::kMaxValueDepth, '[') + std::string(docdb::kMaxValueDepth, ']');
  EXPECT_TRUE(to_database_value(Value::parse(at_limit)).ok());
}

}  // namespace
}  // namespace qel::db::db_utils
