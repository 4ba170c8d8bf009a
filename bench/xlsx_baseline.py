#!/usr/bin/python3
"""What a partner would write instead of `tarvik --format xlsx export
licenses --full`: turn the full CSV export into the same sheet with the
xlsxwriter module in its constant-memory mode. Bold frozen header,
autofilter, widths fitted to the first 1,000 rows (8 to 60), ids, seats and
price as numbers (price "0.00"), dates as date cells ("yyyy-mm-dd"), trial
and auto-renew as yes/no.

Usage: xlsx_baseline.py EXPORT.csv OUT.xlsx
"""
import csv
import datetime
import sys

import xlsxwriter

NUMBERS = {"CustomerID", "SubID", "Seats"}
DATES = {"StartDate", "EndDate"}
FLAGS = {"Trial", "AutoRenew"}


def main(source, target):
    book = xlsxwriter.Workbook(target, {"constant_memory": True})
    book.set_properties({"title": "License overview", "author": "xlsx_baseline.py"})
    sheet = book.add_worksheet("Licenses")
    bold = book.add_format({"bold": True})
    date_format = book.add_format({"num_format": "yyyy-mm-dd"})
    price_format = book.add_format({"num_format": "0.00"})
    with open(source, newline="", encoding="utf-8") as file:
        rows = csv.reader(file)
        header = next(rows)
        sheet.write_row(0, 0, header, bold)
        widths = [len(name) for name in header]
        r = 0
        for r, row in enumerate(rows, start=1):
            for c, (name, field) in enumerate(zip(header, row)):
                if r <= 1000:
                    widths[c] = max(widths[c], len(field))
                if field == "" or (field == "—" and name in DATES):
                    continue
                if name in NUMBERS:
                    sheet.write_number(r, c, int(field))
                elif name == "Price":
                    sheet.write_number(r, c, float(field), price_format)
                elif name in DATES:
                    try:
                        day = datetime.datetime.strptime(field, "%Y-%m-%d")
                    except ValueError:
                        sheet.write_string(r, c, field)
                    else:
                        sheet.write_datetime(r, c, day, date_format)
                elif name in FLAGS:
                    sheet.write_string(r, c, "yes" if field == "true" else "no")
                else:
                    sheet.write_string(r, c, field)
    for c, width in enumerate(widths):
        sheet.set_column(c, c, min(max(width, 8), 60))
    sheet.freeze_panes(1, 0)
    sheet.autofilter(0, 0, r, len(header) - 1)
    book.close()


main(sys.argv[1], sys.argv[2])
