"""Writes the peer corpus: DOCX documents inside what the layout models (one font per paragraph,
left tab stops, explicit spacing, no table styles, sections on new pages), made with python-docx.

Body text uses exact line spacing: under the auto rule LibreOffice adds each font's line gap to
every line and the layout does not, so pages would fill differently (a difference the layout keeps
on purpose). The one document with other rules fits on one page.

Paragraphs have space after only: where one paragraph's space after meets the next one's space
before, LibreOffice keeps the larger of the two for these documents and the layout adds them.

The layout counts a line's trailing space when it decides whether the next word fits; LibreOffice
lets that space hang past the margin. Both are kept as they are: the paragraphs are written so
that no line ends where the two rules would decide differently (the words are measured with the
same font files, shaped by HarfBuzz through Pillow's raqm layout).

Usage: make_corpus.py OUTPUT_FOLDER [NAME ...]   (NAME "long" writes the 75-page document of the benchmark,
"long513" the same kind of document seven times as long, about 513 pages)
"""
import os
import sys

import docx
from docx.enum.section import WD_ORIENT
from docx.enum.text import WD_ALIGN_PARAGRAPH, WD_BREAK, WD_LINE_SPACING
from docx.oxml.ns import qn
from docx.shared import Pt, Twips
from PIL import ImageFont

WORDS = ("layout engines place words on lines and lines on pages while keeping paragraphs "
         "together where the document asks for it and measuring every glyph of every run").split()

FONT_FILES = {
    "Liberation Serif": "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
    "Liberation Sans": "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "Liberation Mono": "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf",
    "Carlito": "/usr/share/fonts/truetype/crosextra/Carlito-Regular.ttf",
}
MARGIN = 1.5  # points kept between a line end and the place where the two rules part
_faces = {}


def width_of(font, size, s):
    key = (font, size)
    if key not in _faces:
        _faces[key] = ImageFont.truetype(FONT_FILES[font], size * 100, layout_engine=ImageFont.Layout.RAQM)
    return _faces[key].getlength(s) / 100.0


def text(n, start=0, font=None, size=None, first=468.0, rest=None):
    """n words from the pool beginning at `start`; with a font, words are skipped where a line
    filled greedily to `first` (then `rest`) points would end in the disputed zone."""
    if font is None:
        return " ".join(WORDS[(start + i) % len(WORDS)] for i in range(n))
    rest = first if rest is None else rest
    space = width_of(font, size, " ")
    out, used, room, k = [], 0.0, first, start
    while len(out) < n:
        for attempt in range(len(WORDS)):
            w = WORDS[(k + attempt) % len(WORDS)]
            ww = width_of(font, size, w)
            if used == 0:
                ok = True
                new_line = False
            elif used + ww + space < room - MARGIN:
                ok, new_line = True, False
            elif used + ww > room + MARGIN:
                ok, new_line = True, True
            else:
                ok = False
            if ok:
                break
        k += attempt + 1
        if new_line:
            used, room = 0.0, rest
        used += ww + space
        out.append(w)
    return " ".join(out)


def set_fonts(rpr, font):
    fonts = rpr.find(qn("w:rFonts"))
    if fonts is None:
        fonts = rpr.makeelement(qn("w:rFonts"), {})
        rpr.insert(0, fonts)
    for attr in list(fonts.attrib):
        del fonts.attrib[attr]
    for attr in ("w:ascii", "w:hAnsi", "w:cs", "w:eastAsia"):
        fonts.set(qn(attr), font)


def base(font="Liberation Serif", size=11, after=6, line=None):
    d = docx.Document()
    normal = d.styles["Normal"]
    normal.font.size = Pt(size)
    set_fonts(normal.element.get_or_add_rPr(), font)
    pf = normal.paragraph_format
    pf.space_before = Pt(0)
    pf.space_after = Pt(after)
    pf.line_spacing = Pt(line if line is not None else size + 2)
    pf.widow_control = False
    # Plain headings in the same font, without the template's theme colours and fonts.
    for level in (1, 2):
        h = d.styles["Heading %d" % level]
        h.font.size = Pt(size + 6 - 2 * level)
        h.font.color.rgb = None
        set_fonts(h.element.get_or_add_rPr(), font)
        h.paragraph_format.space_before = Pt(0)
        h.paragraph_format.space_after = Pt(6)
        h.paragraph_format.line_spacing = Pt(size + 9 - 2 * level)
    sec = d.sections[0]
    sec.page_width, sec.page_height = Twips(12240), Twips(15840)
    sec.left_margin = sec.right_margin = sec.top_margin = sec.bottom_margin = Twips(1440)
    sec.header_distance = sec.footer_distance = Twips(720)
    return d


