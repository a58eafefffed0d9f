// Threads in table `thread`: the two forms, the stored record, reading records back, and the list
// statement, against a real database in a temporary folder.
#include "src/db/chat/thread_store.h"

#include <gtest/gtest.h>

#include "src/db/chat/tests/main_database_fixture.h"
#include "src/db/db_utils.h"

namespace qel::db::chat {
namespace {

using json::Value;

Value parse(std::string_view text) { return Value::parse(text); }

// A thread using every kind of message part and every link, some keys holding ':'.
ThreadData full_thread() {
  return codec::from_value<ThreadData>(parse(R"({
    "id": "t1", "timestampCreated": 1700000000, "timestampUpdated": 1700000100, "title": "All kinds",
    "messages": [
      {"role": "user", "content": [{"type": "text", "content": "Hi"},
        {"type": "image", "base64Data": "aGk=", "mediaType": "image/png", "fileName": "a.png"},
        {"type": "image", "base64Data": "aGk=", "mediaType": "image/jpeg"}],
       "sources": [{"file": "f.pdf", "content": "c"}], "rating": -3},
      {"role": "assistant", "agentName": "helper", "content": [{"type": "reasoning", "content": "hmm"},
        {"type": "toolCall", "toolCall": {"name": "calculator", "arguments": {"expr": "1+1"}, "result": 2, "status": "completed"}},
        {"type": "toolCall", "toolCall": {"name": "web", "arguments": null, "status": "failed"}},
        {"type": "text", "content": "Two \u00e9"}]}],
    "modelSettings": {"temperature": 0.7, "nested": [1, "\u0001tagged", null]},
    "settings": {"creativity": 200, "systemPrompt": "Be brief.\r\n"},
    "originalAgentId": "a1", "files": ["doc.pdf"], "workspaceId": "w:x:y", "groupIds": ["g1", "team:g:2"],
    "parentThreadId": "p1", "preferredLanguage": "fr", "extensionContext": {"k": [true]}})"))
      .value();
}

TEST(ThreadForms, InterfaceTextsBecomeRecordIdsInTheirDefaultTables) {
  ThreadData t = codec::from_value<ThreadData>(parse(R"({"id": " abc ", "originalAgentId": "agent:xyz",
      "workspaceId": "  ", "groupIds": ["g1", "", "  ", "team:g2"], "parentThreadId": ":p"})")).value();
  // Surrounding blanks are trimmed and a text without a table gets the default one of its field,
  // so " abc " becomes key "abc" in `thread`.
  StoredThreadData s = thread_with_record_ids(t);
  EXPECT_EQ(s.id, (RecordId{"thread", "abc"}));
  EXPECT_EQ(s.original_agent_id, (RecordId{"agent", "xyz"}));
  // A link of blanks only counts as no link, not as a record with an empty key.
  EXPECT_EQ(s.workspace_id, std::nullopt);
  // The two blank entries are dropped, so four texts give two ids.
  EXPECT_EQ(s.group_ids, (std::vector<RecordId>{{"group", "g1"}, {"team", "g2"}}));
  // Nothing stands before the colon of ":p", so no table can be split off and the whole text,
  // colon included, becomes the key.
  EXPECT_EQ(s.parent_thread_id, (RecordId{"thread", ":p"}));
  // Back to the interface: keys alone; a link in its default table survives unchanged.
  ThreadData back = thread_to_interface_form(s);
  EXPECT_EQ(back.id, "abc");
  EXPECT_EQ(back.original_agent_id, "xyz");
  EXPECT_EQ(back.group_ids, (std::vector<std::string>{"g1", "g2"}));
  // The way out drops the table, so "team:g2" leaves as "g2" and returns in `group`. A round trip
  // through the interface form therefore keeps only links that are in their default table.
  EXPECT_EQ(thread_with_record_ids(back).group_ids, (std::vector<RecordId>{{"group", "g1"}, {"group", "g2"}}));
}

TEST(ThreadForms, StoredRecordHoldsLinksAsRecordIdsAndLeavesAbsentOnesOut) {
  auto empty = thread_into_value(StoredThreadData::make_default());
  ASSERT_TRUE(empty.ok());
  const auto& o = empty->as_object();
  // Absent single links must be missing keys, not nulls, while an empty group list is stored as an
  // empty array and the two optional fields below as null.
  for (const char* absent : {"id", "originalAgentId", "workspaceId", "parentThreadId"}) EXPECT_EQ(o.count(absent), 0u) << absent;
  EXPECT_EQ(o.at("groupIds"), docdb::Value(docdb::Array{}));
  EXPECT_TRUE(o.at("preferredLanguage").is_null());
  EXPECT_TRUE(o.at("extensionContext").is_null());

  auto full = thread_into_value(thread_with_record_ids(full_thread()));
  ASSERT_TRUE(full.ok());
  // Only the first colon splits: "w:x:y" is table `w` with key "x:y".
  EXPECT_EQ(full->get("workspaceId"), docdb::Value(docdb::RecordId{"w", "x:y"}));
  EXPECT_EQ(full->get("groupIds"), docdb::Value(docdb::Array{docdb::RecordId{"group", "g1"}, docdb::RecordId{"team", "g:2"}}));
}

TEST(ThreadForms, RecordsReadBackWithLinksInAnyForm) {
  // The JSON first becomes a database value, because `thread_from_record` reads records, not JSON.
  auto read = [](std::string_view json) { return thread_from_record(docdb::from_json(Value::parse(json)).value()); };
  // A link may be given as "table:key" text or as an object with `tb` and `id`, and both forms may
  // stand in one list.
  auto t = read(R"({"id": "thread:abc", "groupIds": ["group:g1", {"tb": "team", "id": "g2"}], "title": "x"})");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->id, (RecordId{"thread", "abc"}));
  EXPECT_EQ(t->group_ids, (std::vector<RecordId>{{"group", "g1"}, {"team", "g2"}}));
  EXPECT_EQ(t->title, "x");
  EXPECT_EQ(t->settings.system_prompt, default_system_prompt());

