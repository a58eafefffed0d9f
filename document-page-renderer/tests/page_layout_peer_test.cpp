// DOCX page images against LibreOffice on documents made at test time: the page count of the page
// renderer near LibreOffice's, every word LibreOffice sets also set by us, and on every page each
// text item inside the page above its bottom margin, clear of every other text item, of the
// pictures and of the notes area. Each case skips when python-docx or LibreOffice is missing.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <map>
#include <sstream>

#include "document-page-renderer/docx_pages.h"
#include "document-page-renderer/tests/peer_suite.h"
#include "document-page-renderer/markdown_converters/wordlet-layout/src/document.h"
#include "testing/docx_builders.h"

namespace document_page_renderer {
namespace {

using peer::have_python_module;
using peer::have_tool;
using peer::read_file;
using peer::run;
using peer::office_in;
using peer::pdf_pages;
namespace out = wordlet_layout::output;

// Tall table rows, bullets, continuous sections and pictures placed by offset, written by python-docx;
// a flat ODT with many footnotes in body text and table cells and an HTML page of divisions, which
// LibreOffice turns into DOCX.
const char* kDocuments = R"(import docx, struct, zlib
from docx.shared import Inches
from docx.enum.section import WD_SECTION
from docx.oxml.ns import nsdecls, qn
names = "river stone meadow lantern harvest orchard valley beacon willow granite copper saddle".split()
def sentence(i, n=14):
    return " ".join(names[(i + k * 5) % len(names)] + str((i * 7 + k) % 89) for k in range(n)) + "."

d = docx.Document()
d.add_paragraph("Rows taller than a page follow.")
t = d.add_table(rows=3, cols=2)
for r in range(3):
    for c in range(2):
        cell = t.cell(r, c)
        cell.text = sentence(r * 100 + c)
        for i in range(70 if c == 0 else 25):
            cell.add_paragraph(sentence(r * 100 + c * 50 + i, 6))
d.add_paragraph("Text after the table.")
d.save("tall_rows.docx")

d = docx.Document()
for i in range(45):
    d.add_paragraph(sentence(i, 8), style="List Bullet")
d.save("bullets.docx")

d = docx.Document()
for s in range(12):
    if s > 0:
        section = d.add_section(WD_SECTION.CONTINUOUS)
        section.left_margin = Inches(1 + (s % 3) * 0.25)
    for i in range(3):
        d.add_paragraph(sentence(s * 10 + i))
d.save("sections.docx")

def png(w, h):
    raw = b"".join(b"\x00" + bytes([200, 60, 60]) * w for _ in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
open("square.png", "wb").write(png(120, 120))
d = docx.Document()
d.add_paragraph(sentence(500))
for n, x in enumerate([0, int(Inches(4.5))]):
    p = d.add_paragraph()
    run = p.add_run()
    run.add_picture("square.png", width=Inches(2))
    inline = run._r.xpath(".//wp:inline")[0]
    extent = inline.xpath("./wp:extent")[0]
    anchor = parse_xml(
        '<wp:anchor %s distT="0" distB="0" distL="114300" distR="114300" simplePos="0" relativeHeight="%d" '
        'behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1"><wp:simplePos x="0" y="0"/>'
        '<wp:positionH relativeFrom="column"><wp:posOffset>%d</wp:posOffset></wp:positionH>'
        '<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>'
        '<wp:extent cx="%s" cy="%s"/><wp:effectExtent l="0" t="0" r="0" b="0"/><wp:wrapSquare wrapText="bothSides"/>'
        '<wp:docPr id="%d" name="Picture %d"/><wp:cNvGraphicFramePr/></wp:anchor>'
        % (nsdecls("wp"), n + 1, x, extent.get("cx"), extent.get("cy"), 20 + n, 20 + n))
    anchor.append(inline.xpath("./a:graphic")[0])
    inline.getparent().replace(inline, anchor)
    p.add_run(" ".join(sentence(600 + n * 10 + i) for i in range(8)))
d.add_paragraph(sentence(700))
d.save("offset_pictures.docx")

note_id = [0]
def note(text):
    note_id[0] += 1
    return ('<text:note text:id="n%d" text:note-class="footnote"><text:note-citation>%d</text:note-citation>'
            '<text:note-body><text:p>%s</text:p></text:note-body></text:note>' % (note_id[0], note_id[0], escape(text)))
body = []
for i in range(14):
    body.append("<text:p>%s%s %s</text:p>" % (escape(sentence(800 + i, 30)), note(sentence(900 + i, 20)), escape(sentence(850 + i, 20))))
rows = []
for r in range(24):
    cells = "".join('<table:table-cell office:value-type="string"><text:p>%s%s %s</text:p></table:table-cell>'
                    % (escape(sentence(1000 + r * 3 + c, 5)), note(sentence(1100 + r * 3 + c, 12)), escape(sentence(1200 + r, 3)))
                    for c in range(3))
    rows.append("<table:table-row>%s</table:table-row>" % cells)
parts = ["<html><body><h1>Divided page</h1>"]
for i in range(12):
    parts.append('<div id="d%d"><h2>Part %d</h2>' % (i, i) + "".join("<p>%s</p>" % sentence(1300 + i * 4 + j) for j in range(4)) + "</div>")
open("divisions.html", "w").write("".join(parts) + "</body></html>")
# Footnotes 1 to 3 and endnotes 1 to 3 of other texts, in notes parts written as Word writes them.
d = docx.Document()
for i in range(1, 4):
    p = d.add_paragraph(sentence(1500 + i, 10) + " footed.")
    p._p.append(note_mark("footnote", i))
    p.add_run(" " + sentence(1600 + i, 6) + " closed.")
    p._p.append(note_mark("endnote", i))
d.add_paragraph(sentence(1700))
d.save("notes_base.docx")
with_notes("notes_base.docx", "endnotes.docx",
           ["Footnote %s %s" % (n, sentence(1800 + i, 5)) for i, n in enumerate(["alpha", "beta", "gamma"])],
           ["Endnote %s %s" % (n, sentence(1900 + i, 5)) for i, n in enumerate(["delta", "epsilon", "zeta"])])
# Headers and footers by page parity, pages ended by page breaks.
d = docx.Document()
d.settings.odd_and_even_pages_header_footer = True
s = d.sections[0]
s.header.paragraphs[0].text = "Oddhead " + sentence(1950, 4)
s.footer.paragraphs[0].text = "Oddfoot " + sentence(1960, 4)
s.even_page_header.paragraphs[0].text = "Evenhead " + sentence(1970, 4)
s.even_page_footer.paragraphs[0].text = "Evenfoot " + sentence(1980, 4)
for i in range(5):
    if i:
        d.add_page_break()
    d.add_paragraph(sentence(2000 + i))
d.save("even_odd.docx")
# Right-to-left paragraphs of each alignment, the last a justified one of several lines.
d = docx.Document()
for n, jc in enumerate([None, "left", "start", "right", "end", "center", "both"]):
    text = "Bidi%s %s \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd" % (jc or "none", sentence(2100 + n, 3))
    if jc == "both":
        text += " " + sentence(2200, 40)
    p = d.add_paragraph(text)
    ppr = p._p.get_or_add_pPr()
    ppr.append(parse_xml('<w:bidi %s/>' % W))
    if jc:
        ppr.append(parse_xml('<w:jc %s w:val="%s"/>' % (W, jc)))
d.add_paragraph("Leftwards " + sentence(2300, 3))
d.save("right_to_left.docx")
# Text boxes: DrawingML in alternate content with its VML fallback, DrawingML alone (anchored and
# in line), VML alone, and a box holding a table.
d = docx.Document()
table = ('<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="2000"/></w:tblGrid>'
         '<w:tr><w:tc>%s</w:tc><w:tc>%s</w:tc></w:tr></w:tbl><w:p/>' % (box_paragraphs(["Tabled kestrel"]), box_paragraphs(["Tabled heron"])))
add_box_paragraphs(d, [
        ("Notice board of the village hall", '<mc:AlternateContent><mc:Choice Requires="wps">' +
         drawing_box(1, ["Jumble sale on Saturday morning", "Bring your own baskets"], 0) + '</mc:Choice><mc:Fallback>' +
         vml_box(["Jumble sale on Saturday morning", "Bring your own baskets"], 0) + '</mc:Fallback></mc:AlternateContent>'),
        ("Second notice follows", drawing_box(2, ["Choir practice moved to Thursday evenings"], 0)),
        ("Inline notice", inline_box(3, ["Bell ringers wanted"])),
        ("Fourth notice follows", drawing_box(4, [], 0, table)),
        ("End of the notices", "")])
d.save("text_boxes.docx")
d = docx.Document()
d.element.body.insert(0, parse_xml('<w:p %s><w:r><w:t xml:space="preserve">Lone shape follows</w:t></w:r><w:r>%s</w:r></w:p>'
                                   % (NS, vml_box(["Lost umbrella found near the porch"], 0))))
d.save("vml_box.docx")
# A long table in Word's "Table Grid" style: its borders and its paragraphs' spacing come from the style.
d = docx.Document()
d.add_paragraph("A gridded register follows.")
t = d.add_table(rows=150, cols=3)
t.style = "Table Grid"
for r in range(150):
    for c in range(3):
        t.cell(r, c).text = sentence(2400 + r * 3 + c, 3)
d.add_paragraph("After the register.")
d.save("table_grid.docx")
# Tables three deep in the "Table Grid" style.
d = docx.Document()
d.add_paragraph("Nested registers follow.")
outer = d.add_table(rows=6, cols=2)
outer.style = "Table Grid"
for r in range(6):
    for c in range(2):
        cell = outer.cell(r, c)
        cell.text = sentence(2900 + r * 2 + c, 4)
        middle = cell.add_table(rows=2, cols=2)
        middle.style = "Table Grid"
        for mr in range(2):
            for mc in range(2):
                mcell = middle.cell(mr, mc)
                mcell.text = sentence(3000 + r * 20 + c * 10 + mr * 2 + mc, 2)
                inner = mcell.add_table(rows=2, cols=2)
                inner.style = "Table Grid"
                for ir in range(2):
                    for ic in range(2):
                        inner.cell(ir, ic).text = names[(r + c + mr + mc + ir + ic) % len(names)][:3] + str(r * 100 + c * 50 + mr * 20 + mc * 10 + ir * 2 + ic)
d.add_paragraph("After the nested registers.")
d.save("nested_tables.docx")
# Two columns: a short first column ended by a column break, then text running over two pages.
d = docx.Document()
cols = d.sections[0]._sectPr.find(qn("w:cols"))
cols.set(qn("w:num"), "2")
cols.set(qn("w:space"), "720")
d.add_paragraph("Leftcolumn " + sentence(3500, 8))
p = d.add_paragraph("Breaking " + sentence(3501, 4))
p.add_run().add_break(docx.enum.text.WD_BREAK.COLUMN)
p.add_run("Rightcolumn " + sentence(3502, 6))
for i in range(40):
    d.add_paragraph(sentence(3600 + i, 12))
d.save("columns.docx")
# Rows beginning and ending short of the grid (gridBefore, gridAfter), and a bulleted list with
# an empty item.
d = docx.Document()
t = d.add_table(rows=4, cols=3)
t.style = "Table Grid"
for r in range(4):
    for c in range(3):
        t.cell(r, c).text = "Grid%d%d %s" % (r, c, names[(r * 3 + c) % len(names)])
for n, (kind, count) in enumerate([("gridBefore", 1), ("gridAfter", 1), ("gridBefore", 2)]):
    tr = t._tbl.findall(qn("w:tr"))[n + 1]
    cells = tr.findall(qn("w:tc"))
    for cell in (cells[:count] if kind == "gridBefore" else cells[-count:]):
        tr.remove(cell)
    tr.get_or_add_trPr().append(parse_xml('<w:%s %s w:val="%d"/>' % (kind, W, count)))
d.add_paragraph("Listed " + sentence(3700, 3))
for text in ["Firstitem " + sentence(3701, 3), "", "Thirditem " + sentence(3702, 3), ""]:
    d.add_paragraph(text, style="List Bullet")
d.add_paragraph("Closing " + sentence(3703, 3))
d.save("short_rows.docx")
# A table in a cell whose one row is taller than a page.
d = docx.Document()
d.add_paragraph("A register inside a frame follows.")
frame = d.add_table(rows=1, cols=2)
frame.style = "Table Grid"
frame.cell(0, 0).text = "Framed"
inner = frame.cell(0, 1).add_table(rows=1, cols=2)
inner.style = "Table Grid"
inner.cell(0, 0).text = "Innerleft " + sentence(3800, 3)
for i in range(90):
    inner.cell(0, 0).add_paragraph(sentence(3900 + i, 4))
inner.cell(0, 1).text = "Innerright"
d.add_paragraph("After the frame.")
d.save("tall_nested.docx")
# Left-to-right words and a number inside a right-to-left paragraph, right-to-left words inside a
# left-to-right one.
d = docx.Document()
p = d.add_paragraph("Alphaword betaword \u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd gammaword 123 deltaword")
p._p.get_or_add_pPr().append(parse_xml('<w:bidi %s/>' % W))
d.add_paragraph("Leftstart \u05d1\u05d5\u05e7\u05e8 \u05d8\u05d5\u05d1 Leftend")
d.save("mixed_runs.docx")
open("footnotes.fodt", "w").write(
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
    'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" office:version="1.2" '
    'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>'
    + "".join(body[:7]) +
    '<table:table table:name="Notes"><table:table-column table:number-columns-repeated="3"/>' + "".join(rows) +
    '</table:table>' + "".join(body[7:]) + '</office:text></office:body></office:document>')
)";

using Words = std::map<std::string, int>;

// Runs of letters and digits with a letter among them (note numbers are set apart from the text
// by both, the marks in the text and the numbers before the notes).
Words words(const std::string& text) {
  Words w;
  std::string word;
  bool letters = false;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
      letters = letters || std::isalpha(static_cast<unsigned char>(c));
    } else {
      if (letters) ++w[word];
      word.clear();
      letters = false;
    }
  }
  return w;
}

