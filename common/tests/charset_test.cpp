// Body text: the encoding label table, the charset of a media type, decoding per encoding, and the
// byte-order mark over the Content-Type.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/charset.h"

namespace qel::charset {
namespace {

TEST(Charset, LabelsNameTheStandardsEncodings) {
  // Letter case and surrounding ASCII whitespace are ignored, but a space inside ("latin 1") or a
  // leading no-break space makes a label unknown. The answer is the encoding's own name, which can
  // differ from the label: "latin1" gives windows-1252 and "utf-16" gives UTF-16LE.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"latin1", "windows-1252"},   {"iso-8859-1", "windows-1252"}, {" ISO-8859-1\t\n", "windows-1252"},
      {"US-ASCII", "windows-1252"}, {"utf8", "UTF-8"},              {"unicode-1-1-utf-8", "UTF-8"},
      {"utf-16", "UTF-16LE"},       {"UTF-16BE", "UTF-16BE"},       {"x-sjis", "Shift_JIS"},
      {"gb2312", "GBK"},            {"big5-hkscs", "Big5"},         {"iso-2022-kr", "replacement"},
      {"iso-8859-9", "windows-1254"}, {"tis-620", "windows-874"},   {"koi8-ru", "KOI8-U"},
      {"x-user-defined", "x-user-defined"}, {"utf-7", std::nullopt}, {"latin 1", std::nullopt},
      {"", std::nullopt},           {"\xC2\xA0utf-8", std::nullopt},
  };
  for (const auto& [label, expected] : cases) {
    // Both sides become optional strings, so a known label and an unknown one go through the same
    // comparison.
    auto got = encoding_for_label(label);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, expected) << label;
  }
}

TEST(Charset, CharsetParameterOfAMediaType) {
  // The first charset with a value wins, so an empty one is passed over in favour of "later".
  // Quoted values lose their quotes and backslashes, and a "charset=" inside another parameter's
  // quotes does not count. Without a well-formed type and subtype there is no charset at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"text/html;charset=\"windows-1252\"", "windows-1252"},
      {"  text/html; CHARSET=Shift_JIS  ", "Shift_JIS"},
      {"text/html; charset=\"a\\\"b\"; x=y", "a\"b"},
      {"text/html; foo=\"x;charset=bad\"; charset=good", "good"},
      {"text/html; charset=first; charset=second", "first"},
      {"text/html; charset=; charset=later", "later"},
      {"text/html; charset=latin1 ", "latin1"},
      {"text/html", std::nullopt},
      {"text/html; charset", std::nullopt},
      {"text/html ; charset = utf-8", std::nullopt},
      {"texthtml; charset=utf-8", std::nullopt},
      {"text/ html; charset=utf-8", std::nullopt},
      {"/html; charset=utf-8", std::nullopt},
      {"text/; charset=utf-8", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(media_type_charset(type), expected) << type;
}

TEST(Charset, DecodesEachKindOfEncoding) {
  // The bytes are a std::string, built with an explicit length where they hold NULs, since a plain
  // literal would end at the first one.
  struct Case {
    std::string encoding, bytes, text;
  };
  // Malformed input becomes U+FFFD instead of failing: the cut-off pair E2 82 gives one, as do a
  // lone surrogate (00 D8, little-endian) and an odd last byte in UTF-16. In x-user-defined, 0x80
  // to 0xFF move to U+F780 to U+F7FF. The replacement encoding turns any non-empty input into a
  // single U+FFFD and leaves empty input empty.
  const Case cases[] = {
      {"UTF-8", "a\xFF" "b\xE2\x82", "a\uFFFD" "b\uFFFD"},
      {"windows-1252", "caf\xE9 \x80 \x81", "café € \u0081"},
      {"windows-1251", "\xCF\xF0\xE8", "При"},
      {"ISO-8859-2", "\xB1", "ą"},
      {"ISO-8859-16", "\xA4\xAA z", "€Ș z"},
      {"KOI8-R", "\xC1", "а"},
      {"IBM866", "\x80", "А"},
      {"macintosh", "\x8E", "é"},
      {"Shift_JIS", "\x82\xA0", "あ"},
      {"EUC-JP", "\xA4\xA2", "あ"},
      {"ISO-2022-JP", "\x1B$B$\"\x1B(B!", "あ!"},
      {"GBK", "\xC4\xE3", "你"},
      {"gb18030", "\x81\x30\x81\x30", "\u0080"},
      {"Big5", "\xA4\x40", "一"},
      {"EUC-KR", "\xB0\xA1", "가"},
      {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE", std::string("\0h\0", 3), "h\uFFFD"},
      {"UTF-16LE", std::string("\x00\xD8!\0", 4), "\uFFFD!"},
      {"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"replacement", "anything", "\uFFFD"},
      {"replacement", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, c.encoding), c.text) << c.encoding;
}

TEST(Charset, ByteOrderMarkThenCharsetThenUtf8) {
  // A byte-order mark wins over the charset and is dropped.
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF" "caf\xC3\xA9", "text/html; charset=windows-1252"), "café");
  // FF FE selects little-endian UTF-16 although the header says utf-8, so the remaining bytes 68
  // 00 read as "h".
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFEh\0", 4), "text/html; charset=utf-8"), "h");
  // FE FF selects big-endian, and the mark is honoured without any Content-Type.
  EXPECT_EQ(decode_body_text(std::string("\xFE\xFF\0h", 4), std::nullopt), "h");
  // The charset names the encoding, through the label table.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/html; charset=latin1"), "café");
  // ISO-8859-1 resolves to windows-1252, where E9 is é; the quotes around the label make no
  // difference.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/html; charset=\"ISO-8859-1\""), "café");
  // Otherwise UTF-8: no Content-Type, no charset, an unknown label, no media type.
  EXPECT_EQ(decode_body_text("caf\xE9", std::nullopt), "caf\uFFFD");
  EXPECT_EQ(decode_body_text("caf\xC3\xA9", "text/html"), "café");
  // An unknown label is no error. The lone E9 is then an incomplete UTF-8 sequence and becomes one
  // U+FFFD.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/html; charset=klingon"), "caf\uFFFD");
  // "latin1" is a label the table knows, but as a whole Content-Type it is no media type, so it
  // has no effect.
  EXPECT_EQ(decode_body_text("caf\xE9", "latin1"), "caf\uFFFD");
}

}  // namespace
}  // namespace qel::charset