  // A null id reads as no id, but a null `groupIds` is an error further down: a list can be empty
  // or missing, not null.
  ASSERT_TRUE(read(R"({"id": null})").ok());
  EXPECT_EQ(read(R"({"id": null})")->id, std::nullopt);
  EXPECT_TRUE(read(R"({"unknown": 1})").ok());
  EXPECT_EQ(read(R"({"id": 5})").error().message, "invalid type: integer `5`, expected struct RecordId");
  EXPECT_EQ(read(R"({"groupIds": null})").error().message, "invalid type: null, expected a sequence");
  EXPECT_EQ(read(R"({"groupIds": [7]})").error().message, "invalid type: integer `7`, expected struct RecordId");
}

TEST(ThreadListStatement, AssembledFromItsFixedPieces) {
  const std::string head =
      "SELECT id, title, timestampCreated, timestampUpdated, parentThreadId, extensionContext FROM thread";
  // `s` brings its own WHERE, while `w` and `g` start bare, so the first condition present decides
  // where the keyword comes from. The comparison is exact, so the leading spaces count.
  const std::string s = " WHERE title ~ $search_query", w = " workspaceId = $workspace_id",
                    g = " (array::len(groupIds) = 0 OR array::len(groupIds[WHERE $group_ids CONTAINS $this]) > 0)",
                    tail = " ORDER BY timestampCreated DESC";
  // The eight rows are the full 2 x 2 x 2 combinations of the three flags.
  struct Case {
    bool search, workspace, groups;
    std::string middle;
  } cases[] = {
      {false, false, false, ""},          {true, false, false, s},
      {false, true, false, " WHERE" + w}, {true, true, false, s + " AND" + w},
      {false, false, true, " WHERE" + g}, {true, false, true, s + " AND" + g},
      {false, true, true, " WHERE" + w + " AND" + g}, {true, true, true, s + " AND" + w + " AND" + g},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_list_statement(c.search, c.workspace, c.groups), head + c.middle + tail) << c.middle;
}

using ThreadStore = testing::MainDatabase;

TEST_F(ThreadStore, EveryFieldSurvivesTheDatabaseAndARestart) {
  const ThreadData sent = full_thread();
  StoredThreadData stored = thread_with_record_ids(sent);
  const RecordId id{"thread", "t1"};
  ASSERT_TRUE(create_thread_record(db_, id, stored).ok());
  // Closing and reopening makes the read below come from the folder, not from anything the first
  // handle still held.
  reopen();
  auto back = select_thread(db_, id);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, stored);
  // The interface sees its links as keys; links in their default tables come back as sent.
  ThreadData seen = thread_to_interface_form(**back);
  EXPECT_EQ(seen.workspace_id, "x:y");
  EXPECT_EQ(seen.group_ids, (std::vector<std::string>{"g1", "g:2"}));
  // Only the links outside their default tables differ from what was sent: "w:x:y" loses its `w`
  // and "team:g:2" its `team`.
  ThreadData expected = sent;
  expected.workspace_id = "x:y";
  expected.group_ids = {"g1", "g:2"};
  EXPECT_EQ(seen, expected);
  // A key that was never created is a successful read with an empty optional, not an error.
  EXPECT_EQ(select_thread(db_, {"thread", "other"})->has_value(), false);
}

TEST_F(ThreadStore, CreatingATakenKeyFailsAndKeepsTheRecord) {
  auto t = StoredThreadData::make_default();
  t.title = "first";
  ASSERT_TRUE(create_thread_record(db_, {"thread", "k"}, t).ok());
  // The changed title lets the last check tell a refused create from an overwrite.
  t.title = "second";
  auto again = create_and_read_back(db_, {"thread", "k"}, t, {"create error: ", "select error: ", "missing"});
  ASSERT_FALSE(again.ok());
  // `rfind` with position 0 is a starts-with test, so the rest of the database's message is left
  // open.
  EXPECT_EQ(again.error().message.rfind("create error: Database record `thread:k` already exists", 0), 0u)
      << again.error().message;
  EXPECT_EQ((*select_thread(db_, {"thread", "k"}))->title, "first");
}

