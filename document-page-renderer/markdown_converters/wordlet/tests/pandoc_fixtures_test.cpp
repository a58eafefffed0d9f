// A document written by pandoc at test time, loaded part by part.
#include <gtest/gtest.h>

#include <fstream>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

using wordlet_test::all_paragraphs;

// A 1x1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
                              0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The tests find paragraphs by these words and take the first match, so a new line placed higher
// up must not contain Intro, Plain, apple or one. The table, picture, link and note each appear
// once because the tests expect a single one.
const char* kMarkdown = R"(---
title: Fixture Title
author: Ada
---

# Intro

Plain **bold** and *italic* text with a [link](https://example.org/) and a note.[^1]

- apple
- pear

1. one
2. two

| Head A | Head B |
|--------|--------|
| c1     | c2     |

![A dot](dot.png)

[^1]: A note.
)";

// pandoc runs once for the whole suite, and the tests share the loaded result through static
// members, which they only read.
class PandocFixture : public ::testing::Test {
 protected:
  // Leaves its outcome in the static members for SetUp: no pandoc leaves dir_ null, a failed
  // conversion leaves docx_ null with no error text, and a failed load leaves docx_ null with the
  // text in error_.
  static void SetUpTestSuite() {
    if (!wordlet_test::have_tool("pandoc")) return;
    dir_ = new wordlet_test::TempDir("pandoc");
    // Both streams are temporaries that close at the end of their statements, so the files are
    // complete before pandoc starts.
    std::ofstream(dir_->path / "in.md") << kMarkdown;
    std::ofstream(dir_->path / "dot.png", std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
    // pandoc runs inside the folder so that the relative picture path in the Markdown is found.
    const std::string cmd = "cd '" + dir_->path.string() + "' && pandoc in.md -o out.docx >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    auto loaded = wordlet_test::load_docx(dir_->path / "out.docx");
    if (loaded.ok())
      docx_ = new wordlet_test::LoadedDocx(std::move(loaded).value());
    else
      error_ = loaded.error().message;
  }
  // Deleting a null pointer does nothing, so this also works when setup stopped early.
  static void TearDownTestSuite() {
    delete docx_;
    delete dir_;
    docx_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // dir_ is set only once pandoc has been found, so it doubles as the sign that the tool exists.
    // Skipping returns from SetUp and keeps the test body from using a null docx_.
    if (!dir_) GTEST_SKIP() << "pandoc is not installed";
    ASSERT_NE(docx_, nullptr) << "loading failed: " << error_;
  }
  // Returns the first paragraph that contains the text anywhere, not one equal to it. The pointer
  // leads into docx_ and stays valid until the suite is torn down.
  const Paragraph* find(std::string_view text) const {
    for (const auto* p : all_paragraphs(docx_->document.body)) {
      if (p->text().find(text) != std::string::npos) return p;
    }
    return nullptr;
  }

  static inline wordlet_test::TempDir* dir_ = nullptr;
  static inline wordlet_test::LoadedDocx* docx_ = nullptr;
  static inline std::string error_;
};

TEST_F(PandocFixture, PackageAndCoreProperties) {
  EXPECT_EQ(docx_->main_part, "/word/document.xml");
  // Either way of declaring types will do, since the choice between defaults and overrides belongs
  // to pandoc.
  EXPECT_TRUE(docx_->package.content_types.defaults.count("xml") || docx_->package.content_types.overrides.size());
  ASSERT_TRUE(docx_->core);
  EXPECT_EQ(docx_->core->title, "Fixture Title");
  EXPECT_EQ(docx_->core->creator, "Ada");
  // pandoc ends the body with a self-closing sectPr: kept as markup, no section properties.
  const auto& blocks = docx_->document.body.blocks;
  EXPECT_FALSE(docx_->document.body.section_properties);
  ASSERT_NE(blocks.back().raw_xml(), nullptr);
  // The space before the slash is pandoc's own, which shows that the markup is kept as written and
  // not rebuilt.
  EXPECT_EQ(*blocks.back().raw_xml(), "<w:sectPr />");
  EXPECT_EQ(blocks.front().paragraph()->text(), "Fixture Title");
  ASSERT_TRUE(docx_->theme);
  // Colours can be asked for by slot, as with dk2, or by another name for a slot, as with text1
  // and bg1.
  EXPECT_EQ(docx_->theme->color("text1"), "000000");
  EXPECT_EQ(docx_->theme->color("bg1"), "FFFFFF");
  EXPECT_EQ(docx_->theme->color("dk2"), "1F497D");
}

TEST_F(PandocFixture, HeadingRunsAndStyles) {
  const Paragraph* heading = find("Intro");
  ASSERT_NE(heading, nullptr);
  // A paragraph refers to its style by id, which has no space; the readable name, Heading 1, is
  // held in the styles part.
  EXPECT_EQ(heading->properties->style, "Heading1");
  const Style* style = docx_->styles.find_style("Heading1");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(style->name, "Heading 1");
  EXPECT_EQ(style->style_type, StyleType::Paragraph);
  EXPECT_NE(docx_->styles.default_style(StyleType::Paragraph), nullptr);

  const Paragraph* body = find("Plain");
  ASSERT_NE(body, nullptr);
  // Both flags start false, so a run that is missing altogether fails the test just like one
  // without its formatting.
  bool bold = false, italic = false;
  for (const auto& r : body->runs) {
    if (r.text() == "bold") bold = r.properties && r.properties->bold == true;
    if (r.text() == "italic") italic = r.properties && r.properties->italic == true;
  }
  EXPECT_TRUE(bold);
  EXPECT_TRUE(italic);
}

TEST_F(PandocFixture, HyperlinkAndFootnote) {
  const Paragraph* body = find("Plain");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->hyperlinks.size(), 1u);
  const Hyperlink& link = body->hyperlinks[0];
  ASSERT_TRUE(link.id);
  // The link holds a relationship id and not the address, so the target is looked up through the
  // document's relationships.
  EXPECT_EQ(docx_->target_of(*link.id), "https://example.org/");
  std::string linked;
  // The link covers runs from run_start up to but not including run_end, within the paragraph's
  // own run list. Joining them gives the text even if it is split over several runs.
  for (size_t i = link.run_start; i < link.run_end; ++i) linked += body->runs[i].text();
  EXPECT_EQ(linked, "link");

