#!/usr/bin/python3
"""Reads an ODS file the way an independent spreadsheet reader sees it.

Prints one JSON line about the zip package (first entry, its compression,
extra field and the mimetype), then one JSON line per sheet name and one per
row: a list of [value type, value] pairs, where a float cell gives its
office:value and a string cell its text with the ODF white space elements
expanded and its paragraphs joined by line breaks. With --texts before the
path, a float cell gives [value type, office:value, text], its text being
what a spreadsheet shows in the cell. With --content, prints content.xml as
it stands instead. With --styles, prints one JSON line of how the sheet
shows itself: whether every header cell is bold, the frozen rows, the
autofilter's range, each column's width and each column's shown form in
the first data row (a data style's pattern such as "yyyy-mm-dd" or
"0.00"; "" for none).
"""
import json
import sys
import zipfile

from odf import teletype
from odf.config import ConfigItem
from odf.namespaces import CONFIGNS, FONS, NUMBERNS, OFFICENS, STYLENS, TABLENS
from odf.opendocument import load
from odf.style import TableColumnProperties, TextProperties
from odf.table import DatabaseRange, Table, TableCell, TableColumn, TableRow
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


def data_style_pattern(style):
    """The pattern a number or date style shows, such as "yyyy-mm-dd"."""
    parts = []
    for node in style.childNodes:
        name = node.qname[1]
        long = node.getAttrNS(NUMBERNS, "style") == "long"
        if name == "text":
            parts.append(teletype.extractText(node))
        elif name in ("year", "month", "day", "hours", "minutes", "seconds"):
            parts.append({"year": "yyyy", "month": "mm", "day": "dd", "hours": "hh", "minutes": "mm",
                          "seconds": "ss"}[name] if long else name)
        elif name == "number":
            places = int(node.getAttrNS(NUMBERNS, "decimal-places") or 0)
            parts.append("0" + ("." + "0" * places if places else ""))
    return "".join(parts)


def styles(path):
    document = load(path)
    automatic = {s.getAttrNS(STYLENS, "name"): s for s in document.automaticstyles.childNodes}
    table = document.spreadsheet.getElementsByType(Table)[0]
    rows = table.getElementsByType(TableRow)

    def cell_style(cell):
        return automatic.get(cell.getAttrNS(TABLENS, "style-name"))

    def bold(cell):
        style = cell_style(cell)
        if style is None:
            return False
        return any(p.getAttrNS(FONS, "font-weight") == "bold" for p in style.getElementsByType(TextProperties))

    def shown(cell):
        style = cell_style(cell)
        data = automatic.get(style.getAttrNS(STYLENS, "data-style-name")) if style is not None else None
        return data_style_pattern(data) if data is not None else ""

    widths = []
    for column in table.getElementsByType(TableColumn):
        style = automatic.get(column.getAttrNS(TABLENS, "style-name"))
        props = style.getElementsByType(TableColumnProperties)[0] if style is not None else None
        widths.append(props.getAttrNS(STYLENS, "column-width") if props is not None else None)
    frozen = None
    for item in document.settings.getElementsByType(ConfigItem):
        if item.getAttrNS(CONFIGNS, "name") == "VerticalSplitMode" and teletype.extractText(item) == "2":
            for other in item.parentNode.getElementsByType(ConfigItem):
                if other.getAttrNS(CONFIGNS, "name") == "VerticalSplitPosition":
                    frozen = int(teletype.extractText(other))
    ranges = [r.getAttrNS(TABLENS, "target-range-address") for r in document.spreadsheet.getElementsByType(DatabaseRange)
              if r.getAttrNS(TABLENS, "display-filter-buttons") == "true"]
    print(json.dumps({
        "bold": all(bold(c) for c in rows[0].getElementsByType(TableCell)),
        "frozen_rows": frozen,
        "filter": ranges,
        "widths": widths,
        "shown": [shown(c) for c in rows[1].getElementsByType(TableCell)] if len(rows) > 1 else [],
    }, ensure_ascii=False))


if __name__ == "__main__":
    if sys.argv[1] == "--styles":
        styles(sys.argv[2])
    elif sys.argv[1] == "--content":
        with zipfile.ZipFile(sys.argv[2]) as package:
            sys.stdout.write(package.read("content.xml").decode("utf-8"))
    elif sys.argv[1] == "--texts":
        main(sys.argv[2], texts=True)
    else:
        main(sys.argv[1])
