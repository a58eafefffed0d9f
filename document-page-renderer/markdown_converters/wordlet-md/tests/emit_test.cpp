// Markdown emission, one table per rule, on hand-built models.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet-md/emit.h"

namespace wordlet_md {
namespace {

MdInline text(std::string t) { return MdInline::Text{std::move(t)}; }
MdInline strong(Inlines c) { return MdInline::Strong{std::move(c)}; }
MdInline em(Inlines c) { return MdInline::Emphasis{std::move(c)}; }
MdInline strike(Inlines c) { return MdInline::Strikethrough{std::move(c)}; }
MdBlock para(Inlines c) { return MdBlock::Paragraph{std::move(c)}; }
MdBlock item(uint32_t level, bool ordered, std::string t) { return MdBlock::ListItem{{text(std::move(t))}, level, ordered}; }
MdBlock heading(uint32_t level, std::string t) { return MdBlock::Heading{{text(std::move(t))}, level}; }

// The second option decides whether images are written; the first stays off in both, so the two
// differ in one thing.
const DocxMarkdownOptions kImages{false, true};
const DocxMarkdownOptions kNoImages{false, false};

// Builds a document from blocks and notes alone and emits it directly, so no loading and no
// readability heuristics affect the expected text.
std::string emit(std::vector<MdBlock> blocks, std::vector<FootnoteDefinition> notes = {},
                 const DocxMarkdownOptions& options = kImages) {
  MdDocument doc;
  doc.blocks = std::move(blocks);
  doc.footnotes = std::move(notes);
  return emit_markdown(doc, options);
}

TEST(Emission, Blocks) {
  struct Case {
    std::string name;
    std::vector<MdBlock> blocks;
    std::string markdown;
  };
  // Most blocks end with a blank line, but a list item ends with a single line feed so that items
  // stay together; a heading or paragraph after a list therefore has to add the missing one. Level
  // 9 is capped at six marks, and the list level of 1000000 at kMaxListIndentLevel, which keeps
  // the indent from growing to two million spaces. A hard break becomes a space in a heading,
  // since a heading must stay on one line.
  const std::vector<Case> cases = {
      {"heading after paragraph", {para({text("a")}), heading(2, "H")}, "a\n\n## H\n\n"},
      {"heading after list item", {item(0, false, "a"), heading(2, "H")}, "- a\n\n## H\n\n"},
      {"heading first", {heading(2, "H")}, "## H\n\n"},
      {"heading level capped", {heading(9, "H")}, "###### H\n\n"},
      {"heading after an empty code block", {MdBlock::CodeBlock{"", std::nullopt}, heading(1, "H")},
       "```\n\n```\n\n# H\n\n"},
      {"list levels", {item(0, false, "a"), item(1, false, "b"), item(2, true, "c")}, "- a\n  - b\n    1. c\n"},
      {"ordered items all one", {item(0, true, "a"), item(0, true, "b")}, "1. a\n1. b\n"},
      {"paragraph after a list", {item(0, false, "a"), para({text("b")})}, "- a\n\nb\n\n"},
      {"list level beyond the cap", {item(1000000, false, "x")}, std::string(2 * kMaxListIndentLevel, ' ') + "- x\n"},
      {"asterisk unescaped", {para({text("2 * 3 = 6 # snake_case")})}, "2 * 3 = 6 # snake_case\n\n"},
      {"quote with a line break", {MdBlock::BlockQuote{{text("a"), MdInline::LineBreak{}, text("b")}}}, "> a  \nb\n\n"},
      {"thematic break", {MdBlock::ThematicBreak{}}, "---\n\n"},
      {"code ending in a line feed", {MdBlock::CodeBlock{"x\n", std::nullopt}}, "```\nx\n```\n\n"},
      {"code without one", {MdBlock::CodeBlock{"x", "cpp"}}, "```cpp\nx\n```\n\n"},
      {"empty code", {MdBlock::CodeBlock{"", std::nullopt}}, "```\n\n```\n\n"},
      {"image block", {MdBlock::Image{{"a.png", "A", "T", false}}}, "![A](a.png \"T\")\n\n"},
      {"hard break in a paragraph", {para({text("a"), MdInline::LineBreak{}, text("b")})}, "a  \nb\n\n"},
      {"hard break in a heading", {MdBlock::Heading{{text("a"), MdInline::LineBreak{}, text("b")}, 1}}, "# a b\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit(c.blocks), c.markdown) << c.name;
  // With images off the picture's text disappears, but the block still writes its closing blank
  // line.
  EXPECT_EQ(emit({MdBlock::Image{{"a.png", "A", std::nullopt, false}}}, {}, kNoImages), "\n\n");
}

TEST(Emission, Inlines) {
  struct Case {
    std::string name;
    Inlines inlines;
    std::string markdown;
  };
  // Spaces at the edges move outside the markers, because Markdown does not read "** bold **" as
  // bold; this covers Unicode spaces as well. Content that is empty or just spaces gets no markers
  // at all. An image title of nothing but spaces is treated as absent.
  const std::vector<Case> cases = {
      {"nesting order", {strong({em({strike({text("x")})})})}, "***~~x~~***"},
      {"edge spaces outside markers", {strong({text(" bold ")})}, " **bold** "},
      {"spaces only", {strong({text("  ")})}, "  "},
      {"empty", {strong({}), em({text("")})}, ""},
      {"unicode edge spaces", {em({text("\xC2\xA0x\xE3\x80\x80")})}, "\xC2\xA0*x*\xE3\x80\x80"},
      {"link with bold", {MdInline::Link{"https://x.org/?a=1&b=2", {strong({text("t")})}}}, "[**t**](https://x.org/?a=1&b=2)"},
      {"code span", {MdInline::Code{"a`b"}}, "`a\\`b`"},
      {"note reference", {MdInline::FootnoteRef{"fn1"}}, "[^fn1]"},
      {"inline image", {MdInline::Image{{"i.png", "alt", "  ", true}}}, "![alt](i.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_inlines(c.inlines, kImages), c.markdown) << c.name;
  EXPECT_EQ(render_inlines({MdInline::Image{{"i.png", "alt", std::nullopt, true}}}, kNoImages), "");
  // Heading text drops the formatting but keeps the words: the strong text gives a, the link its
  // label b, the image its alt text c and the code span d without backticks. The note reference
  // keeps its Markdown form.
  EXPECT_EQ(heading_text({strong({text("a")}), MdInline::Link{"u", {text("b")}}, MdInline::Image{{"s", "c", {}, true}},
                          MdInline::Code{"d"}, MdInline::FootnoteRef{"en2"}}),
            "abcd[^en2]");
}

TEST(Emission, WrapMarker) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"**", "", ""}, {"**", " ", " "}, {"*", "a", "*a*"}, {"~~", "\ta b\n", "\t~~a b~~\n"}};
  for (const auto& [marker, in, out] : cases) {
    // The output starts with "x" to show that wrap_marker appends to what is there. For "\ta b\n"
    // the tab and the line feed end up outside the tildes, while the inner space stays.
    std::string o = "x";
    wrap_marker(o, marker, in);
    EXPECT_EQ(o, "x" + out) << in;
  }
}

TEST(Emission, Tables) {
  using Row = std::vector<Inlines>;
  // The widest row sets the column count, three here, and shorter rows are padded with empty
  // cells. The first row becomes the header even though it is one of the short ones.
  const MdBlock ragged = MdBlock::Table{{Row{{text("a")}, {text("b")}}, Row{{text("c")}, {text("d")}, {text("e")}},
                                        Row{{text("f")}}}};
  EXPECT_EQ(emit({ragged}), "| a | b |  |\n| --- | --- | --- |\n| c | d | e |\n| f |  |  |\n\n");
  // A cell must fit on one line. The pipe is escaped, the tab becomes a space and the outer spaces
  // are trimmed. The line break is first written as two spaces and a line feed, and the feed then
  // turns into <br/>, which explains the two spaces before it.
  const MdBlock escaped = MdBlock::Table{{Row{{text(" x|y"), MdInline::LineBreak{}, text("z\tw ")}}}};
  EXPECT_EQ(emit({escaped}), "| x\\|y  <br/>z w |\n| --- |\n\n");
  // A table whose rows have no cells writes nothing, not even a separator line, the same as one
  // without rows.
  EXPECT_EQ(emit({MdBlock::Table{{Row{}}}}), "");
  EXPECT_EQ(emit({MdBlock::Table{}}), "");
  EXPECT_EQ(escape_table_cell("a|b\nc\td"), "a\\|b<br/>c d");
}

TEST(Emission, NoteDefinitions) {
  // The blocks of a note are joined with a space into one definition, so the image follows the
  // text directly. A blank line separates the body from the first definition: a list item ends in
  // one line feed and needs another, a paragraph already brings both.
  const FootnoteDefinition two_blocks{"fn1", {para({text("Text")}), MdBlock::Image{{"a.png", "A", std::nullopt, false}}}};
  EXPECT_EQ(emit({}, {two_blocks}), "\n[^fn1]: Text ![A](a.png)\n");
  EXPECT_EQ(emit({para({text("a")})}, {FootnoteDefinition{"en1", {para({text("x")})}}, two_blocks}),
            "a\n\n[^en1]: x\n[^fn1]: Text ![A](a.png)\n");
  EXPECT_EQ(emit({item(0, false, "a")}, {FootnoteDefinition{"fn2", {para({text("n")})}}}), "- a\n\n[^fn2]: n\n");
  // The empty table and the thematic break add no text, but the joining spaces around them remain,
  // hence three spaces between c and a. The outer spaces of the whole definition are trimmed,
  // which removes those before h and after b.
  const FootnoteDefinition kinds{"fn3",
                                 {heading(1, " h"), MdBlock::CodeBlock{"c", std::nullopt}, MdBlock::Table{},
                                  MdBlock::ThematicBreak{}, para({text("a"), MdInline::LineBreak{}, text("b ")})}};
  EXPECT_EQ(emit({}, {kinds}), "\n[^fn3]: h c   a  \nb\n");
}

}  // namespace
}  // namespace wordlet_md
