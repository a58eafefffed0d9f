// Our Markdown as a Markdown reader sees it: read back by pandoc (as GitHub-flavoured Markdown,
// the reading the converters write for), it must give the words and the structure that pandoc
// reads from the DOCX itself: at least 0.98 of its words, the same headings and list items at the
// same levels, and every table row (cells in their columns), table cell text and link. Documents
// are made at test time: python-docx builds with text that looks like markup, merged cells, tables
// three deep, lists five deep, simple fields and text boxes; a changelog and a manual page that
// LibreOffice converts to DOCX and PDF. Text boxes, which pandoc passes over, are compared with
// the words of LibreOffice's PDF; our PDF road with pdftotext's words. Each case skips when its
// tools are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/tests/peer_suite.h"
#include "testing/docx_builders.h"

namespace document_page_renderer {
namespace {

namespace fs = std::filesystem;
using namespace peer;

const char* kPythonDocx = R"PY(import docx, copy
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls, qn
from docx.shared import Pt

def body_insert(d, xml):
    d.element.body.insert(len(d.element.body) - 1, parse_xml(xml))

# Text a Markdown reader takes as markup.
d = docx.Document()
d.add_paragraph("Dear <FirstName>, the <topic> of this letter is <program> and its options.")
for t in ["* Fixed the parser for long lines", "- Removed the old cache", "+ Added a flag for quiet runs",
          "# Older entries follow below", "1. First release of the tool", "> quoted by nobody",
          "Costs 2 * 3 and a*b*c and snake_case_name and [1] and C:\\path\\file and a < b and &amp; sign",
          "=====", "---", "~~~ not a fence", "```not code"]:
    d.add_paragraph(t)
d.add_heading("Release notes for <version>", level=1)
d.add_paragraph("Closing line of the letter")
d.save("markup.docx")

# Merged cells: spans across columns and down rows.
d = docx.Document()
d.add_paragraph("Licence matrix")
t = d.add_table(rows=4, cols=5)
t.style = "Table Grid"
for r in range(4):
    for c in range(5):
        t.cell(r, c).text = f"r{r}c{c}"
a = t.cell(1, 0).merge(t.cell(1, 2))
a.text = "wide cell spanning three"
b = t.cell(2, 1).merge(t.cell(3, 1))
b.text = "tall cell"
t.cell(1, 4).text = "Permission to use"
d.add_paragraph("After the matrix")
d.save("spans.docx")

# Rows beginning and ending short of the grid (gridBefore, gridAfter); a list with empty items.
d = docx.Document()
d.add_paragraph("Duty roster")
t = d.add_table(rows=4, cols=3)
t.style = "Table Grid"
for r in range(4):
    for c in range(3):
        t.cell(r, c).text = f"row{r} col{c}"
for n, (kind, count) in enumerate([("gridBefore", 1), ("gridAfter", 1), ("gridBefore", 2)]):
    tr = t._tbl.findall(qn("w:tr"))[n + 1]
    cells = tr.findall(qn("w:tc"))
    for cell in (cells[:count] if kind == "gridBefore" else cells[-count:]):
        tr.remove(cell)
    tr.get_or_add_trPr().append(parse_xml('<w:%s %s w:val="%d"/>' % (kind, nsdecls("w"), count)))
d.add_paragraph("Tasks follow")
for text in ["Sweep the deck", "", "Coil the ropes", ""]:
    d.add_paragraph(text, style="List Bullet")
d.add_paragraph("End of the roster")
d.save("short_rows.docx")

# Tables three deep.
d = docx.Document()
d.add_paragraph("Terms of the licence")
outer = d.add_table(rows=2, cols=2)
outer.style = "Table Grid"
words = iter(("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa quebec "
              "romeo sierra tango uniform victor whiskey xray yankee zulu amber bronze cobalt denim ebony fawn").split())
for r in range(2):
    for c in range(2):
        cell = outer.cell(r, c)
        cell.paragraphs[0].text = f"outer {next(words)}"
        mid = cell.add_table(rows=2, cols=2)
        for rr in range(2):
            for cc in range(2):
                mc = mid.cell(rr, cc)
                mc.paragraphs[0].text = f"middle {next(words)}"
                if rr == 0 and cc == 0:
                    inner = mc.add_table(rows=2, cols=2)
                    for i in range(2):
                        for j in range(2):
                            inner.cell(i, j).text = f"inner{r}{c}{i}{j}"
d.add_paragraph("End of terms")
d.save("deep.docx")

# Lists five deep, bullets and numbers.
d = docx.Document()
d.add_paragraph("Outline of the manual")
# One numbering whose odd levels are bullets, its levels set on each paragraph.
numbering = d.part.numbering_part.element
levels = "".join(
    f'<w:lvl w:ilvl="{l}"><w:start w:val="1"/><w:numFmt w:val="{"decimal" if l % 2 == 0 else "bullet"}"/>'
    f'<w:lvlText w:val="{"%" + str(l + 1) + "." if l % 2 == 0 else "o"}"/><w:pPr><w:ind w:left="{720 * (l + 1)}" w:hanging="360"/></w:pPr></w:lvl>'
    for l in range(9))
numbering.append(parse_xml(f'<w:abstractNum {nsdecls("w")} w:abstractNumId="90">{levels}</w:abstractNum>'))
numbering.append(parse_xml(f'<w:num {nsdecls("w")} w:numId="90"><w:abstractNumId w:val="90"/></w:num>'))
for i, lvl in enumerate([0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 1, 2, 3, 4]):
    p = d.add_paragraph(f"level {lvl} item {i}")
    p._p.get_or_add_pPr().append(parse_xml(f'<w:numPr {nsdecls("w")}><w:ilvl w:val="{lvl}"/><w:numId w:val="90"/></w:numPr>'))
d.add_paragraph("After the outline")
d.save("lists5.docx")

# Text boxes (testing/docx_builders.h): DrawingML in alternate content with its VML fallback,
# DrawingML alone, VML alone.
def boxes_document(name, paragraphs):
    d = docx.Document()
    add_box_paragraphs(d, paragraphs)
    d.save(name)
boxes_document("boxes.docx", [
    ("Notice board of the village hall", '<mc:AlternateContent><mc:Choice Requires="wps">' +
     drawing_box(1, ["Jumble sale on Saturday morning", "Bring your own baskets"], 0) + '</mc:Choice><mc:Fallback>' +
     vml_box(["Jumble sale on Saturday morning", "Bring your own baskets"], 0) + '</mc:Fallback></mc:AlternateContent>'),
    ("Second notice follows", drawing_box(2, ["Choir practice moved to Thursday evenings"], 0)),
    ("Third notice follows", vml_box(["Lost umbrella found near the porch"], 0)),
    ("End of the notices", ""),
])
# A business card: all of its text in boxes.
boxes_document("card.docx", [
    ("", drawing_box(3, ["Margaret Hollingsworth", "Senior Cartographer"], 0)),
    ("", drawing_box(4, ["Harbour Street 14, Lowmoor", "margaret at example dot org"], 900000)),
    ("", vml_box(["Maps surveyed and drawn by hand since nineteen eighty"], 140)),
])

# Simple fields as Word writes them: a HYPERLINK whose quotes are references, and one inside a link.
d = docx.Document()
d.add_paragraph("Sources of the survey")
body_insert(d, f'<w:p {W}><w:r><w:t xml:space="preserve">See </w:t></w:r><w:fldSimple w:instr=" HYPERLINK &quot;https://example.org/survey.html&quot; ">'
               '<w:r><w:t>the survey pages</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> for maps.</w:t></w:r></w:p>')
body_insert(d, f'<w:p {W} xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:hyperlink w:anchor="appendix">'
               '<w:r><w:t xml:space="preserve">Appendix </w:t></w:r><w:fldSimple w:instr=" SEQ Appendix \\* ARABIC "><w:r><w:t>seven</w:t></w:r>'
               '</w:fldSimple></w:hyperlink><w:r><w:t xml:space="preserve"> lists the tide tables.</w:t></w:r></w:p>')
d.add_paragraph("Closing note on sources")
d.save("simplefields.docx")
)PY";

const char* kChangelog = R"TXT(harbour-tools (2.4.1-1) unstable; urgency=medium

