#!/usr/bin/env python3
"""What a partner would write instead of `tarvik diff`: both exports into
dicts by subscription id, then the rows added, removed and changed."""
import csv, json, sys

def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        if path.endswith(".json"):
            return {str(r["subscription_id"]): {k: str(v) for k, v in r.items()} for r in json.load(f)}
        return {r["SubID"]: r for r in csv.DictReader(f)}

old, new = rows(sys.argv[1]), rows(sys.argv[2])
out = csv.writer(sys.stdout, lineterminator="\n")
out.writerow(["Change", "SubID", "Field", "Old", "New"])
for sub in sorted(new.keys() - old.keys()):
    out.writerow(["added", sub, "", "", ""])
for sub in sorted(old.keys() - new.keys()):
    out.writerow(["removed", sub, "", "", ""])
for sub in sorted(old.keys() & new.keys()):
    for field, value in old[sub].items():
        if new[sub].get(field) != value:
            out.writerow(["changed", sub, field, value, new[sub].get(field)])