def plain(path):
    d = base()
    for i in range(36):
        d.add_paragraph(text(60 + (i * 7) % 40, i, "Liberation Serif", 11))
    d.save(path)


def headings(path):
    d = base(font="Liberation Sans", size=10)
    d.add_paragraph(text(30, 0, "Liberation Sans", 10))
    for chapter in range(1, 7):
        d.add_heading("Chapter %d %s" % (chapter, text(3, chapter)), level=1)
        for i in range(5):
            d.add_paragraph(text(50 + (i * 11) % 30, chapter + i, "Liberation Sans", 10))
        d.add_heading("Section %d.1" % chapter, level=2)
        d.add_paragraph(text(70, chapter, "Liberation Sans", 10))
    d.save(path)


def alignment(path):
    d = base(font="Liberation Sans", size=12)
    aligns = [WD_ALIGN_PARAGRAPH.LEFT, WD_ALIGN_PARAGRAPH.CENTER, WD_ALIGN_PARAGRAPH.RIGHT, WD_ALIGN_PARAGRAPH.JUSTIFY]
    for i in range(20):
        p = d.add_paragraph(text(30 + 9 * (i % 4), i, "Liberation Sans", 12))
        p.alignment = aligns[i % 4]
    d.save(path)


def indents(path):
    d = base(font="Carlito", size=11)
    for i in range(24):
        left, right = [0, 36, 18, 72][i % 4], [0, 0, 36, 18][i % 4]
        first = [0, 24, -18][i % 3]
        width = 468 - left - right
        p = d.add_paragraph(text(45, i, "Carlito", 11, first=width - first, rest=width))
        pf = p.paragraph_format
        pf.left_indent = Pt(left)
        pf.right_indent = Pt(right)
        if first:
            pf.first_line_indent = Pt(first)
    d.save(path)


def spacing(path):
    d = base(font="Liberation Serif", size=11)
    rules = [(WD_LINE_SPACING.EXACTLY, Pt(16)), (WD_LINE_SPACING.AT_LEAST, Pt(20)), (WD_LINE_SPACING.MULTIPLE, 1.5),
             (WD_LINE_SPACING.MULTIPLE, 2.0), (WD_LINE_SPACING.SINGLE, None)]
    for i in range(10):
        p = d.add_paragraph(text(40, i, "Liberation Serif", 11))
        rule, value = rules[i % len(rules)]
        p.paragraph_format.line_spacing_rule = rule
        if value is not None:
            p.paragraph_format.line_spacing = value
        p.paragraph_format.space_after = Pt(4 * (i % 4))
    d.save(path)


def header_footer(path):
    d = base(font="Liberation Serif", size=11)
    sec = d.sections[0]
    sec.header.paragraphs[0].text = "Quarterly layout report"
    sec.footer.paragraphs[0].text = "Prepared for the peer comparison"
    for i in range(30):
        d.add_paragraph(text(55, i, "Liberation Serif", 11))
    d.save(path)


def sections(path):
    d = base(font="Liberation Sans", size=11)
    for i in range(6):
        d.add_paragraph(text(50, i, "Liberation Sans", 11))
    landscape = d.add_section()
    landscape.orientation = WD_ORIENT.LANDSCAPE
    landscape.page_width, landscape.page_height = Twips(15840), Twips(12240)
    for i in range(8):
        d.add_paragraph(text(60, i + 3, "Liberation Sans", 11, first=648))
    narrow = d.add_section()
    narrow.orientation = WD_ORIENT.PORTRAIT
    narrow.page_width, narrow.page_height = Twips(12240), Twips(15840)
    narrow.left_margin = Twips(2880)
    narrow.right_margin = Twips(2160)
    for i in range(8):
        d.add_paragraph(text(40, i + 5, "Liberation Sans", 11, first=360))
    d.save(path)


