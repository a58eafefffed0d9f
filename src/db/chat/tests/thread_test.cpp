/*
 * Checks how threads and their parts are read from JSON, written back, and moved between interface
 * and storage form, all in memory without a database. Most error cases are pairs of input and
 * expected error given to `check_reads`, where an empty text means that the input must be
 * accepted. Where the value itself matters, `read_ok` returns it for closer checks. Records are
 * read from an object by key or from an array by position, and several tests compare the two,
 * since they differ in what may be left out.
 */
#include "src/db/chat/thread.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace {

using namespace qel::db::chat;
using qel::db::RecordId;
using qel::json::Value;
using qel::testing::check_reads;
using qel::testing::parse_json;
using qel::testing::read_ok;

TEST(ThreadRecord, MissingKeysTakeTheNewThreadsValues) {
  // The default times come from the clock, so a reading before and one after the read bracket
  // them; no exact value can be expected.
  const uint64_t before = thread_clock_now();
  // An empty object and an empty array both leave out every field and must give the same defaults.
  for (auto input : {"{}", "[]"}) {
    const ThreadData t = read_ok<ThreadData>(input);
    const uint64_t after = thread_clock_now();
    EXPECT_GE(t.timestamp_created, before);
    EXPECT_LE(t.timestamp_updated, after);
    EXPECT_EQ(t.title, "No title");
    EXPECT_EQ(t.model_settings, Value::object());
    EXPECT_EQ(t.settings.creativity, 10);
    EXPECT_EQ(t.settings.system_prompt, default_system_prompt());
    EXPECT_FALSE(t.id || t.original_agent_id || t.workspace_id || t.parent_thread_id || t.preferred_language ||
                 t.extension_context);
    EXPECT_TRUE(t.messages.empty() && t.files.empty() && t.group_ids.empty());
  }
  // Read by position: null is the id, 5 the creation time and 6 the update time; the fields after
  // them take their defaults.
  const ThreadData t = read_ok<ThreadData>(R"([null, 5, 6])");
  EXPECT_EQ(t.timestamp_created, 5u);
  EXPECT_EQ(t.timestamp_updated, 6u);
  // Null is a value of its own for `modelSettings` and is kept, while for the optional
  // `extensionContext` it means absent.
  EXPECT_EQ(read_ok<ThreadData>(R"({"modelSettings": null})").model_settings, Value());
  EXPECT_EQ(read_ok<ThreadData>(R"({"extensionContext": null})").extension_context, std::nullopt);
  EXPECT_EQ(read_ok<ThreadData>(R"({"timestampCreated": 1700000000})").timestamp_created, 1700000000u);
  // The largest 64-bit value, 2^64 - 1, has to arrive exactly; a detour through a double would
  // round it.
  EXPECT_EQ(read_ok<ThreadData>(R"({"timestampCreated": 18446744073709551615})").timestamp_created, UINT64_MAX);
}

TEST(ThreadRecord, DefaultSystemPromptIsTheFixedTemplate) {
  const std::string& p = default_system_prompt();
  // Counts bytes after the line ends were converted: 5464 in the source plus 92 added CRs. An edit
  // that alters the template's length, even by one space, has to change this number too.
  EXPECT_EQ(p.size(), 5556u);
  EXPECT_EQ(p.substr(0, 20), "You are Qel Tarvel, ");
  EXPECT_EQ(p.substr(p.size() - 2), "\r\n");
  // Guards the single space before this line end, which an editor that trims lines would remove
  // unnoticed.
  EXPECT_NE(p.find("{{ detected_language }}. \r\n"), std::string::npos);
  // A blank line in the converted text is CR LF CR LF, so two adjacent line feeds would reveal a
  // missing CR.
  EXPECT_EQ(p.find("\n\n"), std::string::npos);
}

