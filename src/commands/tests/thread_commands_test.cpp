// The thread commands against a real database in a temporary folder: creating, saving, reading,
// listing, copying, splitting and deleting threads, their error values and their helpers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "src/commands/create_subthread_from_messages.h"
#include "src/commands/create_text_only_conversation_copy.h"
#include "src/commands/delete_thread.h"
#include "src/commands/get_full_thread_object.h"
#include "src/commands/get_thread_list.h"
#include "testing/store_damage.h"
#include "src/commands/new_thread.h"
#include "src/commands/update_thread.h"
#include "src/commands/command.h"
#include "src/db/chat/tests/main_database_fixture.h"
#include "src/db/chat/thread_store.h"

namespace qel::commands {
namespace {

using db::RecordId;
using json::Value;
using namespace db::chat;

// Calls the thread commands directly on a document store and checks both what they answer and what
// they leave stored. Threads and messages are written as JSON text and decoded into typed values.
// The fixture saves them through update_thread and reads them back either through
// get_full_thread_object or straight from the store, so an answer can be held against the record
// behind it. Tests of restarts and damaged bytes reopen the store in between. The helper tests at
// the end need no database.
Value parse(std::string_view text) { return Value::parse(text); }
// Fields left out of the text take the decoder's defaults, so even {} gives a thread, one without
// an id. The text must decode, since value() is taken unchecked.
ThreadData thread_from(std::string_view json) { return codec::from_value<ThreadData>(parse(json)).value(); }
Message message_from(std::string_view json) { return codec::from_value<Message>(parse(json)).value(); }

// The base supplies the handle db_, the folder dir_ and reopen(). The reading helpers note a
// failure and return a fallback value, so a test goes on after it.
class ThreadCommands : public db::chat::testing::MainDatabase {
 protected:
  Value create(new_thread::NewThreadArgs args = {}) {
    auto made = new_thread::new_thread(db_, std::move(args));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().dump());
    return made.ok() ? codec::to_value(*made) : Value();
  }
  // A failed ASSERT leaves this helper alone. The calling test continues, with the failure
  // recorded.
  void save(const ThreadData& t) {
    auto saved = update_thread::update_thread(db_, t);
    ASSERT_TRUE(saved.ok()) << saved.error().dump();
  }
  Value full(std::string_view id) {
    auto read = get_full_thread_object::get_full_thread_object(db_, id);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().dump());
    // A missing thread reads as null, so a failed read returns a text instead and the two cannot
    // be mixed up.
    return read.ok() ? codec::to_value(*read) : Value("failed");
  }
  // Goes past the commands to the record itself. The key is the bare one, without "thread:", and
  // the result is in interface form, where links are plain texts such as "w1" and not record ids.
  ThreadData stored(std::string_view key) {
    auto t = select_thread(db_, RecordId{"thread", std::string(key)});
    EXPECT_TRUE(t.ok() && t->has_value()) << key;
    return (t.ok() && *t) ? thread_to_interface_form(**t) : ThreadData{};
  }
  // Titles in the order of the answer, which lets one comparison check filtering and sorting
  // together.
  std::vector<std::string> listed(std::optional<std::string> search = {}, std::optional<std::string> ws = {},
                                  std::optional<std::vector<std::string>> groups = {}) {
    auto list = get_thread_list::get_thread_list(db_, std::move(search), std::move(ws), std::move(groups));
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().dump());
    std::vector<std::string> titles;
    if (list.ok())
      for (const auto& t : *list) titles.push_back(t.title);
    return titles;
  }
  // A source thread "src" with four messages, the second holding an image.
  ThreadData source_thread() {
    // Each message serves a case: a text with blanks around it for the title, an image without any
    // text beside it, an image with text, and a tool call still running. The hidden flag keeps
    // this thread out of the list, so a listing shows just what was made from it.
    return thread_from(R"({"id": "src", "title": "Trip", "timestampCreated": 5, "timestampUpdated": 6,
      "messages": [
        {"role": "user", "content": [{"type": "text", "content": "  Where to go in spring?  "}]},
        {"role": "assistant", "content": [{"type": "reasoning", "content": "r"},
          {"type": "image", "base64Data": "AA==", "mediaType": "image/png"}]},
        {"role": "user", "content": [{"type": "image", "base64Data": "AA==", "mediaType": "image/png"},
          {"type": "text", "content": "this one"}]},
        {"role": "assistant", "content": [{"type": "toolCall", "toolCall": {"name": "web", "arguments": {}, "status": "calling"}}]}],
      "modelSettings": {"m": 1}, "settings": {"creativity": 3, "systemPrompt": "S"}, "originalAgentId": "ag",
      "files": ["f.txt"], "workspaceId": "w1", "groupIds": ["g1"], "parentThreadId": "root",
      "preferredLanguage": "de", "extensionContext": {"hiddenFromMainThreadList": true}})");
  }
};

