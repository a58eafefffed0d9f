/*
 * Checks how stored chat messages become model history, flat text and token counts, and how
 * extension metadata and web search icons are read or refused. Small builders assemble messages
 * part by part, and shape() renders a converted history as one string, so a table row can state a
 * conversation and its result. Token counting runs against a scripted backend whose on_tokenize
 * callback supplies the counts or an error.
 */
#include "src/model_engine/thread_history.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "src/db/chat/message_text.h"
#include "src/extensions/metadata.h"
#include "src/model_engine/rig_tools/web_search_answer.h"
#include "src/model_engine/tests/scripted_backend.h"

namespace qel::model_engine {
namespace {

using namespace db::chat;

using agent::Role;

// A 1x1 PNG.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

MessageContent text(std::string t) { return TextPart{std::move(t)}; }
MessageContent image(std::optional<std::string> name = std::nullopt) { return ImagePart{kPng, "image/png", name}; }
MessageContent call(std::string name, json::Value args) {
  return ToolCallPart{ToolCallInfo{std::move(name), std::move(args), std::nullopt, ToolCallStatus::Calling}};
}
// The role comes first here but second in Message; the three fields after them stay
// value-initialised.
Message msg(std::string role, std::vector<MessageContent> parts) { return {std::move(parts), std::move(role), {}, {}, {}}; }

// "U:a|[img]" per message: role letter and its contents.
std::string shape(const std::vector<agent::Message>& history) {
  // Content other than Text prints as [img], and empty text still leaves its bar, so image, "",
  // image gives "[img]||[img]|".
  std::string out;
  for (const auto& m : history) {
    out += m.role == Role::User ? "U:" : "A:";
    for (const auto& c : m.content) {
      if (auto* t = std::get_if<agent::Text>(&c)) out += t->text + "|";
      else out += "[img]|";
    }
    out += " ";
  }
  return out;
}

// Consecutive messages of one role become one, and just the newest two images of a conversation
// are kept. The third row has five images: the first three become placeholders, the fourth is the
// assistant's and is dropped, the fifth is sent. An assistant message with nothing but a tool call
// leaves no trace, so "q" and "r" merge. Reasoning and system messages are left out.
TEST(ModelHistory, RolesMergingAndImagePlaceholders) {
  struct Case {
    std::vector<Message> messages;
    std::string expected;
  } cases[] = {
      {{msg("user", {text("a"), image()}), msg("user", {image()})}, "U:a|[img]|[img]| "},
      {{msg("user", {image("photo.png")}), msg("user", {image(), text("")}), msg("user", {image()})},
       "U:[Previous image: photo.png]|[img]||[img]| "},
      {{msg("user", {image(), image(), image()}), msg("assistant", {image()}), msg("user", {image()})},
       "U:[Previous image: attached image]|[Previous image: attached image]|[Previous image: attached image]|[img]| "},
      {{msg("user", {text("q")}), msg("assistant", {call("calculator", {{"x", 1}})}), msg("user", {text("r")})},
       "U:q|r| "},
      {{msg("assistant", {text("one"), ReasoningPart{"hm"}}), msg("assistant", {text("two")}), msg("user", {text("u")})},
       "A:one|two| U:u| "},
      {{msg("system", {text("s")})}, ""},
  };
  for (const auto& c : cases) {
    auto h = to_model_history(c.messages);
    ASSERT_TRUE(h);
    EXPECT_EQ(shape(*h), c.expected);
  }
  // Images in assistant messages count but are never sent: 2 user images + 1 assistant image.
  auto h = to_model_history({msg("user", {image()}), msg("assistant", {image(), text("ok")}), msg("user", {image()})});
  // If the assistant's image were not counted, the first user image would be among the newest two
  // and appear as [img].
  EXPECT_EQ(shape(*h), "U:[Previous image: attached image]| A:ok| U:[img]| ");
  EXPECT_EQ(to_model_history({msg("user", {text("a")}), msg("tool", {text("b")})}).error().message, "Unknown role: tool");
  EXPECT_EQ(to_model_history({msg("User", {text("a")})}).error().message, "Unknown role: User");
}

// The two user messages merge, so both images sit in one content list. The second can't be
// decoded, yet it is sent with its stored text and the type from its MIME string instead of
// failing the history.
TEST(ModelHistory, KeptImagesArePreparedOrSentAsStored) {
  auto h = to_model_history({msg("user", {image()}), msg("user", {ImagePart{"!!not base64", "image/jpeg", std::nullopt}})});
  ASSERT_TRUE(h);
  ASSERT_EQ((*h)[0].content.size(), 2u);
  const auto& ok = std::get<agent::Image>((*h)[0].content[0]);
  EXPECT_EQ(ok.base64, kPng);
  EXPECT_EQ(ok.media_type, agent::ImageMediaType::Png);
  const auto& raw = std::get<agent::Image>((*h)[0].content[1]);
  EXPECT_EQ(raw.base64, "!!not base64");
  EXPECT_EQ(raw.media_type, agent::ImageMediaType::Jpeg);
}

// Parts are joined with no separator. Reasoning is skipped unless the second argument is true, and
// an unnamed image reads as "attached".
TEST(FlattenMessage, TextForm) {
  Message m = msg("user", {text("Hi"), ReasoningPart{"thinking"}, image(), call("calculator", {{"expr", "1+1"}}),
                           image("a.png")});
  EXPECT_EQ(flatten_message_contents(m), R"(Hi[Image: attached]Calling tool: calculator with args: {"expr":"1+1"}[Image: a.png])");
  EXPECT_EQ(flatten_message_contents(msg("user", {ReasoningPart{"r"}}), true), "<think>\nr\n</think>\n");
}

// An image costs a flat 1024 tokens without a call to the tokenizer, as the zero call count for
// two images shows.
TEST(CountThreadTokens, PartsImagesAndTheFirstError) {
  model_engine::testing::ScriptedBackend backend;
  std::vector<std::string> asked;
  backend.on_tokenize = [&](const std::string& t) {
    asked.push_back(t);
    return Result<uint32_t>(static_cast<uint32_t>(t.size()));
  };
  ThreadData empty;
  empty.messages = {msg("user", {})};
  EXPECT_EQ(*count_thread_tokens(empty, backend), 0u);
  EXPECT_EQ(backend.tokenizes, 0);
  ThreadData t;
  t.messages = {msg("user", {image(), image()})};
  EXPECT_EQ(*count_thread_tokens(t, backend), 2048u);
  EXPECT_EQ(backend.tokenizes, 0);
  t.messages = {msg("user", {text("abc"), image()}),
                msg("assistant", {ReasoningPart{"xy"}, call("calculator", {{"expression", "1+1"}})})};
  // The callback charges one token per byte: "abc" is 3, the image 1024, "xy" 2, and the tool
  // call, written as name, colon and compact JSON, 32.
  EXPECT_EQ(*count_thread_tokens(t, backend), 3u + 1024u + 2u + 32u);
  EXPECT_EQ(asked.back(), R"(calculator: {"expression":"1+1"})");
  // Three parts of this thread need the tokenizer, so failing the third call shows that an error
  // replaces the sum gathered so far.
  int calls = 0;
  backend.on_tokenize = [&](const std::string&) -> Result<uint32_t> {
    if (++calls == 3) return Err("tokenizer down");
    return 5u;
  };
  EXPECT_EQ(count_thread_tokens(t, backend).error().message, "tokenizer down");
}

// Blank required fields are reported before a bad digest: the first row has both and gets the
// first message. Whitespace alone counts as blank, and the digest is trimmed before its 64 hex
// digits, in upper or lower case, are checked. An empty expected error means the manifest is
// accepted.
TEST(ExtensionMetadata, RequiredFieldsThenDigest) {
  const std::string hex(64, 'a');
  auto manifest = [&](std::string id, std::string name, std::string version, std::string digest) {
    return extensions::DashboardExtensionDistributionManifest{id, name, version, std::nullopt, std::nullopt, digest};
  };
  const std::string missing = "Extension metadata is missing required fields.";
  const std::string invalid = "Extension metadata payloadSha256 is invalid.";
  std::string mixed = hex;
  mixed[0] = 'F';
  mixed[1] = '9';
  std::string with_g = hex;
  with_g[10] = 'g';
  std::string non_ascii = hex.substr(0, 62) + "é";  // 64 bytes, 63 characters
  struct Case {
    extensions::DashboardExtensionDistributionManifest m;
    std::string error;
  } cases[] = {
      {manifest("id", "  ", "1", "bad"), missing},
      {manifest("", "n", "1", hex), missing},
      {manifest("id", "n", " \t", hex), missing},
      {manifest("id", "n", "1", " " + hex + "\n"), ""},
      {manifest("id", "n", "1", mixed), ""},
      {manifest("id", "n", "1", hex.substr(1)), invalid},
      {manifest("id", "n", "1", hex + "a"), invalid},
      {manifest("id", "n", "1", with_g), invalid},
      {manifest("id", "n", "1", non_ascii), invalid},
  };
  for (const auto& c : cases) {
    auto r = extensions::validate_extension_metadata(c.m);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.m.payload_sha256;
  }
  auto read = codec::from_text<extensions::DashboardExtensionDistributionManifest>(
      R"({"id":"x","name":"n","version":"1","payloadSha256":"h"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->author, std::nullopt);
}

// An object may lack keys, which leaves empty strings, and unknown keys are ignored. An array
// fills height, url and width in that order and may be short, but four elements are refused.
TEST(InstantAnswerIcon, ObjectAndArrayForms) {
  using model_engine::rig_tools::web_search::Icon;
  struct Case {
    std::string text;
    std::string result;  // "height|url|width" or the start of the error
  } cases[] = {
      {R"({})", "||"},
      {R"({"url": "u", "width": "16", "other": [1, 2]})", "|u|16"},
      {R"(["1", "u"])", "1|u|"},
      {R"({"height": 16})", "invalid type: integer `16`, expected a string"},
      {R"({"height": null})", "invalid type: null, expected a string"},
      {R"({"url": "a", "url": "b"})", "duplicate field `url`"},
      {R"(["a", "b", "c", "d"])", "invalid length 4, expected fewer elements in array"},
      {R"("icon")", "invalid type: string \"icon\", expected struct Icon"},
  };
  for (const auto& c : cases) {
    // The reply is read as a JSON value; a repeated key can only be seen while reading text.
    auto icon = c.text.find("\"url\": \"a\"") != std::string::npos ? codec::from_text<Icon>(c.text)
                                                                   : codec::from_value<Icon>(*json::parse(c.text));
    const std::string got = icon ? icon->height + "|" + icon->url + "|" + icon->width : icon.error().message;
    // Compares just the start, so an error may carry further text after the expected words.
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.text << " -> " << got;
  }
}

}  // namespace
}  // namespace qel::model_engine