TEST(ThreadRecord, ErrorsAtAnyDepthEndTheRead) {
  // The inside of a valid message without its braces, so that a case can append one more key and
  // be sure that this key causes the error.
  const std::string msg = R"("content": [{"type": "text", "content": "hi"}], "role": "user")";
  // Numbers are judged by form as well as value: 1e3 is whole but written as floating point, so it
  // is refused. Limits are tried on both sides where it matters, such as rating 127 accepted and
  // 128 refused. By position a thread has 14 fields, so 15 elements are too many. A message array
  // may stop before `sources`, the fifth field, but `agentName` and `rating` must be there as
  // null, although both may be left out by key.
  check_reads<ThreadData>({
      {R"({"title": null})", "invalid type: null, expected a string"},
      {R"({"messages": null})", "invalid type: null, expected a sequence"},
      {R"({"settings": null})", "invalid type: null, expected struct ThreadSettings"},
      {R"({"timestampCreated": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timestampCreated": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"timestampCreated": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"timestampCreated": null})", "invalid type: null, expected u64"},
      {R"({"settings": {}})", "missing field `creativity`"},
      {R"({"settings": {"creativity": 3}})", "missing field `systemPrompt`"},
      {R"({"settings": {"creativity": 256, "systemPrompt": ""}})", "invalid value: integer `256`, expected u8"},
      {R"({"settings": {"creativity": 0.5, "systemPrompt": ""}})", "invalid type: floating point `0.5`, expected u8"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"([null,1,2,[],"t",{},{"creativity":1,"systemPrompt":""},null,[],null,[],null,null,null,0])",
       "invalid length 15, expected fewer elements in array"},
      {R"("thread")", "invalid type: string \"thread\", expected struct ThreadData"},
      {R"({"messages": [{"role": "user"}]})", "missing field `content`"},
      {R"({"messages": [{"content": []}]})", "missing field `role`"},
      {R"({"messages": [[[], "user"]]})", "invalid length 3, expected struct Message with 5 elements"},
      {R"({"messages": [[[], "user", null, null]]})", ""},
      {R"({"messages": [{)" + msg + R"(, "rating": 127}]})", ""},
      {R"({"messages": [{)" + msg + R"(, "rating": 128}]})", "invalid value: integer `128`, expected i8"},
      {R"({"messages": [{)" + msg + R"(, "rating": -129}]})", "invalid value: integer `-129`, expected i8"},
      {R"({"messages": [{)" + msg + R"(, "rating": 1.0}]})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"messages": [{)" + msg + R"(, "sources": null}]})", "invalid type: null, expected a sequence"},
      {R"({"messages": [{)" + msg + R"(, "sources": [{"file": "f"}]}]})", "missing field `content`"},
      {R"({"messages": [{)" + msg + R"(, "sources": [[]]}]})", "invalid length 0, expected struct Source with 2 elements"},
      {R"({"messages": [{"content": [{"type": "text", "text": "hi"}], "role": "user"}]})", "missing field `content`"},
  });
}

TEST(ThreadRecord, MessagePartsAreTaggedByType) {
  // The tag may stand anywhere in an object but must come first in an array. Lengths in the array
  // errors do not count it: ["image", "AA==", "image/png"] has length 2 of 3, because the file
  // name needs at least a null there. A status is accepted as a name, as an object with that name
  // as its single key, or as an index; with three statuses the indexes end at 2, so 3 is refused.
  check_reads<MessageContent>({
      {R"({"type": "text", "content": "hi"})", ""},
      {R"({"content": "hi", "type": "reasoning", "other": 1})", ""},
      {R"({"type": "image", "base64Data": "AA==", "mediaType": "image/png"})", ""},
      {R"({"type": "image", "base64Data": "AA=="})", "missing field `mediaType`"},
      {R"(["image", "AA==", "image/png"])", "invalid length 2, expected struct variant MessageContent::Image with 3 elements"},
      {R"(["image", "AA==", "image/png", null])", ""},
      {R"(["text", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["toolCall"])", "invalid length 0, expected struct variant MessageContent::ToolCall with 1 element"},
      {R"({"type": "video"})", "unknown variant `video`, expected one of `text`, `reasoning`, `toolCall`, `image`"},
      {R"({"type": 5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"content": "x"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MessageContent"},
      {R"({"type": "toolCall"})", "missing field `toolCall`"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "status": "calling"}})", "missing field `arguments`"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": "done"}})",
       "unknown variant `done`, expected one of `calling`, `completed`, `failed`"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": 3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": -1}})",
       "invalid type: integer `-1`, expected string or map"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": 1.5}})",
       "invalid type: floating point `1.5`, expected string or map"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": true}})",
       "invalid type: boolean `true`, expected string or map"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": {"calling": null}}})", ""},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": {}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": {"failed": null, "calling": null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": {"done": null}}})",
       "unknown variant `done`, expected one of `calling`, `completed`, `failed`"},
      {R"({"type": "toolCall", "toolCall": ["n", {}, null, "failed", 1]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type": "toolCall", "toolCall": ["n", {}, null, "failed"]})", ""},
  });
  const auto image = read_ok<MessageContent>(R"({"type": "image", "base64Data": "AA==", "mediaType": "m"})");
  EXPECT_EQ(std::get<ImagePart>(image).file_name, std::nullopt);
  // A file name that was not given is written as an explicit null, not left out.
  EXPECT_EQ(qel::codec::to_text(image), R"({"type":"image","base64Data":"AA==","mediaType":"m","fileName":null})");
  const auto call = read_ok<MessageContent>(
      R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": 1}})");
  // Indexes count from zero in the order calling, completed, failed, so 1 is `Completed`.
  EXPECT_EQ(std::get<ToolCallPart>(call).tool_call.status, ToolCallStatus::Completed);
  const auto keyed = read_ok<MessageContent>(
      R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": {"failed": null}}})");
  EXPECT_EQ(std::get<ToolCallPart>(keyed).tool_call.status, ToolCallStatus::Failed);
  // Whatever form the status was read in, it is written as its name, and the missing result
  // becomes null.
  EXPECT_EQ(qel::codec::to_text(call),
            R"({"type":"toolCall","toolCall":{"name":"n","arguments":null,"result":null,"status":"completed"}})");
}