// A thread whose title the store cannot read (bytes that are not UTF-8, written past the store)
// leaves the thread list, which answers every other thread, also after later writes and a restart.
TEST_F(ThreadCommands, AThreadTheStoreCannotReadLeavesOnlyItselfOutOfTheList) {
  // Creates a thread and then saves it again under the title, so both commands have written the
  // record before its bytes are changed.
  auto titled = [&](const std::string& title) {
    const Value made = create();
    std::string key = made["id"].get<std::string>();
    // stored() adds the table itself, so a table prefix in the id has to go first.
    if (key.find(':') != std::string::npos) key = key.substr(key.find(':') + 1);
    ThreadData t = stored(key);
    t.title = title;
    save(t);
  };
  titled("first");
  titled("marker-broken");
  titled("third");
  ASSERT_EQ(listed().size(), 3u);
  // The handle is let go before the bytes are replaced underneath, and reopen() then loads the
  // changed data.
  db_ = docdb::Database();
  // One byte takes the place of the "k", so the title keeps its 13 bytes. The literal is split
  // because "e" is a hex digit and would otherwise be read as part of the escape.
  ASSERT_TRUE(::qel::testing::replace_stored_bytes(dir_, "thread", "", "marker-broken", "mar\xff" "er-broken"));
  reopen();
  // The threads are made in quick succession, so this test compares their titles without regard to
  // order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(listed()), (std::vector<std::string>{"first", "third"}));
  titled("fourth");
  reopen();
  EXPECT_EQ(sorted(listed()), (std::vector<std::string>{"first", "fourth", "third"}));
}

TEST_F(ThreadCommands, NewThreadStoresTheDefaultsAndItsLinks) {
  Value plain = create();
  ASSERT_TRUE(plain["id"].is_string());
  EXPECT_EQ(plain["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(plain["title"], "No title");
  EXPECT_EQ(plain["settings"]["systemPrompt"], default_system_prompt());
  EXPECT_EQ(plain["groupIds"], Value::array());
  EXPECT_TRUE(plain["workspaceId"].is_null() && plain["extensionContext"].is_null());
  EXPECT_NE(create()["id"], plain["id"]);

  // The arguments are workspace, parent, extension context and groups. Blanks around the parent
  // are trimmed and blank group texts dropped, so five texts leave three groups.
  Value linked = create({"w1", " p1 ", Value::parse(R"({"from": "ext"})"),
                         std::vector<std::string>{"g1", "", "  ", "g2", "team:g3"}});
  const std::string key = linked["id"].get<std::string>();
  EXPECT_EQ(linked["workspaceId"], "w1");
  EXPECT_EQ(linked["parentThreadId"], "p1");
  EXPECT_EQ(linked["groupIds"], parse(R"(["g1", "g2", "g3"])"));
  EXPECT_EQ(linked["extensionContext"], parse(R"({"from": "ext"})"));
  auto record = select_thread(db_, {"thread", key});
  ASSERT_TRUE(record.ok() && record->has_value());
  // Links are stored as record ids. A text without a table gets the table of its field, while
  // "team:g3" keeps its own, though the answer shows plain "g3" for it.
  EXPECT_EQ((*record)->workspace_id, (RecordId{"workspace", "w1"}));
  EXPECT_EQ((*record)->parent_thread_id, (RecordId{"thread", "p1"}));
  EXPECT_EQ((*record)->group_ids, (std::vector<RecordId>{{"group", "g1"}, {"group", "g2"}, {"team", "g3"}}));
  EXPECT_EQ(full(key), linked);
  // A JSON null given as extension context counts as none given.
  EXPECT_TRUE(create({{}, {}, Value(nullptr), {}})["extensionContext"].is_null());
}

// The four fields are the id, the creation time, the workspace and the parent. The other fields
// checked here come from the incoming thread.
TEST_F(ThreadCommands, UpdateCreatesThenReplacesKeepingFourStoredFields) {
  ThreadData first = thread_from(R"({"id": "t1", "title": "One", "timestampCreated": 100, "timestampUpdated": 100,
      "workspaceId": "w1", "parentThreadId": "p1", "groupIds": ["g1"]})");
  save(first);
  ThreadData read = codec::from_value<ThreadData>(full("t1")).value();
  EXPECT_EQ(read, first);

  // The id with its table prefix must reach the record saved as "t1". Creation time 1 and
  // workspace "w2" differ from the stored 100 and "w1", so a wrong overwrite would show.
  ThreadData second = thread_from(R"({"id": "thread:t1", "title": "Two", "timestampCreated": 1, "timestampUpdated": 200,
      "workspaceId": "w2", "groupIds": ["g2"], "originalAgentId": "a2", "preferredLanguage": "fr",
      "extensionContext": 5, "settings": {"creativity": 1, "systemPrompt": "x"},
      "messages": [{"role": "user", "content": [{"type": "text", "content": "A"}, {"type": "text", "content": "B"},
        {"type": "toolCall", "toolCall": {"name": "n", "arguments": [1], "status": 1}}, {"type": "text", "content": "C"},
        {"type": "reasoning", "content": "r1"}, {"type": "reasoning", "content": "r2"}, {"type": "text", "content": "D"}]}]})");
  save(second);
  ThreadData now = stored("t1");
  EXPECT_EQ(now.timestamp_created, 100u);
  EXPECT_EQ(now.workspace_id, "w1");
  EXPECT_EQ(now.parent_thread_id, "p1");  // the incoming thread named none: the stored one stays
  EXPECT_EQ(now.id, "t1");
  EXPECT_EQ(now.timestamp_updated, 200u);
  EXPECT_EQ(now.title, "Two");
  EXPECT_EQ(now.group_ids, (std::vector<std::string>{"g2"}));
  EXPECT_EQ(now.original_agent_id, "a2");
  EXPECT_EQ(now.preferred_language, "fr");
  EXPECT_EQ(now.extension_context, Value(5));
  EXPECT_EQ(now.settings.system_prompt, "x");
  ASSERT_EQ(now.messages.size(), 1u);
  // Neighbouring parts of one kind are joined: "A" and "B" become "AB", "r1" and "r2" become
  // "r1r2". A part of another kind ends the run, so "C" and "D" stay apart. The tool call's status
  // 1 is stored as "completed", and its absent result as null.
  EXPECT_EQ(codec::to_value(now.messages[0])["content"],
            parse(R"([{"type": "text", "content": "AB"},
                      {"type": "toolCall", "toolCall": {"name": "n", "arguments": [1], "result": null, "status": "completed"}},
                      {"type": "text", "content": "C"}, {"type": "reasoning", "content": "r1r2"},
                      {"type": "text", "content": "D"}])"));
}

