// The converters against their peers on documents made at test time: every word that pandoc reads
// from a DOCX (-t plain) and every word that pdftotext reads from a PDF page must be in our
// Markdown. Numbers alone are not compared: list numbering and note markers are written
// differently on purpose. Each case skips when its tools are missing.
#include <gtest/gtest.h>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/tests/peer_suite.h"

namespace document_page_renderer {
namespace {

using namespace peer;

// Source of pandoc.docx and, through it, of office/pandoc.docx, so one text tests both writers. It
// mixes inline marks, a footnote, bullets nested in a numbered list, a code block, a table and a
// definition list; words lost from any of these show up in the comparison.
const char* kMarkdown = R"(# Annual field report

The survey team visited *seven* coastal villages and recorded **tidal patterns**, ~~rumours~~ and
weather. See the [project site](https://example.org/report?year=2024&part=2) for maps.[^a]

## Methods

1. Measure the water level
2. Photograph the shoreline
   - morning light
   - evening light
3. Interview fishermen

> Quotations from elders were transcribed verbatim.

```
raw_sensor_dump --channel seven
```

| Village | Visits | Notes |
|---------|--------|-------|
| Harbor  | 12     | stormy |
| Lighthouse | 4   | calm water |

Term
: A definition with its own words.

[^a]: Maps were drawn by volunteers.
)";

// LibreOffice turns this page into both a DOCX and a PDF, so the same words go down both converter
// roads. The inner list sits inside an open list item.
const char* kHtml = R"(<html><head><title>Bulletin</title></head><body>
<h1>Community bulletin</h1>
<p>The <b>library</b> extends its <i>opening hours</i> during the winter season.</p>
<ul><li>Reading circle on Mondays</li><li>Chess club<ul><li>beginners welcome</li></ul></li></ul>
<ol><li>Register online</li><li>Collect the membership card</li></ol>
<table border="1"><tr><th>Room</th><th>Capacity</th></tr><tr><td>Atrium</td><td>forty people</td></tr></table>
<blockquote>Silence is appreciated in the reading rooms.</blockquote>
<p>Contact <a href="mailto:desk@example.org">the front desk</a> for questions.</p>
</body></html>)";

// Builds python.docx. The raw XML covers runs wrapped in other elements: a tracked insertion, a
// tracked deletion, content controls around a paragraph and around a run, and a smart tag. Each
// piece is inserted at len(body) - 1 because the section properties must stay the body's last
// child.
const char* kPythonDocx = R"(import docx
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls
d = docx.Document()
d.core_properties.title = "Corpus"
d.add_heading("Workshop minutes", level=1)
p = d.add_paragraph("Participants discussed ")
p.add_run("irrigation schedules").bold = True
p.add_run(" and ")
r = p.add_run("seed storage")
r.italic = True
p.add_run(" in detail.")
d.add_paragraph("Bullet about compost", style="List Bullet")
d.add_paragraph("Numbered about harvest", style="List Number")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "Crop"
t.cell(0, 1).text = "Yield"
t.cell(1, 0).text = "Barley"
t.cell(1, 1).text = "moderate"
d.add_page_break()
d.add_paragraph("Wisdom from the orchard", style="Quote")
body = d.element.body
w = nsdecls("w")
extra = [
  '<w:p %s><w:r><w:t xml:space="preserve">Kept </w:t></w:r><w:ins w:id="1" w:author="A"><w:r><w:t xml:space="preserve">inserted phrase </w:t></w:r></w:ins><w:del w:id="2" w:author="A"><w:r><w:delText>vanished sentence </w:delText></w:r></w:del><w:r><w:t>tail</w:t></w:r></w:p>' % w,
  '<w:sdt %s><w:sdtPr><w:alias w:val="Box"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>Controlled paragraph text</w:t></w:r></w:p></w:sdtContent></w:sdt>' % w,
  '<w:p %s><w:r><w:t xml:space="preserve">Meeting at </w:t></w:r><w:smartTag w:uri="urn:x" w:element="place"><w:r><w:t>Greenhouse</w:t></w:r></w:smartTag><w:sdt><w:sdtContent><w:r><w:t xml:space="preserve"> tomorrow</w:t></w:r></w:sdtContent></w:sdt></w:p>' % w,
]
for x in extra:
  body.insert(len(body) - 1, parse_xml(x))
d.save("python.docx")
)";