TEST_F(ThreadStore, ListReadsTheSixFieldsNewestFirstUnderEachCondition) {
  // Gives each thread a message and a parent, so the checks at the end can show that the listing
  // leaves the one out and returns the other. A failed ASSERT inside the lambda ends only the
  // lambda, not the test.
  auto add = [&](const std::string& key, uint64_t created, const std::string& title, std::optional<RecordId> ws,
                 std::vector<RecordId> groups) {
    auto t = StoredThreadData::make_default();
    t.timestamp_created = created;
    t.title = title;
    t.workspace_id = std::move(ws);
    t.group_ids = std::move(groups);
    t.messages.push_back(Message{{TextPart{"body"}}, "user", {}, {}, {}});
    t.parent_thread_id = RecordId{"thread", "root"};
    ASSERT_TRUE(create_thread_record(db_, {"thread", key}, t).ok());
  };
  const RecordId w1{"workspace", "w1"}, g1{"group", "g1"}, g2{"group", "g2"};
  // The creation times 10, 30, 20 differ from the insertion order, so "b", "c", "a" can only come
  // from sorting.
  add("a", 10, "Holiday plans", w1, {});
  add("b", 30, "Work notes", w1, {g1});
  add("c", 20, "holiday photos", std::nullopt, {g2});
  auto keys = [&](std::optional<std::string> search, std::optional<RecordId> ws, std::vector<RecordId> groups) {
    ThreadListFilter f{std::move(search), std::move(ws), std::move(groups)};
    std::vector<std::string> out;
    auto rows = list_threads(db_, f);
    // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
    // value; the rows are then read only if the call succeeded.
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    if (rows.ok())
      for (auto& t : *rows) out.push_back(t.id ? t.id->key : "?");
    return out;
  };
  using K = std::vector<std::string>;
  EXPECT_EQ(keys({}, {}, {}), (K{"b", "c", "a"}));
  // The search ignores case, finding both "Holiday plans" and "holiday photos"; the empty search
  // on the next line narrows nothing.
  EXPECT_EQ(keys("HOLIDAY", {}, {}), (K{"c", "a"}));
  EXPECT_EQ(keys("", {}, {}), (K{"b", "c", "a"}));
  EXPECT_EQ(keys({}, w1, {}), (K{"b", "a"}));
  // The table is part of the comparison, so the same key "w1" in `team` matches no thread.
  EXPECT_EQ(keys({}, RecordId{"team", "w1"}, {}), (K{}));
  // A group condition also admits threads that have no group: "a" passes for that reason, "b"
  // through g1, and "c", only in g2, is left out.
  EXPECT_EQ(keys({}, {}, {g1}), (K{"b", "a"}));
  EXPECT_EQ(keys({}, {}, {RecordId{"group", ""}}), (K{"a"}));
  // The conditions add up: "o" occurs in all three titles, w1 leaves "a" and "b", and "b" fails
  // since its one group is g1.
  EXPECT_EQ(keys("o", w1, {g2}), (K{"a"}));
  auto rows = list_threads(db_, {});
  ASSERT_TRUE(rows.ok());
  const StoredThreadData& b = rows->front();
  EXPECT_EQ(b.title, "Work notes");
  EXPECT_EQ(b.timestamp_created, 30u);
  EXPECT_EQ(b.parent_thread_id, (RecordId{"thread", "root"}));
  // "b" was stored with a message, a group and a workspace, but these are not among the selected
  // fields and come back as defaults. A listed row is therefore not a full record and must not be
  // written back as one.
  EXPECT_TRUE(b.messages.empty());
  EXPECT_TRUE(b.group_ids.empty());
  EXPECT_EQ(b.workspace_id, std::nullopt);
}

TEST_F(ThreadStore, AnUnreadableRowIsLeftOutAndCanBeDeleted) {
  StoredThreadData good;
  good.title = "fine";
  ASSERT_TRUE(create_thread_record(db_, {"thread", "good"}, good).ok());
  // Written as a raw statement, because a `StoredThreadData` cannot hold a number as its title.
  ASSERT_TRUE(db_.query("CREATE thread:bad CONTENT {title: 5}").ok());
  auto rows = list_threads(db_, ThreadListFilter{});
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().title, "fine");
  // Deletion works by key without decoding the record, so a row the listing skips can still be
  // removed.
  ASSERT_TRUE(delete_thread_record(db_, {"thread", "bad"}).ok());
  EXPECT_TRUE(db_.select(docdb::RecordId{"thread", "bad"}).value().is_none());
}

}  // namespace
}  // namespace qel::db::chat
