// The Markdown splitter over a small corpus: sizes in characters, order, trimming, and headings
// preferred as cut points.
#include "src/vector_db/text_splitter.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace qel::vector_db {
namespace {

const char* const kCorpus[] = {
    "# Title\n\nIntro paragraph with some words.\n\n## Part one\n\nFirst part. It has two sentences.\n\n"
    "## Part two\n\n- item one\n- item two\n- item three\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode line\n```\n",
    "Ünïcödé wörds über straße — ÆØÅ ñ 東京 中文字 🙂🙂🙂 and more words to cut in small pieces.",
    "averyveryveryverylongwordwithoutanyspacesinsideitatallthatmustbecutbycharacters",
    "   \n\n  leading and trailing blanks  \n\n   ",
    "Sentence one is here. Sentence two follows! Is this three? Yes, and four.",
    "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 combining marks",
};

TEST(TextSplitter, ChunksFitAreTrimmedNonEmptyAndInOrder) {
  for (const char* text : kCorpus) {
    for (size_t size : {1u, 5u, 12u, 40u, 200u}) {
      const auto chunks = split_markdown(text, size);
      ASSERT_FALSE(chunks.empty()) << text;
      std::string_view rest(text);
      for (const auto& c : chunks) {
        EXPECT_FALSE(c.empty());
        EXPECT_LE(unicode::char_count(c), size) << c;
        EXPECT_EQ(unicode::trim(c), c);
        const size_t at = rest.find(c);
        ASSERT_NE(at, std::string_view::npos) << "out of order: " << c;
        // Only white space is left out between chunks.
        EXPECT_TRUE(unicode::trim(rest.substr(0, at)).empty()) << rest.substr(0, at);
        rest.remove_prefix(at + c.size());
      }
      EXPECT_TRUE(unicode::trim(rest).empty());
    }
  }
}

TEST(TextSplitter, HeadingsArePreferredAsCuts) {
  const std::string text =
      "# Guide\n\n## Install\n\nRun the installer and wait.\n\n## Use\n\nOpen the app. Pick a model.\n";
  const auto chunks = split_markdown(text, 40);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "# Guide");
  EXPECT_EQ(chunks[1], "## Install\n\nRun the installer and wait.");
  EXPECT_EQ(chunks[2], "## Use\n\nOpen the app. Pick a model.");
  // Neighbouring sections are merged while they fit.
  EXPECT_EQ(split_markdown(text, 50).front(), "# Guide\n\n## Install\n\nRun the installer and wait.");
  // Everything fits: one chunk.
  EXPECT_EQ(split_markdown(text, 1000), std::vector<std::string>{std::string(unicode::trim(text))});
  EXPECT_TRUE(split_markdown(" \n\t", 10).empty());
  EXPECT_TRUE(split_markdown("", 10).empty());
}

}  // namespace
}  // namespace qel::vector_db