// The words of pdftotext's word boxes (its -bbox page), one a line, entities decoded.
std::string printed_words(const std::string& html) {
  std::string out;
  for (size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
    const size_t from = html.find('>', at) + 1, to = html.find("</word>", from);
    if (from == 0 || to == std::string::npos) break;
    std::string word = html.substr(from, to - from);
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      for (size_t k = word.find(entity); k != std::string::npos; k = word.find(entity, k + 1)) word.replace(k, std::strlen(entity), c);
    }
    out += word + "\n";
  }
  return out;
}

// The words of pdftotext's -bbox-layout page at each line's end: the last word of every line and
// the first of the next, a tab between them, one pair a line (joined, a word cut between its
// characters at a line's end reads whole).
std::string printed_line_joins(const std::string& html) {
  std::string out, last;
  for (size_t at = html.find("<line "); at != std::string::npos;) {
    const size_t end = html.find("</line>", at);
    if (end == std::string::npos) break;
    const std::string words = printed_words(html.substr(at, end - at));
    if (!words.empty()) {
      const std::string first = words.substr(0, words.find('\n'));
      if (!last.empty()) out += last + "\t" + first + "\n";
      const std::string trimmed = words.substr(0, words.size() - 1);
      last = trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
    }
    at = html.find("<line ", end);
  }
  return out;
}

