#!/usr/bin/python3
"""The peer of the reader benchmark: python-docx opens the file and visits what the reader keeps of
the body (every paragraph with its alignment and style id, every run with its text and emphasis,
every table cell's paragraphs), then prints the counts.

read_python_docx.py FILE.docx
"""
import sys

import docx


def visit(paragraphs, counts):
    for p in paragraphs:
        counts[0] += 1
        p.paragraph_format.alignment
        p._p.style
        for r in p.runs:
            counts[1] += 1
            counts[2] += len(r.text)
            r.bold, r.italic, r.font.size


def main():
    document = docx.Document(sys.argv[1])
    counts = [0, 0, 0]
    visit(document.paragraphs, counts)
    for t in document.tables:
        for row in t.rows:
            for cell in row.cells:
                visit(cell.paragraphs, counts)
    print("paragraphs %d, runs %d, text %d" % tuple(counts))


if __name__ == "__main__":
    main()
