// Paragraph conversion: formatting, links, pictures, breaks and note references, from small
// WordprocessingML fixtures loaded through the converter.
#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet-md/paragraph.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/docx_fixtures.h"
#include "document-page-renderer/markdown_converters/wordlet-md/tests/printers.h"

namespace wordlet_md {
namespace {

using namespace wordlet_md_test;

// Wraps a string as a plain text item, so an expected list reads text("x") and converts to
// MdInline without naming the alternative each time.
MdInline text(std::string t) { return MdInline::Text{std::move(t)}; }

// Holds everything convert_paragraph hands back through its output references, so a test can check
// where each picture went as well as the text.
struct Converted {
  Inlines inlines;
  // The walk never sees these in the inline list: early takes floating pictures met before the
  // paragraph has visible content, late takes those met after it, and page breaks too.
  std::vector<MdImage> early, late;
  // Filled in as references are met, keyed by label, so a repeated reference adds an item to the
  // inlines but no second entry here.
  NoteReferences refs;
};

// The relationship target is relative to the word folder, so media/a.png has to match the entry
// word/media/a.png. If the two drift apart, the picture has no asset and the picture cases yield
// nothing. The lambda runs once and lets the fixture be built step by step yet stay const.
const Parts kPictures = [] {
  Parts parts;
  parts.rels = {{"rIdImg", "image", "media/a.png", std::nullopt}};
  parts.entries = {{"word/media/a.png", "png bytes"}};
  return parts;
}();

// Loads the given XML as the whole body, converts its first block and optionally merges
// neighbours. Pass merged as false to see the items exactly as convert_paragraph emitted them,
// since merging would hide where a run was split.
Converted convert(const std::string& paragraph, const Parts& parts = {}, bool merged = true) {
  // The document has to stay alive for the whole call, because p below points into its blocks.
  const DocxDocument doc = load(paragraph, parts);
  Converted c;
  const auto* p = doc.document.body.blocks.at(0).paragraph();
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the next line returns an empty result instead of dereferencing null.
  EXPECT_NE(p, nullptr);
  if (!p) return c;
  convert_paragraph(*p, doc, c.refs, c.inlines, c.early, c.late);
  if (merged) c.inlines = merge_adjacent_inlines(std::move(c.inlines));
  return c;
}

// The nesting order is fixed by the converter, not by the order of the run properties. That lets
// neighbouring runs with the same format produce wrappers of the same shape, which merging can
// then join.
TEST(ParagraphConversion, FormattingNestsBoldOutsideItalicOutsideStrike) {
  // Double strikethrough counts as ordinary strikethrough, there being one kind in the model.
  EXPECT_EQ(convert(p(r("x", "<w:b/><w:i/><w:dstrike/>"))).inlines,
            Inlines{MdInline::Strong{{MdInline::Emphasis{{MdInline::Strikethrough{{text("x")}}}}}}});
  // An on/off property may carry an explicit value; "true" means the same as leaving the value
  // out.
  EXPECT_EQ(convert(p(r("x", "<w:i/><w:strike w:val=\"true\"/>"))).inlines,
            Inlines{MdInline::Emphasis{{MdInline::Strikethrough{{text("x")}}}}});
  // Complex-script bold and italic do not count; bold off is plain.
  EXPECT_EQ(convert(p(r("x", "<w:bCs/><w:iCs/><w:b w:val=\"0\"/>"))).inlines, Inlines{text("x")});
}

TEST(ParagraphConversion, AdjacentItemsMerge) {
  // Two bold runs: one Strong whose children stay two texts.
  EXPECT_EQ(convert(p(r("a", "<w:b/>") + r("b", "<w:b/>"))).inlines,
            (Inlines{MdInline::Strong{{text("a"), text("b")}}}));
  // Texts with no wrapper are joined into one string, unlike the children of the two Strong items
  // above.
  EXPECT_EQ(convert(p(r("a") + r("b"))).inlines, Inlines{text("ab")});
  // A tab turns into a single space within the text, so the three pieces of this run end up as "a
  // b".
  EXPECT_EQ(convert(p("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>")).inlines, Inlines{text("a b")});
  // Unmerged, the runs are separate items.
  EXPECT_EQ(convert(p(r("a") + r("b")), {}, false).inlines, (Inlines{text("a"), text("b")}));
  // Children of joined wrappers are normalised first, not across the seam.
  EXPECT_EQ(merge_adjacent_inlines({MdInline::Emphasis{{text("a"), text("b")}}, MdInline::Emphasis{{text("c")}},
                                    MdInline::LineBreak{}, text("d"), text("e")}),
            (Inlines{MdInline::Emphasis{{text("ab"), text("c")}}, MdInline::LineBreak{}, text("de")}));
}

// A link is made for each run even when neighbours share a target, and merging leaves such links
// apart. The target comes from the relationship first, then the anchor, and with neither the text
// stays plain.
TEST(ParagraphConversion, HyperlinksMakeOneLinkPerRun) {
  Parts parts;
  // The ampersand is escaped because this string is written into an XML part. The expected address
  // below has a bare one, as the parser decodes it while loading.
  parts.rels = {{"rIdL", "hyperlink", "https://example.org/?a=1&amp;b=2", "External"}};
  const std::string two_runs = r("one") + r("two", "<w:b/>");
  // The bold run keeps its Strong inside the link, so formatting is applied before the link is
  // wrapped around it.
  EXPECT_EQ(convert(p("<w:hyperlink r:id=\"rIdL\">" + two_runs + "</w:hyperlink>"), parts).inlines,
            (Inlines{MdInline::Link{"https://example.org/?a=1&b=2", {text("one")}},
                     MdInline::Link{"https://example.org/?a=1&b=2", {MdInline::Strong{{text("two")}}}}}));
  // rIdX has no relationship in these parts, so the anchor is used instead and becomes the
  // fragment "#sec".
  EXPECT_EQ(convert(p("<w:hyperlink r:id=\"rIdX\" w:anchor=\"sec\">" + r("in") + "</w:hyperlink>"), parts).inlines,
            (Inlines{MdInline::Link{"#sec", {text("in")}}}));
  // With an unknown relationship and no anchor there is nothing to link to, and the run falls back
  // to plain text rather than a link with an empty address.
  EXPECT_EQ(convert(p("<w:hyperlink r:id=\"rIdX\">" + r("plain") + "</w:hyperlink>"), parts).inlines,
            Inlines{text("plain")});
  // A hidden run still counts when run indexes are matched to links.
  EXPECT_EQ(convert(p(r("gone", "<w:vanish/>") + "<w:hyperlink w:anchor=\"a\">" + r("x") + "</w:hyperlink>"), parts)
                .inlines,
            (Inlines{MdInline::Link{"#a", {text("x")}}}));
  // Content moved out before a picture is not linked; what follows is.
  Parts both = kPictures;
  // Adds the hyperlink relationship to a copy of the picture parts, so that one paragraph can
  // resolve both rIdImg and rIdL.
  both.rels.push_back(parts.rels[0]);
  // One run holds text, picture and text. Reaching the picture flushes "a" as an item of its own,
  // and only the remainder, "b", receives the run's link.
  const Converted mixed = convert(p("<w:hyperlink r:id=\"rIdL\"><w:r><w:t>a</w:t>" + inline_drawing("rIdImg") +
                                    "<w:t>b</w:t></w:r></w:hyperlink>"),
                                  both);
  // Stops the test here if the count is off, since the checks below index up to 2.
  ASSERT_EQ(mixed.inlines.size(), 3u);
  EXPECT_EQ(mixed.inlines[0], text("a"));
  EXPECT_TRUE(std::holds_alternative<MdInline::Image>(mixed.inlines[1].value));
  EXPECT_EQ(mixed.inlines[2], (MdInline::Link{"https://example.org/?a=1&b=2", {text("b")}}));
}

// Covers both spellings of a field: the simple element that wraps its result, and the run sequence
// of begin, instruction, separate and end. In both the instruction itself is never shown, only the
// result.
TEST(ParagraphConversion, FieldsShowTheirTextAndHyperlinkFieldsLink) {
  Parts parts;
  parts.rels = {{"rIdL", "hyperlink", "https://example.org/", "External"}};
  // These three marker runs frame a complex field. The instruction stands between begin and
  // separate, the result between separate and end, so the cases below must join them in that
  // order.
  const std::string begin = R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r>)";
  const std::string separate = R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r>)";
  const std::string end = R"(<w:r><w:fldChar w:fldCharType="end"/></w:r>)";
  // The code is pasted in unescaped, so it may hold quotes but no ampersand or angle bracket.
  const auto instr = [](const std::string& code) { return "<w:r><w:instrText>" + code + "</w:instrText></w:r>"; };
  struct Case {
    std::string name;
    std::string paragraph;
    Inlines inlines;
  };
  // Results are compared after merging, which is why the first case expects a single text made
  // from three runs. In the location case the switch value is added to the address as a fragment,
  // giving "../api.html#ctx", and the text after the end marker is outside the link. For nested
  // hyperlinks the inner target wins for the inner run.
  const std::vector<Case> cases = {
      {"simple reference",
       r("See section ") + R"(<w:fldSimple w:instr=" REF _Ref1 \h "><w:r><w:t>2.1</w:t></w:r></w:fldSimple>)" +
           r(" for details."),
       {text("See section 2.1 for details.")}},
      {"merge field with a tab and a break",
       R"(<w:fldSimple w:instr="MERGEFIELD name"><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:fldSimple>)",
       {text("a b"), MdInline::LineBreak{}, text("c")}},
      {"hyperlink field with a location",
       begin + instr(R"(HYPERLINK "../api.html" \l "ctx")") + separate + r("ctx") + r(" type", "<w:b/>") + end + r(" after"),
       {MdInline::Link{"../api.html#ctx", {text("ctx")}}, MdInline::Link{"../api.html#ctx", {MdInline::Strong{{text(" type")}}}},
        text(" after")}},
      {"location only", begin + instr(R"(HYPERLINK \l "top")") + separate + r("up") + end,
       {MdInline::Link{"#top", {text("up")}}}},
      {"another field's result is plain text", begin + instr("PAGEREF x") + separate + r("7") + end, {text("7")}},
      {"a hyperlink inside a hyperlink",
       "<w:hyperlink r:id=\"rIdL\">" + r("out ") + "<w:hyperlink w:anchor=\"in\">" + r("in") + "</w:hyperlink></w:hyperlink>",
       {MdInline::Link{"https://example.org/", {text("out ")}}, MdInline::Link{"#in", {text("in")}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(p(c.paragraph), parts).inlines, c.inlines) << c.name;
}

// Formats are layered from weakest to strongest: document defaults, the based-on chain from its
// root down to the named style, then the run's own properties. For Child that means italic from
// the defaults, bold off and strike on from Parent, then bold on from Child itself, giving bold,
// italic and strike.
TEST(ParagraphConversion, CharacterStyleChains) {
  Parts parts;
  // Quiet is declared before the style it is based on, so lookup must not depend on declaration
  // order. The two Loop styles name each other and would never finish if the chain were followed
  // without a stop.
  parts.styles = R"(<w:docDefaults><w:rPrDefault><w:rPr><w:i/></w:rPr></w:rPrDefault></w:docDefaults>)"
                 R"(<w:style w:type="character" w:styleId="Parent"><w:rPr><w:b w:val="0"/><w:strike/></w:rPr></w:style>)"
                 R"(<w:style w:type="character" w:styleId="Child"><w:basedOn w:val="Parent"/><w:rPr><w:b/></w:rPr></w:style>)"
                 R"(<w:style w:type="character" w:styleId="Quiet"><w:basedOn w:val="Bold"/></w:style>)"
                 R"(<w:style w:type="character" w:styleId="Bold"><w:rPr><w:b/></w:rPr></w:style>)"
                 R"(<w:style w:type="character" w:styleId="LoopA"><w:basedOn w:val="LoopB"/><w:rPr><w:b/></w:rPr></w:style>)"
                 R"(<w:style w:type="character" w:styleId="LoopB"><w:basedOn w:val="LoopA"/></w:style>)"
                 R"(<w:style w:type="paragraph" w:styleId="ParaBold"><w:rPr><w:b/></w:rPr></w:style>)"
                 R"(<w:style w:type="character" w:styleId="OverPara"><w:basedOn w:val="ParaBold"/></w:style>)";
  // Only the styles of this document are used; the run under test comes from a separate document
  // loaded for each case from the same parts.
  const DocxDocument doc = load(p(r("x")), parts);
  struct Case {
    std::string style;
    std::string own;
    // The four flags are bold, italic, strikethrough and hidden, in that order, as the cases show.
    RunFormat format;
  };
  const std::vector<Case> cases = {
      {"", "", {false, true, false, false}},                  // document defaults: italic
      {"Child", "", {true, true, true, false}},               // own bold wins over the parent's bold off
      {"Quiet", "", {true, true, false, false}},             // inherited bold
      {"LoopA", "", {true, true, false, false}},             // a based-on loop ends
      {"ParaBold", "", {false, true, false, false}},         // a paragraph style named by a run is not merged
      {"OverPara", "", {false, true, false, false}},         // ... but its based-on chain is followed past it
      {"Child", "<w:b w:val=\"false\"/><w:i w:val=\"0\"/>", {false, false, true, false}},  // run properties last
      {"Missing", "<w:vanish/>", {false, true, false, true}},
  };
  for (const auto& c : cases) {
    // The style reference is left out entirely for an empty name, so the first case has a run with
    // no style rather than one naming an empty id.
    const std::string rpr = (c.style.empty() ? "" : "<w:rStyle w:val=\"" + c.style + "\"/>") + c.own;
    const DocxDocument one = load(p(r("x", rpr)), parts);
    const auto& run = one.document.body.blocks.at(0).paragraph()->runs.at(0);
    EXPECT_EQ(effective_run_format(run, doc.styles), c.format) << c.style << c.own;
  }
}

// Labels are built from the kind and the id, "fn" or "en" followed by the number, and a negative
// id keeps its sign. The stored value holds the id and whether it is an endnote, which is what a
// later lookup of the note needs.
TEST(ParagraphConversion, NoteReferencesRegisterOnce) {
  const Converted c = convert(p("<w:r><w:footnoteReference w:id=\"3\"/></w:r>" + r("x") +
                                "<w:r><w:footnoteReference w:id=\"3\"/><w:endnoteReference w:id=\"-2\"/></w:r>"));
  EXPECT_EQ(c.inlines, (Inlines{MdInline::FootnoteRef{"fn3"}, text("x"), MdInline::FootnoteRef{"fn3"},
                                MdInline::FootnoteRef{"en-2"}}));
  EXPECT_EQ(c.refs, (NoteReferences{{"en-2", {-2, true}}, {"fn3", {3, false}}}));
}

// Checks both where a picture goes and how its alternative text is chosen.
TEST(ParagraphConversion, Pictures) {
  struct Case {
    std::string name;
    std::string paragraph;
    // Expected sizes of the three output lists. Together they tell an inline picture (1, 0, 0)
    // from a floating one before text (1, 1, 0) and one after text (1, 0, 1).
    size_t inlines, early, late;
    std::optional<MdImage> image;  // the one picture, wherever it went
  };
  // White space does not count as visible content, so a floating picture after it is still early,
  // while an inline picture does count. The alternative text prefers the description, then the
  // name, then the file name. Surrounding spaces and quotes are stripped from it, so a description
  // of A "x" in spaces gives A "x with its last quote gone, while the title keeps the original
  // string. A name with nothing left becomes "image".
  const std::vector<Case> cases = {
      {"inline", p(inline_picture("rIdImg")), 1, 0, 0, MdImage{"a.png", "Pic", std::nullopt, true}},
      {"no asset", p(inline_picture("rIdNone")), 0, 0, 0, std::nullopt},
      {"floating first", p(floating_picture("rIdImg") + r("t")), 1, 1, 0, MdImage{"a.png", "Pic", std::nullopt, false}},
      {"floating after text", p(r("t") + floating_picture("rIdImg")), 1, 0, 1, std::nullopt},
      {"floating after a space", p(r("  ") + floating_picture("rIdImg")), 1, 1, 0, std::nullopt},
      {"floating after inline", p(inline_picture("rIdImg") + floating_picture("rIdImg")), 1, 0, 1, std::nullopt},
      {"quoted spaces name", p(inline_picture("rIdImg", "name='\"  \"'")), 1, 0, 0,
       MdImage{"a.png", "image", std::nullopt, true}},
      {"description only", p(inline_picture("rIdImg", "descr=' A \"x\" '")), 1, 0, 0,
       MdImage{"a.png", "A \"x", " A \"x\" ", true}},
      {"no name at all", p(inline_picture("rIdImg", "")), 1, 0, 0, MdImage{"a.png", "a.png", std::nullopt, true}},
  };
  for (const auto& c : cases) {
    const Converted got = convert(c.paragraph, kPictures);
    EXPECT_EQ(got.inlines.size(), c.inlines) << c.name;
    EXPECT_EQ(got.early.size(), c.early) << c.name;
    EXPECT_EQ(got.late.size(), c.late) << c.name;
    // No expected picture means only the counts are checked, which covers the case without an
    // asset and those where the position alone matters.
    if (!c.image) continue;
    // Looks at the early list first, then at the first inline item. The late list is not searched,
    // so a case that expects a picture must put it in one of those two places.
    const MdImage* found = !got.early.empty() ? &got.early[0] : nullptr;
    if (!found && !got.inlines.empty()) {
      if (const auto* i = std::get_if<MdInline::Image>(&got.inlines[0].value)) found = &i->image;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(*found, *c.image) << c.name;
  }
}

// Merging is off here, as otherwise "a" and "b" would join and hide the split.
TEST(ParagraphConversion, PageBreakSplitsTheRun) {
  const Converted c = convert(p("<w:r><w:t>a</w:t><w:br w:type=\"page\"/><w:t>b</w:t><w:br/></w:r>"), {}, false);
  EXPECT_EQ(c.inlines, (Inlines{text("a"), text("b"), MdInline::LineBreak{}}));
  // A page break travels as a default-constructed picture in the late list, so it comes out after
  // the paragraph's text even though it stood in the middle of it.
  EXPECT_EQ(c.late, std::vector<MdImage>{MdImage{}});
  EXPECT_TRUE(c.early.empty());
}

// Blankness decides whether the walk drops a paragraph, so anything a reader could see or follow
// has to count as content.
TEST(ParagraphConversion, BlankTest) {
  EXPECT_TRUE(is_blank({}));
  // The two bytes are a no-break space in UTF-8. It counts as white space, also when it sits
  // inside a formatting wrapper.
  EXPECT_TRUE(is_blank({text(" \t"), MdInline::LineBreak{}, MdInline::Strong{{text("\xC2\xA0")}}}));
  EXPECT_FALSE(is_blank({MdInline::FootnoteRef{"fn1"}}));
  // A picture in the list itself counts even with an empty source and alternative text.
  EXPECT_FALSE(is_blank({MdInline::Image{{"", "", std::nullopt, true}}}));
  // Only the list's own items are looked at for pictures.
  EXPECT_TRUE(is_blank({MdInline::Link{"u", {MdInline::Image{{"s", " ", std::nullopt, true}}}}}));
  // Plain text keeps a line break as a newline, takes a picture's alternative text, and writes a
  // note reference in its Markdown form.
  EXPECT_EQ(inline_plain_text({text("a"), MdInline::LineBreak{}, MdInline::Code{"c"},
                               MdInline::Image{{"s", "alt", std::nullopt, true}}, MdInline::FootnoteRef{"fn1"}}),
            "a\ncalt[^fn1]");
}

}  // namespace
}  // namespace wordlet_md
