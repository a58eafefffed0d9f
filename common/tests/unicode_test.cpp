#include <gtest/gtest.h>

#include <string>

#include "common/unicode.h"

using namespace qel::unicode;

namespace {

TEST(Utf8, ValidatesLikeTheStandard) {
  struct Case {
    std::string bytes;
    size_t valid_prefix;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 14},
      {"a\x80", 1},                  // stray continuation byte
      {"a\xc0\xaf", 1},              // overlong "/"
      {"ab\xed\xa0\x80", 2},         // surrogate U+D800
      {"\xf4\x90\x80\x80", 0},       // above U+10FFFF
      {"abc\xe2\x82", 3},            // cut short
      {"\xff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size());
  }
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  EXPECT_EQ(to_valid_utf8("a\xe2\x82" "b\xff\xfe" "c"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c");
  EXPECT_EQ(to_valid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(CaseMapping, UsesFullUnicodeMappings) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello WORLD", "hello world", "HELLO WORLD"},
      {"Straße", "straße", "STRASSE"},
      {"ẞ", "ß", "ẞ"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},   // dotted capital I keeps its dot as U+0307
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},                // final sigma
      {"ǅ", "ǆ", "Ǆ"},                        // title-case digraph
      {"ﬁ", "ﬁ", "FI"},                       // ligature expands when upper-cased
      {"ÀÉÎ", "àéî", "ÀÉÎ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower(c.in), c.lower);
    EXPECT_EQ(to_upper(c.in), c.upper);
  }
  EXPECT_EQ(to_lower("A\xffZ"), "a\xef\xbf\xbdz");
}

TEST(WhiteSpace, TrimsTheUnicodeWhiteSpaceProperty) {
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x"},      // NBSP, ideographic space, line separator
      {"\xc2\x85x\x0b\x0c", "x"},                      // NEL, vertical tab, form feed
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},              // nor is the byte-order mark
      {" \xe2\x80\x80\xe2\x80\x8a ", ""},
      {"", ""},
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.trimmed);
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty());
  }
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Alphanumeric, LettersAndDigitsOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'0', U'\u00fc', U'\u03a9', U'\u0416', U'\u05d0', U'\u0663', U'\u0968', U'\u540d',
                     U'\u2163', U'\u00bd', U'\U0001d400'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'_', U'-', U'.', U'\u00a0', U'\u00b7', U'\u2014', U'\u00a9', U'\U0001f642', U'\u200b',
                     U'\u0301'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(all_chars("\u03a9\u0663x", is_alphanumeric));
  EXPECT_TRUE(all_chars("", is_alphanumeric));
  EXPECT_FALSE(all_chars("a b", is_alphanumeric));
  EXPECT_FALSE(all_chars("ab\xff", is_alphanumeric));
  EXPECT_FALSE(all_chars("ab\xce", is_alphanumeric));
}

TEST(Cutting, CountsAndCutsOnCharacterBoundaries) {
  const std::string text = "aé€😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(text.size(), 11u);
  EXPECT_EQ(char_count(text), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a\xff\xfe"), 3u);

  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 3), "aé€");
  EXPECT_EQ(truncate_chars(text, 99), text);

  struct Case {
    size_t max_bytes;
    const char* prefix;
  };
  const Case cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {5, "aé"}, {6, "aé€"}, {9, "aé€"},
                        {10, "aé€😀"}, {11, "aé€😀b"}, {100, "aé€😀b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(truncate_bytes(text, c.max_bytes), c.prefix);
  }
  EXPECT_TRUE(is_char_boundary(text, 0));
  EXPECT_TRUE(is_char_boundary(text, 3));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_FALSE(is_char_boundary(text, 8));
  EXPECT_TRUE(is_char_boundary(text, 11));
  EXPECT_FALSE(is_char_boundary(text, 12));
}

}  // namespace
