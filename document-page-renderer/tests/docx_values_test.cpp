// Property keywords of the DOCX format that the document model has no value of its own for (the
// small-gap dashed border, picture borders, heavy and wavy underlines, Thai distribution), in
// documents written by python-docx and rewritten by LibreOffice: both the Markdown converter and
// the page renderer read them. A keyword the format does not define still fails both, and the
// failure names it.
#include <gtest/gtest.h>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/renderer.h"
#include "document-page-renderer/tests/peer_suite.h"

namespace document_page_renderer {
namespace {

using namespace peer;

// values.docx with the format's keywords, foreign.docx with one it does not define; then the
// word/document.xml of each given .docx as <name>.xml beside it.
const char* kPythonDocx = R"(import sys, zipfile
import docx
from docx.enum.text import WD_ALIGN_PARAGRAPH, WD_UNDERLINE
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls
if sys.argv[1:]:
    for name in sys.argv[1:]:
        with zipfile.ZipFile(name) as z, open(name + ".xml", "wb") as out:
            out.write(z.read("word/document.xml"))
    sys.exit(0)
def write(name, top_border):
    d = docx.Document()
    p = d.add_paragraph()
    p.add_run("Borders and lines of every kind").font.underline = WD_UNDERLINE.WAVY_HEAVY
    p.add_run(" with more words").font.underline = WD_UNDERLINE.DASH_LONG_HEAVY
    p.alignment = WD_ALIGN_PARAGRAPH.THAI_JUSTIFY
    borders = ('<w:pBdr %s><w:top w:val="%s" w:sz="4" w:space="1" w:color="auto"/>'
               '<w:left w:val="thinThickThinMediumGap" w:sz="12" w:space="4" w:color="auto"/>'
               '<w:bottom w:val="dashDotStroked" w:sz="12" w:space="1" w:color="auto"/>'
               '<w:right w:val="apples" w:sz="10" w:space="4" w:color="auto"/></w:pBdr>') % (nsdecls("w"), top_border)
    p._p.get_or_add_pPr().insert(0, parse_xml(borders))
    t = d.add_table(rows=1, cols=2)
    t.cell(0, 0).text = "cell with a dashed border"
    t.cell(0, 1).text = "second cell"
    tc_pr = t.cell(0, 0)._tc.get_or_add_tcPr()
    tc_pr.append(parse_xml('<w:tcBorders %s><w:bottom w:val="dashSmallGap" w:sz="8" w:space="0" w:color="auto"/>'
                           '</w:tcBorders>' % nsdecls("w")))
    d.add_paragraph("Closing paragraph of the document")
    d.save(name)
write("values.docx", "dashSmallGap")
write("foreign.docx", "dashBigGap")
)";

class DocxValues : public PeerSuite<DocxValues> {
 protected:
  static void SetUpTestSuite() {
    make_folder("docx-values");
    if (!have_python_module("docx")) return;
    pagelet_test::run_python(dir_->path, kPythonDocx);
    if (have_tool("soffice")) {
      run(office_in(dir_->path, dir_->path / "profile") + " --convert-to docx:'MS Word 2007 XML' --outdir office values.docx >/dev/null 2>&1");
    }
    run("cd '" + dir_->path.string() + "' && " + pagelet_test::kSystemPython +
        " make.py values.docx office/values.docx >/dev/null 2>&1");
  }
  static void expect_read_whole(const std::filesystem::path& path) {
    auto markdown = docx_file_to_markdown(path, {false, true});
    ASSERT_TRUE(markdown.ok()) << markdown.error().message();
    for (const char* words : {"Borders and lines of every kind", "cell with a dashed border", "Closing paragraph"}) {
      EXPECT_NE(markdown->markdown.find(words), std::string::npos) << words << " in\n" << markdown->markdown;
    }
    const RenderRequest request{path, 72.0f, DocumentFormat::Docx};
    auto pages = page_count(request);
    ASSERT_TRUE(pages.ok()) << pages.error().chain();
    EXPECT_EQ(*pages, 1u);
    auto image = render_document_page(request, 0);
    ASSERT_TRUE(image.ok()) << image.error().chain();
    EXPECT_GT(image->png.size(), 100u);
  }
};

TEST_F(DocxValues, WrittenByPythonDocx) {
  if (!std::filesystem::exists(file("values.docx"))) GTEST_SKIP() << "python-docx not installed";
  const std::string xml = read_file(file("values.docx.xml"));
  for (const char* keyword : {"dashSmallGap", "thinThickThinMediumGap", "dashDotStroked", "apples", "wavyHeavy",
                              "dashLongHeavy", "thaiDistribute"}) {
    EXPECT_NE(xml.find(std::string("\"") + keyword + "\""), std::string::npos) << keyword;
  }
  expect_read_whole(file("values.docx"));
}

TEST_F(DocxValues, RewrittenByLibreOffice) {
  if (!std::filesystem::exists(file("office/values.docx"))) GTEST_SKIP() << "LibreOffice not installed";
  // LibreOffice writes the keywords of its own: the dashed borders stay small-gap dashes and the
  // underlines stay heavy.
  const std::string xml = read_file(file("office/values.docx.xml"));
  for (const char* keyword : {"dashSmallGap", "wavyHeavy"}) {
    EXPECT_NE(xml.find(std::string("\"") + keyword + "\""), std::string::npos) << keyword << " in\n" << xml;
  }
  expect_read_whole(file("office/values.docx"));
}

TEST_F(DocxValues, AKeywordOutsideTheFormatFailsNamingIt) {
  if (!std::filesystem::exists(file("foreign.docx"))) GTEST_SKIP() << "python-docx not installed";
  auto markdown = docx_file_to_markdown(file("foreign.docx"), {false, true});
  ASSERT_FALSE(markdown.ok());
  EXPECT_NE(markdown.error().message().find("invalid ST_Border: dashBigGap"), std::string::npos)
      << markdown.error().message();
  auto pages = page_count({file("foreign.docx"), 72.0f, DocumentFormat::Docx});
  ASSERT_FALSE(pages.ok());
  EXPECT_EQ(pages.error().chain(), "failed to load DOCX " + file("foreign.docx").string() +
                                       ": OXML parsing error: invalid value: invalid ST_Border: dashBigGap");
}

}  // namespace
}  // namespace document_page_renderer