// Builds two PDFs. flow.pdf has wrapped paragraphs and a forced page break after the seventh round
// (i == 6). columns.pdf draws a left and a right string on each baseline, from y = 700 down to 700
// - 29 * 14 = 294, so the two columns alternate in drawing order; its second page uses another
// font.
const char* kReportlab = R"(from reportlab.lib.pagesizes import letter
from reportlab.platypus import SimpleDocTemplate, Paragraph, Spacer, PageBreak
from reportlab.lib.styles import getSampleStyleSheet
from reportlab.pdfgen import canvas
styles = getSampleStyleSheet()
doc = SimpleDocTemplate("flow.pdf", pagesize=letter, title="Flow corpus")
story = [Paragraph("Harvest planning notes", styles["Title"])]
text = ("Farmers across the valley compared irrigation methods, soil moisture readings and "
        "the timing of the first frost. Cooperative storage reduced spoilage considerably. ")
for i in range(14):
    story.append(Paragraph(text * 3, styles["BodyText"]))
    story.append(Paragraph("<i>Observation</i> <b>number</b> %d with a superscript<super>2</super> note." % i, styles["Normal"]))
    if i == 6:
        story.append(PageBreak())
doc.build(story)
c = canvas.Canvas("columns.pdf", pagesize=letter)
c.setFont("Times-Roman", 11)
for line in range(30):
    c.drawString(72, 700 - line * 14, "left column line %d about rivers" % line)
    c.drawString(330, 700 - line * 14, "right column line %d about mountains" % line)
c.showPage()
c.setFont("Courier", 10)
c.drawString(72, 700, "A second page in a fixed-width face.")
c.showPage()
c.save()
)";

class PeerCorpus : public PeerSuite<PeerCorpus> {
 protected:
  // Runs once before the suite's tests, and the order matters: in.md must exist before pandoc
  // runs, and pandoc.docx before LibreOffice rewrites it. Exit codes are not checked here; a
  // document that was not produced makes its own test skip.
  static void SetUpTestSuite() {
    make_folder("peers");
    const std::string cd = "cd '" + dir_->path.string() + "' && ";
    write_file(dir_->path / "in.md", kMarkdown);
    write_file(dir_->path / "bulletin.html", kHtml);
    if (have_tool("pandoc")) run(cd + "pandoc in.md -o pandoc.docx >/dev/null 2>&1");
    if (have_python_module("docx")) pagelet_test::run_python(dir_->path, kPythonDocx);
    if (have_python_module("reportlab")) pagelet_test::run_python(dir_->path, kReportlab);
    if (have_tool("soffice")) {
      const std::string office = office_in(dir_->path, dir_->path / "profile");
      std::string docx_inputs = " bulletin.html";
      // Added only when pandoc made it; bulletin.html is always there, so the command never lacks
      // an input.
      if (std::filesystem::exists(dir_->path / "pandoc.docx")) docx_inputs += " pandoc.docx";
      // The output folder keeps the rewritten pandoc.docx from replacing its source of the same
      // name.
      run(office + " --convert-to docx:'MS Word 2007 XML' --outdir office" + docx_inputs + " >/dev/null 2>&1");
      run(office + " --convert-to pdf --outdir office bulletin.html >/dev/null 2>&1");
    }
  }
  // Returns void because ASSERT and GTEST_SKIP leave by a plain return. That ends this helper
  // only, not the calling test, so a test should do nothing after the call that relies on it
  // having passed.
  void compare_docx(const std::string& name, const std::vector<std::string>& absent = {}) {
    if (!have_tool("pandoc")) GTEST_SKIP() << "pandoc not installed";
    const auto path = file(name);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << name << " could not be made here";
    auto ours = docx_file_to_markdown(path, {false, true});
    ASSERT_TRUE(ours.ok()) << ours.error().message();
    ASSERT_EQ(run("pandoc -f docx -t plain --wrap=none '" + path.string() + "' -o '" + path.string() + ".txt' 2>/dev/null"), 0);
    const Words peer = words(read_file(path.string() + ".txt"));
    const Words mine = words(ours->markdown);
    // Counts distinct words. Without this floor, an empty reading by pandoc would have nothing
    // missing and the test would pass without comparing anything.
    ASSERT_GT(peer.size(), 10u) << name;
    EXPECT_EQ(describe(missing(peer, mine)), "") << name << "\n--- ours:\n" << ours->markdown;
    // The check above looks only for words we lack, so text that must not appear, such as a
    // tracked deletion, needs this check of its own.
    for (const auto& w : absent) EXPECT_EQ(mine.count(w), 0u) << w;
  }

