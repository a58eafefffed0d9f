// The pull reader and the shared reading conventions: events, faults with their texts,
// attributes, numbers, name matching, skipping and raw capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document-page-renderer/markdown_converters/wordlet/reading.h"

namespace wordlet_oxml {
namespace {

// Every event of the input as "Kind:content", or "ERR:message" at the first fault.
std::vector<std::string> events(std::string_view xml) {
  // Indexed by the numeric value of the event's kind, so the order here must follow that of the
  // enumeration.
  static const char* kinds[] = {"Start", "End", "Empty", "Text", "CData", "Comment", "Decl", "PI", "DocType", "Eof"};
  XmlReader r(xml);
  std::vector<std::string> out;
  while (true) {
    auto ev = r.next();
    if (!ev.ok()) {
      out.push_back("ERR:" + ev.error().message);
      return out;
    }
    // The end of input is not recorded, so a sound input gives a list without "Eof".
    if (ev->is_eof()) return out;
    out.push_back(std::string(kinds[static_cast<int>(ev->kind)]) + ":" + std::string(ev->content));
  }
}

// Shows what the reader does to its input before callers see it: it drops the byte order mark,
// trims text at both ends but not inside, and gives no event for text that is just white space.
TEST(XmlReader, DeliversEmptyAndStartEndApartAndTrimsText) {
  EXPECT_EQ(events("\xEF\xBB\xBF<?xml version=\"1.0\"?><w:p><w:b/><w:b></w:b>  hi  there \n<x>\n \t</x></w:p>"),
            (std::vector<std::string>{"Decl:xml version=\"1.0\"", "Start:w:p", "Empty:w:b", "Start:w:b", "End:w:b",
                                      "Text:hi  there", "Start:x", "End:x", "End:w:p"}));
  // A `>` inside quotes doesn't end the tag, and entities are delivered unresolved. The delimiters
  // are cut off, along with the space after the DOCTYPE keyword and the one in `</a >`.
  EXPECT_EQ(events("<a x='>'>&amp;<!--c--><![CDATA[<d>]]><?pi go?><!DOCTYPE html></a >"),
            (std::vector<std::string>{"Start:a x='>'", "Text:&amp;", "Comment:c", "CData:<d>", "PI:pi go",
                                      "DocType:html", "End:a"}));
}

// Pins the exact wording of the reader's own faults, without the "XML error: " that appears once
// they are wrapped as an OxmlError.
TEST(XmlReader, FaultTexts) {
  struct Case {
    const char* xml;
    const char* message;
  } cases[] = {
      {"<a><!x></a>", "syntax error: unknown or missed symbol in markup"},
      {"<a><?pi",
       "syntax error: processing instruction or xml declaration not closed: `?>` not found before end of input"},
      {"<a><!-- c", "syntax error: comment not closed: `-->` not found before end of input"},
      {"<!DOCTYPE x", "syntax error: DOCTYPE not closed: `>` not found before end of input"},
      {"<a><![CDATA[x", "syntax error: CDATA not closed: `]]>` not found before end of input"},
      {"<a b='>", "syntax error: tag not closed: `>` not found before end of input"},
      {"<!DOCTYPE >", "ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document type"},
      {"</a>", "ill-formed document: close tag `</a>` does not match any open tag"},
      {"<w:p><w:r></w:p>", "ill-formed document: expected `</w:r>`, but `</w:p>` was found"},
  };
  for (const auto& c : cases) {
    // Sound events may come before the fault, as with `<a>` in most cases, so the last entry is
    // the one compared.
    auto ev = events(c.xml);
    ASSERT_FALSE(ev.empty()) << c.xml;
    EXPECT_EQ(ev.back(), std::string("ERR:") + c.message) << c.xml;
  }
}

// read_text and skip_element start behind an opening tag and run to its matching end tag.
TEST(XmlReader, SkipAndReadTextFollowNesting) {
  XmlReader r("<a><b>x<b/><b>y</b> z </b><c/></a>");
  ASSERT_TRUE(r.next().ok());  // a
  auto b = r.next();
  ASSERT_EQ(b->name(), "b");
  // The inner `<b>` raises the depth and `<b/>` doesn't, so the first `</b>` is not taken for the
  // end. The result is the raw markup with its spaces, and the reader is left behind the end tag,
  // where `<c/>` comes next.
  auto text = r.read_text("b");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "x<b/><b>y</b> z ");
  EXPECT_EQ(r.next()->content, "c");

