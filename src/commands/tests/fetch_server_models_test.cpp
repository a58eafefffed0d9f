// The error text of a model server that refuses the listing: its body decoded by byte-order mark,
// then the Content-Type's charset label, else as UTF-8, against the stand-in OpenAI-compatible
// server.
#include <gtest/gtest.h>

#include <string>

#include "src/commands/fetch_server_models.h"
#include "testing/fake_openai_server.h"

namespace qel::commands::fetch_server_models {
namespace {

using Raw = testing::FakeOpenAiServer::RawReply;

// `text` in UTF-16 with its byte-order mark first.
std::string utf16_with_mark(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : text) {
    const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

TEST(FetchServerModels, ErrorBodiesAreDecodedByMarkThenCharsetElseUtf8) {
  // Expected texts as Node's TextDecoder (the WHATWG Encoding Standard) gives them, except the
  // windows-1252 bytes 0x80 to 0x9F: Node 20 decodes those as ISO-8859-1, so they are taken from
  // the standard's windows-1252 index (0x80 "€", 0x93 "“", 0x94 "”", 0x81 U+0081).
  const std::string cp1252 = "Key \x80 \x93" "caf\xE9\x94 \x81";
  const std::string cp1252_text = "Key € “café” \u0081";
  struct Case {
    std::string content_type, body, text;
  };
  const Case cases[] = {
      // A byte-order mark decides over the charset and is dropped.
      {"text/plain; charset=windows-1252", utf16_with_mark(u"Zugriff verweigert – ü €", false),
       "Zugriff verweigert – ü €"},
      {"text/plain", utf16_with_mark(u"Zugriff verweigert – ü €", true), "Zugriff verweigert – ü €"},
      {"text/plain; charset=latin1", "\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
      // Labels name windows-1252 as the Encoding Standard's table does.
      {"text/plain; charset=latin1", cp1252, cp1252_text},
      {"text/plain; charset=\"ISO-8859-1\"", cp1252, cp1252_text},
      {"text/html;charset=windows-1252", cp1252, cp1252_text},
      // A label naming no encoding, and no charset at all: UTF-8, invalid bytes as U+FFFD.
      {"text/plain; charset=klingon", "caf\xE9", "caf\uFFFD"},
      {"application/json", "bad \xC3\x28 \xFF \xE2\x82 end", "bad \uFFFD( \uFFFD \uFFFD end"},
      {"text/plain", "", ""},
  };
  for (const auto& c : cases) {
    auto server = testing::FakeOpenAiServer::start({.models_reply = Raw{403, c.content_type, c.body}});
    ASSERT_TRUE(server.ok());
    auto got = fetch((*server)->base_url(), std::nullopt);
    ASSERT_FALSE(got.ok()) << c.content_type;
    EXPECT_EQ(got.error(), (json::Value{{"error", "server_error"},
                                        {"message", "Server returned status 403: " + c.text},
                                        {"status", 403}}))
        << c.content_type;
  }
}

// The HTTP client fails a reply below 400 whose body breaks off; its status is still told, with
// the empty text (from 400 on, the client hands over the reply with the bytes that arrived).
TEST(FetchServerModels, AFailingStatusWhoseBodyBreaksOffIsToldWithTheEmptyText) {
  auto server = testing::FakeOpenAiServer::start({.models_reply = Raw{300, "text/plain", "Choose", true}});
  ASSERT_TRUE(server.ok());
  auto got = fetch((*server)->base_url() + "/", std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), (json::Value{{"error", "server_error"}, {"message", "Server returned status 300: "}, {"status", 300}}));
}

// A failing status whose body breaks off after some bytes: the body could not be read, so the
// message ends with the empty text, not with the bytes that arrived.
TEST(FetchServerModels, AnErrorBodyThatBreaksOffCountsAsTheEmptyText) {
  for (int status : {403, 500}) {
    auto server = testing::FakeOpenAiServer::start({.models_reply = Raw{status, "text/plain", "Forbidden here", true}});
    ASSERT_TRUE(server.ok());
    auto got = fetch((*server)->base_url(), std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (json::Value{{"error", "server_error"},
                                        {"message", "Server returned status " + std::to_string(status) + ": "},
                                        {"status", status}}));
  }
}

// Success bodies: "data" is required, as are each entry's "id"; "owned_by" may be left out but is
// not null; other members are ignored; the list comes sorted by lower-cased id, stably.
TEST(FetchServerModels, SuccessBodies) {
  const std::string parse_error = "parse_error";
  struct Case {
    std::string body;
    std::string answer;  // the list as JSON text, or the error code
  } cases[] = {
      {R"({"object":"list"})", parse_error},
      {R"({"object":"list","data":null})", parse_error},
      {R"({"data":[{"id":"a","owned_by":null}]})", parse_error},
      {R"({"data":[{"owned_by":"x"}]})", parse_error},
      {"\xEF\xBB\xBF{\"data\":[]}", parse_error},
      {"", parse_error},
      {R"({"data":[]})", "[]"},
      {R"({"object":"list","data":[{"id":"b","object":"model"},{"id":"A","owned_by":"o"},{"id":"a"},{"id":"C"}],"x":1})",
       R"([{"id":"A","ownedBy":"o"},{"id":"a","ownedBy":""},{"id":"b","ownedBy":""},{"id":"C","ownedBy":""}])"},
  };
  for (const auto& c : cases) {
    auto server = testing::FakeOpenAiServer::start({.models_reply = Raw{200, "application/json", c.body}});
    ASSERT_TRUE(server.ok());
    auto got = fetch((*server)->base_url(), std::nullopt);
    if (c.answer == parse_error) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.error().value("error", ""), "parse_error") << c.body;
      EXPECT_EQ(got.error().value("message", "").rfind("Failed to parse server response: ", 0), 0u) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << " " << got.error().dump();
    json::Value listed = json::Value::array();
    for (const auto& m : *got) listed.push_back({{"id", m.id}, {"ownedBy", m.owned_by}});
    EXPECT_EQ(listed, json::Value::parse(c.answer)) << c.body;
  }
}

}  // namespace
}  // namespace qel::commands::fetch_server_models