  * New upstream release with a rewritten <parser> module.
  * Fix a crash when reading <config> files with long lines.
    - patch taken from the upstream tracker
    + added a test for empty sections
  * Document the <FirstName> placeholder in the templates.

 -- Jane Maintainer <jane@example.org>  Mon, 01 Jan 2024 10:00:00 +0000

# Older entries

1. Initial packaging of the harbour tools.
2. Removed the obsolete *bundled* copy of zlib_compat and its __init__ hooks.
)TXT";
const char* kManPage = R"TXT(HARBOUR(1)                 General Commands Manual                HARBOUR(1)

NAME
       harbour - list the ships <name> that moor in a port

SYNOPSIS
       harbour [-v] [--port <port>] <file>...

DESCRIPTION
       harbour reads the mooring log and prints one line per ship.
       - The log is read from standard input when no file is named.
       * Lines that start with a hash sign are comments:
# this is such a comment
       + Options may be given in any order.

OPTIONS
       -v, --verbose
              Print the tide times as well.

SEE ALSO
       tide(1), anchor(5)
)TXT";
const char* kScripts = R"TXT(Greeting in Arabic: مرحبا بكم في الميناء الكبير
Hebrew notice: שלום לכל הנוסעים בנמל
Chinese notice: 欢迎来到港口城市
Japanese notice: 港の町へようこそ
)TXT";