  // Without an end tag the skip fails instead of treating the end of input as the end of the
  // element.
  XmlReader cut("<a><b>");
  ASSERT_TRUE(cut.next().ok());
  ASSERT_TRUE(cut.next().ok());
  auto skipped = skip_element(cut, "b");
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message(),
            "XML error: ill-formed document: start tag not closed: `</b>` not found before end of input");
}

// Positions count from the start of the tag's content, name included. In the first case the name
// is at 0 and the two attributes at 2 and 8, the numbers that the message gives.
TEST(XmlReader, AttributeFaults) {
  struct Case {
    const char* tag;
    const char* message;
  } cases[] = {
      {"t a=\"1\" a=\"2\"", "position 8: duplicated attribute, previous declaration at position 2"},
      {"t a", "position 3: attribute key must be directly followed by `=` or space"},
      {"t a=", "position 4: `=` must be followed by an attribute value"},
      {"t a=1", "position 4: attribute value must be enclosed in `\"` or `'`"},
      {"t a='1", "position 4: missing closing quote `'` in attribute value"},
  };
  for (const auto& c : cases) {
    std::string_view tag = c.tag;
    // The second argument is the length of the tag name, here 1 for "t"; attributes are looked for
    // behind it.
    AttrIter it(tag, 1);
    std::string fault;
    // The iterator yields a result for each pair, sound or faulty, and an empty optional at the
    // end. The inner test therefore looks at the result, not at the optional.
    while (auto a = it.next()) {
      if (!a->ok()) fault = a->error().message;
    }
    EXPECT_EQ(fault, c.message) << c.tag;
  }
  // After a fault the iteration resumes behind the faulty pair.
  AttrIter it(std::string_view("t bad r:id=\"rId1\""), 1);
  // "bad" has no value and gives the fault; the r:id pair behind it is still delivered.
  std::vector<std::string> seen;
  while (auto a = it.next()) seen.push_back(a->ok() ? std::string(a->value().key) : "fault");
  EXPECT_EQ(seen, (std::vector<std::string>{"fault", "r:id"}));
}

// check_utf8 returns an error for bad input and nothing for good input. The index is that of the
// first byte of the bad sequence.
TEST(XmlReader, Utf8FaultTexts) {
  EXPECT_EQ(check_utf8("ab\xFF")->message(), "invalid utf-8 sequence of 1 bytes from index 2");
  // The input ends within a sequence of three bytes, which is reported as incomplete. In the next
  // check another character follows the same two bytes, and the sequence is invalid instead.
  EXPECT_EQ(check_utf8("a\xE2\x82")->message(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(check_utf8("\xE2\x82x")->message(), "invalid utf-8 sequence of 2 bytes from index 0");
  // ED followed by A0 would encode a surrogate, which UTF-8 forbids. A0 is already not allowed
  // after ED, so the invalid part is one byte long.
  EXPECT_EQ(check_utf8("\xED\xA0\x80")->message(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_FALSE(check_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80").has_value());
}

// Covers both number readers with one table; an entry without a value expects the fault instead.
// There is no trimming and no partial reading: " 1" and "12pt" both fail.
TEST(ReadingConventions, Numbers) {
  struct Case {
    const char* text;
    bool is_signed;
    // 64 bits hold the limits of both target types: 4294967295 is the largest unsigned value, and
    // -2147483648 the smallest signed one.
    std::optional<int64_t> value;
    const char* fault;
  } cases[] = {
      {"+12", true, 12, nullptr},
      {"+12", false, 12, nullptr},
      {"-12", true, -12, nullptr},
      {"-12", false, {}, "invalid digit found in string"},
      {"-0", true, 0, nullptr},
      {"-0", false, {}, "invalid digit found in string"},
      {"", true, {}, "cannot parse integer from empty string"},
      {"+", true, {}, "invalid digit found in string"},
      {"1.5", true, {}, "invalid digit found in string"},
      {" 1", true, {}, "invalid digit found in string"},
      {"12pt", false, {}, "invalid digit found in string"},
      {"4294967295", false, 4294967295, nullptr},
      {"4294967296", false, {}, "number too large to fit in target type"},
      {"2147483648", true, {}, "number too large to fit in target type"},
      {"-2147483648", true, -2147483648LL, nullptr},
      {"-2147483649", true, {}, "number too small to fit in target type"},
      {"007", true, 7, nullptr},
  };
  for (const auto& c : cases) {
    if (c.is_signed) {
      auto r = read_i32(c.text);
      if (c.value) {
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r.value(), *c.value) << c.text;
      } else {
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), std::string("parse int error: ") + c.fault) << c.text;
      }
    } else {
      auto r = read_u32(c.text);
      if (c.value) {
        ASSERT_TRUE(r.ok()) << c.text;
        // The cast brings the expected value to the reader's type, so that the comparison is
        // between two unsigned numbers.
        EXPECT_EQ(r.value(), static_cast<uint32_t>(*c.value)) << c.text;
      } else {
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), std::string("parse int error: ") + c.fault) << c.text;
      }
    }
  }
}

