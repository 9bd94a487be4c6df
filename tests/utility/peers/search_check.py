#!/usr/bin/python3
"""Reads what the utility control wrote with Python's own parsers.

  search_check.py json FILE   the JSON text; printed back compactly with every
                              object as a list of [name, value] pairs, so
                              that order and repeated names stay visible
  search_check.py csv FILE    the CSV file (UTF-8 with its mark), printed as a
                              JSON list of rows
Errors are printed as "ERROR <reason>".
"""
import csv
import json
import sys


def main():
    mode, path = sys.argv[1], sys.argv[2]
    try:
        if mode == "json":
            with open(path, encoding="utf-8") as f:
                value = json.load(f, object_pairs_hook=lambda pairs: [list(p) for p in pairs])
            print(json.dumps(value, separators=(",", ":"), ensure_ascii=False))
        else:
            with open(path, encoding="utf-8-sig", newline="") as f:
                rows = list(csv.reader(f, strict=True))
            print(json.dumps(rows, ensure_ascii=False))
    except Exception as error:  # noqa: BLE001 - the test prints what failed
        print("ERROR", error)


if __name__ == "__main__":
    main()