// Tables three deep as LibreOffice writes them from HTML: a layout table holding a table of terms
// whose cells hold tables of their own.
const char* kDeepHtml = R"HTML(<html><body><h1>Licence terms</h1>
<table border="1"><tr><td><p>Conveying the work</p>
<table border="1"><tr><td>d) Convey the object code</td><td><table border="1"><tr><td>by offering access</td>
<td>from a designated place</td></tr><tr><td>gratis or for a charge</td><td>under the same terms</td></tr></table></td></tr>
<tr><td>e) Convey the object code using peer-to-peer transmission</td><td>This version of the licence</td></tr></table>
</td><td>Permission to use, copy and modify</td></tr>
<tr><td>Disclaimer of warranty</td><td>Limitation of liability</td></tr></table>
<p>End of the terms and conditions</p></body></html>)HTML";


class PeerMarkdown : public PeerSuite<PeerMarkdown> {
 protected:
  static void SetUpTestSuite() {
    make_folder("markdown");
    const fs::path& d = dir_->path;
    write_file(d / "structure.lua", peer::kStructureFilter);
    write_file(d / "changelog.txt", kChangelog);
    write_file(d / "manpage.txt", kManPage);
    write_file(d / "scripts.txt", kScripts);
    write_file(d / "terms.html", kDeepHtml);
    if (have_python_module("docx")) pagelet_test::run_python(d, std::string(::qel::testing::kDocxBuilders) + kPythonDocx);
    if (have_tool("soffice")) {
      const std::string office = office_in(d, d / "profile");
      run(office + " --convert-to docx:'MS Word 2007 XML' --outdir office changelog.txt manpage.txt terms.html >/dev/null 2>&1");
      // LibreOffice's reading of rows that skip grid columns, which pandoc's DOCX reader passes over.
      if (fs::exists(d / "short_rows.docx")) run(office + " --convert-to html --outdir office short_rows.docx >/dev/null 2>&1");
      std::string pdf_inputs = " changelog.txt manpage.txt scripts.txt";
      for (const char* name : {"markup.docx", "boxes.docx", "card.docx"}) {
        if (fs::exists(d / name)) pdf_inputs += std::string(" ") + name;
      }
      run(office + " --convert-to pdf --outdir office" + pdf_inputs + " >/dev/null 2>&1");
    }
  }
  // Texts of this machine's own (machine_texts), converted once for the suite.
  static std::vector<std::string> machine_corpus() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      for (const auto& text : machine_texts(dir_->path / "machine", dir_->path / "profile", 6)) out.push_back(text.name);
      return out;
    }();
    return names;
  }

  static Lines structure(const fs::path& path, const std::string& format) {
    return peer::structure(path, format, file("structure.lua"));
  }

  static std::string plain(const fs::path& path, const std::string& format) {
    const fs::path out = path.string() + "." + format + ".txt";
    EXPECT_EQ(run("pandoc -f " + format + " -t plain --wrap=none '" + path.string() + "' -o '" + out.string() +
                  "' 2>/dev/null"),
              0)
        << path;
    return read_file(out);
  }

  // Our Markdown of a DOCX, written beside it as `name`.md; nothing when it does not convert.
  static std::optional<std::string> ours(const std::string& name) {
    auto converted = docx_file_to_markdown(file(name), {false, false});
    EXPECT_TRUE(converted.ok()) << name << ": " << (converted.ok() ? "" : converted.error().message());
    if (!converted.ok()) return std::nullopt;
    write_file(file(name + ".md"), converted->markdown);
    return converted->markdown;
  }

  // Our Markdown of `name` read back against pandoc's reading of the DOCX. When pandoc finds
  // (next to) no words, as in a document whose text is all in text boxes, the words are those
  // LibreOffice prints in `printed` (its PDF of the document); a document with no words in either
  // (an empty template) is passed over.
  static void compare(const std::string& name, const std::string& printed = "") {
    if (!fs::exists(file(name))) GTEST_SKIP() << name << " could not be made here";
    SCOPED_TRACE(name);
    const auto markdown = ours(name);
    ASSERT_TRUE(markdown);
    const fs::path md = file(name + ".md");
    Words peer = words(plain(file(name), "docx"));
    const Words read_back = words(plain(md, "gfm"));
    if (peer.size() <= 3 && !printed.empty() && fs::exists(file(printed))) {
      ASSERT_EQ(run("pdftotext '" + file(printed).string() + "' '" + file(printed).string() + ".txt'"), 0);
      peer = words(read_file(file(printed).string() + ".txt"));
    }
    if (peer.size() <= 3 && !printed.empty()) {
      std::cout << name << " holds no words\n";
      return;
    }
    ASSERT_GT(peer.size(), 3u);
    EXPECT_GE(recall(peer, read_back), 0.98) << "lacks " << describe(missing(peer, read_back)) << "\n--- ours:\n"
                                             << *markdown;
    const Lines theirs = structure(file(name), "docx");
    const Lines mine = structure(md, "gfm");
    // Headings and list items are the same both ways; rows, cells and links are all found.
    EXPECT_EQ(show(lacking(theirs, mine, "HL")), "") << "--- ours:\n" << *markdown;
    EXPECT_EQ(show(lacking(mine, theirs, "HL")), "") << "(not in the document)\n--- ours:\n" << *markdown;
    EXPECT_EQ(show(lacking(theirs, mine, "RCK")), "") << "--- ours:\n" << *markdown;
  }

  // Our Markdown of a PDF read back: at least 0.98 of pdftotext's words, and no heading or list.
  static void compare_pdf(const std::string& name) {
    need("pdftotext");
    if (!fs::exists(file(name))) GTEST_SKIP() << name << " could not be made here";
    SCOPED_TRACE(name);
    auto converted = pdf_file_to_markdown(file(name), {});
    ASSERT_TRUE(converted.ok()) << converted.error().message();
    write_file(file(name + ".md"), converted->markdown);
    ASSERT_EQ(run("pdftotext '" + file(name).string() + "' '" + file(name).string() + ".txt'"), 0);
    const Words peer = words(read_file(file(name).string() + ".txt"));
    const Words read_back = words(plain(file(name + ".md"), "gfm"));
    EXPECT_GE(recall(peer, read_back), 0.98) << "lacks " << describe(missing(peer, read_back)) << "\n--- ours:\n"
                                             << converted->markdown;
    EXPECT_EQ(show(lacking(structure(file(name + ".md"), "gfm"), {}, "HL")), "") << "--- ours:\n" << converted->markdown;
  }
};

