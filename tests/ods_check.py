#!/usr/bin/python3
"""Reads an ODS file the way an independent spreadsheet reader sees it.

Prints one JSON line about the zip package (first entry, its compression,
extra field and the mimetype), then one JSON line per sheet name and one per
row: a list of [value type, value] pairs, where a float cell gives its
office:value and a string cell its text with the ODF white space elements
expanded and its paragraphs joined by line breaks. With --texts before the
path, a float cell gives [value type, office:value, text], its text being
what a spreadsheet shows in the cell. With --content, prints content.xml as
it stands instead.
"""
import json
import sys
import zipfile

from odf import teletype
from odf.namespaces import OFFICENS
from odf.opendocument import load
from odf.table import Table, TableCell, TableRow
from odf.text import P


def cell_text(cell):
    return "\n".join(teletype.extractText(p) for p in cell.getElementsByType(P))


def main(path, texts=False):
    with zipfile.ZipFile(path) as package:
        first = package.infolist()[0]
        print(json.dumps({
            "first": first.filename,
            "stored": first.compress_type == zipfile.ZIP_STORED,
            "extra": len(first.extra),
            "mimetype": package.read("mimetype").decode("utf-8"),
            "bad": package.testzip(),
        }))
    document = load(path)
    for table in document.spreadsheet.getElementsByType(Table):
        print(json.dumps({"sheet": table.getAttribute("name")}, ensure_ascii=False))
        for row in table.getElementsByType(TableRow):
            cells = []
            for cell in row.getElementsByType(TableCell):
                kind = cell.getAttrNS(OFFICENS, "value-type")
                if kind == "float":
                    value = cell.getAttrNS(OFFICENS, "value")
                    float(value)
                    cells.append(["float", value, cell_text(cell)] if texts else ["float", value])
                else:
                    cells.append([kind, cell_text(cell)])
            print(json.dumps(cells, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "--content":
        with zipfile.ZipFile(sys.argv[2]) as package:
            sys.stdout.write(package.read("content.xml").decode("utf-8"))
    elif sys.argv[1] == "--texts":
        main(sys.argv[2], texts=True)
    else:
        main(sys.argv[1])
