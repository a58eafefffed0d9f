// The parts of a DOCX that python-docx has no call for, written as Word writes them: text boxes
// (DrawingML anchored or in line, VML) and notes parts (footnotes and endnotes with their
// separators). A Python prelude for the scripts tests run to make documents: a test's script is
// this text followed by its own lines, which then call these functions.
#pragma once

namespace qel::testing {

// Python source that becomes the head of a test's script: its functions build WordprocessingML as
// strings and let python-docx parse them into an open document, or rewrite a saved file at ZIP
// level. The box functions return the inside of a run, which add_box_paragraphs wraps in a
// paragraph and puts into the body. For notes the order is fixed: note_mark results are appended
// to paragraphs, the document is saved, and with_notes then copies that file and adds the notes
// parts. The Python must not hold a closing parenthesis followed directly by a double quote, since
// that ends the raw string.
inline constexpr const char* kDocxBuilders = R"(import zipfile
from docx.oxml import parse_xml
from xml.sax.saxutils import escape
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
NS = (W + ' xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'
      ' xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
      ' xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"'
      ' xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006"'
      ' xmlns:v="urn:schemas-microsoft-com:vml"')
# Text boxes.
def box_paragraphs(lines):
    return "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % t for t in lines)
def shape(n, content, cx, cy):
    return ('<wp:docPr id="%d" name="Text Box %d"/><wp:cNvGraphicFramePr/><a:graphic><a:graphicData '
            'uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp><wps:cNvSpPr txBox="1"/><wps:spPr>'
            '<a:xfrm><a:off x="0" y="0"/><a:ext cx="%d" cy="%d"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>'
            '</wps:spPr><wps:txbx><w:txbxContent>%s</w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>'
            '</a:graphicData></a:graphic>' % (n, n, cx, cy, content))
def drawing_box(n, lines, y=0, content=None):
    return ('<w:drawing><wp:anchor distT="0" distB="0" distL="0" distR="0" simplePos="0" relativeHeight="%d" behindDoc="0" '
            'locked="0" layoutInCell="1" allowOverlap="1"><wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column">'
            '<wp:posOffset>0</wp:posOffset></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>%d</wp:posOffset>'
            '</wp:positionV><wp:extent cx="3600000" cy="700000"/><wp:effectExtent l="0" t="0" r="0" b="0"/><wp:wrapTopAndBottom/>'
            '%s</wp:anchor></w:drawing>' % (n, y, shape(n, content or box_paragraphs(lines), 3600000, 700000)))
def inline_box(n, lines):
    return ('<w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0"><wp:extent cx="2400000" cy="500000"/>'
            '<wp:effectExtent l="0" t="0" r="0" b="0"/>%s</wp:inline></w:drawing>' % shape(n, box_paragraphs(lines), 2400000, 500000))
def vml_box(lines, top=0):
    return ('<w:pict><v:shape style="position:absolute;margin-top:%dpt;width:280pt;height:50pt" type="#_x0000_t202">'
            '<v:textbox><w:txbxContent>%s</w:txbxContent></v:textbox></v:shape></w:pict>' % (top, box_paragraphs(lines)))
# One paragraph for each (text, run): the text, then the run (a box, or "" for none), at the end of
# the body.
def add_box_paragraphs(d, paragraphs):
    for before, run in paragraphs:
        d.element.body.insert(len(d.element.body) - 1, parse_xml(
            '<w:p %s><w:r><w:t xml:space="preserve">%s</w:t></w:r><w:r>%s</w:r></w:p>' % (NS, before, run)))
# Notes: the mark of note `i` of a kind ("footnote", "endnote") to append to a paragraph, and the
# document `base` (saved with its marks) written again as `out` with the notes parts of the texts.
def note_mark(kind, i):
    return parse_xml('<w:r %s><w:rPr><w:vertAlign w:val="superscript"/></w:rPr><w:%sReference w:id="%d"/></w:r>' % (W, kind, i))
def notes_part(kind, texts):
    notes = ''.join('<w:%s w:id="%d"><w:p><w:r><w:%sRef/></w:r><w:r><w:t xml:space="preserve"> %s</w:t></w:r></w:p></w:%s>'
                    % (kind, i + 1, kind, escape(t), kind) for i, t in enumerate(texts))
    separators = ''.join('<w:%s w:type="%s" w:id="%d"><w:p><w:r><w:%s/></w:r></w:p></w:%s>' % (kind, t, n, t, kind)
                         for t, n in (("separator", -1), ("continuationSeparator", 0)))
    return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:%ss %s>%s%s</w:%ss>' % (kind, W, separators, notes, kind)
def with_notes(base, out, footnotes, endnotes):
    with zipfile.ZipFile(base) as zin, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename == "[Content_Types].xml":
                data = data.replace(b"</Types>", b''.join(
                    b'<Override PartName="/word/%ss.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.%ss+xml"/>'
                    % (k, k) for k in (b"footnote", b"endnote")) + b"</Types>")
            if item.filename == "word/_rels/document.xml.rels":
                data = data.replace(b"</Relationships>", b''.join(
                    b'<Relationship Id="rId%s" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/%ss" Target="%ss.xml"/>'
                    % (k, k, k) for k in (b"footnote", b"endnote")) + b"</Relationships>")
            zout.writestr(item, data)
        zout.writestr("word/footnotes.xml", notes_part("footnote", footnotes))
        zout.writestr("word/endnotes.xml", notes_part("endnote", endnotes))
)";

}  // namespace qel::testing
