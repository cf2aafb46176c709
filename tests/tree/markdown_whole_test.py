#!/usr/bin/env python3
"""Every tracked Markdown file keeps its shape: headings with their blank after the hashes, tables whose
rows each stand on a line of their own with a separator under the head, and code spans without the
blanks a C++ formatter puts around "/" and "-". A file run through one fails here.

Usage: markdown_whole_test.py (from the repository's root)"""

import re
import subprocess
import sys

HEADING = re.compile(r"^#{1,6}( |$)")
SEPARATOR = re.compile(r"^\|( *:?-+:? *\|)+$")
# Blanks around a slash or before a dash's letter: "libs / common", "end - to - end", "mktemp - d".
SPREAD_CODE = re.compile(r"\w / |/ \w| - \w")


def cells(row):
    return row.strip().strip("|").split("|")


def table_faults(block, where):
    head, rows = block[0], block[1:]
    if not rows or not SEPARATOR.match(rows[0][1]):
        return [f"{where(head[0])}: a table without a separator row under its head"]
    faults = []
    for number, row in rows:
        if not row.endswith("|"):
            faults.append(f"{where(number)}: a table row that does not end with |")
        elif len(cells(row)) != len(cells(head[1])):
            faults.append(f"{where(number)}: a table row of {len(cells(row))} cells under a head of {len(cells(head[1]))}")
    return faults


def paragraphs(lines):
    """The prose paragraphs, each as (first line number, joined text); fenced and indented code is left out."""
    text, start, fenced = [], 0, False
    for number, line in lines:
        if line.startswith("```"):
            fenced = not fenced
            continue
        prose = not fenced and line.strip() and not line.startswith("    ") and not line.startswith("\t")
        if prose:
            if not text:
                start = number
            text.append(line.strip())
        elif text:
            yield start, " ".join(text)
            text = []
    if text:
        yield start, " ".join(text)


def faults_of(text, name="text"):
    lines = list(enumerate(text.split("\n"), 1))
    where = lambda number: f"{name}:{number}"
    faults, table, fenced = [], [], False
    for number, line in lines + [(len(lines) + 1, "")]:
        if line.startswith("```"):
            fenced = not fenced
        if fenced:
            continue
        if line.startswith("#") and not HEADING.match(line):
            faults.append(f"{where(number)}: a heading without a blank after its hashes: {line!r}")
        if line.lstrip().startswith("|") and not line.startswith("|"):
            faults.append(f"{where(number)}: a table row that does not start its line")
        if line.startswith("|"):
            table.append((number, line.rstrip()))
        elif table:
            faults += table_faults(table, where)
            table = []
    for number, paragraph in paragraphs(lines):
        for span in re.findall(r"`([^`]+)`", paragraph):
            if SPREAD_CODE.search(span):
                faults.append(f"{where(number)}: a code span with blanks spread into it: `{span}`")
    return faults


# The checker's own cases: what a formatter's output looks like, and what stays allowed.
CASES = [
    ("# Title\n\nText with `libs/common/` and `mktemp -d`.\n", 0),
    ("#Title\n", 1),
    ("Text in `tests / end - to - end / sync /` here.\n", 1),
    ("| a | b |\n|---|---|\n| 1 | 2 |\n", 0),
    ("| a | b | | -- - | -- - | | 1 | 2 |\n", 1),
    ("    | what | where | | -- - | -- - |\n", 1),
    ("| a | b |\n|---|---|\n| 1 | 2 | 3 |\n", 1),
    ("    build/tools/x --flag a / b\n", 0),
    ("```\n#include <x>\n```\n", 0),
]


def main():
    for text, expected in CASES:
        found = faults_of(text)
        if len(found) != expected:
            print(f"FAIL: the checker finds {found} in {text!r}, expected {expected} fault(s)")
            return 1
    listed = subprocess.run(["git", "ls-files", "-z", "--", "*.md"], capture_output=True, text=True)
    if listed.returncode != 0:
        print("skipped: not a git checkout")
        return 77
    faults = []
    for name in filter(None, listed.stdout.split("\0")):
        with open(name, encoding="utf-8") as file:
            faults += faults_of(file.read(), name)
    for fault in faults:
        print(f"FAIL: {fault}")
    if not faults:
        print("ok   every tracked Markdown file keeps its headings, tables and code spans")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