// A text item's box: its advances across, and from 0.7 of its size above the baseline to 0.15
// below (inside every face's own ascent and descent, so neighbouring lines do not touch).
struct Box {
  double left, top, right, bottom;
};

Box box(const out::Text& t) {
  double width = 0;
  for (double a : t.advances) width += a;
  return {t.x, t.y - 0.7 * t.font_size, t.x + width, t.y + 0.15 * t.font_size};
}

bool overlap(const Box& a, const Box& b, double slack) {
  return a.left + slack < b.right && b.left + slack < a.right && a.top + slack < b.bottom && b.top + slack < a.bottom;
}

std::string describe(const out::Text& t) {
  std::ostringstream s;
  s << "'" << t.text << "' at (" << t.x << ", " << t.y << ")";
  return s.str();
}

class PageLayoutPeers : public peer::PeerSuite<PageLayoutPeers> {
 protected:
  static void SetUpTestSuite() {
    make_folder("page-peers");
    if (!have_python_module("docx") || !have_tool("soffice")) return;
    pagelet_test::run_python(dir_->path, std::string(::qel::testing::kDocxBuilders) + kDocuments);
    const std::string office = office_in(dir_->path, dir_->path / "profile");
    // LibreOffice writes the divisions of an HTML page as continuous sections.
    run(office + " --convert-to docx:'MS Word 2007 XML' footnotes.fodt divisions.html >/dev/null 2>&1");
    run(office +
        " --convert-to pdf --outdir office tall_rows.docx bullets.docx sections.docx offset_pictures.docx"
        " footnotes.docx divisions.docx endnotes.docx even_odd.docx right_to_left.docx text_boxes.docx vml_box.docx"
        " table_grid.docx nested_tables.docx columns.docx short_rows.docx tall_nested.docx mixed_runs.docx"
        " >/dev/null 2>&1");
  }
  // Lays `name` out and checks its pages; returns the layout for checks of the case's own.
  std::optional<out::LayoutOutput> compare(const std::string& name, double bottom_margin) {
    return compare_files(dir_->path / (name + ".docx"), dir_->path / "office" / (name + ".pdf"), name, bottom_margin,
                         kFifth);
  }
  // How far our page count may be from LibreOffice's: a fifth of its count (at least one page), or one.
  enum PageSlack { kFifth, kOne };
  std::optional<out::LayoutOutput> compare_files(const std::filesystem::path& docx, const std::filesystem::path& pdf,
                                                 const std::string& name, double bottom_margin, PageSlack slack) {
    if (!std::filesystem::exists(docx) || !std::filesystem::exists(pdf)) return std::nullopt;
    const std::string bytes = read_file(docx);

    // The OCR road's page count against LibreOffice's.
    auto opened = wordlet_docx_page_renderer().open(bytes);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return std::nullopt;
    auto count = (*opened)->page_count();
    EXPECT_TRUE(count.ok());
    const auto printed_pages = pdf_pages(pdf);
    EXPECT_TRUE(printed_pages) << pdf;
    if (!count.ok() || !printed_pages) return std::nullopt;
    const long peer_pages = *printed_pages;
    const long ours = long(*count);
    EXPECT_LE(std::labs(ours - peer_pages), slack == kOne ? 1L : std::max(1L, peer_pages / 5))
        << name << ": " << ours << " pages against LibreOffice's " << peer_pages;
    std::cout << name << ": " << ours << " pages, LibreOffice " << peer_pages << "\n";

    auto document = wordlet::Document::from_bytes(bytes);
    EXPECT_TRUE(document.ok());
    if (!document.ok()) return std::nullopt;
    auto layout = document->layout();
    EXPECT_TRUE(layout.ok());
    if (!layout.ok()) return std::nullopt;
    EXPECT_EQ(layout->pages.size(), size_t(ours));

    // Our text, and the same with every line joined to the next.
    std::string ours_text, ours_joined;
    for (size_t i = 0; i < layout->pages.size(); ++i) {
      const out::Page& page = layout->pages[i];
      const std::string where = name + " page " + std::to_string(i + 1) + ": ";
      // The notes area begins at the separator stroke after which only note text follows.
      size_t notes_from = page.items.size();
      double separator = page.height;
      // (On a page with notes: elsewhere a short stroke is a table's border.)
      const bool notes = std::any_of(page.items.begin(), page.items.end(), [](const out::PositionedItem& item) {
        const auto* t = std::get_if<out::Text>(&item);
        return t && t->note_ref;
      });
      for (size_t k = page.items.size(); notes && k-- > 0;) {
        if (const auto* line = std::get_if<out::Line>(&page.items[k])) {
          // The separator: a short horizontal stroke a third of the text width long.
          if (line->y1 == line->y2 && line->x2 - line->x1 < 0.4 * page.width && k + 1 < page.items.size()) {
            notes_from = k + 1;
            separator = line->y1;
          }
          break;
        }
        if (!std::holds_alternative<out::Text>(page.items[k])) break;
      }
      std::vector<std::pair<const out::Text*, Box>> texts;
      std::vector<Box> pictures;
      double prev_end = -1, prev_start = -1, prev_y = -1;
      for (size_t k = 0; k < page.items.size(); ++k) {
        if (const auto* image = std::get_if<out::Image>(&page.items[k])) {
          pictures.push_back({image->x, image->y, image->x + image->width, image->y + image->height});
          continue;
        }
        const auto* t = std::get_if<out::Text>(&page.items[k]);
        if (!t) continue;
        const Box b = box(*t);
        EXPECT_TRUE(b.left >= -0.5 && b.right <= page.width + 0.5 && b.top >= 0 &&
                    b.bottom <= page.height - bottom_margin + 1)
            << where << describe(*t) << " is not inside the page above its bottom margin";
        if (k < notes_from) {
          EXPECT_LE(b.bottom, separator + 0.5) << where << describe(*t) << " runs into the notes below " << separator;
        }
        for (const auto& [other, ob] : texts) {
          EXPECT_FALSE(overlap(b, ob, 0.5)) << where << describe(*t) << " is drawn over " << describe(*other);
        }
        texts.emplace_back(t, b);
        const bool new_line = std::abs(t->y - prev_y) > 0.5;
        if (new_line || t->x > prev_end + 0.5) ours_text += " ";
        // (Joined: a line going on below, from no further right than the last item began.)
        const bool below = t->y > prev_y + 0.5 && t->x <= prev_start + 0.5;
        if (!below && (new_line || t->x > prev_end + 0.5)) ours_joined += " ";
        ours_text += t->text;
        ours_joined += t->text;
        prev_end = b.right;
        prev_start = t->x;
        prev_y = t->y;
      }
      for (const auto& picture : pictures) {
        for (const auto& [t, b] : texts) {
          EXPECT_FALSE(overlap(b, picture, 0.5)) << where << describe(*t) << " is drawn over a picture";
        }
      }
      ours_text += "\n";
      ours_joined += "\n";
    }
    // Every word LibreOffice sets is set by us as often; a word wider than its line, which both cut
    // between its characters where the line ends (not always at the same character), is looked for
    // whole: LibreOffice's piece in our word joined across a line's end, or in LibreOffice's.
    const std::string peer_text = pdf.string() + ".txt";
    EXPECT_EQ(run("pdftotext '" + pdf.string() + "' '" + peer_text + "'"), 0);
    // Word by word as pdftotext boxes them: its text mode joins a word hyphenated at a line's end.
    const std::string boxes = pdf.string() + ".words";
    EXPECT_EQ(run("pdftotext -bbox-layout '" + pdf.string() + "' '" + boxes + "'"), 0);
    const std::string printed = read_file(boxes);
    const Words peer = words(printed_words(printed)), mine = words(ours_text), mine_joined = words(ours_joined);
    std::map<std::string, std::vector<Words>> joins;  // a word at a line's edge: its joins
    std::istringstream join_lines(printed_line_joins(printed));
    for (std::string pair; std::getline(join_lines, pair);) {
      const size_t tab = pair.find('\t');
      const Words joined = words(pair.substr(0, tab) + pair.substr(tab + 1));
      for (const auto& [piece, n] : words(pair)) joins[piece].push_back(joined);
    }
    const auto whole_in_ours = [&](const std::string& piece) {
      if (mine_joined.count(piece)) return true;
      const auto it = joins.find(piece);
      if (it == joins.end()) return false;
      for (const Words& joined : it->second) {
        if (std::all_of(joined.begin(), joined.end(), [&](const auto& w) { return mine.count(w.first) > 0; }))
          return true;
      }
      return false;
    };
    std::string lost;
    for (const auto& [w, n] : peer) {
      auto it = mine.find(w);
      if ((it == mine.end() || it->second < n) && !whole_in_ours(w)) lost += w + " ";
    }
    EXPECT_EQ(lost, "") << name;
    return std::move(layout).value();
  }
};

