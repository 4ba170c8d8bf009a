#!/usr/bin/python3
"""Reads an XLSX file with openpyxl, a reader that is not tarvik's, and
holds its one sheet against the CSV form of the same report.

Usage: xlsx_check.py FILE.xlsx FILE.csv [--flags COL,COL]

Prints one JSON line with what the workbook says of itself (sheets, title,
creator, frozen cell, autofilter, whether the header is bold, the column
widths), one with the kinds of cell each column holds ("n" number, "s"
text, "d" date, "e" empty; a price adds "0.00", a date "yyyy-mm-dd", a
moment "yyyy-mm-dd hh:mm:ss"), then
one line per cell that differs from the CSV (or per damaged zip entry),
then the count of data rows.
A CSV field "—" or "" stands for an empty cell; the columns named by
--flags hold true/false in CSV and yes/no in the sheet.
"""
import csv
import datetime
import json
import re
import sys
import zipfile

import openpyxl


def main():
    path, csv_path = sys.argv[1], sys.argv[2]
    flags = set()
    if len(sys.argv) > 4 and sys.argv[3] == "--flags":
        flags = set(sys.argv[4].split(","))
    with open(path, "rb") as file:  # whatever the file's name
        book = openpyxl.load_workbook(file)
    sheet = book.worksheets[0]
    rows = list(sheet.iter_rows())
    header = [cell.value for cell in rows[0]] if rows else []
    widths = []
    for index in range(len(header)):
        letter = openpyxl.utils.get_column_letter(index + 1)
        dimension = sheet.column_dimensions.get(letter)
        widths.append(dimension.width if dimension is not None else None)
    print(json.dumps({
        "sheets": book.sheetnames,
        "title": book.properties.title,
        "creator": book.properties.creator,
        "freeze": sheet.freeze_panes,
        "filter": sheet.auto_filter.ref,
        "bold": bool(rows) and all(cell.font.b for cell in rows[0]),
        "widths": widths,
    }))

    with open(csv_path, newline="", encoding="utf-8") as file:
        expected = list(csv.reader(file))
    kinds = {name: set() for name in header}
    problems = []
    with zipfile.ZipFile(path) as package:
        bad = package.testzip()
        if bad is not None:
            problems.append("bad zip entry %s" % bad)
    if expected and expected[0] != header:
        problems.append("header %r != csv %r" % (header, expected[0]))
    for r, row in enumerate(rows[1:], start=1):
        want = expected[r] if r < len(expected) else []
        for c, name in enumerate(header):
            cell = row[c] if c < len(row) else None
            value = cell.value if cell is not None else None
            field = want[c] if c < len(want) else ""
            if value is None:
                kinds[name].add("e")
                shown = ""
            elif isinstance(value, datetime.datetime) and "hh" in cell.number_format:
                kinds[name].add("d " + cell.number_format)
                # To the second, as a spreadsheet shows it.
                moment = (value + datetime.timedelta(microseconds=500000)).replace(microsecond=0)
                shown = moment.strftime("%Y-%m-%dT%H:%M:%SZ")
            elif isinstance(value, datetime.datetime):
                kinds[name].add("d " + cell.number_format)
                shown = value.strftime("%Y-%m-%d")
            elif isinstance(value, (int, float)):
                kinds[name].add("n" if cell.number_format == "General" else "n " + cell.number_format)
                shown = "%.2f" % value if cell.number_format == "0.00" else "%d" % value if value == int(value) else repr(value)
            else:
                kinds[name].add("s")
                # Spreadsheets read _xHHHH_ as the character; openpyxl leaves it.
                shown = re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), value)
            if name in flags:
                field = {"true": "yes", "false": "no"}.get(field, field)
            if field == "—" and value is None:
                field = ""
            if shown != field:
                problems.append("row %d %s: sheet %r, csv %r" % (r, name, shown, field))
    if len(rows) != len(expected):
        problems.append("sheet rows %d, csv rows %d" % (len(rows), len(expected)))
    print(json.dumps({name: sorted(kind) for name, kind in kinds.items()}, ensure_ascii=False))
    for problem in problems:
        print(problem)
    print("rows %d" % (len(rows) - 1))


main()
