/*
 * Pins down how records are read from JSON and written back, to the exact wording of the errors.
 * Input takes two roads: J parses text to a Value that from_value reads, while from_text reads the
 * record straight from text and adds line and column to its errors. Tables pair an input with the
 * error it must give, an empty string standing for success. One test sends a thread out through
 * to_text and to_value and compares what reads back.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/repeated_keys.h"
#include "common/tests/codec_fixtures.h"
#include "testing/record_cases.h"

namespace {

using namespace fixtures;
using qel::json::Value;

Value J(std::string_view text) { return qel::testing::parse_json(text); }
using qel::testing::read_error;
using qel::testing::check_reads;

TEST(RecordCodec, SourceFollowsTheCommonRules) {
  // Array elements fill the fields by position, and a short array reports the position of the
  // first element it lacks: 1 for `["a"]`. Types are checked before surplus length, so `["a", 5,
  // "c"]` names the 5. When both fields are absent from an object, the one declared first is
  // named.
  check_reads<Source>({
      {R"(["a", "b"])", ""},
      {R"([])", "invalid length 0, expected struct Source with 2 elements"},
      {R"(["a"])", "invalid length 1, expected struct Source with 2 elements"},
      {R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a", 5, "c"])", "invalid type: integer `5`, expected a string"},
      {R"({"content": 1, "file": 2})", "invalid type: integer `1`, expected a string"},
      {R"({})", "missing field `file`"},
      {R"({"file": "f"})", "missing field `content`"},
      {R"({"file": "f", "content": "c", "File": 3})", ""},
      {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected struct Source"},
      {R"(null)", "invalid type: null, expected struct Source"},
      {R"(true)", "invalid type: boolean `true`, expected struct Source"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct Source"},
  });
  // Keys match by exact case, so `File` is unknown and skipped, and its 3 never reaches the string
  // field.
  auto s = qel::codec::from_value<Source>(J(R"({"file": "f", "content": "c", "File": 3})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Source{"f", "c"}));
}

TEST(RecordCodec, MessageAndSettingsPresenceAndRanges) {
  // The reported length is the position of the first required element, not the count given. `[[],
  // "user"]` has two elements, yet the error says 3: agentName at position 2 may be left off,
  // rating at 3 may not, though an object may omit it. The fallback to an empty sources covers an
  // absent field but not a null one. rating spans -128 to 127, and 1.0 counts as a floating point
  // number.
  check_reads<Message>({
      {R"([[], "user"])", "invalid length 3, expected struct Message with 5 elements"},
      {R"([[], "user", null, null])", ""},
      {R"({"content": [], "role": "user"})", ""},
      {R"({"content": [], "role": "user", "rating": 127})", ""},
      {R"({"content": [], "role": "user", "rating": 128})", "invalid value: integer `128`, expected i8"},
      {R"({"content": [], "role": "user", "rating": -129})", "invalid value: integer `-129`, expected i8"},
      {R"({"content": [], "role": "user", "rating": 1.0})", "invalid type: floating point `1.0`, expected i8"},
      {R"({"content": [], "role": "user", "sources": null})", "invalid type: null, expected a sequence"},
      {R"({"content": []})", "missing field `role`"},
  });
  auto m = qel::codec::from_value<Message>(J(R"({"content": [], "role": "user"})"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->agent_name);
  EXPECT_FALSE(m->rating);
  EXPECT_TRUE(m->sources.empty());

  check_reads<ThreadSettings>({
      {R"({"creativity": 255, "systemPrompt": "p"})", ""},
      {R"({"creativity": 256, "systemPrompt": "p"})", "invalid value: integer `256`, expected u8"},
      {R"({"creativity": -1, "systemPrompt": "p"})", "invalid value: integer `-1`, expected u8"},
      {R"({"creativity": 0.5, "systemPrompt": "p"})", "invalid type: floating point `0.5`, expected u8"},
      {R"({"creativity": "5", "systemPrompt": "p"})", "invalid type: string \"5\", expected u8"},
      {R"({"creativity": 1})", "missing field `systemPrompt`"},
  });
}

TEST(RecordCodec, InternallyTaggedMessageContent) {
  // In array form the tag is the first element and is not counted: `["image", "AA==",
  // "image/png"]` holds two fields, so the absent fileName is reported as length 2. Surplus
  // elements get another wording here than in a plain record, such as `expected 1 element in
  // sequence`. The free-form `arguments` may be null but must be present.
  check_reads<MessageContent>({
      {R"({"type": "text", "content": "hi"})", ""},
      {R"({"type": "text", "text": "hi"})", "missing field `content`"},
      {R"({"type": "video"})", "unknown variant `video`, expected one of `text`, `reasoning`, `toolCall`, `image`"},
      {R"({"text": "hi"})", "missing field `type`"},
      {R"({"type": 5, "content": "x"})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type": "image", "base64Data": "AA==", "mediaType": "image/png"})", ""},
      {R"({"type": "image", "base64Data": "AA=="})", "missing field `mediaType`"},
      {R"(["image", "AA==", "image/png"])", "invalid length 2, expected struct variant MessageContent::Image with 3 elements"},
      {R"(["image", "AA==", "image/png", null])", ""},
      {R"(["text", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MessageContent"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": "done"}})",
       "unknown variant `done`, expected one of `calling`, `completed`, `failed`"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "arguments": null, "status": 1}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type": "toolCall", "toolCall": {"name": "n", "status": "failed"}})", "missing field `arguments`"},
      {R"({"type": "toolCall", "toolCall": ["n", {}, null, "calling", 1]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type": "toolCall", "toolCall": ["n", {}, null]})",
       "invalid length 3, expected struct ToolCallInfo with 4 elements"},
  });
  auto image = qel::codec::from_value<MessageContent>(
      J(R"({"type": "image", "base64Data": "AA==", "mediaType": "image/png"})"));
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(std::get<ImagePart>(*image), (ImagePart{"AA==", "image/png", std::nullopt}));
  auto text = qel::codec::from_value<MessageContent>(J(R"(["reasoning", "why"])"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::get<ReasoningPart>(*text).content, "why");
}

TEST(RecordCodec, ThreadWithRecordDefault) {
  // An absent field comes from the default thread, so none is reported missing at this level.
  // Nested records get no such help: settings with creativity alone lacks `systemPrompt`. Null is
  // not absence, so title and files refuse it. The full array has 14 elements, and a fifteenth
  // fails.
  check_reads<ThreadData>({
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"([null, 1, 2, [], "t", {}, {"creativity": 1, "systemPrompt": "p"}, null, [], null, [], null, null, null])", ""},
      {R"([null, 1, 2, [], "t", {}, {"creativity": 1, "systemPrompt": "p"}, null, [], null, [], null, null, null, 0])",
       "invalid length 15, expected fewer elements in array"},
      {R"({"title": null})", "invalid type: null, expected a string"},
      {R"({"files": null})", "invalid type: null, expected a sequence"},
      {R"({"timestampCreated": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"timestampCreated": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"settings": {"creativity": 3}})", "missing field `systemPrompt`"},
      {R"({"messages": [{"content": [], "role": "u", "rating": 128}]})", "invalid value: integer `128`, expected i8"},
      {R"(5)", "invalid type: integer `5`, expected struct ThreadData"},
  });
  for (std::string_view empty : {"{}", "[]"}) {
    auto t = qel::codec::from_value<ThreadData>(J(empty));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, default_thread());
  }
  // Three elements fill id and the two timestamps; title, fifth in order, lies past the end of the
  // array and keeps the default's text.
  auto t = qel::codec::from_value<ThreadData>(J(R"([null, 5, 6])"));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->id);
  EXPECT_EQ(t->timestamp_created, 5u);
  EXPECT_EQ(t->timestamp_updated, 6u);
  EXPECT_EQ(t->title, "No title");

  // The two nulls end differently: modelSettings is free-form JSON, so null is stored and
  // displaces the default `{}`, while extensionContext is optional and becomes empty.
  auto nulls = qel::codec::from_value<ThreadData>(J(R"({"modelSettings": null, "extensionContext": null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->model_settings.is_null());
  EXPECT_FALSE(nulls->extension_context);
}

TEST(RecordCodec, WritersKeepDeclarationOrderAndNulls) {
  ThreadData t = default_thread();
  t.id = "t1";
  Message m;
  m.role = "assistant";
  m.content.push_back(TextPart{"hi"});
  // The arguments go in as b, a and come out as a, b: free-form objects are rendered in key order,
  // record fields in declaration order. The empty result is written as null, not dropped.
  m.content.push_back(ToolCallPart{ToolCallInfo{"calc", J(R"({"b":1,"a":2})"), std::nullopt, ToolCallStatus::Failed}});
  m.content.push_back(ImagePart{"AA==", "image/png", std::nullopt});
  m.sources.push_back(Source{"f.txt", "c"});
  t.messages.push_back(m);
  t.extension_context = J(R"({"z": [1.5, 0.00001]})");

  const std::string text = qel::codec::to_text(t);
  EXPECT_EQ(text,
            R"({"id":"t1","timestampCreated":1700000000,"timestampUpdated":1700000000,"messages":[{"content":[)"
            R"({"type":"text","content":"hi"},{"type":"toolCall","toolCall":{"name":"calc","arguments":{"a":2,"b":1},)"
            R"("result":null,"status":"failed"}},{"type":"image","base64Data":"AA==","mediaType":"image/png",)"
            R"("fileName":null}],"role":"assistant","agentName":null,"rating":null,"sources":[{"file":"f.txt",)"
            R"("content":"c"}]}],"title":"No title","modelSettings":{},"settings":{"creativity":10,"systemPrompt":)"
            R"("default template"},"originalAgentId":null,"files":[],"workspaceId":null,"groupIds":[],)"
            R"("parentThreadId":null,"preferredLanguage":null,"extensionContext":{"z":[1.5,0.00001]}})");

  // Into a JSON value: same members, keys then in byte order when rendered.
  const Value v = qel::codec::to_value(Source{"f", "c"});
  EXPECT_EQ(qel::json::dump(v), R"({"content":"c","file":"f"})");
  EXPECT_EQ(qel::codec::to_text(Source{"f", "c"}), R"({"file":"f","content":"c"})");

  // Both written forms read back to the same thread, through text and through a value.
  auto from_text = qel::codec::from_value<ThreadData>(J(text));
  ASSERT_TRUE(from_text.ok());
  // Equality holds because an empty optional is written as null and null reads back as empty.
  EXPECT_EQ(*from_text, t);
  auto from_value = qel::codec::from_value<ThreadData>(qel::codec::to_value(t));
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, t);
}

TEST(RecordCodec, ExternallyTaggedModelDownloadEntry) {
  // A parsed Value hands over its keys in byte order, not as typed: with url 1 and outputFile 2
  // the error names the 2, since `outputFile` sorts ahead of `url`. The url must be absolute, so
  // `m.gguf` fails. Unlike a plain record, a variant's fields cannot come as an array. `apiKey`
  // must be present but may be an empty string.
  check_reads<ModelDownloadEntry>({
      {R"({"localFile": {"path": "/m.gguf"}})", ""},
      {R"({"normalHttp": {"url": "http://h/m", "outputFile": "m"}})", "missing field `autoDownload`"},
      {R"({"normalHttp": {"url": "http://h/m", "outputFile": "m", "autoDownload": null}})",
       "invalid type: null, expected a boolean"},
      {R"({"normalHttp": {"url": 1, "outputFile": 2, "autoDownload": true}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"normalHttp": {"url": 1, "outputFile": "m", "autoDownload": true}})",
       "invalid type: integer `1`, expected a string representing an URL"},
      {R"({"normalHttp": {"url": "m.gguf", "outputFile": "m", "autoDownload": true}})",
       "relative URL without a base: \"m.gguf\""},
      {R"({"openAICompatibleAPI": {"model": "m", "baseUrl": "http://h"}})", "missing field `apiKey`"},
      {R"({"openAICompatibleAPI": {"apiKey": "", "model": "m", "baseUrl": "http://h"}})", ""},
      {R"("localFile")", "invalid type: unit variant, expected struct variant"},
      {R"("LocalFile")",
       "unknown variant `LocalFile`, expected one of `normalHttp`, `dashboardArtifact`, `localFile`, "
       "`openAICompatibleAPI`"},
      {R"({"localFile": ["/m"]})", "invalid type: sequence, expected struct variant"},
      {R"({"localFile": {"path": "/m"}, "normalHttp": {}})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({"localFile": {"path": 5}})", "invalid type: integer `5`, expected path string"},
      {R"({"localFile": {"path": "/m", "mmprojPath": 5}})", "invalid type: integer `5`, expected path string"},
  });
  auto entry = qel::codec::from_value<ModelDownloadEntry>(J(R"({"localFile": {"path": "/m.gguf", "extra": 1}})"));
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(qel::codec::to_text(*entry), R"({"localFile":{"path":"/m.gguf","mmprojPath":null}})");
  EXPECT_EQ(qel::json::dump(qel::codec::to_value(ModelDownloadEntry(NormalHttp{{"http://h/"}, "o", true, {}}))),
            R"({"normalHttp":{"autoDownload":true,"mmprojPath":null,"outputFile":"o","url":"http://h/"}})");

  // These variants carry no data, so the bare name is enough, and an object with that name as its
  // one key and null as value reads too.
  check_reads<ModelType>({
      {R"("text2Video")", ""},
      {R"({"other": null})", ""},
      {R"("ChatLlm")",
       "unknown variant `ChatLlm`, expected one of `chatLlm`, `text2Video`, `text2Image`, `textEmbedding`, `other`"},
      {R"([])", "invalid type: sequence, expected string or map"},
  });
  EXPECT_EQ(qel::codec::to_text(std::vector<ModelType>{ModelType::Text2Video, ModelType::Other}),
            R"(["text2Video","other"])");
}

TEST(RecordCodec, SecondKeysShareOneField) {
  using A = ExtensionFilesystemDeleteArgs;
  auto a = qel::codec::from_value<A>(J(R"({"workspaceId": "w", "artifactId": "a", "targetPath": "/x"})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->file_id, "a");
  EXPECT_EQ(a->path, "/x");
  // Both keys of one field together count as a repeat, and the error names the field's main key:
  // `artifactId` beside `fileId` gives a duplicate `fileId`. Second keys also match by exact case,
  // so `ArtifactId` is an unknown key and is ignored. In an array the first element suffices.
  check_reads<A>({
      {R"({"workspaceId": "w", "artifactId": "a", "fileId": "f"})", "duplicate field `fileId`"},
      {R"({"workspaceId": "w", "path": "/a", "targetPath": "/b"})", "duplicate field `path`"},
      {R"({"workspaceId": "w", "ArtifactId": "a"})", ""},
      {R"(["w"])", ""},
      {R"([])", "invalid length 0, expected struct ExtensionFilesystemDeleteArgs with 3 elements"},
      {R"(["w", null, null, null])", "invalid length 4, expected fewer elements in array"},
  });
}

TEST(RecordCodec, ScalarsTuplesAndMaps) {
  using Pair = std::tuple<std::string, std::string>;
  check_reads<Pair>({
      {R"(["a", "b"])", ""},
      {R"(["a"])", "invalid length 1, expected a tuple of size 2"},
      {R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array"},
      {R"({})", "invalid type: map, expected a tuple of size 2"},
  });

  using Map = std::map<std::string, uint32_t>;
  EXPECT_EQ(read_error<Map>(R"({"a": 1, "b": 4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error<Map>(R"([])"), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_error<std::vector<float>>(R"([1, -2, 0.5])"), "");
  EXPECT_EQ(read_error<std::vector<float>>(R"(["1"])"), "invalid type: string \"1\", expected f32");
  // The two ends of int64_t: -2^63 still fits, while 2^63 is one past the maximum and must be
  // refused, not wrapped to a negative number.
  EXPECT_EQ(read_error<int64_t>("-9223372036854775808"), "");
  EXPECT_EQ(read_error<int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_error<std::optional<int32_t>>("null"), "");

  using PagesCodec = qel::codec::OptionalOf<qel::codec::ListOf<qel::codec::Usize>>;
  const Value pages_input = J("[1, -2]");
  qel::json::ValueReader<false> r(pages_input);
  std::optional<std::vector<uint64_t>> pages;
  // The codec is named by hand because the destination type, uint64_t, does not say which integer
  // name to report; Usize makes the error read `usize`. The failure of the second element passes
  // unchanged through the list and the optional around it.
  auto st = PagesCodec::read(r, pages);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid value: integer `-2`, expected usize");

  // Text output prints at float precision and keeps `.0` on whole numbers. A Value holds a double
  // instead, so widening 0.1f in the next check brings out the digits of its rounding error.
  EXPECT_EQ(qel::codec::to_text(std::vector<float>{0.6931472f, 1.0f, 0.8125f}), "[0.6931472,1.0,0.8125]");
  EXPECT_EQ(qel::json::dump(qel::codec::to_value(0.1f)), "0.10000000149011612");
  EXPECT_EQ(qel::codec::invalid_args_text("thread", "save_thread", "missing field `role`"),
            "invalid args `thread` for command `save_thread`: missing field `role`");
}

// A value parsed with the keys its text repeated, read by a borrowed reader that is given them:
// records refuse a repeated key as their text reader does, wherever it lies; free-form values and
// keys no record knows keep the last value given.
TEST(RecordCodec, RepeatedKeysOfAParsedValueReachTheRecordReader) {
  auto err = [](std::string_view text) {
    auto parsed = qel::json::parse_keeping_repeats(text);
    EXPECT_FALSE(parsed.value.is_discarded()) << text;
    // The reader borrows the value and takes a raw pointer to the repeats, so parsed has to
    // outlive the read. That pointer is null when no key was repeated, and the read must then work
    // as usual.
    qel::json::RepeatsReader r(parsed.value, parsed.repeats.get());
    std::vector<Source> out;
    auto read = qel::codec::read(r, out);
    return read.ok() ? std::string() : read.error().message;
  };
  EXPECT_EQ(err(R"([{"file":"a","content":"b"}])"), "");
  // The parsed value alone cannot reveal this error, as its second record holds just the last
  // `file`, "c"; the repeat is known from the table beside it.
  EXPECT_EQ(err(R"([{"file":"a","content":"b"},{"file":"a","file":"c","content":"b"}])"), "duplicate field `file`");
  EXPECT_EQ(err(R"([{"file":"a","content":"b","other":1,"other":2}])"), "");
  // A key given again replaces the value, and the repeats inside the value it replaced.
  auto parsed = qel::json::parse_keeping_repeats(R"({"a":{"x":1,"x":2},"a":{"y":1},"b":[{"z":1},{"z":1,"z":2}]})");
  ASSERT_NE(parsed.repeats, nullptr);
  EXPECT_EQ(parsed.value, qel::json::Value::parse(R"({"a":{"y":1},"b":[{"z":1},{"z":2}]})"));
  // The repeats follow the shape of the value: member steps into a key, element into an array
  // index, and null means nothing was repeated from there down. `a` is marked at the top level,
  // but member("a") is null because the repeated x went away with the first object.
  EXPECT_TRUE(parsed.repeats->repeats("a"));
  EXPECT_EQ(parsed.repeats->member("a"), nullptr);
  EXPECT_EQ(parsed.repeats->member("b")->element(0), nullptr);
  EXPECT_TRUE(parsed.repeats->member("b")->element(1)->repeats("z"));
  // Repeats are counted within one object. The outer `a` and the `a` inside `b` belong to
  // different objects, so nothing is recorded and the pointer is null.
  EXPECT_EQ(qel::json::parse_keeping_repeats(R"({"a":1,"b":[{"a":2}]})").repeats, nullptr);
  // What the plain parser refuses, this refuses too.
  for (std::string_view bad : {"", "{", R"({"a":1,})", "[1] 2", "1e999", "\"x\xff\""}) {
    // Two of these inputs fail on content, not structure: 1e999 is too large for a double, and the
    // byte 0xFF cannot occur in UTF-8. Failure shows as a discarded value, without an exception.
    EXPECT_TRUE(qel::json::parse_keeping_repeats(bad).value.is_discarded()) << bad;
    EXPECT_TRUE(qel::json::Value::parse(bad, nullptr, false).is_discarded()) << bad;
  }
}

// Records read straight from text carry positions and see repeated keys.
TEST(RecordCodec, FromTextPositionsAndRepeats) {
  auto err = [](std::string_view text) {
    auto m = qel::codec::from_text<ExtensionManifest>(text);
    return m.ok() ? std::string() : m.error().message;
  };
  EXPECT_EQ(err("{\n  \"id\": \"a\",\n  \"name\": \"b\",\n  \"version\": \"1\",\n  \"author\": \"x\",\n"
                "  \"description\": \"d\",\n  \"permissions\": [],\n  \"checksum\": null\n}\n"),
            "missing field `entry` at line 9 column 1");
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e"})"), "");
  // Column 14 is the closing quote of the second `id`: the repeat is refused once the key is read,
  // before its value.
  EXPECT_EQ(err(R"({"id":"a","id":"b"})"), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(err(R"({"homepage":{},"homepage":[1],"id":"a","name":"b","version":"1","entry":"e"})"), "");
  // author may be left out, as an earlier check shows, but null does not stand in for that. An
  // error about a value points at its last character: null fills columns 57 to 60.
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e","author":null})"),
            "invalid type: null, expected a string at line 1 column 60");
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e","permissions":"x"})"),
            "invalid type: string \"x\", expected a sequence at line 1 column 64");
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e","permissions":[3]})"),
            "invalid type: integer `3`, expected a string at line 1 column 63");
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e","native":5})"),
            "invalid type: integer `5`, expected struct ExtensionNativeConfig at line 1 column 57");
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e"} {})"), "trailing characters at line 1 column 49");
  EXPECT_EQ(err("[]"), "invalid length 0, expected struct ExtensionManifest with 9 elements at line 1 column 2");
  EXPECT_EQ(err(R"(["a","b","1","x","d"])"),
            "invalid length 5, expected struct ExtensionManifest with 9 elements at line 1 column 21");
  // A surplus element is worded differently when reading from text: it gives `trailing characters`
  // at the element itself, column 39, where a parsed Value reports `expected fewer elements in
  // array`.
  EXPECT_EQ(err(R"(["a","b","1","x","d","e",[],null,null,1])"), "trailing characters at line 1 column 39");
  // The value of an unknown key must still be read to be skipped, so text that ends after
  // `"Version":` fails although the required fields are all there.
  EXPECT_EQ(err(R"({"id":"a","name":"b","version":"1","entry":"e","Version":)"), "EOF while parsing a value at line 1 column 57");
  // The object is never closed, yet the wrong type is reported, because reading stops at the 5
  // before the end of the text matters.
  EXPECT_EQ(err("{\"id\": \"a\", \"name\": 5"), "invalid type: integer `5`, expected a string at line 1 column 21");

  auto m = qel::codec::from_text<ExtensionManifest>(
      R"({"id":"a","name":"b","version":"1","entry":"e","native":{"binaries":[{"id":"x","path":"p"}]}})");
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->native);
  ASSERT_EQ(m->native->binaries.size(), 1u);
  EXPECT_EQ(m->native->binaries[0].protocol, "stdio-json-v1");
  auto empty_native = qel::codec::from_text<ExtensionManifest>(R"({"id":"a","name":"b","version":"1","entry":"e","native":{}})");
  ASSERT_TRUE(empty_native.ok());
  EXPECT_TRUE(empty_native->native && empty_native->native->binaries.empty());

  // The message matches the one from_value gives for `{}`, with the position of the closing brace
  // added.
  auto e = qel::codec::from_text<Source>("{}");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "missing field `file` at line 1 column 2");
}

}  // namespace