// A name matches when it is equal to the wanted one after at most one prefix. Which prefix it is
// doesn't matter, and it may even be empty.
TEST(ReadingConventions, NameMatching) {
  EXPECT_TRUE(xml_name_matches("jc", "jc"));
  EXPECT_TRUE(xml_name_matches("w:jc", "jc"));
  EXPECT_TRUE(xml_name_matches("x:jc", "jc"));
  EXPECT_TRUE(xml_name_matches(":jc", "jc"));
  // With two colons the rest behind the first is "b:jc", which is not the wanted name.
  EXPECT_FALSE(xml_name_matches("a:b:jc", "jc"));
  EXPECT_FALSE(xml_name_matches("w:jcx", "jc"));
  EXPECT_FALSE(xml_name_matches("wjc", "jc"));
  // The whole local name counts. If a common beginning were enough, tblPr would be taken for a
  // table.
  EXPECT_FALSE(xml_name_matches("w:tblPr", "tbl"));
}

// Returns the first start or empty tag, or the end of input if there is none. The result of next()
// is used unchecked, so the input must be sound up to that tag.
Event first_tag(XmlReader& r) {
  while (true) {
    auto ev = r.next();
    if (ev->is_start() || ev->is_empty() || ev->is_eof()) return ev.value();
  }
}

// Without a val attribute the element is on. With one, "true", "on", "1" and an empty value mean
// on in these cases, and the other spellings mean off, including "True" and " 1". The name a:b:val
// doesn't match val, so that element counts as having none.
TEST(ReadingConventions, ValAttributeAndOnOff) {
  struct Case {
    const char* xml;
    bool on;
  } cases[] = {{"<b/>", true},
               {"<b w:val=\"true\"/>", true},
               {"<b val=\"on\"/>", true},
               {"<b x:val=\"1\"/>", true},
               {"<b :val=\"\"/>", true},
               {"<b w:val=\"0\"/>", false},
               {"<b w:val=\"off\"/>", false},
               {"<b w:val=\"True\"/>", false},
               {"<b w:val=\" 1\"/>", false},
               {"<b a:b:val=\"0\"/>", true},
               {"<b w:value=\"0\"/>", true}};
  for (const auto& c : cases) {
    XmlReader r(c.xml);
    auto on = read_on_off(first_tag(r));
    ASSERT_TRUE(on.ok()) << c.xml;
    EXPECT_EQ(on.value(), c.on) << c.xml;
  }
  // The first matching attribute in tag order wins; having the prefix w gives no priority.
  XmlReader both("<b val=\"first\" w:val=\"second\"/>");
  EXPECT_EQ(read_val_attribute(first_tag(both)).value(), "first");
  // The value is returned at the first match, so the repeated attribute behind it raises no fault.
  XmlReader repeated("<b w:val=\"1\" w:val=\"0\"/>");
  EXPECT_EQ(read_val_attribute(first_tag(repeated)).value(), "1");
  // Entities stay as written; a caller that needs the plain text has to unescape it.
  XmlReader entity("<b w:val=\"a&amp;b\"/>");
  EXPECT_EQ(read_val_attribute(first_tag(entity)).value(), "a&amp;b");
  // The unquoted x comes before the wanted attribute, so its fault is returned although w:val
  // itself is sound.
  XmlReader bad("<b x=1 w:val=\"1\"/>");
  auto err = read_val_attribute(first_tag(bad));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, OxmlError::Kind::XmlAttr);
}