  void compare_pdf(const std::string& name) {
    if (!have_tool("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
    const auto path = file(name);
    if (!std::filesystem::exists(path)) GTEST_SKIP() << name << " could not be made here";
    auto loaded = pagelet_md::load_pdf_document(read_file(path));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // With no pages the loop below would compare nothing and pass.
    ASSERT_FALSE(loaded->pages.empty());
    for (size_t i = 0; i < loaded->pages.size(); ++i) {
      pagelet_md::PdfDocument one;
      // A document of one page, so that a word lost on this page cannot be hidden by the same word
      // on another.
      one.pages.push_back(loaded->pages[i]);
      const auto blocks = pagelet_md::assemble_pages(one).blocks;
      std::string ours;
      // The newline keeps the last word of one block from joining the first word of the next.
      for (const auto& b : blocks) ours += b + "\n";
      // pdftotext counts pages from 1: index 0 gives -f 1 -l 1. The text file is overwritten for
      // each page, so it is read before the next round.
      const std::string n = std::to_string(i + 1);
      ASSERT_EQ(run("pdftotext -f " + n + " -l " + n + " '" + path.string() + "' '" + path.string() + ".txt'"), 0);
      const Words peer = words(read_file(path.string() + ".txt"));
      EXPECT_EQ(describe(missing(peer, words(ours))), "") << name << " page " << n << "\n--- ours:\n" << ours;
    }
  }
};

TEST_F(PeerCorpus, DocxWrittenByPandoc) { compare_docx("pandoc.docx"); }
// "vanished" stands only in the tracked deletion of the script, so finding it would mean deleted
// text leaked into the Markdown.
TEST_F(PeerCorpus, DocxWrittenByPythonDocx) { compare_docx("python.docx", {"vanished"}); }
TEST_F(PeerCorpus, DocxWrittenByLibreOfficeFromHtml) { compare_docx("office/bulletin.docx"); }
TEST_F(PeerCorpus, DocxRewrittenByLibreOffice) { compare_docx("office/pandoc.docx"); }
TEST_F(PeerCorpus, PdfFlowedByReportlab) { compare_pdf("flow.pdf"); }
TEST_F(PeerCorpus, PdfColumnsByReportlab) { compare_pdf("columns.pdf"); }
TEST_F(PeerCorpus, PdfWrittenByLibreOffice) { compare_pdf("office/bulletin.pdf"); }

TEST(PeerWords, Tokens) {
  // The first word begins with the single-character fi ligature and must count as the same word as
  // the plain spelling, hence final twice. The hyphen splits a-b in two, 12 is dropped as a bare
  // number, and 3rd stays because it has letters.
  EXPECT_EQ(words("ﬁnal, final 12 a-b 3rd"), (Words{{"3rd", 1}, {"a", 1}, {"b", 1}, {"final", 2}}));
}

}  // namespace
}  // namespace document_page_renderer