TEST_F(ThreadCommands, UpdateErrorValues) {
  // An absent, a blank and a null id all count as missing, and the empty list below shows that
  // nothing was stored for them.
  for (const char* id : {R"({})", R"({"id": "   "})", R"({"id": null})"}) {
    auto saved = update_thread::update_thread(db_, thread_from(id));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), parse(R"({"error": "missing_thread_id", "message": "update_thread requires thread.id"})"));
  }
  EXPECT_EQ(listed(), std::vector<std::string>{});

  // The largest unsigned 64-bit timestamp is stored exactly.
  save(thread_from(R"({"id": "t1", "title": "kept"})"));
  // This is 2^64 - 1, about twice the largest signed 64-bit number, so a store that went through a
  // signed integer could not keep it.
  auto big = update_thread::update_thread(db_, thread_from(R"({"id": "t1", "title": "kept", "timestampUpdated": 18446744073709551615})"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(stored("t1").timestamp_updated, 18446744073709551615ull);
  EXPECT_EQ(stored("t1").title, "kept");

  // A failing upsert (here a unique index on the title) is cancelled and answered under "query".
  ASSERT_TRUE(db_.query("DEFINE INDEX one_title ON TABLE thread FIELDS title UNIQUE").ok());
  // Takes the title "other", so that saving t1 under it breaks the unique index.
  save(thread_from(R"({"id": "t2", "title": "other"})"));
  auto clash = update_thread::update_thread(db_, thread_from(R"({"id": "t1", "title": "other"})"));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error()["error"], "query");
  EXPECT_NE(clash.error()["message"].get<std::string>().find("already contains"), std::string::npos)
      << clash.error().dump();
  // The cancelled transaction leaves the earlier title in place.
  EXPECT_EQ(stored("t1").title, "kept");
  save(thread_from(R"({"id": "t1", "title": "changed"})"));  // the cancelled transaction left nothing open
  EXPECT_EQ(stored("t1").title, "changed");

  // A stored record that does not read as a thread is left as it is.
  ASSERT_TRUE(db_.query("CREATE thread:bad CONTENT {title: 5}").ok());
  // The stored title is a number, so reading the old record fails before anything is written. That
  // is why the error names the select step and not the query.
  auto unreadable = update_thread::update_thread(db_, thread_from(R"({"id": "bad", "title": "new"})"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            parse(R"({"error": "thread_select", "message": "invalid type: integer `5`, expected a string"})"));
  EXPECT_EQ(db_.select(docdb::RecordId{"thread", "bad"})->get("title"), docdb::Value(5));
  save(thread_from(R"({"id": "t3"})"));

  // The first error is put into the message as JSON text, hence the escaped quotes, and the
  // cancel's own error follows after the colon.
  EXPECT_EQ(update_thread::cancel_failure_value(parse(R"({"error": "query", "message": "m"})"), "gone"),
            parse(R"({"error": "thread_transaction_cancel", "message":
                "Failed to cancel update thread transaction after error ({\"error\":\"query\",\"message\":\"m\"}): gone"})"));
}

TEST_F(ThreadCommands, IdsNamingOtherTablesNeverTouchThoseRecords) {
  ASSERT_TRUE(db_.query("UPSERT secrets:main CONTENT {bundle: 'sealed'}").ok());
  // The part before the colon names a table, and here just "thread" will do. No agent:xyz was
  // created, so the refusal does not depend on the record being there.
  for (const char* id : {"secrets:main", "agent:xyz"}) {
    auto saved = update_thread::update_thread(db_, thread_from(R"({"id": ")" + std::string(id) + R"(", "title": "T"})"));
    ASSERT_FALSE(saved.ok()) << id;
    std::string table = std::string(id).substr(0, std::string(id).find(':'));
    EXPECT_EQ(saved.error(), (Value{{"error", "thread_select"},
                                    {"message", "the id `" + std::string(id) + "` names a record of table `" + table +
                                                    "`, not a thread"}}));
  }
  // Nor was a thread made under the key "main" or "xyz".
  EXPECT_EQ(listed(), std::vector<std::string>{});
  auto deleted = delete_thread::delete_thread(db_, "secrets:main");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), parse(R"({"error": "delete", "message": "the id `secrets:main` names a record of table `secrets`, not a thread"})"));
  // The blanks are trimmed before the table is checked, so they do not get the id past it.
  auto read = get_full_thread_object::get_full_thread_object(db_, " secrets:main ");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error()["error"], "thread_select");
  auto copied = create_text_only_conversation_copy::create_text_only_conversation_copy(db_, "secrets:main", {});
  ASSERT_FALSE(copied.ok());
  // The copy command answers errors as a plain string, where the update, delete and read commands
  // answer an object.
  EXPECT_EQ(copied.error(), Value("failed to get parent thread: the id `secrets:main` names a record of table `secrets`, not a thread"));
  auto secrets = db_.select(docdb::RecordId{"secrets", "main"});
  ASSERT_TRUE(secrets.ok());
  EXPECT_EQ(secrets->get("bundle"), docdb::Value("sealed"));
  EXPECT_EQ(secrets->as_object().size(), 2u);  // id and bundle only
}