// The capture is put together from reader events. Text is therefore trimmed and white space
// between tags is gone, while comments, attributes and nested elements stay.
TEST(ReadingConventions, CaptureKeepsMarkupAndStopsAtOwnEnd) {
  XmlReader r("<w:sdt w:x=\"1\">\n  <w:t> hi </w:t> <!--c--><w:sdt/><w:sdt>in</w:sdt></w:sdt><after/>");
  const Event start = first_tag(r);
  auto xml = capture_element_xml(r, start);
  ASSERT_TRUE(xml.ok());
  // Neither the empty sdt nor the nested one ends the capture; it stops at the end tag that
  // belongs to `start`.
  EXPECT_EQ(xml.value(), "<w:sdt w:x=\"1\"><w:t>hi</w:t><!--c--><w:sdt/><w:sdt>in</w:sdt></w:sdt>");
  EXPECT_EQ(r.next()->content, "after");

  XmlReader open("<a><b>x");
  const Event a = first_tag(open);
  // When the input ends first, the capture returns what it has, and no missing end tags are added.
  // That differs from skip_element, which fails in this case.
  EXPECT_EQ(capture_element_xml(open, a).value(), "<a><b>x");
  XmlReader empty("<w:bookmarkStart w:id=\"0\" />");
  // The space before the slash survives, because the tag's content is copied as it stands.
  EXPECT_EQ(capture_empty_element_xml(first_tag(empty)).value(), "<w:bookmarkStart w:id=\"0\" />");
}

// Several spellings can lead to one value, such as start and Left. Matching is exact as to case,
// and the fault names the type and the refused text, even when that text is empty.
TEST(ReadingConventions, EnumerationSpellings) {
  EXPECT_EQ(parse_justification("start").value(), Justification::Left);
  EXPECT_EQ(parse_justification("end").value(), Justification::Right);
  EXPECT_EQ(parse_justification("mediumKashida").value(), Justification::Both);
  EXPECT_EQ(parse_justification("Center").error().message(), "invalid value: invalid ST_Jc: Center");
  EXPECT_EQ(parse_underline("wavyTriple").error().message(), "invalid value: invalid ST_Underline: wavyTriple");
  EXPECT_EQ(parse_border_style("nil").value(), BorderStyle::None);
  EXPECT_EQ(parse_border_style("dashBigGap").error().message(), "invalid value: invalid ST_Border: dashBigGap");
  EXPECT_EQ(parse_tab_alignment("end").value(), TabAlignment::Right);
  EXPECT_EQ(parse_tab_leader("middleDot").value(), TabLeader::MiddleDot);
  EXPECT_EQ(parse_section_type("oddPage").value(), SectionType::OddPage);
  EXPECT_EQ(parse_highlight_color("none").value(), HighlightColor::None);
  EXPECT_EQ(parse_highlight_color("").error().message(), "invalid value: invalid ST_HighlightColor: ");
}

