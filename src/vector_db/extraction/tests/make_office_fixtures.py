#!/usr/bin/python3
"""Writes the extraction tests' documents into the folder given as the only argument."""
import os
import sys
import zipfile

out = sys.argv[1]

from reportlab.pdfgen import canvas

c = canvas.Canvas(os.path.join(out, "Report.PDF"))
c.drawString(72, 720, "Quarterly report: revenue grew by twelve percent.")
c.showPage()
c.save()
c = canvas.Canvas(os.path.join(out, "scan.pdf"))  # a page without text
c.rect(72, 72, 200, 200, fill=1)
c.showPage()
c.save()

import docx

for name, text in (("twenty.docx", "abcde fghij klmno pqrst"), ("nineteen.docx", "abcde fghij klmno pqrs")):
    d = docx.Document()
    d.add_paragraph("")
    d.add_paragraph(text)
    d.add_paragraph("")
    d.save(os.path.join(out, name))

# A keyword the format defines for which the model has no value of its own reads; one it does not
# define fails the conversion.
from docx.enum.text import WD_UNDERLINE
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls

for name, border in (("dashed.docx", "dashSmallGap"), ("foreign.docx", "dashBigGap")):
    d = docx.Document()
    p = d.add_paragraph()
    p.add_run("A paragraph between two dashed lines").font.underline = WD_UNDERLINE.WAVY_HEAVY
    p._p.get_or_add_pPr().insert(0, parse_xml(
        '<w:pBdr %s><w:top w:val="%s" w:sz="4" w:space="1" w:color="auto"/></w:pBdr>' % (nsdecls("w"), border)))
    d.save(os.path.join(out, name))

# A picture between two paragraphs; its name and description are what ingestion keeps of it.
import io
from PIL import Image

png = io.BytesIO()
Image.new("RGB", (8, 8), (200, 30, 30)).save(png, "PNG")
png.seek(0)
d = docx.Document()
d.add_paragraph("Quarterly figures follow below.")
d.add_picture(png)
doc_pr = d.inline_shapes[0]._inline.docPr
doc_pr.set("name", "Revenue chart")
doc_pr.set("descr", "Bar chart of revenue by quarter")
d.add_paragraph("End of report.")
d.save(os.path.join(out, "picture.docx"))

import openpyxl

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Cities"
ws.append(["City", "River"])
ws.append(["Vienna", "Danube"])
ws.append(["Pipe|town", 3])
second = wb.create_sheet("Empty")
wb.save(os.path.join(out, "sheet.xlsx"))

import xlwt

book = xlwt.Workbook(encoding="utf-8")
sheet = book.add_sheet("Rivers")
for r, row in enumerate([["City", "River"], ["Paris", "Seine"]]):
    for col, value in enumerate(row):
        sheet.write(r, col, value)
book.save(os.path.join(out, "legacy.xls"))

# A two-slide presentation written part by part.
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
REL = "http://schemas.openxmlformats.org/package/2006/relationships"
def slide(paragraphs):
    body = "".join("<a:p>" + "".join(f"<a:r><a:t>{run}</a:t></a:r>" for run in p) + "</a:p>" for p in paragraphs)
    return (f'<p:sld xmlns:p="{P}" xmlns:a="{A}" xmlns:r="{R}"><p:cSld><p:spTree><p:sp><p:txBody>'
            f"{body}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>")
with zipfile.ZipFile(os.path.join(out, "slides.pptx"), "w") as z:
    z.writestr("[Content_Types].xml",
               '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/></Types>')
    z.writestr("_rels/.rels", f'<Relationships xmlns="{REL}"><Relationship Id="rId1" '
               'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
               'Target="ppt/presentation.xml"/></Relationships>')
    z.writestr("ppt/presentation.xml", f'<p:presentation xmlns:p="{P}" xmlns:r="{R}"><p:sldIdLst>'
               '<p:sldId id="257" r:id="rId3"/><p:sldId id="256" r:id="rId2"/></p:sldIdLst></p:presentation>')
    z.writestr("ppt/_rels/presentation.xml.rels", f'<Relationships xmlns="{REL}">'
               '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/>'
               '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide2.xml"/>'
               "</Relationships>")
    z.writestr("ppt/slides/slide1.xml", slide([["Second ", "slide"], ["Tom &amp; Jerry"]]))
    z.writestr("ppt/slides/slide2.xml", slide([["First slide title"], []]))
