// The DOCX converter against its peers on what a reader finds in a document besides its words:
// the list items, links and table cells that pandoc reads from the DOCX, counted again in our
// Markdown as pandoc reads it, next to pandoc's words (and LibreOffice's where pandoc passes over
// text). Documents are made at test time by LibreOffice from HTML pages (this file's own and
// Debian's HTML documentation where installed) and by python-docx with Word's built-in styles.
// Each case skips when its tools are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "document-page-renderer/file_conversion.h"
#include "document-page-renderer/tests/peer_suite.h"

namespace document_page_renderer {
namespace {

namespace fs = std::filesystem;
using namespace peer;

// Counts list items and table cells outside tables (a pipe table holds neither lists nor tables,
// so what stands in a cell is kept as its text) and links everywhere.
const char* kCountsFilter = R"(local items, links, cells = 0, 0, 0
local walk_blocks
local function rows_of(tbl)
  local rows = {}
  local function add(list) for _, r in ipairs(list or {}) do rows[#rows + 1] = r end end
  add(tbl.head and tbl.head.rows)
  for _, body in ipairs(tbl.bodies or {}) do add(body.head); add(body.body) end
  add(tbl.foot and tbl.foot.rows)
  return rows
end
local function walk_block(b, in_table)
  if b.t == 'BulletList' or b.t == 'OrderedList' then
    if not in_table then items = items + #b.content end
    for _, item in ipairs(b.content) do walk_blocks(item, in_table) end
  elseif b.t == 'Table' then
    for _, row in ipairs(rows_of(b)) do
      for _, cell in ipairs(row.cells or row[2]) do
        if not in_table then cells = cells + 1 end
        walk_blocks(cell.contents or cell[5], true)
      end
    end
  elseif b.t == 'Div' or b.t == 'BlockQuote' then
    walk_blocks(b.content, in_table)
  end
end
walk_blocks = function(blocks, in_table) for _, b in ipairs(blocks) do walk_block(b, in_table) end end
function Pandoc(doc)
  walk_blocks(doc.blocks, false)
  pandoc.walk_block(pandoc.Div(doc.blocks), {Link = function() links = links + 1 end})
  return pandoc.Pandoc({pandoc.Plain({pandoc.Str(string.format('%d %d %d', items, links, cells))})})
end
)";

const char* kHtml = R"(<html><head><title>Station handbook</title></head><body>
<h1>Station handbook</h1>
<p>Read the <a href="manual.html#safety">safety chapter</a>, the <a href="#glossary">glossary</a> and the
<a href="https://example.org/rules.html#night">night rules</a> before the <a href="https://example.org/">first shift</a>.</p>
<table border="1"><tr><td>Navigation</td><td>
<table border="1"><tr><td>Radar</td><td>checked hourly</td></tr><tr><td>Beacon</td><td>lit at dusk</td></tr></table>
<p>Logbook entries follow</p></td></tr>
<tr><td>Supplies</td><td>kept in the <a href="store.html#shelf">north store</a></td></tr></table>
<ul><li>Wear boots</li><li>Carry a lamp<ul><li>spare wick</li></ul></li></ul>
<ol><li>Sign in</li><li>Inspect the lens</li></ol>
<p id="glossary">Glossary of lighthouse terms</p>
</body></html>)";

const char* kPythonDocx = R"(import docx, os, zipfile
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls

d = docx.Document()
d.add_paragraph("Provisions for the northern expedition")
for t in ["canvas tents", "rope ladders", "woollen blankets"]:
    d.add_paragraph(t, style="List Bullet")
d.add_paragraph("spare buckles", style="List Bullet 2")
for t in ["pack the sledge", "check the compass", "leave at dawn"]:
    d.add_paragraph(t, style="List Number")
d.add_paragraph("count the dogs", style="List Number 2")
d.add_paragraph("Closing remarks about the weather")
d.save("lists.docx")

d = docx.Document()
d.add_paragraph("Harbour timetable")
outer = d.add_table(rows=2, cols=2)
outer.cell(0, 0).text = "Ferry"
outer.cell(0, 1).text = "Schedule"
outer.cell(1, 0).text = "Morning crossing"
cell = outer.cell(1, 1)
cell.paragraphs[0].text = "Departures listed below"
inner = cell.add_table(rows=2, cols=2)
for (r, c), t in {(0, 0): "weekday", (0, 1): "seven fifteen", (1, 0): "weekend", (1, 1): "nine thirty"}.items():
    inner.cell(r, c).text = t
cell.add_paragraph("Tickets sold aboard")
d.add_paragraph("Travellers should arrive early")
d.save("nested.docx")

d = docx.Document()
d.add_paragraph("Correspondence register")
for x in [
    '<w:p %s><w:r><w:t xml:space="preserve">See section </w:t></w:r><w:fldSimple w:instr=" REF _Ref1 \\h "><w:r><w:t>fourteen</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> for details.</w:t></w:r></w:p>',
    '<w:p %s><w:r><w:t xml:space="preserve">Sheet </w:t></w:r><w:fldSimple w:instr=" PAGE "><w:r><w:t>seven</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve"> of the letter to </w:t></w:r><w:fldSimple w:instr=" MERGEFIELD Recipient "><w:r><w:t>Margaret</w:t></w:r></w:fldSimple></w:p>',
    '<w:p %s><w:r><w:t xml:space="preserve">Read </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> HYPERLINK "https://example.org/guide.html" \\l "chapter" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>the guide chapter</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t xml:space="preserve"> first.</w:t></w:r></w:p>',
    '<w:p %s><w:hyperlink w:anchor="top"><w:r><w:t xml:space="preserve">outer phrase </w:t></w:r><w:hyperlink w:anchor="inner"><w:r><w:t>inner phrase</w:t></w:r></w:hyperlink></w:hyperlink></w:p>',
]:
    d.element.body.insert(len(d.element.body) - 1, parse_xml(x % nsdecls("w")))
d.save("fields.docx")

# One document three times: its main part well formed, with a Latin-1 byte in a text, and in UTF-16.
d = docx.Document()
d.add_paragraph("Menu of the riverside inn")
d.add_paragraph("ENCODEDMARK au lait with warm bread")
d.add_paragraph("Soup of the day")
d.save("base.docx")
def rewrite(dst, change):
    with zipfile.ZipFile("base.docx") as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename == "word/document.xml":
                data = change(data)
            zout.writestr(item, data)
rewrite("clean.docx", lambda b: b.replace(b"ENCODEDMARK", "Café crème".encode()))
rewrite("latin1.docx", lambda b: b.replace(b"ENCODEDMARK", "Café crème".encode("latin-1")))
rewrite("utf16.docx", lambda b: b.replace(b"ENCODEDMARK", "Café crème".encode()).decode()
        .replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16"))
)";

// Debian's HTML pages converted per package at most (the first by name), and the largest page taken.
constexpr size_t kMaxPagesPerPackage = 4;
constexpr uintmax_t kMaxDebianPageBytes = 256 * 1024;

struct Structure {
  int items = -1;
  int links = -1;
  int cells = -1;
};

class PeerStructure : public PeerSuite<PeerStructure> {
 protected:
  static void SetUpTestSuite() {
    make_folder("structure");
    const fs::path& d = dir_->path;
    write_file(d / "counts.lua", kCountsFilter);
    write_file(d / "structure.lua", peer::kStructureFilter);
    write_file(d / "handbook.html", kHtml);
    if (have_python_module("docx")) pagelet_test::run_python(d, kPythonDocx);
    fs::create_directories(d / "debian");
    std::vector<fs::path> pages;
    std::error_code ec;
    for (const auto& doc : fs::directory_iterator("/usr/share/doc", ec)) {
      std::vector<fs::path> own;
      for (const auto& page : fs::directory_iterator(doc.path() / "html", ec)) {
        if (page.path().extension() == ".html" && page.is_regular_file(ec) && page.file_size(ec) <= kMaxDebianPageBytes)
          own.push_back(page.path());
      }
      std::sort(own.begin(), own.end());
      if (own.size() > kMaxPagesPerPackage) own.resize(kMaxPagesPerPackage);
      pages.insert(pages.end(), own.begin(), own.end());
    }
    std::string debian_inputs;
    for (size_t i = 0; i < pages.size(); ++i) {
      // Named by their package, as two packages may both have an index.html.
      const std::string name = pages[i].parent_path().parent_path().filename().string() + "-" +
                               pages[i].stem().string() + ".html";
      fs::copy_file(pages[i], d / "debian" / name, fs::copy_options::overwrite_existing, ec);
      if (!ec) debian_inputs += " 'debian/" + name + "'";
    }
    if (have_tool("soffice")) {
      const std::string office = office_in(d, d / "profile");
      run(office + " --convert-to docx:'MS Word 2007 XML' --outdir office handbook.html" + debian_inputs +
          " >/dev/null 2>&1");
      // LibreOffice's own text of the documents whose fields pandoc passes over or cannot read.
      std::string text_inputs;
      for (const char* name : {"fields.docx", "utf16.docx"}) {
        if (fs::exists(d / name)) text_inputs += std::string(" ") + name;
      }
      if (!text_inputs.empty())
        run(office + " --convert-to 'txt:Text (encoded):UTF8' --outdir office-text" + text_inputs + " >/dev/null 2>&1");
    }
  }
  // pandoc's list items, links and cells of a document read as `format`.
  static Structure structure(const fs::path& path, const std::string& format) {
    const fs::path out = path.string() + "." + format + ".counts";
    Structure s;
    if (run("pandoc -f " + format + " -t plain -L '" + file("counts.lua").string() + "' '" + path.string() + "' -o '" +
            out.string() + "' 2>/dev/null") != 0)
      return s;
    std::sscanf(read_file(out).c_str(), "%d %d %d", &s.items, &s.links, &s.cells);
    return s;
  }