def tables(path):
    d = base(font="Liberation Serif", size=10)
    d.add_paragraph(text(40, 0, "Liberation Serif", 10))
    for t in range(3):
        table = d.add_table(rows=6, cols=3)
        table.autofit = False
        grid = table._tbl.tblGrid
        for col in grid.findall(qn("w:gridCol")):
            col.set(qn("w:w"), "3120")
        for r, row in enumerate(table.rows):
            for c, cell in enumerate(row.cells):
                cell.width = Twips(3120)
                para = cell.paragraphs[0]
                para.text = text(3 + (r + c) % 6, r * 3 + c, "Liberation Serif", 10, first=156 - 10.8)
                para.paragraph_format.space_after = Pt(0)
        d.add_paragraph(text(50, t, "Liberation Serif", 10))
    d.save(path)


def tabs(path):
    # The layout counts 36 points for every tab while it fills a line and measures the next tab
    # from that count; the stops stand where that count and the drawn position agree, 36 points
    # after the text before them (Liberation Mono: 6 points a character at 10 points).
    d = base(font="Liberation Mono", size=10)
    for i in range(25):
        p = d.add_paragraph()
        middle = text(2, i)
        first_stop = 12 + 36
        second_stop = first_stop + 6 * len(middle) + 36
        stops = p.paragraph_format.tab_stops
        stops.add_tab_stop(Pt(first_stop))
        stops.add_tab_stop(Pt(second_stop))
        p.add_run("%02d" % i)
        p.add_run("\t" + middle)
        p.add_run("\t" + text(1, i + 2))
    # Default stops every 36 points.
    for i in range(5):
        p = d.add_paragraph()
        p.add_run("ab\t" + text(1, i) + "\tx")
    d.save(path)


def page_breaks(path):
    # Pages ended by page breaks: inside a paragraph (its rest starts the next page), in a
    # paragraph of their own (python-docx's add_page_break) and by a column break in one column.
    d = base(font="Liberation Serif", size=11)
    d.add_paragraph(text(50, 0, "Liberation Serif", 11))
    p = d.add_paragraph(text(30, 1, "Liberation Serif", 11))
    p.add_run().add_break(WD_BREAK.PAGE)
    p.add_run(text(40, 2, "Liberation Serif", 11))
    d.add_paragraph(text(20, 3, "Liberation Serif", 11))
    d.add_page_break()
    d.add_paragraph(text(45, 4, "Liberation Serif", 11))
    p = d.add_paragraph(text(12, 5, "Liberation Serif", 11))
    p.add_run().add_break(WD_BREAK.COLUMN)
    p.add_run(text(25, 6, "Liberation Serif", 11))
    d.save(path)


ANCHOR = (
    '<wp:anchor xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
    'distT="0" distB="0" distL="0" distR="0" simplePos="0" relativeHeight="1" behindDoc="%(behind)d" locked="0" '
    'layoutInCell="1" allowOverlap="1"><wp:simplePos x="0" y="0"/>'
    '<wp:positionH relativeFrom="margin"><wp:align>%(align)s</wp:align></wp:positionH>'
    '<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>'
    '<wp:extent cx="%(cx)d" cy="%(cy)d"/><wp:effectExtent l="0" t="0" r="0" b="0"/>%(wrap)s'
    '<wp:docPr id="%(id)d" name="Picture %(id)d"/><wp:cNvGraphicFramePr/></wp:anchor>')


def anchor_picture(paragraph, png, width, height, wrap, align, behind=False):
    """An anchored picture at the start of the paragraph: python-docx's inline picture turned into
    an anchor placed by the margins horizontally and by its paragraph vertically."""
    from docx.oxml import parse_xml

    run = paragraph.add_run()
    run.add_picture(png, width=Pt(width), height=Pt(height))
    paragraph._p.remove(run._r)
    paragraph._p.insert(1 if paragraph._p.pPr is not None else 0, run._r)
    inline = run._r.find(".//" + qn("wp:inline"))
    anchor = parse_xml(ANCHOR % {"behind": 1 if behind else 0, "align": align, "cx": Pt(width), "cy": Pt(height),
                                 "wrap": wrap, "id": 10 + len(paragraph._p.getparent())})
    anchor.append(inline.find(qn("a:graphic")))
    inline.getparent().replace(inline, anchor)


