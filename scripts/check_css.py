#!/usr/bin/env python3
"""Checks the console's stylesheet for what a merge tends to break: every block closes (braces balance)
and every section comment (a comment that starts a line, such as "/* Roles */") lies outside all blocks,
so that a lost "}" cannot quietly put the following pages' rules inside an @media block.

Usage: check_css.py [FILE ...]   (default web/console/style.css); prints each fault with its line and
exits 1 when there is one."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def faults(text):
    """The faults of a stylesheet as (line, message) pairs."""
    found = []
    depth = 0
    opened = []  # line of each block still open
    line = 1
    i = 0
    at_line_start = True
    while i < len(text):
        c = text[i]
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                found.append((line, "comment never closed"))
                break
            if at_line_start and depth > 0:
                comment = " ".join(text[i:end + 2].split())
                found.append((line, f"section comment {comment} inside the block opened on line {opened[-1]}"))
            line += text.count("\n", i, end)
            i = end + 2
            at_line_start = False
            continue
        if c in "\"'":
            end = i + 1
            while end < len(text) and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            i = end + 1
            at_line_start = False
            continue
        if c == "{":
            depth += 1
            opened.append(line)
        elif c == "}":
            if depth == 0:
                found.append((line, "\"}\" closes no block"))
            else:
                depth -= 1
                opened.pop()
        if c == "\n":
            line += 1
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        i += 1
    for start in opened:
        found.append((start, "block opened here is never closed"))
    return sorted(found)


def main(argv):
    paths = [pathlib.Path(arg) for arg in argv] or [ROOT / "web" / "console" / "style.css"]
    bad = False
    for path in paths:
        for line, message in faults(path.read_text(encoding="utf-8")):
            print(f"{path}:{line}: {message}")
            bad = True
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