TEST_F(PeerMarkdown, TextThatLooksLikeMarkupStaysText) {
  need("pandoc");
  compare("markup.docx");
  const std::string read_back = read_file(file("markup.docx.md.gfm.txt"));
  for (const char* text : {"Dear <FirstName>, the <topic> of this letter is <program>", "* Fixed the parser",
                           "- Removed the old cache", "+ Added a flag", "# Older entries follow below",
                           "1. First release of the tool", "> quoted by nobody", "2 * 3 and a*b*c and snake_case_name and [1]",
                           "C:\\path\\file and a < b and &amp; sign", "=====", "~~~ not a fence", "```not code"})
    EXPECT_NE(read_back.find(text), std::string::npos) << text << "\n--- read back:\n" << read_back;
  // What no reader takes as markup is written as it is.
  EXPECT_NE(read_file(file("markup.docx.md")).find("2 * 3 and a\\*b\\*c and snake_case_name"), std::string::npos);
}

TEST_F(PeerMarkdown, ChangelogAndManualPageConvertedByLibreOffice) {
  need("pandoc");
  for (const std::string name : {"office/changelog.docx", "office/manpage.docx"}) compare(name);
}

TEST_F(PeerMarkdown, ChangelogsManualPagesAndTemplatesOfThisMachine) {
  need("pandoc");
  need("pdftotext");
  size_t compared = 0;
  for (const std::string& name : machine_corpus()) {
    const std::string docx = "machine/office/" + name + ".docx", pdf = "machine/office/" + name + ".pdf";
    if (fs::exists(file(docx))) {
      compare(docx, pdf);
      ++compared;
    }
    if (fs::exists(file(pdf))) compare_pdf(pdf);
  }
  std::cout << compared << " documents of this machine compared\n";
  if (compared == 0) GTEST_SKIP() << "no changelogs, manual pages or templates here";
}