// Every keyword the format defines for these types reads, as the nearest value the model has;
// near misses still fail.
TEST(ReadingConventions, EveryStandardKeywordReads) {
  const std::pair<const char*, Justification> justifications[] = {{"thaiDistribute", Justification::Distribute},
                                                                   {"numTab", Justification::Left}};
  for (const auto& [text, value] : justifications) EXPECT_EQ(parse_justification(text).value(), value) << text;
  // The model has no heavy or long underlines, so these keep their pattern and lose the weight or
  // length: dashLongHeavy becomes Dash.
  const std::pair<const char*, Underline> underlines[] = {
      {"dottedHeavy", Underline::Dotted},        {"dashedHeavy", Underline::Dash},
      {"dashLong", Underline::Dash},             {"dashLongHeavy", Underline::Dash},
      {"dashDotHeavy", Underline::DotDash},      {"dashDotDotHeavy", Underline::DotDotDash},
      {"wavyHeavy", Underline::Wave},            {"wavyDouble", Underline::Wave}};
  for (const auto& [text, value] : underlines) EXPECT_EQ(parse_underline(text).value(), value) << text;
  // Three-line borders become Triple whatever their gap, and the picture borders become Single.
  const std::pair<const char*, BorderStyle> borders[] = {
      {"dashSmallGap", BorderStyle::Dashed},          {"dashDotStroked", BorderStyle::DotDash},
      {"thinThickThinSmallGap", BorderStyle::Triple}, {"thinThickThinMediumGap", BorderStyle::Triple},
      {"thinThickThinLargeGap", BorderStyle::Triple}, {"apples", BorderStyle::Single},
      {"zigZagStitch", BorderStyle::Single},          {"tribal4", BorderStyle::Single},
      {"peopleHats", BorderStyle::Single},            {"balloons3Colors", BorderStyle::Single}};
  for (const auto& [text, value] : borders) EXPECT_EQ(parse_border_style(text).value(), value) << text;
  // Wrong case, a missing or added ending and a leading space are each refused, so the fallback to
  // Single applies to known keywords and not to arbitrary text.
  for (const char* text : {"Apples", "apple", "zigZagStitches", "dashsmallgap", " single", "custom"}) {
    EXPECT_EQ(parse_border_style(text).error().message(), std::string("invalid value: invalid ST_Border: ") + text);
  }
  for (const char* text : {"wavy", "heavy", "Dash"}) {
    EXPECT_EQ(parse_underline(text).error().message(), std::string("invalid value: invalid ST_Underline: ") + text);
  }
  EXPECT_EQ(parse_justification("thai").error().message(), "invalid value: invalid ST_Jc: thai");
}

// Resolves the five entities predefined in XML and character references in decimal and
// hexadecimal: 65 is A and hexadecimal 42 is B.
TEST(ReadingConventions, Unescape) {
  EXPECT_EQ(unescape_xml("a &amp; b &lt;&#65;&#x42;&quot;&apos;&gt;").value(), "a & b <AB\"'>");
  // An empty result stands for failure. nbsp belongs to HTML and is not predefined in XML, a bare
  // ampersand starts no reference, and character 0 is not allowed in XML.
  EXPECT_FALSE(unescape_xml("&nbsp;").has_value());
  EXPECT_FALSE(unescape_xml("a & b").has_value());
  EXPECT_FALSE(unescape_xml("&#0;").has_value());
}

}  // namespace
}  // namespace wordlet_oxml

namespace wordlet_oxml {
namespace {

// Checking each name against all earlier ones would take about 20 billion comparisons for 200000
// attributes. There is no time limit in the test; such a check would show as a very long run.
TEST(XmlReader, ManyAttributesStayLinearAndStillCatchDuplicates) {
  std::string tag = "t";
  const int n = 200000;
  for (int i = 0; i < n; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  // Repeats a name from near the start as the very last attribute, so the check has to remember
  // names over the whole tag.
  tag += " a17=\"x\"";
  AttrIter it(tag, 1);
  int sound = 0;
  std::string fault;
  while (auto a = it.next()) {
    if (a->ok())
      ++sound;
    else
      fault = a->error().message;
  }
  // All n distinct attributes are sound; the repeated a17 is delivered as a fault and not counted.
  EXPECT_EQ(sound, n);
  // Looks for the wording alone, since the positions depend on the length of the generated tag.
  EXPECT_NE(fault.find("duplicated attribute, previous declaration at position "), std::string::npos);
}

}  // namespace
}  // namespace wordlet_oxml