#define REQUIRE_PEERS()                                                                            \
  if (!have_python_module("docx") || !have_tool("soffice") || !have_tool("pdfinfo") ||             \
      !have_tool("pdftotext"))                                                                     \
  GTEST_SKIP() << "python-docx, LibreOffice or poppler is missing"

TEST_F(PageLayoutPeers, RowsTallerThanAPageAreSplitAtLineBoundaries) {
  REQUIRE_PEERS();
  auto layout = compare("tall_rows", 72);
  ASSERT_TRUE(layout);
  EXPECT_GE(layout->pages.size(), 5u);
}

// Also a row of a table inside a cell.
TEST_F(PageLayoutPeers, NestedRowsTallerThanAPageAreSplitAtLineBoundaries) {
  REQUIRE_PEERS();
  auto layout = compare("tall_nested", 72);
  ASSERT_TRUE(layout);
  EXPECT_GE(layout->pages.size(), 3u);
}

TEST_F(PageLayoutPeers, RowsAndLinesKeepClearOfTheNotes) {
  REQUIRE_PEERS();
  auto layout = compare("footnotes", 20);
  ASSERT_TRUE(layout);
  // Every page but the last holds notes.
  size_t with_notes = 0;
  for (const auto& page : layout->pages) {
    with_notes += std::any_of(page.items.begin(), page.items.end(), [](const out::PositionedItem& item) {
      const auto* t = std::get_if<out::Text>(&item);
      return t && t->note_ref;
    });
  }
  EXPECT_GE(with_notes + 1, layout->pages.size());
}

