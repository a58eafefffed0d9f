#!/usr/bin/python3
"""Writes a long DOCX shaped like what Word saves: paragraphs split into many formatted runs with
revision ids, spelling marks and bookmarks, headings, list items, hyperlinks and a table every few
pages. The XML is written directly, so the file's size is chosen, not found.

make_docx.py OUT.docx [XML_MEGABYTES]   (default 17.6: about 1.6 MB zipped)
"""
import random
import sys
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

WORDS = ("harvest river council budget sensor village storage pattern winter report measure shoreline "
         "archive method the of and to in a is that for on with as by at from results period region "
         "analysis water levels were higher than expected during".split())

CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/></Types>"""

PACKAGE_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>"""

DOCUMENT_RELS = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://example.test/report" TargetMode="External"/></Relationships>"""

STYLES = f"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="{W}"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:sz w:val="22"/></w:rPr></w:rPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style><w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style><w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/><w:basedOn w:val="Normal"/></w:style><w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/></w:style></w:styles>"""

NUMBERING = f"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:numbering xmlns:w="{W}"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="•"/></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>"""


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def rsid(rng):
    return "00%06X" % rng.randrange(1 << 24)


def run(rng, text):
    props = ['<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/>']
    if rng.random() < 0.2:
        props.append("<w:b/><w:bCs/>")
    if rng.random() < 0.15:
        props.append("<w:i/><w:iCs/>")
    if rng.random() < 0.1:
        props.append('<w:color w:val="1F3864" w:themeColor="accent1" w:themeShade="80"/>')
    props.append('<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/>')
    return f'<w:r w:rsidRPr="{rsid(rng)}"><w:rPr>{"".join(props)}</w:rPr><w:t xml:space="preserve">{text} </w:t></w:r>'


def paragraph(rng, n):
    kind = rng.random()
    ppr = ['<w:pStyle w:val="Heading1"/>' if kind < 0.05 else '<w:pStyle w:val="ListParagraph"/><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>' if kind < 0.2 else ""]
    ppr.append('<w:spacing w:before="120" w:after="120" w:line="276" w:lineRule="auto"/><w:jc w:val="both"/>')
    ppr.append('<w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri"/><w:sz w:val="22"/></w:rPr>')
    parts = [f'<w:p w:rsidR="{rsid(rng)}" w:rsidRDefault="{rsid(rng)}" w:rsidP="{rsid(rng)}"><w:pPr>{"".join(ppr)}</w:pPr>']
    if rng.random() < 0.1:
        parts.append(f'<w:bookmarkStart w:id="{n}" w:name="_Ref{n}"/><w:bookmarkEnd w:id="{n}"/>')
    for i in range(rng.randrange(3, 12)):
        if rng.random() < 0.1:
            parts.append('<w:proofErr w:type="spellStart"/>')
            parts.append(run(rng, words(rng, rng.randrange(1, 5))))
            parts.append('<w:proofErr w:type="spellEnd"/>')
        elif rng.random() < 0.05:
            parts.append(f'<w:hyperlink r:id="rId3" w:history="1">{run(rng, words(rng, 3))}</w:hyperlink>')
        else:
            parts.append(run(rng, words(rng, rng.randrange(1, 9))))
    parts.append("</w:p>")
    return "".join(parts)


def table(rng):
    rows = []
    for _ in range(rng.randrange(3, 8)):
        cells = []
        for _ in range(4):
            cells.append(f'<w:tc><w:tcPr><w:tcW w:w="2254" w:type="dxa"/></w:tcPr><w:p w:rsidR="{rsid(rng)}" w:rsidRDefault="{rsid(rng)}"><w:pPr><w:spacing w:after="0"/></w:pPr>{run(rng, words(rng, 3))}</w:p></w:tc>')
        rows.append(f'<w:tr w:rsidR="{rsid(rng)}"><w:trPr><w:cantSplit/></w:trPr>{"".join(cells)}</w:tr>')
    grid = '<w:tblGrid>' + '<w:gridCol w:w="2254"/>' * 4 + '</w:tblGrid>'
    props = '<w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/><w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:firstColumn="1" w:lastColumn="0" w:noHBand="0" w:noVBand="1"/></w:tblPr>'
    return f"<w:tbl>{props}{grid}{''.join(rows)}</w:tbl>"


def document(xml_bytes):
    rng = random.Random(7)
    head = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>')
    tail = ('<w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" '
            'w:left="1440" w:header="720" w:footer="720" w:gutter="0"/></w:sectPr></w:body></w:document>')
    blocks, size, n = [], len(head) + len(tail), 0
    while size < xml_bytes:
        n += 1
        block = table(rng) if n % 40 == 0 else paragraph(rng, n)
        blocks.append(block)
        size += len(block)
    return head + "".join(blocks) + tail


def main():
    out = sys.argv[1]
    megabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 17.6
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", PACKAGE_RELS)
        z.writestr("word/_rels/document.xml.rels", DOCUMENT_RELS)
        z.writestr("word/document.xml", document(int(megabytes * 1e6)))
        z.writestr("word/styles.xml", STYLES)
        z.writestr("word/numbering.xml", NUMBERING)


if __name__ == "__main__":
    main()
