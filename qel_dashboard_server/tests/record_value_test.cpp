// The record value form: every message of a failed decode, the field order that decides which one
// is reported, none vs null, integers vs floats, the edges of the integer ranges, record ids from
// texts, lists and objects, and how records are taken out of statement results.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "qel_dashboard_server/objects/record_ids.h"
#include "qel_dashboard_server/objects/record_value.h"
#include "qel_dashboard_server/objects/user.h"
#include "qel_dashboard_server/objects/workspace_file.h"
#include "qel_dashboard_server/utils/rpc_status.h"

namespace qel::dashboard_server::records {
namespace {

using docdb::Array;
using docdb::Object;

// A record with the kinds the two record types above do not have.
struct Nested {
  // Both members are required: neither a missing owner nor a missing tags key is filled with a
  // default. The "nested element bad" row below gives an owner and no tags, and the decode stops
  // at tags.
  RecordId owner;
  std::vector<std::string> tags;
  // Decode messages quote this text, as in "on type 'Nested'", so renaming it means changing the
  // expected strings in the table below.
  static constexpr std::string_view kTypeName = "Nested";
  // The order here shows in two places: the first bad field in this order is the one reported, and
  // shape() prints the fields in it, giving "{owner: record, tags: array<string>}".
  static auto fields() { return std::tuple{field("owner", &Nested::owner), field("tags", &Nested::tags)}; }
  bool operator==(const Nested&) const = default;
};
// Brings in lists of ids, lists of objects, a map with text keys and a signed 32-bit integer, so
// that each kind's own wording and limits can be checked.
struct Sample {
  std::vector<RecordId> refs;
  std::vector<Nested> items;
  std::map<std::string, uint32_t> counts;
  int32_t delta = 0;
  std::optional<Nested> extra;
  static constexpr std::string_view kTypeName = "Sample";
  static auto fields() {
    return std::tuple{field("refs", &Sample::refs), field("items", &Sample::items), field("counts", &Sample::counts),
                      field("delta", &Sample::delta)};
  }
  // Compares member by member; the encode and decode round trip below relies on it.
  bool operator==(const Sample&) const = default;
};

// The smallest complete User: the cases start from it and spoil one thing at a time, so a failure
// can be traced to that change. It holds nine keys and leaves out email_normalized, which may be
// missing without an error.
Object full_user() {
  return Object{{"id", RecordId{"user", "u1"}},      {"timestamp_created", int64_t{10}},
                {"timestamp_updated", int64_t{11}},  {"username", "ann"},
                {"full_name", "Ann"},                {"hashed_password", "$argon2id$x"},
                {"email", "ann@example.com"},        {"is_activated", true},
                {"last_feedback_entry_timestamp", int64_t{0}}};
}
// Each call builds its own object before changing it, so one row of a table cannot affect another.
Value user_with(std::function<void(Object&)> change) {
  Object o = full_user();
  change(o);
  return Value(std::move(o));
}
// Holds the required keys of a WorkspaceFile. content_type and parent_id are left out because they
// may be none; rows that test them add a bad value.
Object full_file() {
  return Object{{"id", RecordId{"workspace_file", "f1"}},
                {"workspace_id", RecordId{"workspace", "w1"}},
                {"path", "/a"},
                {"name", "a"},
                {"kind", "folder"},
                {"owner_user_id", RecordId{"user", "u1"}},
                {"permissions", int64_t{0}},
                {"file_size", int64_t{0}},
                {"timestamp_created", int64_t{1}},
                {"timestamp_updated", int64_t{2}}};
}
Value file_with(std::function<void(Object&)> change) {
  Object o = full_file();
  change(o);
  return Value(std::move(o));
}
// All four keys start out present, since a missing list is an error and not an empty list. The
// "list missing" row erases refs to show that.
Value sample_with(std::function<void(Object&)> change) {
  Object o{{"refs", Array{}}, {"items", Array{}}, {"counts", Object{}}, {"delta", int64_t{0}}};
  change(o);
  return Value(std::move(o));
}

// Hides the decoded type behind a plain function, so rows for User, LoginUserRow, WorkspaceFile
// and Sample can share one table and one loop.
struct DecodeCase {
  const char* name;
  std::function<Result<void>()> decode;
  std::string error;  // empty: decodes
};

// Turns a value into a decode to be run later, in the loop over the table. Only success or the
// error is kept; the decoded record is dropped, so these rows check messages and not contents.
template <class T>
std::function<Result<void>()> decoding(Value v) {
  // The value is captured by copy because the returned function outlives the parameter.
  return [v]() -> Result<void> {
    auto r = decode<T>(v);
    if (!r.ok()) return Err(r.error());
    return {};
  };
}

TEST(RecordValueForm, DecodeMessagesTable) {
  // Lambdas in the table use this without capturing it. That compiles only while it is a const
  // integer with a constant initializer.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string user = "Failed to deserialize field '";
  // Messages are built from the outside in: the field and type, then "Failed to convert to none |
  // ..." for an optional field or "Failed to convert to array<...>" for a bad element, then the
  // innermost cause. In "nested element bad" the owner "user:a" parses, tags is absent, and the
  // text names items on Sample first and tags on Nested last. Integers and floats are both called
  // "number", which is why a float in an integer field reads "Expected number, got number", even
  // for 1.0.
  const std::vector<DecodeCase> cases = {
      {"complete user", decoding<User>(Value(full_user())), ""},
      {"id missing", decoding<User>(user_with([](Object& o) { o.erase("id"); })), ""},
      {"id none", decoding<User>(user_with([](Object& o) { o["id"] = Value(); })), ""},
      {"id null is not none", decoding<User>(user_with([](Object& o) { o["id"] = Value::null(); })),
       "Failed to deserialize field 'id' on type 'User': Failed to convert to none | record: Expected record, got null"},
      {"id a number", decoding<User>(user_with([](Object& o) { o["id"] = int64_t{5}; })),
       "Failed to deserialize field 'id' on type 'User': Failed to convert to none | record: Expected record, got number"},
      {"id text without colon", decoding<User>(user_with([](Object& o) { o["id"] = "user"; })),
       "Failed to deserialize field 'id' on type 'User': Failed to convert to none | record: Invalid record id: user"},
      {"email missing", decoding<User>(user_with([](Object& o) { o.erase("email"); })),
       "Failed to deserialize field 'email' on type 'User': Expected string, got none"},
      {"email null", decoding<User>(user_with([](Object& o) { o["email"] = Value::null(); })),
       "Failed to deserialize field 'email' on type 'User': Expected string, got null"},
      {"email empty text", decoding<User>(user_with([](Object& o) { o["email"] = ""; })), ""},
      {"key spelt in other case fills nothing",
       decoding<User>(user_with([](Object& o) { o["Email"] = o["email"]; o.erase("email"); })),
       "Failed to deserialize field 'email' on type 'User': Expected string, got none"},
      {"first field in order wins",
       decoding<User>(user_with([](Object& o) { o.erase("email"); o.erase("username"); })),
       "Failed to deserialize field 'username' on type 'User': Expected string, got none"},
      {"bool given as text", decoding<User>(user_with([](Object& o) { o["is_activated"] = "true"; })),
       "Failed to deserialize field 'is_activated' on type 'User': Expected bool, got string"},
      {"u64 of -1", decoding<User>(user_with([](Object& o) { o["timestamp_created"] = int64_t{-1}; })),
       "Failed to deserialize field 'timestamp_created' on type 'User': Value -1 is out of range for type u64"},
      {"u64 of 0", decoding<User>(user_with([](Object& o) { o["timestamp_created"] = int64_t{0}; })), ""},
      {"u64 at 2^63-1", decoding<User>(user_with([](Object& o) { o["timestamp_created"] = kMax; })), ""},
      // Above 2^63-1 no integer exists in the database; JSON brings such numbers in as floats.
      {"u64 over 2^63 (a float)",
       decoding<User>(user_with([](Object& o) { o["timestamp_created"] = 9223372036854775808.0; })),
       "Failed to deserialize field 'timestamp_created' on type 'User': Expected number, got number"},
      {"integer field given 1.5", decoding<User>(user_with([](Object& o) { o["timestamp_updated"] = 1.5; })),
       "Failed to deserialize field 'timestamp_updated' on type 'User': Expected number, got number"},
      {"integer field given 1.0", decoding<User>(user_with([](Object& o) { o["timestamp_updated"] = 1.0; })),
       "Failed to deserialize field 'timestamp_updated' on type 'User': Expected number, got number"},
      {"integer field given a text", decoding<User>(user_with([](Object& o) { o["timestamp_updated"] = "12"; })),
       "Failed to deserialize field 'timestamp_updated' on type 'User': Expected number, got string"},
      {"extra keys are dropped", decoding<User>(user_with([](Object& o) { o["role"] = "x"; })), ""},
      {"whole value a list", decoding<User>(Value(Array{Value(full_user())})), "Expected object, got array<any>"},
      {"whole value none", decoding<User>(Value()), "Expected object, got none"},
      {"row of other columns", decoding<LoginUserRow>(Value(full_user())), ""},
      {"login row without hash", decoding<LoginUserRow>(user_with([](Object& o) { o.erase("hashed_password"); })),
       "Failed to deserialize field 'hashed_password' on type 'LoginUserRow': Expected string, got none"},
      {"u16 at 65535", decoding<WorkspaceFile>(file_with([](Object& o) { o["permissions"] = int64_t{65535}; })), ""},
      {"u16 over", decoding<WorkspaceFile>(file_with([](Object& o) { o["permissions"] = int64_t{65536}; })),
       "Failed to deserialize field 'permissions' on type 'WorkspaceFile': Value 65536 is out of range for type u16"},
      {"optional text null", decoding<WorkspaceFile>(file_with([](Object& o) { o["content_type"] = Value::null(); })),
       "Failed to deserialize field 'content_type' on type 'WorkspaceFile': Failed to convert to none | string: "
       "Expected string, got null"},
      {"record id text without colon", decoding<WorkspaceFile>(file_with([](Object& o) { o["parent_id"] = "abc"; })),
       "Failed to deserialize field 'parent_id' on type 'WorkspaceFile': Failed to convert to none | record: "
       "Invalid record id: abc"},
      {"record id from empty list", decoding<WorkspaceFile>(file_with([](Object& o) { o["workspace_id"] = Array{}; })),
       "Failed to deserialize field 'workspace_id' on type 'WorkspaceFile': Invalid record id: array is empty"},
      {"record id from object without id",
       decoding<WorkspaceFile>(file_with([](Object& o) { o["workspace_id"] = Object{{"name", "w"}}; })),
       "Failed to deserialize field 'workspace_id' on type 'WorkspaceFile': Invalid record id"},
      {"required id missing before a bad later field",
       decoding<WorkspaceFile>(file_with([](Object& o) { o.erase("workspace_id"); o["permissions"] = int64_t{-1}; })),
       "Failed to deserialize field 'workspace_id' on type 'WorkspaceFile': Expected record, got none"},
      {"whole value a text", decoding<WorkspaceFile>(Value("row")), "Expected object, got string"},
      {"list missing", decoding<Sample>(sample_with([](Object& o) { o.erase("refs"); })),
       "Failed to deserialize field 'refs' on type 'Sample': Expected array<record>, got none"},
      {"second list element bad",
       decoding<Sample>(sample_with([](Object& o) { o["refs"] = Array{Value("tool:a"), Value(int64_t{3})}; })),
       "Failed to deserialize field 'refs' on type 'Sample': Failed to convert to array<record>: Expected record, got number"},
      {"nested list not a list", decoding<Sample>(sample_with([](Object& o) { o["items"] = "x"; })),
       "Failed to deserialize field 'items' on type 'Sample': Expected array<{owner: record, tags: array<string>}>, got string"},
      {"nested element bad",
       decoding<Sample>(sample_with([](Object& o) { o["items"] = Array{Value(Object{{"owner", "user:a"}})}; })),
       "Failed to deserialize field 'items' on type 'Sample': Failed to convert to array<{owner: record, tags: "
       "array<string>}>: Failed to deserialize field 'tags' on type 'Nested': Expected array<string>, got none"},
      {"map entry bad", decoding<Sample>(sample_with([](Object& o) { o["counts"] = Object{{"a", int64_t{-2}}}; })),
       "Failed to deserialize field 'counts' on type 'Sample': Failed to convert to object: Value -2 is out of range for type u32"},
      {"i32 over", decoding<Sample>(sample_with([](Object& o) { o["delta"] = int64_t{2147483648}; })),
       "Failed to deserialize field 'delta' on type 'Sample': Value 2147483648 is out of range for type i32"},
      {"i32 at lowest", decoding<Sample>(sample_with([](Object& o) { o["delta"] = int64_t{-2147483648}; })), ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since the assertions are the same lines for all rows.
    SCOPED_TRACE(c.name);
    auto r = c.decode();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      // Stops the test here if the decode succeeded, because the next lines read an error that
      // would not exist.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
      // The kind is the same whether the cause is a wrong type, a value out of range or a
      // malformed id, so callers can recognise a decode failure without reading its text.
      EXPECT_EQ(r.error().kind, kDecodeErrorKind);
    }
  }
}

TEST(RecordValueForm, RecordIdsFromTextsListsAndObjects) {
  struct Case {
    Value value;
    RecordId expected;
  };
  // Text is split at its first colon only: "a:b:c" gives table "a" and key "b:c". Either side may
  // be empty, as in "user:" and ":k". A list is read through its first element and the rest is
  // ignored, so the 1 after "tool:x" does no harm; an object is read through its id.
  const std::vector<Case> cases = {
      {Value("user:42"), {"user", "42"}},  // always a text key
      {Value("a:b:c"), {"a", "b:c"}},
      {Value("user:"), {"user", ""}},
      {Value(":k"), {"", "k"}},
      {Value(Array{Value("tool:x"), Value(int64_t{1})}), {"tool", "x"}},
      {Value(Object{{"id", RecordId{"workspace", "w"}}}), {"workspace", "w"}},
      {Value(RecordId{"workspace", "w9"}), {"workspace", "w9"}},  // any table in any field
  };
  for (const auto& c : cases) {
    auto r = read_record_id(c.value);
    ASSERT_TRUE(r.ok()) << c.value.to_json_text();
    EXPECT_EQ(*r, c.expected) << c.value.to_json_text();
  }
}

TEST(RecordValueForm, EncodingWritesEveryFieldAndReadsBack) {
  // Without the id key the user decodes with an empty id, which sets up the check that encoding
  // writes it as none.
  User user = *decode<User>(user_with([](Object& o) { o.erase("id"); }));
  Value encoded = encode(user);
  ASSERT_TRUE(encoded.is_object());
  // Nine keys of full_user, with id written back although it was erased, plus email_normalized
  // make 10.
  EXPECT_EQ(encoded.as_object().size(), 10u);  // email_normalized among them, as none
  EXPECT_TRUE(encoded.get("id").is_none());  // present, as none: neither left out nor null
  // The line above speaks of the value; this one proves that the key itself is there.
  EXPECT_TRUE(encoded.as_object().contains("id"));
  EXPECT_EQ(*decode<User>(encoded), user);

  // The ids are given in the order workspace, group, folder, but the keys are expected sorted by
  // name, so folder_id comes first and workspace_id last.
  WorkspaceFolderGroupLink link{RecordId{"l", "1"}, {"workspace", "w"}, {"group", "g"}, {"workspace_file", "f"}, 1, 2};
  std::vector<std::string> keys;
  const Value encoded_link = encode(link);
  for (const auto& [k, v] : encoded_link.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder_id", "group_id", "id", "timestamp_created", "timestamp_updated",
                                            "workspace_id"}));