TEST_F(ThreadCommands, FullThreadByAnyFormOfItsIdAndNullWhenMissing) {
  ThreadData t = source_thread();
  save(t);
  Value expected = codec::to_value(t);
  for (const char* id : {"src", "  src ", "thread:src"}) EXPECT_EQ(full(id), expected) << id;
  EXPECT_TRUE(full("nothing").is_null());
  // A table without a key is answered like a missing thread, not as an error.
  EXPECT_TRUE(full("thread:").is_null());
}

TEST_F(ThreadCommands, ListFiltersAndHidesButFullThreadDoesNot) {
  save(thread_from(R"({"id": "a", "title": "Alpha", "timestampCreated": 1, "workspaceId": "w1"})"));
  save(thread_from(R"({"id": "b", "title": "Beta", "timestampCreated": 2, "workspaceId": "w1", "groupIds": ["g1"],
                      "messages": [{"role": "user", "content": [{"type": "text", "content": "x"}]}],
                      "settings": {"creativity": 1, "systemPrompt": "own"}})"));
  save(thread_from(R"({"id": "c", "title": "Gamma", "timestampCreated": 3, "groupIds": ["g2"]})"));
  save(thread_from(R"({"id": "h", "title": "Hidden alpha", "timestampCreated": 4, "workspaceId": "w1",
                      "extensionContext": {"hiddenFromMainThreadList": true}})"));
  // The flag here is the text "true" and not the boolean, so this thread stays listed.
  save(thread_from(R"({"id": "s", "title": "Shown", "timestampCreated": 0,
                      "extensionContext": {"hiddenFromMainThreadList": "true"}})"));
  using T = std::vector<std::string>;
  // Newest creation time first: 3, 2, 1, 0. The hidden thread has time 4 and would lead the list.
  EXPECT_EQ(listed(), (T{"Gamma", "Beta", "Alpha", "Shown"}));
  // The search ignores letter case. "Hidden alpha" matches as well but stays out.
  EXPECT_EQ(listed("alpha"), (T{"Alpha"}));
  EXPECT_EQ(listed({}, " workspace:w1"), (T{"Beta", "Alpha"}));
  // A thread without groups passes the group filter. Alpha has none and stays, Beta is in g1 and
  // goes, and Gamma is in g2 but outside w1.
  EXPECT_EQ(listed({}, "w1", std::vector<std::string>{"g2"}), (T{"Alpha"}));
  // An empty group list means no filter, not a filter that nothing passes.
  EXPECT_EQ(listed({}, {}, std::vector<std::string>{}), listed());
  EXPECT_EQ(listed({}, "nowhere"), (T{}));
  auto list = get_thread_list::get_thread_list(db_, {}, {}, {});
  ASSERT_TRUE(list.ok());
  // Index 1 is Beta, right after Gamma. It was saved with a message and its own prompt, but a list
  // item carries neither: the messages are empty and the settings are the defaults. The full
  // thread below still has its prompt.
  const Value beta = codec::to_value((*list)[1]);
  EXPECT_EQ(beta["id"], "b");
  EXPECT_EQ(beta["messages"], Value::array());
  EXPECT_EQ(beta["settings"]["systemPrompt"], default_system_prompt());
  EXPECT_EQ(full("h")["title"], "Hidden alpha");
  EXPECT_EQ(full("b")["settings"]["systemPrompt"], "own");

  // The answer is the items' field-order texts in one array, marked as the writer's own text (so
  // the shell does not parse it again).
  shell::WrittenJson answer = reply_list(*list);
  // Joined by hand from each item's own text, as a check on reply_list that does not use it.
  std::string items;
  for (const auto& t : *list) items += (items.empty() ? "" : ",") + codec::to_text(t);
  EXPECT_EQ(answer.text, "[" + items + "]");
  EXPECT_TRUE(answer.from_writer);

  // The command's answer, written straight from the rows one thread at a time, is that same text
  // for every filter (hidden threads left out, newest first).
  struct Filter {
    std::optional<std::string> search, ws;
    std::optional<std::vector<std::string>> groups;
  };
  for (const Filter& f : {Filter{}, Filter{"alpha", {}, {}}, Filter{{}, " workspace:w1", {}},
                          Filter{{}, "w1", std::vector<std::string>{"g2"}}, Filter{{}, "nowhere", {}}}) {
    auto whole = get_thread_list::get_thread_list(db_, f.search, f.ws, f.groups);
    auto streamed = get_thread_list::thread_list_pieces(db_, f.search, f.ws, f.groups);
    // The pieces have to be gathered before text is compared, and a failure while producing one
    // shows up here.
    ASSERT_TRUE(whole.ok() && shell::gather_pieces(streamed).ok());
    EXPECT_EQ(streamed.text, reply_list(*whole).text) << f.search.value_or("") << f.ws.value_or("");
    EXPECT_TRUE(streamed.from_writer);
  }
}