TEST(ThreadRecord, WritesEveryFieldInDeclarationOrder) {
  // The keys are deliberately out of order, with an unknown key at the thread level and another
  // inside the message; neither may cause an error or show up in the output.
  const char* input = R"({"title": "T", "timestampCreated": 1, "timestampUpdated": 2, "unknown": 1,
      "settings": {"creativity": 7, "systemPrompt": "p"}, "groupIds": ["g"], "modelSettings": {"b": 1, "a": 2},
      "messages": [{"content": [{"type": "text", "content": "hi"}], "role": "user", "x": 1}]})";
  const ThreadData t = read_ok<ThreadData>(input);
  const std::string text = qel::codec::to_text(t);
  // Record fields come out in a fixed order, whatever the input's order. The free-form
  // `modelSettings` has no declared fields and is written with sorted keys, so {"b": 1, "a": 2}
  // turns into a before b.
  EXPECT_EQ(text,
            R"({"id":null,"timestampCreated":1,"timestampUpdated":2,"messages":[{"content":[{"type":"text",)"
            R"("content":"hi"}],"role":"user","agentName":null,"rating":null,"sources":[]}],"title":"T",)"
            R"("modelSettings":{"a":2,"b":1},"settings":{"creativity":7,"systemPrompt":"p"},"originalAgentId":null,)"
            R"("files":[],"workspaceId":null,"groupIds":["g"],"parentThreadId":null,"preferredLanguage":null,)"
            R"("extensionContext":null})");
  // Reading back through the text and through the value tree must both give an equal thread,
  // defaults included.
  EXPECT_EQ(*qel::codec::from_text<ThreadData>(text), t);
  EXPECT_EQ(qel::codec::from_value<ThreadData>(qel::codec::to_value(t)).value(), t);
  // The debug form uses the member name `system_prompt`, not the JSON key `systemPrompt`.
  EXPECT_EQ(debug_text(ThreadSettings{7, "p"}), "ThreadSettings { creativity: 7, system_prompt: \"p\" }");
}

TEST(ThreadRecord, StorageFormLinksAreRecordIdsAndLeaveAsKeys) {
  // This codec takes a link only as an object of `table` and `key` or as the matching pair, with
  // the key wrapped under "String". The short text "thread:abc" is refused here, although
  // `thread_from_record` accepts it in a database record, so the two readers cannot stand in for
  // each other.
  check_reads<StoredThreadData>({
      {R"({"id": {"table": "thread", "key": {"String": "abc"}}})", ""},
      {R"({"id": ["thread", {"String": "abc"}]})", ""},
      {R"({"id": null, "groupIds": []})", ""},
      {R"({"id": "thread:abc"})", "invalid type: string \"thread:abc\", expected struct RecordId"},
      {R"({"groupIds": null})", "invalid type: null, expected a sequence"},
      {R"({"workspaceId": {"table": "w"}})", "missing field `key`"},
  });
  StoredThreadData s = read_ok<StoredThreadData>(
      R"({"id": {"table": "thread", "key": {"String": "t1"}}, "originalAgentId": ["agent", {"String": "a1"}],
          "groupIds": [{"table": "group", "key": {"String": "g1"}}, {"table": "team", "key": {"String": "g2"}}]})");
  EXPECT_EQ(s.id, (RecordId{"thread", "t1"}));
  // The object form is used on writing, even for links read as a pair; "key" precedes "table"
  // because the keys are sorted.
  EXPECT_EQ(qel::json::dump(qel::codec::to_value(s)["groupIds"][0]), R"({"key":{"String":"g1"},"table":"group"})");
  const ThreadData t = thread_to_interface_form(s);
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.original_agent_id, "a1");
  EXPECT_EQ(t.workspace_id, std::nullopt);
  // Both groups leave as bare keys, so the interface can no longer tell that "g2" came from
  // `team`.
  EXPECT_EQ(t.group_ids, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(t.timestamp_created, s.timestamp_created);
}

TEST(ThreadRecord, HiddenOnlyForTheLiteralTrue) {
  // The flag counts only as a JSON true, under the exact key, at the top level of the context
  // object. The number 1, the text "true", other capitals, a nested object and an enclosing array
  // must each leave the thread visible, so a malformed context never hides one.
  struct Case {
    const char* context;
    bool hidden;
  } cases[] = {
      {R"({"hiddenFromMainThreadList": true})", true},
      {R"({"hiddenFromMainThreadList": false})", false},
      {R"({"hiddenFromMainThreadList": null})", false},
      {R"({"hiddenFromMainThreadList": 1})", false},
      {R"({"hiddenFromMainThreadList": "true"})", false},
      {R"({"HiddenFromMainThreadList": true})", false},
      {R"({"nested": {"hiddenFromMainThreadList": true}})", false},
      {R"([{"hiddenFromMainThreadList": true}])", false},
  };
  for (const auto& c : cases) {
    ThreadData t;
    t.extension_context = parse_json(c.context);
    EXPECT_EQ(is_hidden_from_thread_list(t), c.hidden) << c.context;
  }
  // A thread without any context is visible too, so the check has to cope with an empty optional.
  EXPECT_FALSE(is_hidden_from_thread_list(ThreadData{}));
}

}  // namespace