def floats(path):
    # One page: the third paragraph holds a top-and-bottom picture, the fifth a square picture on
    # the right, the seventh a picture behind the text; each stands by its own paragraph and the
    # paragraphs before it are laid out as if it were not there.
    import io
    from PIL import Image

    d = base(font="Liberation Serif", size=11)
    buffer = io.BytesIO()
    Image.new("RGB", (120, 60), (90, 90, 90)).save(buffer, "PNG")
    png = buffer.getvalue()
    paragraphs = [d.add_paragraph(text(40 + 5 * i, i, "Liberation Serif", 11)) for i in range(4)]
    anchor_picture(paragraphs[2], io.BytesIO(png), 160, 80, '<wp:wrapTopAndBottom/>', "left")
    square = d.add_paragraph(text(60, 5, "Liberation Serif", 11, first=468 - 150, rest=468 - 150))
    anchor_picture(square, io.BytesIO(png), 150, 40, '<wp:wrapSquare wrapText="bothSides"/>', "right")
    behind = d.add_paragraph("Behind text picture paragraph.")
    anchor_picture(behind, io.BytesIO(png), 100, 30, '<wp:wrapNone/>', "center", behind=True)
    d.add_paragraph(text(40, 7, "Liberation Serif", 11))
    d.save(path)


def lines_at(s, font, size, width):
    """The number of lines `s` fills when broken greedily at `width` points (a line's trailing space
    counted, as the layout counts it)."""
    space = width_of(font, size, " ")
    lines, used = 1, 0.0
    for w in s.split():
        ww = width_of(font, size, w)
        if used and used + ww > width:
            lines, used = lines + 1, 0.0
        used += ww + space
    return lines


def pictures_beside(path):
    # One page: two paragraphs, each with a square-wrapped picture at its top, on the left in the
    # first and on the right in the second, reaching a few points into the last line of the
    # paragraph laid out beside it. At full width the paragraph would take far fewer lines than
    # beside the picture, so its last lines come to stand beside the picture only once the lines
    # above them have narrowed. A third paragraph follows below both pictures at the full width.
    import io
    from PIL import Image

    d = base(font="Liberation Serif", size=11)
    buffer = io.BytesIO()
    Image.new("RGB", (100, 30), (90, 90, 90)).save(buffer, "PNG")
    png = buffer.getvalue()
    beside = 468 - 300
    for i, align in enumerate(("left", "right")):
        body = text(30, 3 * i, "Liberation Serif", 11, first=beside, rest=beside)
        p = d.add_paragraph(body)
        height = 13 * lines_at(body, "Liberation Serif", 11, beside) - 4
        anchor_picture(p, io.BytesIO(png), 300, height, '<wp:wrapSquare wrapText="bothSides"/>', align)
    d.add_paragraph(text(40, 9, "Liberation Serif", 11))
    d.save(path)


def header_table(path):
    # A letterhead: a header holding a 2 x 2 table, above a body of plain paragraphs.
    d = base(font="Liberation Sans", size=10)
    # Room for the whole header above the body, which LibreOffice would otherwise push down.
    d.sections[0].top_margin = Twips(2880)
    header = d.sections[0].header
    header.paragraphs[0].text = "Letterhead"
    table = header.add_table(rows=2, cols=2, width=Twips(9360))
    table.autofit = False
    for col in table._tbl.tblGrid.findall(qn("w:gridCol")):
        col.set(qn("w:w"), "4680")
    for r, row in enumerate(table.rows):
        for c, cell in enumerate(row.cells):
            cell.width = Twips(4680)
            cell.paragraphs[0].text = ["Acme Layout Works", "Invoice 2024-17", "1 Long Street", "Page one"][2 * r + c]
            cell.paragraphs[0].paragraph_format.space_after = Pt(0)
    for i in range(6):
        d.add_paragraph(text(50, i, "Liberation Sans", 10))
    d.save(path)


def long_document(path, chapters=107):
    d = base(font="Liberation Serif", size=11)
    d.add_paragraph(text(40, 0, "Liberation Serif", 11))
    for chapter in range(1, chapters + 1):
        d.add_heading("Part %d" % chapter, level=1)
        for i in range(6):
            d.add_paragraph(text(60 + (i * 13) % 50, chapter * 9 + i, "Liberation Serif", 11))
    d.save(path)


DOCUMENTS = {
    "plain": plain,
    "headings": headings,
    "alignment": alignment,
    "indents": indents,
    "spacing": spacing,
    "header_footer": header_footer,
    "sections": sections,
    "tables": tables,
    "tabs": tabs,
    "page_breaks": page_breaks,
    "floats": floats,
    "header_table": header_table,
    "pictures_beside": pictures_beside,
    "long": long_document,
    "long513": lambda path: long_document(path, 735),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    names = sys.argv[2:] or [n for n in DOCUMENTS if not n.startswith("long")]
    for name in names:
        DOCUMENTS[name](os.path.join(out, name + ".docx"))


if __name__ == "__main__":
    main()