TEST_F(PeerMarkdown, MergedCellsKeepTheCellsAfterThemInTheirColumns) {
  need("pandoc");
  compare("spans.docx");
}

// Rows that skip grid columns before or after their cells keep each cell in its column, as
// LibreOffice reads them (pandoc's DOCX reader moves them to the row's start); empty list items
// stay items.
TEST_F(PeerMarkdown, ShortRowsKeepTheirColumnsAndEmptyItemsStayItems) {
  need("pandoc");
  if (!fs::exists(file("short_rows.docx")) || !fs::exists(file("office/short_rows.html")))
    GTEST_SKIP() << "short_rows could not be made here";
  const auto markdown = ours("short_rows.docx");
  ASSERT_TRUE(markdown);
  const fs::path md = file("short_rows.docx.md");
  EXPECT_GE(recall(words(plain(file("short_rows.docx"), "docx")), words(plain(md, "gfm"))), 0.98) << *markdown;
  const Lines mine = structure(md, "gfm"), printed = structure(file("office/short_rows.html"), "html");
  EXPECT_EQ(show(lacking(printed, mine, "RC")), "") << *markdown;
  EXPECT_EQ(printed.count("R |row1 col1|row1 col2"), 1u) << show(printed);
  const Lines theirs = structure(file("short_rows.docx"), "docx");
  EXPECT_EQ(show(lacking(theirs, mine, "HL")), "") << *markdown;
  EXPECT_EQ(show(lacking(mine, theirs, "HL")), "") << *markdown;
  // Every item, the empty ones too, as pandoc writes them in plain text.
  auto items = [](const std::string& text) {
    size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) n += line.rfind("-", 0) == 0;
    return n;
  };
  EXPECT_EQ(items(plain(md, "gfm")), items(plain(file("short_rows.docx"), "docx"))) << *markdown;
  EXPECT_EQ(items(plain(md, "gfm")), 4u) << *markdown;
}