// The page where each word of `words` stands (its first text item), -1 where none does, and how
// often each is set in the whole layout.
std::map<std::string, std::pair<int, int>> find_words(const out::LayoutOutput& layout, const std::vector<std::string>& words) {
  std::map<std::string, std::pair<int, int>> found;
  for (const auto& w : words) found[w] = {-1, 0};
  for (size_t i = 0; i < layout.pages.size(); ++i) {
    for (const auto& item : layout.pages[i].items) {
      const auto* t = std::get_if<out::Text>(&item);
      if (!t) continue;
      for (auto& [w, at] : found) {
        for (size_t k = t->text.find(w); k != std::string::npos; k = t->text.find(w, k + 1)) {
          if (at.first < 0) at.first = int(i);
          ++at.second;
        }
      }
    }
  }
  return found;
}

TEST_F(PageLayoutPeers, EndnotesFollowTheTextAndFootnotesStandAtTheFootOfTheirPage) {
  REQUIRE_PEERS();
  auto layout = compare("endnotes", 72);
  ASSERT_TRUE(layout);
  // LibreOffice: the text and its footnotes on one page, the endnotes on a page after it.
  ASSERT_EQ(layout->pages.size(), 2u);
  const auto found = find_words(*layout, {"Footnote", "alpha", "beta", "gamma", "Endnote", "delta", "epsilon", "zeta"});
  for (const char* w : {"alpha", "beta", "gamma"}) EXPECT_EQ(found.at(w), std::make_pair(0, 1)) << w;
  EXPECT_EQ(found.at("Footnote"), std::make_pair(0, 3));
  for (const char* w : {"delta", "epsilon", "zeta"}) EXPECT_EQ(found.at(w), std::make_pair(1, 1)) << w;
  EXPECT_EQ(found.at("Endnote"), std::make_pair(1, 3));
  // Marks: footnotes in digits, endnotes in Roman numerals, each endnote led by its own mark.
  std::vector<std::string> marks[2];
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& item : layout->pages[i].items) {
      const auto* t = std::get_if<out::Text>(&item);
      if (t && t->note_ref) marks[i].push_back(t->text);
    }
  }
  EXPECT_EQ(marks[0], (std::vector<std::string>{"1", "i", "2", "ii", "3", "iii"}));
  EXPECT_EQ(marks[1], (std::vector<std::string>{"i", "ii", "iii"}));
}