// A list of several megabytes, its pieces gathered (in blocks, put together at the end) as every
// way out but the headless shell's takes them, is the same text as the list written whole, and
// leaves room after it for the answer line's framing; a damaged record among the rows is left out
// of it all the same.
TEST_F(ThreadCommands, LongListIsTheSameTextAsTheWholeList) {
  constexpr int kThreads = 2000;  // about 6 KB each with the built-in system prompt
  // Eight inserts of 250 rows each, in place of 2000 separate saves.
  for (int start = 0; start < kThreads; start += 250) {
    docdb::Array rows;
    for (int i = start; i < start + 250; ++i) {
      auto t = StoredThreadData::make_default();
      t.id = RecordId{"thread", "t" + std::to_string(i)};
      // 7919 shares no factor with 2000, so the remainders hit each number from 0 to 1999 once.
      // Thread 1 gets 1919 and thread 2 gets 1838, which makes all times distinct and the answer's
      // order unlike the order of insertion.
      t.timestamp_created = static_cast<uint64_t>((i * 7919) % kThreads);
      // Titles of varying length, so items end anywhere in a block.
      t.title = "Thread \u00e9 " + std::string(static_cast<size_t>(i % 37) * 11, 'x');
      // Hides the threads 7, 57, 107 and so on up to 1957, which is 40 of the 2000.
      if (i % 50 == 7) t.extension_context = parse(R"({"hiddenFromMainThreadList": true})");
      auto value = thread_into_value(t);
      ASSERT_TRUE(value.ok());
      // The row carries its record id, so it is stored under the chosen key.
      value->as_object()["id"] = docdb::Value(docdb::RecordId{"thread", t.id->key});
      rows.push_back(std::move(value).value());
    }
    auto added = db_.query("INSERT INTO thread $rows", {{"rows", docdb::Value(std::move(rows))}});
    ASSERT_TRUE(added.ok() && added->front().ok());
  }
  // The number in the title keeps this record from reading as a thread. Its time 999 puts it among
  // the others and not at an end of the list.
  ASSERT_TRUE(db_.query("CREATE thread:bad CONTENT {title: 5, timestampCreated: 999}").ok());
  auto whole = get_thread_list::get_thread_list(db_, {}, {}, {});
  ASSERT_TRUE(whole.ok());
  // 2000 less the 40 hidden ones is 1960. The damaged record is not counted either.
  EXPECT_EQ(whole->size(), static_cast<size_t>(kThreads - kThreads / 50));
  const std::string expected = reply_list(*whole).text;
  ASSERT_GT(expected.size(), size_t{2} * (4 << 20));  // three blocks at least
  auto streamed = get_thread_list::thread_list_pieces(db_, {}, {}, {});
  ASSERT_TRUE(shell::gather_pieces(streamed).ok());
  // Compared as a plain bool so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(streamed.text == expected) << streamed.text.size() << " bytes for " << expected.size();
  EXPECT_TRUE(streamed.from_writer);
  // With 64 bytes to spare, a short ending can be appended without moving the whole text to a
  // larger buffer.
  EXPECT_GE(streamed.text.capacity(), streamed.text.size() + 64);
}