  // The same reference twice checks that lists keep duplicates, and -3 that the sign survives.
  Sample sample{{RecordId{"tool", "a"}, RecordId{"tool", "a"}}, {Nested{{"user", "u"}, {"x", "y"}}}, {{"k", 7u}}, -3, {}};
  EXPECT_EQ(*decode<Sample>(encode(sample)), sample);
  EXPECT_EQ(shape<Nested>(), "{owner: record, tags: array<string>}");
}

TEST(RecordValueForm, U64FieldsKeepTheirWholeRangeAndFileSizesStaySigned) {
  // 2^63-1, the largest signed 64-bit integer, held unsigned so that at + 1 is 9223372036854775808
  // and does not overflow.
  const uint64_t at = std::numeric_limits<int64_t>::max();
  // Zero, both sides of the signed limit, and the largest unsigned value, 2^64-1.
  for (uint64_t t : {uint64_t{0}, at, at + 1, ~uint64_t{0}}) {
    User user;
    user.last_feedback_entry_timestamp = t;
    EXPECT_EQ(decode<User>(encode(user))->last_feedback_entry_timestamp, t);
  }
  EXPECT_TRUE(check_storable_integers({{"file_size", at}}).ok());
  // chunk passes and file_size is one too high; the message must name the field that failed, not
  // the first one in the list.
  auto over = check_storable_integers({{"chunk", 1}, {"file_size", at + 1}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(over.error().message, "file_size is out of range: 9223372036854775808 is above 9223372036854775807");
}

TEST(RecordValueForm, TakingRecordsFromStatementResults) {
  // Stands in for a query's answer: each entry is the result of one statement, and the index given
  // to take_list or take_one picks the statement.
  auto responses = [](std::vector<Result<Value>> r) { return docdb::Responses(std::move(r)); };
  {
    auto r = responses({Value(full_user())});
    auto list = take_list<User>(r, 0);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 1u);  // one object counts as a list of one
  }
  {
    auto r = responses({Value()});
    // For a list, none is an error, while an empty array is an empty list. take_one below differs:
    // there none means no record.
    EXPECT_EQ(take_list<User>(r, 0).error().message, "Expected object, got none");
  }
  {
    auto r = responses({Value(Array{})});
    EXPECT_TRUE(take_list<User>(r, 0)->empty());
    EXPECT_TRUE(take_list<User>(r, 3)->empty());  // no such statement
  }
  {
    auto r = responses({Value(Array{Value(full_user()), Value(int64_t{1})})});
    // One bad element fails the whole list; the good user before it is not returned.
    EXPECT_EQ(take_list<User>(r, 0).error().message, "Expected object, got number");
  }
  {
    auto r = responses({Err(Error("The table 'user' does not exist", "db"))});
    auto list = take_list<User>(r, 0);
    EXPECT_EQ(list.error(), Error("The table 'user' does not exist", "db"));  // handed on unchanged
  }
  {
    auto r = responses({Value(Array{Value(full_user()), Value(full_user())})});
    // Two rows are refused even though they are identical: take_one neither picks the first nor
    // merges equal ones.
    EXPECT_EQ(take_one<User>(r, 0).error().message,
              "Tried to take only a single result from a query that contains multiple");
  }
  {
    // Four ways a statement can answer: a list holding only none, an empty list, a bare none and a
    // single object. The first three, and index 9 past the end, succeed with an empty optional;
    // finding nothing is not an error.
    auto r = responses({Value(Array{Value()}), Value(Array{}), Value(), Value(full_user())});
    EXPECT_FALSE(take_one<User>(r, 0)->has_value());
    EXPECT_FALSE(take_one<User>(r, 1)->has_value());
    EXPECT_FALSE(take_one<User>(r, 2)->has_value());
    EXPECT_EQ(take_one<User>(r, 3)->value().username, "ann");
    EXPECT_FALSE(take_one<User>(r, 9)->has_value());
  }
}

TEST(RecordIdentifiers, KeyTextAndNotation) {
  EXPECT_EQ(record_key_text({"workspace", "k3j9x0"}), "k3j9x0");
  EXPECT_EQ(record_key_text({"workspace", ""}), "");
  // Letters, digits and underscores stay bare, but digits alone, a lone underscore and the empty
  // key are quoted too. Inside the quotes a backslash goes before each backtick and backslash. The
  // C++ literals double the backslashes again: the three characters x\y become `x\\y`, quotes
  // included.
  const std::vector<std::pair<std::string, std::string>> notation = {
      {"abc_1", "abc_1"}, {"A", "A"},         {"123", "`123`"}, {"_", "`_`"},
      {"a-b", "`a-b`"},   {"", "``"},         {"a:b", "`a:b`"}, {"a b", "`a b`"},
      {"x`y", "`x\\`y`"}, {"x\\y", "`x\\\\y`"},
  };
  for (const auto& [key, expected] : notation) EXPECT_EQ(record_key_notation(key), expected) << key;

  // The result matches the input one for one: order and duplicates are kept.
  EXPECT_EQ(record_id_keys({{"tool", "a"}, {"tool", "a"}}), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(record_id_keys({}).empty());
  EXPECT_EQ(tool_record_ids({"a1", "b2", ""}),
            (std::vector<RecordId>{{"tool", "a1"}, {"tool", "b2"}, {"tool", ""}}));
  // The text is taken whole as the key and is not split at the colon, unlike read_record_id, which
  // turns "user:42" into key "42".
  EXPECT_EQ(user_record_ids({"user:abc"}), (std::vector<RecordId>{{"user", "user:abc"}}));
}

// The notation is the query language's own: a statement naming the record by it finds the record
// that has exactly that key, whatever characters the key holds.
TEST(RecordIdentifiers, NotationNamesTheRecordInAStatement) {
  // The process id keeps test processes running at the same time out of each other's database.
  auto dir = std::filesystem::temp_directory_path() / ("qel-notation-" + std::to_string(::getpid()));
  // A process id can come round again, so a directory left by an earlier run is cleared before
  // opening.
  std::filesystem::remove_all(dir);
  auto db = docdb::Database::open(dir);
  ASSERT_TRUE(db.ok()) << db.error().message;
  db->use("t", "t");
  // The records pile up in one table, nine by the last pass, so finding exactly one row each time
  // shows that the notation selects by key. The key with a line break is not in the table of
  // notations above.
  for (std::string key : {"abc_1", "123", "_", "a-b", "", "a:b", "x`y", "x\\y", "line\nbreak"}) {
    SCOPED_TRACE(key);
    // The key is stored raw here and goes through the notation only in the query text, so a
    // mistake in quoting cannot cancel itself out.
    ASSERT_TRUE(db->create(RecordId{"thing", key}, Value(docdb::Object{{"k", key}})).ok());
    auto r = db->query("SELECT * FROM thing:" + record_key_notation(key));
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto rows = take_list<IdRow>(*r, 0);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, (RecordId{"thing", key}));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::dashboard_server::records