TEST_F(PageLayoutPeers, EvenPagesCarryTheEvenHeaderAndFooter) {
  REQUIRE_PEERS();
  auto layout = compare("even_odd", 30);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->pages.size(), 5u);
  for (size_t i = 0; i < layout->pages.size(); ++i) {
    std::string text;
    for (const auto& item : layout->pages[i].items) {
      if (const auto* t = std::get_if<out::Text>(&item)) text += t->text + " ";
    }
    const bool even = (i + 1) % 2 == 0;
    for (const char* w : {"Oddhead", "Oddfoot"}) EXPECT_EQ(text.find(w) != std::string::npos, !even) << i + 1 << ": " << text;
    for (const char* w : {"Evenhead", "Evenfoot"}) EXPECT_EQ(text.find(w) != std::string::npos, even) << i + 1 << ": " << text;
  }
}

// Where LibreOffice sets each line of right-to-left paragraphs: their start (no alignment, left,
// start, and the last line of a justified one) at the right margin, their end (right, end) at the
// left margin; a paragraph without the flag stays at the left.
TEST_F(PageLayoutPeers, RightToLeftParagraphsStartAtTheRight) {
  REQUIRE_PEERS();
  auto layout = compare("right_to_left", 72);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->pages.size(), 1u);
  const out::Page& page = layout->pages[0];
  const double left = 90, right = page.width - 90;  // python-docx's margins of 1.25 inches
  struct Line {
    double x0 = 1e9, x1 = -1e9;
    std::string text;
  };
  std::map<double, Line> lines;  // by baseline
  for (const auto& item : page.items) {
    const auto* t = std::get_if<out::Text>(&item);
    if (!t) continue;
    Line& l = lines[std::round(t->y * 10) / 10];
    const Box b = box(*t);
    l.x0 = std::min(l.x0, b.left);
    l.x1 = std::max(l.x1, b.right);
    l.text += t->text;
  }
  std::map<std::string, std::string> seen;
  size_t justified_lines = 0;
  for (const auto& [y, l] : lines) {
    const std::string where = "line '" + l.text + "' from " + std::to_string(l.x0) + " to " + std::to_string(l.x1);
    const bool at_left = std::abs(l.x0 - left) < 1, at_right = std::abs(l.x1 - right) < 1.5;
    std::string kind;
    // (The paragraph's Hebrew words are drawn at its start, to the right of the Latin ones.)
    if (const size_t at = l.text.find("Bidi"); at != std::string::npos) kind = l.text.substr(at + 4, l.text.find(' ', at) - at - 4);
    else if (l.text.rfind("Leftwards", 0) == 0) kind = "ltr";
    else kind = "both";  // the following lines of the justified paragraph
    if (kind == "none" || kind == "left" || kind == "start") {
      EXPECT_TRUE(at_right && !at_left) << where;
    } else if (kind == "right" || kind == "end" || kind == "ltr") {
      EXPECT_TRUE(at_left && !at_right) << where;
    } else if (kind == "center") {
      EXPECT_NEAR((l.x0 + l.x1) / 2, (left + right) / 2, 1.5) << where;
    } else {
      EXPECT_TRUE(at_right) << where;  // spread lines and the last one alike
      ++justified_lines;
    }
    seen[kind] = l.text;
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_GE(justified_lines, 3u);
}

TEST_F(PageLayoutPeers, TextBoxesArePainted) {
  REQUIRE_PEERS();
  auto layout = compare("text_boxes", 72);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->pages.size(), 1u);
  // Each box's words once (the alternate content's fallback not again), below the paragraph the
  // box is anchored in, and inside the box's width from the left margin.
  const auto found = find_words(*layout, {"Jumble", "baskets", "Choir", "Bell", "kestrel", "heron", "Notice", "Fourth"});
  for (const auto& [w, at] : found) EXPECT_EQ(at, std::make_pair(0, 1)) << w;
  double notice_y = 0, jumble_y = 0;
  for (const auto& item : layout->pages[0].items) {
    const auto* t = std::get_if<out::Text>(&item);
    if (!t) continue;
    if (t->text.rfind("Notice", 0) == 0) notice_y = t->y;
    if (t->text.rfind("Jumble", 0) == 0) {
      jumble_y = t->y;
      EXPECT_NEAR(t->x, 90 + 7.2, 0.5);
    }
  }
  EXPECT_GT(notice_y, jumble_y);  // the box wraps top and bottom: its paragraph goes on below it
  auto vml = compare("vml_box", 72);
  ASSERT_TRUE(vml);
  EXPECT_EQ(find_words(*vml, {"umbrella"}).at("umbrella"), std::make_pair(0, 1));
}