  static Words pandoc_words(const fs::path& path) {
    const fs::path out = path.string() + ".txt";
    EXPECT_EQ(run("pandoc -f docx -t plain --wrap=none '" + path.string() + "' -o '" + out.string() + "' 2>/dev/null"), 0)
        << path;
    return words(read_file(out));
  }

  // Our Markdown of `name`, which must convert.
  static std::optional<std::string> ours(const std::string& name) {
    auto converted = docx_file_to_markdown(file(name), {false, true});
    EXPECT_TRUE(converted.ok()) << name << ": " << (converted.ok() ? "" : converted.error().message());
    if (!converted.ok()) return std::nullopt;
    write_file(file(name + ".md"), converted->markdown);
    return converted->markdown;
  }

  // Our Markdown of `name` against pandoc's reading of `peer` (the same document unless given):
  // at least `min_recall` of pandoc's words, and every list item, link and table cell it finds.
  static void compare(const std::string& name, double min_recall = 1.0, const std::string& peer_name = "") {
    const fs::path peer_path = file(peer_name.empty() ? name : peer_name);
    const auto markdown = ours(name);
    if (!markdown) return;
    const Words peer = pandoc_words(peer_path);
    const Words mine = words(*markdown);
    ASSERT_GT(peer.size(), 3u) << name;
    const double kept = recall(peer, mine);
    EXPECT_GE(kept, min_recall) << name << " lacks " << describe(missing(peer, mine)) << "\n--- ours:\n" << *markdown;
    const Structure theirs = structure(peer_path, "docx");
    const Structure read_back = structure(file(name + ".md"), "gfm");
    ASSERT_GE(theirs.items, 0) << name;
    EXPECT_GE(read_back.items, theirs.items) << name << " list items\n--- ours:\n" << *markdown;
    EXPECT_GE(read_back.links, theirs.links) << name << " links\n--- ours:\n" << *markdown;
    EXPECT_GE(read_back.cells, theirs.cells) << name << " table cells\n--- ours:\n" << *markdown;
    // And each of them as it stands: the same headings and list items at their levels, every
    // table row with its cells in their columns, every cell text and link.
    const peer::Lines peer_lines = peer::structure(peer_path, "docx", file("structure.lua"));
    const peer::Lines our_lines = peer::structure(file(name + ".md"), "gfm", file("structure.lua"));
    EXPECT_EQ(peer::show(peer::lacking(peer_lines, our_lines, "HL")), "") << name << "\n--- ours:\n" << *markdown;
    EXPECT_EQ(peer::show(peer::lacking(our_lines, peer_lines, "HL")), "") << name << " (not in the document)\n--- ours:\n"
                                                                        << *markdown;
    EXPECT_EQ(peer::show(peer::lacking(peer_lines, our_lines, "RCK")), "") << name << "\n--- ours:\n" << *markdown;
  }
};

#define NEED_FILE(name) \
  if (!fs::exists(file(name))) GTEST_SKIP() << (name) << " could not be made here"

TEST_F(PeerStructure, NestedTablesKeepTheirWordsInReadingOrder) {
  need("pandoc");
  for (const std::string name : {"nested.docx", "office/handbook.docx"}) {
    NEED_FILE(name);
    compare(name);
  }
  const auto markdown = read_file(file("nested.docx.md"));
  // The inner table's rows as lines of the outer cell, between the texts around it.
  EXPECT_NE(markdown.find("Departures listed below  <br/>weekday \\| seven fifteen  <br/>weekend \\| nine thirty  <br/>"
                          "Tickets sold aboard"),
            std::string::npos)
      << markdown;
}

TEST_F(PeerStructure, ListsFromWordsBuiltInStyles) {
  need("pandoc");
  NEED_FILE("lists.docx");
  compare("lists.docx");
  const auto markdown = read_file(file("lists.docx.md"));
  EXPECT_NE(markdown.find("- canvas tents\n- rope ladders\n- woollen blankets\n- spare buckles\n1. pack the sledge\n"
                          "1. check the compass\n1. leave at dawn\n1. count the dogs\n"),
            std::string::npos)
      << markdown;
}

TEST_F(PeerStructure, HyperlinkFieldsAndSimpleFields) {
  need("pandoc");
  for (const std::string name : {"fields.docx", "office/handbook.docx"}) {
    NEED_FILE(name);
    compare(name);
  }
  const auto markdown = read_file(file("fields.docx.md"));
  EXPECT_NE(markdown.find("[the guide chapter](https://example.org/guide.html#chapter)"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("[outer phrase ](#top)[inner phrase](#inner)"), std::string::npos) << markdown;
  const auto handbook = read_file(file("office/handbook.docx.md"));
  EXPECT_NE(handbook.find("manual.html#safety)"), std::string::npos) << handbook;
  // pandoc passes over what a simple field shows. LibreOffice shows it (a page number as it
  // counts the page itself); we keep the text the document was saved with.
  EXPECT_NE(markdown.find("Sheet seven of the letter to Margaret"), std::string::npos) << markdown;
  if (!fs::exists(file("office-text/fields.txt"))) GTEST_SKIP() << "LibreOffice's text could not be made here";
  const Words office = words(read_file(file("office-text/fields.txt")));
  EXPECT_EQ(describe(missing(office, words(markdown))), "") << markdown;
  for (const char* shown : {"fourteen", "Margaret"}) EXPECT_EQ(office.count(shown), 1u) << shown;
}

TEST_F(PeerStructure, TextThatIsNotUtf8AndPartsInUtf16) {
  need("pandoc");
  NEED_FILE("clean.docx");
  // pandoc refuses both documents; their words are those of the well-formed one.
  compare("utf16.docx", 1.0, "clean.docx");
  const auto latin1 = ours("latin1.docx");
  ASSERT_TRUE(latin1);
  EXPECT_EQ(describe(missing(pandoc_words(file("clean.docx")), words(*latin1))), "Café crème ") << *latin1;
  EXPECT_NE(latin1->find("Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme au lait with warm bread"), std::string::npos) << *latin1;
  if (fs::exists(file("office-text/utf16.txt"))) {
    EXPECT_EQ(describe(missing(words(read_file(file("office-text/utf16.txt"))), words(read_file(file("utf16.docx.md"))))), "");
  }
}

// Debian's own HTML documentation as LibreOffice writes it to DOCX: pages whose whole body sits
// in nested tables, links with fragments, lists.
TEST_F(PeerStructure, DebianHtmlPagesConvertedByLibreOffice) {
  need("pandoc");
  size_t compared = 0;
  std::error_code ec;
  for (const auto& page : fs::directory_iterator(file("office"), ec)) {
    const std::string name = "office/" + page.path().filename().string();
    if (page.path().extension() != ".docx" || name == "office/handbook.docx") continue;
    SCOPED_TRACE(name);
    compare(name, 0.98);
    ++compared;
  }
  std::cout << compared << " Debian pages compared\n";
  if (compared == 0) GTEST_SKIP() << "no Debian HTML pages here";
}

}  // namespace
}  // namespace document_page_renderer