TEST_F(ThreadCommands, DeleteRemovesTheThreadAloneAndMissingIsNoError) {
  save(source_thread());
  auto copy = create_text_only_conversation_copy::create_text_only_conversation_copy(db_, "src", {});
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(delete_thread::delete_thread(db_, "nothing").value().is_null());
  EXPECT_TRUE(delete_thread::delete_thread(db_, " thread:src ").value().is_null());
  EXPECT_TRUE(full("src").is_null());
  Value child = full(*copy->id);
  // The copy survives and still names its parent, although that thread is gone. A reader of
  // parentThreadId must expect a link that leads nowhere.
  EXPECT_EQ(child["parentThreadId"], "src");
}

TEST_F(ThreadCommands, TextOnlyCopyTakesTheConversationWithoutImages) {
  save(source_thread());
  auto made = create_text_only_conversation_copy::create_text_only_conversation_copy(db_, "src", {});
  ASSERT_TRUE(made.ok()) << made.error().dump();
  ThreadData copy = *made;
  EXPECT_EQ(copy.id->size(), 16u);
  EXPECT_EQ(copy.title, "Trip (text-only copy)");
  EXPECT_EQ(copy.parent_thread_id, "src");
  EXPECT_EQ(copy.workspace_id, "w1");
  // Groups and extension context are left behind. The hidden flag lives in the latter, which is
  // why the copy shows up in the list below.
  EXPECT_TRUE(copy.group_ids.empty());
  EXPECT_EQ(copy.extension_context, std::nullopt);
  EXPECT_EQ(copy.files, (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(copy.preferred_language, "de");
  EXPECT_EQ(copy.original_agent_id, "ag");
  EXPECT_EQ(copy.settings, (ThreadSettings{3, "S"}));
  EXPECT_EQ(copy.model_settings, parse(R"({"m": 1})"));
  const ThreadData src = source_thread();
  ASSERT_EQ(copy.messages.size(), 4u);
  EXPECT_EQ(copy.messages[0], src.messages[0]);
  // This message held no text besides its image, so a note takes the image's place. The next one
  // still has "this one" and gets no note.
  EXPECT_EQ(codec::to_value(copy.messages[1].content),
            parse(R"([{"type": "reasoning", "content": "r"}, {"type": "text", "content": "[Image removed in this text-only copy]"}])"));
  EXPECT_EQ(codec::to_value(copy.messages[2].content), parse(R"([{"type": "text", "content": "this one"}])"));
  EXPECT_EQ(copy.messages[3], src.messages[3]);
  EXPECT_EQ(stored("src"), src);  // the source is only read
  EXPECT_EQ(listed(), (std::vector<std::string>{copy.title}));  // hidden source, listed copy

  // A workspace given by the caller replaces the one of the source. The title's suffix is added
  // again on each copy, with no check for one already there.
  auto elsewhere = create_text_only_conversation_copy::create_text_only_conversation_copy(db_, *copy.id, "w9");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->workspace_id, "w9");
  EXPECT_EQ(elsewhere->title, "Trip (text-only copy) (text-only copy)");
  EXPECT_EQ(elsewhere->parent_thread_id, *copy.id);
  EXPECT_EQ(create_text_only_conversation_copy::create_text_only_conversation_copy(db_, "gone", {}).error(),
            Value("parent thread not found"));
}

TEST_F(ThreadCommands, SubThreadTakesTheMessagesUpToTheIndex) {
  save(source_thread());
  using create_subthread_from_messages::create_subthread_from_messages;
  // The index is inclusive: 0 takes one message and 3 takes all four.
  auto first = create_subthread_from_messages(db_, "src", 0, {});
  ASSERT_TRUE(first.ok()) << first.error().dump();
  ThreadData sub = *first;
  EXPECT_EQ(sub.title, "Where to go in spring?");
  ASSERT_EQ(sub.messages.size(), 1u);
  EXPECT_EQ(sub.parent_thread_id, "src");
  // Unlike the text-only copy, a sub-thread does not inherit the workspace. It has one when the
  // caller names it, as "w2" below.
  EXPECT_EQ(sub.workspace_id, std::nullopt);
  EXPECT_TRUE(sub.files.empty() && sub.group_ids.empty());
  EXPECT_EQ(sub.preferred_language, std::nullopt);
  EXPECT_EQ(sub.settings, (ThreadSettings{3, "S"}));
  EXPECT_EQ(sub.original_agent_id, "ag");

  auto all = create_subthread_from_messages(db_, "thread:src", 3, "w2");
  ASSERT_TRUE(all.ok());
  ThreadData whole = *all;
  EXPECT_EQ(whole.messages, source_thread().messages);  // images, reasoning and tool calls included
  // The title comes from the message at the index, the last one taken. Here that is the
  // assistant's tool call and not the opening question.
  EXPECT_EQ(whole.title, "Assistant response");
  EXPECT_EQ(whole.workspace_id, "w2");

  EXPECT_EQ(create_subthread_from_messages(db_, "src", 4, {}).error(), Value("message index out of range"));
  EXPECT_EQ(create_subthread_from_messages(db_, "nope", 0, {}).error(), Value("parent thread not found"));
  save(thread_from(R"({"id": "empty"})"));
  // A thread without messages has no valid index, not even 0.
  EXPECT_EQ(create_subthread_from_messages(db_, "empty", 0, {}).error(), Value("message index out of range"));
  EXPECT_EQ(listed().size(), 3u);  // empty thread and the two sub-threads; the source stays hidden
}

TEST_F(ThreadCommands, SavedThreadsSurviveARestart) {
  save(source_thread());
  Value before = full("src");
  reopen();
  EXPECT_EQ(full("src"), before);
}

TEST_F(ThreadCommands, ConcurrentSavesLeaveOneWholeVersion) {
  constexpr int kWriters = 8;
  std::vector<ThreadData> versions;
  for (int i = 0; i < kWriters; ++i) {
    // All versions share creation time 1. The stored time is kept on later saves, so with
    // differing times the survivor could match none of the versions.
    ThreadData t = thread_from(R"({"id": "same", "timestampCreated": 1})");
    t.title = "version " + std::to_string(i);
    t.timestamp_updated = static_cast<uint64_t>(i);
    // Version i has i + 1 messages, each naming its version, so a record mixed from two saves
    // would equal none of them.
    for (int m = 0; m <= i; ++m)
      t.messages.push_back(Message{{TextPart{std::to_string(i) + ":" + std::to_string(m)}}, "user", {}, {}, {}});
    versions.push_back(std::move(t));
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  // The rounds do not wait for each other, so up to 24 writers run at once on the same record.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // Each writer works through its own copy of the handle.
        docdb::Database handle = db_;
        if (!update_thread::update_thread(handle, versions[i]).ok()) ++failures;
      });
  for (auto& w : writers) w.join();
  // A save that collides with another must still succeed in the end and not report the conflict.
  EXPECT_EQ(failures.load(), 0);
  ThreadData now = stored("same");
  // Any version may come last, so the test asks that the survivor is one of them in full.
  EXPECT_NE(std::find(versions.begin(), versions.end(), now), versions.end()) << now.title;
}