// LibreOffice sets the register on as many pages, every cell inside its grid lines.
TEST_F(PageLayoutPeers, TableStylesGiveBordersAndSpacing) {
  REQUIRE_PEERS();
  auto layout = compare("table_grid", 72);
  ASSERT_TRUE(layout);
  const long peer_pages = pdf_pages(file("office/table_grid.pdf")).value_or(-100);
  EXPECT_LE(std::labs(long(layout->pages.size()) - peer_pages), 1) << layout->pages.size() << " against " << peer_pages;
  size_t horizontal = 0, vertical = 0;
  for (const auto& page : layout->pages) {
    for (const auto& item : page.items) {
      const auto* line = std::get_if<out::Line>(&item);
      if (!line) continue;
      EXPECT_NEAR(line->width, 0.5, 1e-9);
      (line->y1 == line->y2 ? horizontal : vertical) += 1;
    }
  }
  // Each of the 450 cells has its four sides drawn.
  EXPECT_EQ(horizontal, 900u);
  EXPECT_EQ(vertical, 900u);
}

// Tables nested three deep are laid out as tables in their cells: as many pages as LibreOffice's
// (within one), the cells of an inner row side by side.
TEST_F(PageLayoutPeers, NestedTablesAreTablesInTheirCells) {
  REQUIRE_PEERS();
  auto layout = compare("nested_tables", 72);
  ASSERT_TRUE(layout);
  const long peer_pages = pdf_pages(file("office/nested_tables.pdf")).value_or(-100);
  EXPECT_LE(std::labs(long(layout->pages.size()) - peer_pages), 1) << layout->pages.size() << " against " << peer_pages;
  // The innermost cells of the first row: two words on one baseline.
  std::map<std::string, const out::Text*> by_text;
  for (const auto& page : layout->pages) {
    for (const auto& item : page.items) {
      if (const auto* t = std::get_if<out::Text>(&item)) by_text[t->text] = t;
    }
  }
  const out::Text* a = by_text["riv0"];
  const out::Text* b = by_text["sto1"];
  ASSERT_TRUE(a && b);
  EXPECT_DOUBLE_EQ(a->y, b->y);
  EXPECT_GT(b->x, a->x);
}

// A section's columns: text fills the left column, then the right one, then the next page's; a
// column break goes on in the next column, not on the next page.
TEST_F(PageLayoutPeers, SectionColumnsAreFilledInTurn) {
  REQUIRE_PEERS();
  auto layout = compare("columns", 72);
  ASSERT_TRUE(layout);
  const long peer_pages = pdf_pages(file("office/columns.pdf")).value_or(-100);
  EXPECT_LE(std::labs(long(layout->pages.size()) - peer_pages), 1) << layout->pages.size() << " against " << peer_pages;
  // Letter paper, margins of 1.25 inches: columns of 198 points, 36 apart.
  const double left = 90, width = 198, second = 90 + width + 36;
  const out::Text *first_word = nullptr, *right_word = nullptr;
  size_t in_first = 0, in_second = 0;
  for (size_t i = 0; i < layout->pages.size(); ++i) {
    for (const auto& item : layout->pages[i].items) {
      const auto* t = std::get_if<out::Text>(&item);
      if (!t) continue;
      const Box b = box(*t);
      // A line's trailing space may reach past its column.
      EXPECT_TRUE((b.left >= left - 0.5 && b.right <= left + width + 4) ||
                  (b.left >= second - 0.5 && b.right <= second + width + 4))
          << "page " << i + 1 << ": " << describe(*t) << " stands in neither column";
      (b.left < second - 0.5 ? in_first : in_second) += 1;
      if (i == 0 && t->text.rfind("Leftcolumn", 0) == 0) first_word = t;
      if (i == 0 && t->text.rfind("Rightcolumn", 0) == 0) right_word = t;
    }
  }
  ASSERT_TRUE(first_word && right_word);
  EXPECT_NEAR(first_word->x, left, 0.5);
  EXPECT_NEAR(right_word->x, second, 0.5);
  EXPECT_LT(right_word->y, 72 + 20);  // at the top of the right column
  EXPECT_GT(in_first, 50u);
  EXPECT_GT(in_second, 50u);
}

TEST_F(PageLayoutPeers, SymbolBulletsAreDrawnAsBullets) {
  REQUIRE_PEERS();
  auto layout = compare("bullets", 72);
  ASSERT_TRUE(layout);
  size_t bullets = 0;
  for (const auto& page : layout->pages) {
    for (const auto& item : page.items) {
      const auto* t = std::get_if<out::Text>(&item);
      if (!t) continue;
      bullets += t->text == "\u2022";
      for (uint16_t g : t->glyph_ids) EXPECT_NE(g, 0) << "missing glyph in " << describe(*t);
    }
  }
  EXPECT_EQ(bullets, 45u);
}

TEST_F(PageLayoutPeers, ContinuousSectionBreaksStayOnThePage) {
  REQUIRE_PEERS();
  auto layout = compare("sections", 72);
  ASSERT_TRUE(layout);
  EXPECT_LE(layout->pages.size(), 3u);
  ASSERT_TRUE(compare("divisions", 28));
}

TEST_F(PageLayoutPeers, PicturesPlacedByOffsetPushTheLinesAside) { REQUIRE_PEERS(); ASSERT_TRUE(compare("offset_pictures", 72)); }

// Where LibreOffice prints `word` (pdftotext's box of its first occurrence): left and top in points.
std::optional<std::pair<double, double>> printed_at(const std::filesystem::path& pdf, const std::string& word) {
  const std::string boxes = pdf.string() + ".bbox";
  if (run("pdftotext -bbox '" + pdf.string() + "' '" + boxes + "'") != 0) return std::nullopt;
  const std::string html = read_file(boxes);
  const size_t at = html.find(">" + word + "</word>");
  if (at == std::string::npos) return std::nullopt;
  const size_t open = html.rfind("<word ", at);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (std::sscanf(html.c_str() + open, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &x0, &y0, &x1, &y1) != 4)
    return std::nullopt;
  return std::make_pair(x0, y0);
}