  std::optional<int32_t> note_id;
  for (const auto& r : body->runs) {
    for (const auto& item : r.content) {
      if (const auto* ref = std::get_if<FootnoteReference>(&item)) note_id = ref->id;
    }
  }
  ASSERT_TRUE(note_id);
  // The reference in the text and the note share an id, which is the sole link between the two
  // parts.
  const Note* note = find_note(docx_->footnotes, *note_id);
  ASSERT_NE(note, nullptr);
  std::string text;
  for (const auto& p : note->paragraphs) text += p.text();
  EXPECT_NE(text.find("A note."), std::string::npos);
}

TEST_F(PandocFixture, ListsUseNumbering) {
  ASSERT_TRUE(docx_->numbering);
  const Paragraph* apple = find("apple");
  const Paragraph* one = find("one");
  ASSERT_TRUE(apple && one);
  ASSERT_TRUE(apple->properties && apple->properties->numbering_id);
  ASSERT_TRUE(one->properties && one->properties->numbering_id);
  // Follows the chain from the paragraph's numbering id to the abstract definition and then to the
  // level with the paragraph's ilvl, taking 0 if the paragraph names none. A break in the chain
  // gives no value, which equals neither format.
  const auto level_format = [&](const Paragraph* p) -> std::optional<NumberFormat> {
    const AbstractNumbering* a = docx_->numbering->abstract_numbering_for(*p->properties->numbering_id);
    if (!a) return std::nullopt;
    for (const auto& lvl : a->levels) {
      if (lvl.ilvl == p->properties->numbering_level.value_or(0)) return lvl.number_format;
    }
    return std::nullopt;
  };
  EXPECT_EQ(level_format(apple), NumberFormat::Bullet);
  EXPECT_EQ(level_format(one), NumberFormat::Decimal);
}

TEST_F(PandocFixture, TableAndPicture) {
  const Table* table = nullptr;
  for (const auto& b : docx_->document.body.blocks) {
    if (b.table()) table = b.table();
  }
  ASSERT_NE(table, nullptr);
  // The header and one data row make two rows; the dashed line in the Markdown only marks the
  // header off.
  ASSERT_EQ(table->rows.size(), 2u);
  ASSERT_EQ(table->rows[0].cells.size(), 2u);
  EXPECT_EQ(table->rows[0].cells[0].content.at(0).paragraph()->text(), "Head A");
  EXPECT_EQ(table->rows[1].cells[1].content.at(0).paragraph()->text(), "c2");
  EXPECT_EQ(table->grid_columns.size(), 2u);

  const Inline* picture = nullptr;
  for (const auto* p : all_paragraphs(docx_->document.body)) {
    for (const auto& r : p->runs) {
      for (const auto& item : r.content) {
        // The pointer refers to the drawing inside docx_, not to a copy, so it can be used after
        // the loops end.
        if (const auto* d = std::get_if<Drawing>(&item); d && d->inline_) picture = &*d->inline_;
      }
    }
  }
  ASSERT_NE(picture, nullptr);
  EXPECT_GT(picture->cx, 0);
  EXPECT_TRUE(picture->raw_xml);
  // The picture names its data by relationship id. For a part inside the package the target must
  // come back as a full part name with its slash, or get_part would find nothing.
  const auto image = docx_->package.get_part(docx_->target_of(picture->embed));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->substr(0, 4), "\x89PNG");
}

}  // namespace
}  // namespace wordlet_oxml