TEST(ThreadCommandHelpers, SubThreadTitles) {
  // Longer than the limit of 50 bytes and without a space, so it is cut hard at 50.
  const std::string sixty(60, 'a');
  // The cut at 50 falls among the "c"s and then goes back to the space after the 20 "b"s, so no
  // word is left half.
  std::string spaced = std::string(20, 'b') + " " + std::string(39, 'c');
  // The first 49 bytes are "x ", then 47 times "y". A cut at 50 would split the two-byte letter,
  // so it moves back to 49 and from there to the space, which leaves "x...".
  std::string two_byte = "x " + std::string(47, 'y') + "\u00e9" + std::string(9, 'z');  // bytes 50 and 51: é
  struct Case {
    std::string json, title;
  } cases[] = {
      {R"({"role": "assistant", "content": []})", "Assistant response"},
      {R"({"role": "system", "content": [{"type": "text", "content": "hi"}]})", "Conversation"},
      {R"({"role": "User", "content": [{"type": "text", "content": "hi"}]})", "Conversation"},
      {R"({"role": "user", "content": [{"type": "text", "content": "  "}, {"type": "text", "content": " Hello "}]})", "Hello"},
      {R"({"role": "user", "content": [{"type": "image", "base64Data": "", "mediaType": ""}]})", "User message"},
      {R"({"role": "user", "content": [{"type": "reasoning", "content": "thinking"}]})", "User message"},
      {R"({"role": "user", "content": [{"type": "text", "content": ")" + sixty + R"("}]})", std::string(50, 'a') + "..."},
      {R"({"role": "user", "content": [{"type": "text", "content": ")" + spaced + R"("}]})", std::string(20, 'b') + "..."},
      {R"({"role": "user", "content": [{"type": "text", "content": ")" + std::string(50, 'd') + R"("}]})", std::string(50, 'd')},
      {R"({"role": "user", "content": [{"type": "text", "content": ")" + two_byte + R"("}]})", "x..."},
      {R"({"role": "user", "content": [{"type": "text", "content": ")" + std::string(49, 'e') + "\u00e9" + R"("}]})",
       std::string(49, 'e') + "..."},
  };
  // Two more edges of the table: 50 bytes exactly stay whole without dots, and 49 letters with a
  // two-byte one make 51 bytes and lose that letter. Roles match by exact case, so "User" gives
  // "Conversation".
  for (const auto& c : cases)
    EXPECT_EQ(create_subthread_from_messages::title_from_message(message_from(c.json)), c.title) << c.json;
}