// A row that leaves grid columns out before or after its cells puts its cells in the columns
// LibreOffice puts them in; an empty list item still draws its bullet.
TEST_F(PageLayoutPeers, ShortRowsKeepTheirColumnsAndEmptyItemsTheirBullets) {
  REQUIRE_PEERS();
  auto layout = compare("short_rows", 72);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->pages.size(), 1u);
  const auto pdf = file("office/short_rows.pdf");
  // Each cell's text from the first cell's, across and down, as LibreOffice sets it.
  size_t bullets = 0, cells = 0;
  std::optional<std::pair<double, double>> origin, printed_origin;
  for (const auto& item : layout->pages[0].items) {
    const auto* t = std::get_if<out::Text>(&item);
    if (!t) continue;
    bullets += t->text == "\u2022";
    if (t->text.rfind("Grid", 0) != 0) continue;
    const auto printed = printed_at(pdf, t->text.substr(0, t->text.find(' ')));
    ASSERT_TRUE(printed) << t->text;
    if (!origin) {
      origin.emplace(t->x, t->y);
      printed_origin = printed;
    }
    EXPECT_NEAR(t->x - origin->first, printed->first - printed_origin->first, 1.5) << t->text;
    ++cells;
  }
  EXPECT_EQ(cells, 8u);
  const std::string printed_text = read_file(pdf.string() + ".txt");
  // LibreOffice's bullet of the Symbol face is its private-use code.
  size_t printed_bullets = 0;
  for (const char* bullet : {"\u2022", "\uf0b7"}) {
    for (size_t k = printed_text.find(bullet); k != std::string::npos; k = printed_text.find(bullet, k + 1)) ++printed_bullets;
  }
  EXPECT_EQ(printed_bullets, 4u);
  EXPECT_EQ(bullets, printed_bullets);
}

// Texts of this machine's own (changelogs, manual pages, pydoc's pages, LibreOffice's templates)
// converted to DOCX by LibreOffice, against LibreOffice's PDF of each DOCX: pages within one, every
// word set (manual pages hold tabs in their lines, each fitted as wide as it is drawn). pydoc's pages are held against LibreOffice's PDF of the page itself: of its own DOCX of them it
// lays the cells of tables in tables narrower than their grid and leaves out the lines that then
// do not fit (json: 14 pages without "additional properties:"; 11 from the page, as ours).
TEST_F(PageLayoutPeers, TextsOfThisMachine) {
  REQUIRE_PEERS();
  const auto texts = peer::machine_texts(file("machine"), file("profile"), 6);
  if (texts.empty()) GTEST_SKIP() << "no texts of this machine converted";
  std::string inputs;
  for (const auto& text : texts) {
    if (text.kind != "pydoc" && std::filesystem::exists(file("machine/office/" + text.name + ".docx")))
      inputs += " 'office/" + text.name + ".docx'";
  }
  run(office_in(file("machine"), file("profile")) + " --convert-to pdf --outdir printed" + inputs + " >/dev/null 2>&1");
  size_t compared = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    const auto printed = text.kind == "pydoc" ? file("machine/office/" + text.name + ".pdf")
                                              : file("machine/printed/" + text.name + ".pdf");
    compared += compare_files(file("machine/office/" + text.name + ".docx"), printed, text.name, 20, kOne).has_value();
  }
  EXPECT_GT(compared, 0u);
}
// Runs of the other direction inside a line are drawn in the order LibreOffice draws them: in a
// right-to-left paragraph its left-to-right runs (a number among them) from the right in turn,
// each read from its left; in a left-to-right one a right-to-left run read from its right.
TEST_F(PageLayoutPeers, MixedDirectionRunsAreDrawnInTheirOrder) {
  REQUIRE_PEERS();
  auto layout = compare("mixed_runs", 72);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->pages.size(), 1u);
  const auto pdf = file("office/mixed_runs.pdf");
  // Each paragraph's words, the right-to-left ones also as their characters backwards (pdftotext
  // may give them so).
  const std::vector<std::vector<std::string>> paragraphs = {
      {"Alphaword", "betaword", "\u05e9\u05dc\u05d5\u05dd", "\u05e2\u05d5\u05dc\u05dd", "gammaword", "123", "deltaword"},
      {"Leftstart", "\u05d1\u05d5\u05e7\u05e8", "\u05d8\u05d5\u05d1", "Leftend"}};
  const auto backwards = [](const std::string& word) {
    std::vector<std::string> chars;
    for (size_t k = 0; k < word.size();) {
      const size_t n = (static_cast<unsigned char>(word[k]) & 0xe0) == 0xc0 ? 2 : 1;
      chars.push_back(word.substr(k, n));
      k += n;
    }
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return out;
  };
  std::map<std::string, double> ours;
  for (const auto& item : layout->pages[0].items) {
    const auto* t = std::get_if<out::Text>(&item);
    if (!t) continue;
    const std::string word = t->text.substr(0, t->text.find(' '));
    if (!ours.count(word)) ours[word] = t->x;
  }
  for (const auto& words : paragraphs) {
    std::map<std::string, double> printed;
    for (const auto& w : words) {
      ASSERT_TRUE(ours.count(w)) << w;
      auto at = printed_at(pdf, w);
      if (!at) at = printed_at(pdf, backwards(w));
      ASSERT_TRUE(at) << w;
      printed[w] = at->first;
    }
    for (const auto& a : words) {
      for (const auto& b : words) {
        if (a < b) {
          EXPECT_EQ(ours[a] < ours[b], printed[a] < printed[b]) << a << " and " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace document_page_renderer
