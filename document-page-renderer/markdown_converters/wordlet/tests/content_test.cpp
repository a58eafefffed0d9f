// Paragraphs, runs, hyperlinks, fields, note references and drawings.
#include "document-page-renderer/markdown_converters/wordlet/content.h"

#include <gtest/gtest.h>

#include "document-page-renderer/markdown_converters/wordlet/tests/test_support.h"

namespace wordlet_oxml {
namespace {

using wordlet_test::read_after_first_tag;

// Wraps the markup in a w:p element, skips that opening tag through read_after_first_tag and hands
// the rest to parse_paragraph, which therefore starts just inside the element. Passing false for
// close leaves the end tag out, which is how the tests below build input that stops too early.
OxmlResult<Paragraph> para(const std::string& inner, bool close = true) {
  return read_after_first_tag("<w:p>" + inner + (close ? "</w:p>" : ""),
                              [](XmlReader& r, const Event&) { return parse_paragraph(r); });
}

// Each call adds one run holding one text item, so the run indexes expected below can be counted
// from the calls. The text goes in as it stands, so markup characters in it must already be
// escaped.
std::string run(const std::string& text) { return "<w:r><w:t>" + text + "</w:t></w:r>"; }

TEST(Paragraph, EmptyAndSelfClosingChildren) {
  auto empty = para("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), Paragraph{});
  EXPECT_EQ(empty->text(), "");

  // Self-closing children are where the reader differs from the start-and-end form: the empty
  // w:pPr sets no properties, the w:r and w:fldSimple make no run, and the w:p does not end the
  // paragraph, since "b" after it is still read.
  auto p = para(R"(<w:pPr/>)" + run("a") + R"(<w:bookmarkStart w:id="0" w:name="x"/><w:p/>)" + run("b") +
                R"(<w:r/><w:fldSimple w:instr="PAGE"/>)");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->properties);
  ASSERT_EQ(p->runs.size(), 2u);
  // The number is how many runs were read before the element, which lets the markup be put back in
  // place: the bookmark follows "a", so 1, and the last two follow "b", so 2. The nested w:p
  // leaves no entry.
  EXPECT_EQ(p->raw_elements, (std::vector<RawInline>{{0, "<w:pPr/>"},
                                                     {1, R"(<w:bookmarkStart w:id="0" w:name="x"/>)"},
                                                     {2, "<w:r/>"},
                                                     {2, R"(<w:fldSimple w:instr="PAGE"/>)"}}));
}

// Links do not own runs. They name a half-open range of indexes into the paragraph's run list, so
// the text reads the same with or without them.
TEST(Paragraph, HyperlinksAreSpansOverTheRuns) {
  // Run indexes are a=0, b=1, c=2, d=3, e=4, f=5, g=6 and h=7. The first link covers b and c,
  // hence 1 to 3, with the proofErr between them taking no index.
  auto p = para(run("a") + R"(<w:hyperlink r:id="rId5" w:history="1">)" + run("b") + R"(<w:proofErr/>)" + run("c") +
                R"(<w:ins><w:r><w:t>skipped</w:t></w:r></w:ins></w:hyperlink>)" + run("d") +
                R"(<w:hyperlink w:anchor="_Toc1">)" + run("e") + R"(</w:hyperlink><w:hyperlink>)" + run("f") +
                R"(</w:hyperlink><w:hyperlink r:id="rId6"></w:hyperlink><w:hyperlink bad w:id="rId7">)" + run("g") +
                "</w:hyperlink><w:hyperlink w:anchor=\"\xFF\">" + run("h") + "</w:hyperlink>");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The w:ins inside the first link adds no run, so its text is missing here, while f stays
  // although its hyperlink element names no destination.
  EXPECT_EQ(p->text(), "abcdefgh");
  // The element without attributes and the one without runs give no link. A malformed attribute
  // does not stop the later id from being found, and an id under the w prefix is accepted as well
  // as r. An anchor that is not UTF-8 still gives a link, with an anchor that is set but holds no
  // text.
  EXPECT_EQ(p->hyperlinks, (std::vector<Hyperlink>{{std::string("rId5"), std::nullopt, 1, 3, std::nullopt},
                                                   {std::nullopt, std::string("_Toc1"), 4, 5, std::nullopt},
                                                   {std::string("rId7"), std::nullopt, 6, 7, std::nullopt},
                                                   {std::nullopt, std::string(), 7, 8, std::nullopt}}));
}

TEST(Paragraph, AHyperlinkInsideAHyperlinkKeepsItsRuns) {
  // Indexes are a=0 to f=5. The outer link closes after e, hence 0 to 5, and "in" covers b and c,
  // hence 1 to 3.
  auto p = para(R"(<w:hyperlink r:id="rOut">)" + run("a") + R"(<w:hyperlink w:anchor="in">)" + run("b") +
                R"(<w:hyperlink r:id="rDeep">)" + run("c") + "</w:hyperlink></w:hyperlink>" + run("d") +
                R"(<w:hyperlink w:anchor="second">)" + run("e") + "</w:hyperlink></w:hyperlink>" + run("f"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->text(), "abcdef");
  // The outer link first, so that the inner ones hold for their own runs.
  EXPECT_EQ(p->hyperlinks, (std::vector<Hyperlink>{{std::string("rOut"), std::nullopt, 0, 5, std::nullopt},
                                                   {std::nullopt, std::string("second"), 4, 5, std::nullopt},
                                                   {std::nullopt, std::string("in"), 1, 3, std::nullopt},
                                                   {std::string("rDeep"), std::nullopt, 2, 3, std::nullopt}}));
}

TEST(Paragraph, HyperlinkFieldsAreSpansOverTheirResult) {
  // As LibreOffice writes a link with a fragment: begin (in its start-and-end form), the
  // instruction, separate, the shown runs, end.
  const auto field = [](const std::string& instruction, const std::string& shown) {
    // Begin, instruction and separate take a run each, so the shown text starts at index 3 and the
    // end mark sits in the run after it. With two shown runs the link is 3 to 5.
    return R"(<w:r><w:fldChar w:fldCharType="begin"></w:fldChar></w:r><w:r><w:instrText xml:space="preserve">)" +
           instruction + R"(</w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>)" + shown +
           R"(<w:r><w:fldChar w:fldCharType="end"/></w:r>)";
  };
  struct Case {
    std::string inner;
    std::vector<Hyperlink> links;
  };
  // Links made from fields carry only the target. The relationship id and the anchor stay unset,
  // which tells them apart from links made by a w:hyperlink element.
  const auto at = [](std::string target, size_t start, size_t end) {
    return Hyperlink{std::nullopt, std::nullopt, start, end, std::move(target)};
  };
  // The instruction is unescaped as XML before it is split into words, the field name matches in
  // either case, and a \l value is joined to the address with a number sign. Inside quotes a
  // backslash keeps the next character, so two of them give one. In the nested case the page
  // reference takes runs 4 to 8 and b is 9, so the outer link runs from 3 to 10. A separator's run
  // belongs to the link only if it shows text itself, as in the split instruction, where the range
  // starts at 1.
  const std::vector<Case> cases = {
      {field(R"( HYPERLINK &quot;../api.html&quot; \l &quot;psl-ctx-t&quot;)", run("a") + run("b")),
       {at("../api.html#psl-ctx-t", 3, 5)}},
      {field(R"(HYPERLINK \l "top")", run("a")), {at("#top", 3, 4)}},
      {field(R"(hyperlink http://x.example/a \o "tip" 	 _blank)", run("a")), {at("http://x.example/a", 3, 4)}},
      {field(R"(HYPERLINK "C:\\docs\\a \"b\".doc")", run("a")), {at(R"(C:\docs\a "b".doc)", 3, 4)}},
      // The instruction split over runs, and the separator in the run that shows the text.
      {R"(<w:r><w:fldChar w:fldCharType="begin"/><w:instrText>HYPERLINK</w:instrText></w:r>)"
       R"(<w:r><w:instrText xml:space="preserve"> "http://y.example"</w:instrText><w:fldChar w:fldCharType="separate"/><w:t>a</w:t><w:fldChar w:fldCharType="end"/></w:r>)",
       {at("http://y.example", 1, 2)}},
      // A page reference inside the link's result ends first and is no link.
      {field(R"(HYPERLINK "u")", run("a") + field("PAGEREF x", run("3")) + run("b")), {at("u", 3, 10)}},
      {field("PAGEREF x", run("a")), {}},
      {field(R"(HYPERLINK)", run("a")), {}},
      {field(R"(HYPERLINK "u")", ""), {}},  // nothing shown
      // A field that goes on past the paragraph links what it shows there.
      {R"(<w:r><w:fldChar w:fldCharType="begin"/><w:instrText>HYPERLINK "v"</w:instrText><w:fldChar w:fldCharType="separate"/></w:r>)" +
           run("a"),
       {at("v", 1, 2)}},
      // Inside a w:hyperlink element.
      {R"(<w:hyperlink w:anchor="h">)" + field(R"(HYPERLINK "w")", run("a")) + "</w:hyperlink>",
       {at("w", 3, 4), Hyperlink{std::nullopt, std::string("h"), 0, 5, std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto p = para(c.inner);
    // ASSERT ends the whole test, so a case that fails to parse also keeps the later ones from
    // running. A wrong link list only reports the case's markup and goes on.
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->hyperlinks, c.links) << c.inner;
  }
  EXPECT_EQ(hyperlink_field_target(R"(HYPERLINK "a" \l "")"), "a");
  // No target is returned for another field, nor for a field name in quotes: the name has to be a
  // bare first word.
  EXPECT_EQ(hyperlink_field_target(R"( REF _Ref1 \h )"), std::nullopt);
  EXPECT_EQ(hyperlink_field_target(R"("HYPERLINK" "a")"), std::nullopt);
}

TEST(Run, TextThatIsNotUtf8IsKeptWithReplacementCharacters) {
  // The count is kept between calls, so it is taken once here to drop repairs left by anything
  // parsed earlier in the same process.
  take_repaired_text_count();
  auto p = para("<w:r><w:t>caf\xE9 &amp; cr\xC3\xA8me</w:t><w:t>fine</w:t></w:r><w:r><w:t>\xFF\xFE</w:t></w:r>");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->text(), "caf\xEF\xBF\xBD & cr\xC3\xA8mefine\xEF\xBF\xBD\xEF\xBF\xBD");
  // The count is of text items, not of bad bytes: three replacement characters were written, one
  // in the first text and two in the last, yet only two texts were repaired. Taking the count also
  // resets it, as the next line checks.
  EXPECT_EQ(take_repaired_text_count(), 2u);
  EXPECT_EQ(take_repaired_text_count(), 0u);
}

TEST(Paragraph, SimpleFieldsBecomeOneItemRuns) {
  // Six fields give five runs, because the self-closing one is kept as markup. Instructions are
  // trimmed and matched in either case, and switches after PAGE do not change its kind.
  auto p = para(R"(<w:fldSimple w:instr=" PAGE \* MERGEFORMAT "><w:r><w:t>3</w:t></w:r></w:fldSimple>)"
                R"(<w:fldSimple w:instr="numpages"></w:fldSimple><w:fldSimple w:instr=" DATE \@ &quot;d&quot; "/>)"
                R"(<w:fldSimple w:instr=" DATE \@ x "></w:fldSimple><w:fldSimple w:instr="PAGEREF a"></w:fldSimple>)"
                R"(<w:fldSimple></w:fldSimple>)");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->runs.size(), 5u);
  // Both at and std::get throw when the run has no item or the first one is not a field, so this
  // lookup also checks the shape of the run.
  auto kind = [&](size_t i) { return std::get<RunField>(p->runs[i].content.at(0)).kind; };
  EXPECT_EQ(kind(0).kind, FieldKind::Kind::Page);
  EXPECT_EQ(kind(1).kind, FieldKind::Kind::NumPages);
  EXPECT_EQ(kind(2), (FieldKind{FieldKind::Kind::Other, "DATE \\@ x"}));
  // The field name is compared as a whole word: PAGEREF begins with PAGE but is not a page number.
  EXPECT_EQ(kind(3), (FieldKind{FieldKind::Kind::Other, "PAGEREF a"}));
  EXPECT_EQ(kind(4), (FieldKind{FieldKind::Kind::Other, ""}));
  EXPECT_EQ(p->text(), "");
  EXPECT_EQ(p->raw_elements.size(), 1u);  // the self-closing field
  // The text the field showed is kept beside it.
  auto field = [&](size_t i) { return std::get<RunField>(p->runs[i].content.at(0)); };
  EXPECT_EQ(field(0).result, "3");
  EXPECT_EQ(field(1).result, "");

  // The shown result is gathered from the runs inside the field, with a tab as a tab character and
  // a break as a newline. The proofErr adds nothing, and neither does the field nested inside, so
  // "inner" appears nowhere in the expected result.
  auto shown = para(R"(<w:fldSimple w:instr=" REF _Ref1 \h "><w:r><w:t>section </w:t><w:tab/></w:r><w:proofErr/>)"
                    R"(<w:r><w:rPr><w:b/></w:rPr><w:t>2</w:t><w:br/></w:r><w:fldSimple w:instr="X"><w:r><w:t>inner</w:t></w:r></w:fldSimple></w:fldSimple>)"
                    R"(<w:fldSimple w:instr='HYPERLINK "http://z.example"'><w:r><w:t>site</w:t></w:r></w:fldSimple>)" + run("after"));
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  ASSERT_EQ(shown->runs.size(), 3u);
  EXPECT_EQ(std::get<RunField>(shown->runs[0].content.at(0)),
            (RunField{FieldKind{FieldKind::Kind::Other, "REF _Ref1 \\h"}, "section \t2\n"}));
  EXPECT_EQ(std::get<RunField>(shown->runs[1].content.at(0)).result, "site");
  // A simple HYPERLINK field is a single run, so its link covers just that run: index 1, after the
  // REF field at 0.
  EXPECT_EQ(shown->hyperlinks, (std::vector<Hyperlink>{{std::nullopt, std::nullopt, 1, 2, std::string("http://z.example")}}));
  // Field results are left out of the paragraph text, so a caller that wants "section 2" or "site"
  // must read the RunField itself.
  EXPECT_EQ(shown->text(), "after");

  // Input that ends inside a simple field fails the read, unlike input that ends inside a text
  // element, which the next test accepts.
  auto cut = para(R"(<w:fldSimple w:instr="PAGE"><w:r>)", false);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, OxmlError::Kind::Xml);
}

TEST(Run, ContentItemsAndText) {
  auto p = para(R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve"> a </w:t><w:tab/><w:t>b &amp; &nbsp; c</w:t>)"
                R"(<w:br w:type="page"/><w:br/><w:br w:type="Page"/><w:br w:type="column"/><w:t>x&amp;y</w:t>)"
                R"(<w:footnoteReference w:id="2"/><w:endnoteReference w:id="-1"/><w:footnoteReference w:id="x"/>)"
                R"(<w:footnoteReference/><w:instrText> PAGE </w:instrText><w:tab></w:tab><w:cr/><w:t/><w:rPr/></w:r>)"
                R"(<w:ins><w:r><w:t>inserted</w:t></w:r></w:ins>)");
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->runs.size(), 1u);
  // The type is qualified because testing::Test has a member function named Run, which hides the
  // plain name inside a test body.
  const wordlet_oxml::Run& r = p->runs[0];
  EXPECT_EQ(r.properties->bold, true);
  // An entity the reader does not know leaves the whole text undecoded, so &amp; stays escaped
  // beside &nbsp; but is decoded in "x&y". Break types match by exact case, so "Page" falls back
  // to a line break. A reference whose id is missing or not a number gets 0. The w:cr and the
  // empty w:t leave no item.
  EXPECT_EQ(r.content,
            (std::vector<RunContent>{RunText{" a ", true}, RunTab{}, RunText{"b &amp; &nbsp; c", false},
                                     RunBreak{BreakType::Page}, RunBreak{BreakType::Line}, RunBreak{BreakType::Line},
                                     RunBreak{BreakType::Column}, RunText{"x&y", false}, FootnoteReference{2},
                                     EndnoteReference{-1}, FootnoteReference{0}, FootnoteReference{0}}));
  // The tab written with an end tag is kept as markup instead of becoming a RunTab, and the
  // instruction text is stored trimmed.
  EXPECT_EQ(r.raw_elements, (std::vector<std::string>{"<w:instrText>PAGE</w:instrText>", "<w:tab></w:tab>"}));
  // Each break gives one newline whatever its type, hence four in a row, and note references add
  // nothing.
  EXPECT_EQ(r.text(), " a \tb &amp; &nbsp; c\n\n\n\nx&y");
  EXPECT_EQ(p->raw_elements.size(), 1u);
  EXPECT_EQ(p->text(), r.text());

  auto spaces = para("<w:r><w:t>  kept  </w:t></w:r>");
  // Outer spaces are kept even without xml:space. The flag only records whether the attribute
  // asked for it.
  EXPECT_EQ(std::get<RunText>(spaces->runs[0].content[0]), (RunText{"  kept  ", false}));
  auto cut = para("<w:r><w:t>never closed", false);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(std::get<RunText>(cut->runs[0].content[0]).text, "");
}

OxmlResult<Drawing> drawing(const std::string& inner) {
  return read_after_first_tag("<w:drawing>" + inner + "</w:drawing>",
                              [](XmlReader& r, const Event&) { return parse_drawing(r); });
}

// The size must come from wp:extent, so the shape's own a:ext holds a different one. The test also
// expects raw_xml to equal this string byte for byte, so it has to stay in the form the reader
// writes back.
const std::string kInline =
    R"(<wp:inline distT="0"><wp:extent cx="5486400" cy="3200400"/><wp:docPr id="1" name="Picture 1" descr="A &quot;cat&quot;"/>)"
    R"(<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed="rId4"/></pic:blipFill>)"
    R"(<pic:spPr><a:xfrm><a:ext cx="1" cy="1"/></a:xfrm></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline>)";

TEST(Drawing, InlinePicture) {
  auto d = drawing(kInline);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->inline_);
  EXPECT_FALSE(d->anchor);
  EXPECT_EQ(d->inline_->embed, "rId4");
  EXPECT_EQ(d->inline_->name, "Picture 1");
  // Attribute text is kept as written, entities included, so a consumer has to decode it before
  // showing it.
  EXPECT_EQ(d->inline_->description, "A &quot;cat&quot;");
  EXPECT_EQ(d->inline_->cx, 5486400);
  EXPECT_EQ(d->inline_->cy, 3200400);
  EXPECT_EQ(d->inline_->raw_xml, kInline);

  // The last one wins at both levels: the second inline replaces the first as a whole, so the name
  // is gone too, and inside it the second blip replaces the first.
  auto two = drawing(kInline + R"(<wp:inline><a:blip r:embed="rId1"/><a:blip r:embed="rId2"/></wp:inline>)");
  EXPECT_EQ(two->inline_->embed, "rId2");
  EXPECT_FALSE(two->inline_->name);
  // A self-closing inline counts as no picture, whereas the one below without any blip still
  // yields an inline.
  auto none = drawing(R"(<wp:inline/><w:other>x</w:other>)");
  EXPECT_FALSE(none->inline_);
  EXPECT_FALSE(none->anchor);
  auto chart = drawing(R"(<wp:inline><wp:extent cx="1" cy="2"/></wp:inline>)");
  EXPECT_EQ(chart->inline_->embed, "");

  // Extents are strict: one that is not a whole number fails the entire drawing. The distances of
  // an anchor, tested below, fall back to 0 instead.
  auto bad = drawing(R"(<wp:inline><wp:extent cx="12.5" cy="1"/></wp:inline>)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse int error: invalid digit found in string");
  // The helper above adds the end tag itself, so the cut input is built directly.
  auto cut = read_after_first_tag("<w:drawing><w:other>", [](XmlReader& r, const Event&) { return parse_drawing(r); });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, OxmlError::Kind::Xml);
}

TEST(Drawing, AnchoredPicture) {
  auto d = drawing(
      R"(<wp:anchor distT="12.5" distB="114300" distL="+5" distR="x" relativeHeight="-1" behindDoc="1" simplePos="0">)"
      R"(<wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:align> center </wp:align></wp:positionH>)"
      R"(<wp:positionV relativeFrom="leftMargin"><wp:posOffset> +914400 </wp:posOffset></wp:positionV>)"
      R"(<wp:extent cx="10" cy="20"/><wp:wrapSquare wrapText="bothSides"/><wp:wrapNone/><wp:docPr id="2" name="n"/>)"
      R"(<a:graphic><a:blip r:embed="rId9"/></a:graphic></wp:anchor>)");
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(d->anchor);
  const Anchor& a = *d->anchor;
  // Distances that are not whole numbers become 0, a leading plus is accepted, and the negative
  // height becomes 0 because the field is unsigned.
  EXPECT_EQ(a.dist_top, 0);
  EXPECT_EQ(a.dist_bottom, 114300);
  EXPECT_EQ(a.dist_left, 5);
  EXPECT_EQ(a.dist_right, 0);
  EXPECT_EQ(a.relative_height, 0u);
  EXPECT_TRUE(a.behind_doc);
  EXPECT_EQ(a.horizontal_relative_from, RelativeFromH::Column);
  EXPECT_EQ(a.horizontal_align, AlignH::Center);
  EXPECT_EQ(a.horizontal_offset, 0);
  // leftMargin is a horizontal base only, so the vertical one falls back to Page. The offset below
  // is trimmed before it is read, as is the align value above.
  EXPECT_EQ(a.vertical_relative_from, RelativeFromV::Page);
  EXPECT_EQ(a.vertical_offset, 914400);
  EXPECT_FALSE(a.vertical_align);
  // The wrapNone that follows wrapSquare does not undo it.
  EXPECT_EQ(a.wrap, WrapType::Square);
  EXPECT_EQ(a.embed, "rId9");
  EXPECT_EQ(a.cx, 10);
  EXPECT_TRUE(a.raw_xml->rfind("<wp:anchor ", 0) == 0);

  auto plain = drawing(
      R"(<wp:anchor behindDoc="on"><wp:positionH relativeFrom="page"><wp:align>Center</wp:align></wp:positionH>)"
      R"(<wp:wrapTight><wp:wrapPolygon/></wp:wrapTight></wp:anchor>)");
  // "on" does not count as true here, and alignment names match by exact case, so "Center" leaves
  // the alignment unset.
  EXPECT_FALSE(plain->anchor->behind_doc);
  EXPECT_FALSE(plain->anchor->horizontal_align);
  EXPECT_EQ(plain->anchor->wrap, WrapType::None);
  EXPECT_EQ(parse_relative_from_h("text"), RelativeFromH::Page);
  EXPECT_EQ(vertical_relative_from("bottomMargin"), RelativeFromV::BottomMargin);
}

}  // namespace
}  // namespace wordlet_oxml