TEST(ThreadCommandHelpers, TextOnlyMessages) {
  const std::string image = R"({"type": "image", "base64Data": "AA==", "mediaType": "image/png"})";
  const std::string removed = R"({"type": "text", "content": "[Image removed in this text-only copy]"})";
  // The result is spelled out as null because encoding writes it that way, and the expected text
  // must match.
  const std::string tool = R"({"type": "toolCall", "toolCall": {"name": "t", "arguments": 1, "result": null, "status": "calling"}})";
  struct Case {
    std::string content, expected;
  } cases[] = {
      {R"([{"type": "text", "content": "a"}, )" + image + ", " + image + "]", R"([{"type": "text", "content": "a"}])"},
      {"[" + image + "]", "[" + removed + "]"},
      {"[" + image + ", " + tool + "]", "[" + tool + ", " + removed + "]"},
      {"[" + tool + "]", "[" + tool + "]"},
      {"[]", "[]"},
  };
  // The note is added when an image was removed and no text part remains, and it goes to the end:
  // image and tool call become tool call and note. A tool call alone and an empty message had no
  // image and stay as they are.
  for (const auto& c : cases) {
    // The name, rating and sources are there to show that they pass through untouched.
    Message m = message_from(R"({"role": "user", "agentName": "n", "rating": 1, "sources": [{"file": "f", "content": "c"}], "content": )" +
                             c.content + "}");
    Message out = create_text_only_conversation_copy::strip_images(m);
    EXPECT_EQ(codec::to_value(out.content), parse(c.expected)) << c.content;
    EXPECT_EQ(out.agent_name, "n");
    EXPECT_EQ(out.rating, 1);
    EXPECT_EQ(out.sources.size(), 1u);
  }
}

TEST(ThreadCommandHelpers, GroupIdsForNewThreadsAndForTheList) {
  // The blank text tells the two functions apart. A new thread drops it, while the list's filter
  // keeps it as a group with an empty key, so three texts give two ids in one and three in the
  // other.
  std::vector<std::string> texts{"  ", "g1", "team:g2"};
  EXPECT_EQ(new_thread::parse_group_ids(texts), (std::vector<RecordId>{{"group", "g1"}, {"team", "g2"}}));
  EXPECT_EQ(get_thread_list::group_record_ids(texts),
            (std::vector<RecordId>{{"group", ""}, {"group", "g1"}, {"team", "g2"}}));
  EXPECT_TRUE(new_thread::parse_group_ids({}).empty());
  EXPECT_TRUE(get_thread_list::group_record_ids({}).empty());
}

TEST(ThreadCommandHelpers, CarryOverKeepsIdentityLinksAndCreationTime) {
  ThreadData incoming = thread_from(R"({"id": "in", "timestampCreated": 9, "timestampUpdated": 9, "title": "new",
                                        "workspaceId": "w-in", "parentThreadId": "p-in"})");
  // The stored thread has neither workspace nor parent. Their absence is carried over too, so the
  // incoming "w-in" and "p-in" are discarded and not used to fill the gap.
  ThreadData kept = thread_from(R"({"id": "st", "timestampCreated": 1, "timestampUpdated": 1, "title": "old"})");
  ThreadData out = update_thread::carry_over_links(incoming, kept);
  EXPECT_EQ(out.id, "st");
  EXPECT_EQ(out.timestamp_created, 1u);
  EXPECT_EQ(out.workspace_id, std::nullopt);
  EXPECT_EQ(out.parent_thread_id, std::nullopt);
  EXPECT_EQ(out.timestamp_updated, 9u);
  EXPECT_EQ(out.title, "new");
  ThreadData plain = thread_from(R"({"messages": [{"role": "user", "content": []}]})");
  // A message without content has nothing to join and must come through unchanged, not be dropped.
  EXPECT_EQ(update_thread::rebuild_messages(plain), plain);
}

}  // namespace
}  // namespace qel::commands
