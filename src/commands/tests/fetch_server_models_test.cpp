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

}  // namespace
}  // namespace qel::commands::fetch_server_models
