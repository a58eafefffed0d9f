// The Markdown splitter over a small corpus: sizes in characters, order, trimming, and headings
// preferred as cut points.
#include "src/vector_db/text_splitter.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace qel::vector_db {
namespace {

// The first entry brings headings, a list, a table and a code fence. The others bring multi-byte
// characters, a long word with no blank to cut at, blank edges, sentence ends, and letters that
// are two code points each. The table's two header rows are spelled out again in the test below,
// so change both together.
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
    // The table's header rows take 20 characters, so a chunk that repeats them can only occur at
    // sizes 40 and 200.
    for (size_t size : {1u, 5u, 12u, 40u, 200u}) {
      const auto chunks = split_markdown(text, size);
      ASSERT_FALSE(chunks.empty()) << text;
      // What is still to be found of the text. Searching only in this remainder makes a chunk that
      // comes too early or twice fail.
      std::string_view rest(text);
      for (const auto& c : chunks) {
        EXPECT_FALSE(c.empty());
        EXPECT_LE(unicode::char_count(c), size) << c;
        EXPECT_EQ(unicode::trim(c), c);
        // A chunk that starts among a table's rows begins with the table's header rows again.
        size_t at = rest.find(c);
        std::string_view own = c;
        if (at == std::string_view::npos && c.starts_with("| a | b |\n|---|---|\n")) {
          own.remove_prefix(std::string_view("| a | b |\n|---|---|\n").size());
          at = rest.find(own);
        }
        ASSERT_NE(at, std::string_view::npos) << "out of order: " << c;
        // Only white space is left out between chunks.
        EXPECT_TRUE(unicode::trim(rest.substr(0, at)).empty()) << rest.substr(0, at);
        // Advances by the part taken from the text, not by the whole chunk: a repeated header is
        // not in the text a second time, and counting it would skip 20 bytes of real content.
        rest.remove_prefix(at + own.size());
      }
      EXPECT_TRUE(unicode::trim(rest).empty());
    }
  }
}

TEST(TextSplitter, HeadingsArePreferredAsCuts) {
  const std::string text =
      "# Guide\n\n## Install\n\nRun the installer and wait.\n\n## Use\n\nOpen the app. Pick a model.\n";
  // Title, first heading and its paragraph make 48 characters together, too many for 40. The first
  // section alone has 39 and the second 35, so the cuts fall at the headings. At 50 the 48 fit.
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

// Without a newline find() gives npos, which the first min turns into the end of the text; the
// second keeps the step from passing it. "a\nb" and "a\nb\n" both give a and b. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Header rows take 29 characters and a sailor row 55 or 57. At size 120 a header with one row fits
// (87 at most), while one with two rows needs at least 141, so the header is repeated very often;
// the larger sizes group several rows.
TEST(TextSplitter, TablesAreCutBetweenRowsAndLaterChunksRepeatTheHeader) {
  const std::string header = "| Name | Role |\n| --- | --- |";
  std::string text = "Intro to the crew list.\n\n" + header + "\n";
  std::vector<std::string> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back("| sailor number " + std::to_string(i) + " of the ship | keeps watch on deck " + std::to_string(i) + " |");
    text += rows.back() + "\n";
  }
  text += "\nAfter the list.\n";
  for (size_t size : {120u, 200u, 500u}) {
    const auto chunks = split_markdown(text, size);
    std::vector<std::string> seen;
    bool table_started = false;
    for (const auto& c : chunks) {
      EXPECT_LE(unicode::char_count(c), size) << c;
      const auto lines = lines_of(c);
      bool has_rows = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("| sailor")) continue;
        has_rows = true;
        seen.emplace_back(lines[i]);
      }
      // The first chunk with rows is exempt, since the intro may stand before its header. The flag
      // is therefore raised only after this check.
      if (has_rows && table_started) {
        EXPECT_TRUE(c.starts_with(header + "\n| sailor")) << c;
      }
      table_started = table_started || has_rows;
    }
    // Every row whole, once, in order.
    EXPECT_EQ(seen, rows) << size;
  }
  // A row longer than a chunk is the only one cut.
  const std::string long_row = "| " + std::string(40, 'x') + " " + std::string(150, 'y') + " | z |";
  // The long row has 199 characters, so it exceeds 100 even without a header. It stands between
  // two short rows to show that cutting it leaves both neighbours whole.
  const std::string with_long = header + "\n| short one | a |\n" + long_row + "\n| short two | b |\n";
  const auto chunks = split_markdown(with_long, 100);
  size_t whole_short = 0;
  for (const auto& c : chunks) {
    EXPECT_LE(unicode::char_count(c), 100u) << c;
    for (const auto line : lines_of(c)) whole_short += line == "| short one | a |" || line == "| short two | b |";
  }
  EXPECT_EQ(whole_short, 2u);
}

}  // namespace
}  // namespace qel::vector_db