TEST_F(PeerMarkdown, TablesThreeDeepKeepTheirCellsApart) {
  need("pandoc");
  for (const std::string name : {"deep.docx", "office/terms.docx"}) compare(name);
}

TEST_F(PeerMarkdown, ListsFiveDeepReadBackFiveDeep) {
  need("pandoc");
  compare("lists5.docx");
  const Lines mine = structure(file("lists5.docx.md"), "gfm");
  EXPECT_EQ(mine.count("L5 level 4 item 13"), 1u) << show(mine);
}

TEST_F(PeerMarkdown, SimpleFieldsAsWordWritesThem) {
  need("pandoc");
  compare("simplefields.docx");
  const Lines mine = structure(file("simplefields.docx.md"), "gfm");
  // pandoc passes over a simple field's text; we keep what the field showed.
  EXPECT_EQ(mine.count("K https://example.org/survey.html"), 1u) << show(mine);
  const std::string read_back = plain(file("simplefields.docx.md"), "gfm");
  EXPECT_NE(read_back.find("See the survey pages for maps."), std::string::npos) << read_back;
  EXPECT_NE(read_back.find("Appendix seven lists the tide tables."), std::string::npos) << read_back;
}

// pandoc drops text boxes; LibreOffice prints them.
TEST_F(PeerMarkdown, TextBoxesAreReadInReadingOrder) {
  need("pandoc");
  need("pdftotext");
  for (const std::string name : {"boxes.docx", "card.docx"}) {
    SCOPED_TRACE(name);
    const fs::path pdf = file("office/" + fs::path(name).stem().string() + ".pdf");
    if (!fs::exists(file(name)) || !fs::exists(pdf)) GTEST_SKIP() << name << " could not be made here";
    const auto markdown = ours(name);
    ASSERT_TRUE(markdown);
    ASSERT_EQ(run("pdftotext '" + pdf.string() + "' '" + pdf.string() + ".txt'"), 0);
    const Words office = words(read_file(pdf.string() + ".txt"));
    const Words read_back = words(plain(file(name + ".md"), "gfm"));
    EXPECT_EQ(describe(missing(office, read_back)), "") << *markdown;
  }
  const std::string boxes = plain(file("boxes.docx.md"), "gfm");
  std::vector<size_t> at;
  for (const char* text : {"Notice board of the village hall", "Jumble sale on Saturday morning", "Bring your own baskets",
                           "Second notice follows", "Choir practice moved", "Third notice follows", "Lost umbrella",
                           "End of the notices"})
    at.push_back(boxes.find(text));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << boxes;
  // The box's choice and its fallback draw one box: its text comes once.
  EXPECT_EQ(words(boxes)["Jumble"], 1) << boxes;
}

TEST_F(PeerMarkdown, PdfRoadKeepsTextThatLooksLikeMarkup) {
  need("pandoc");
  for (const std::string name : {"office/changelog.pdf", "office/manpage.pdf", "office/markup.pdf"}) compare_pdf(name);
}

// LibreOffice draws a fallback glyph for characters it has no font for and gives the characters
// as the glyphs' actual text; Arabic and Hebrew are drawn right to left.
TEST_F(PeerMarkdown, PdfActualTextAndRightToLeftRuns) {
  need("pandoc");
  compare_pdf("office/scripts.pdf");
  const std::string read_back = plain(file("office/scripts.pdf.md"), "gfm");
  for (const char* text : {"مرحبا بكم في الميناء الكبير", "שלום לכל הנוסעים בנמל", "欢迎来到港口城市", "港の町へようこそ"})
    EXPECT_NE(read_back.find(text), std::string::npos) << text << "\n--- read back:\n" << read_back;
}

}  // namespace
}  // namespace document_page_renderer
