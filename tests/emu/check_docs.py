#!/usr/bin/env python3
"""Checks the README and the manual against the tree, where test_example.py
does not run them:

 - every relative link of README.md and docs/*.md leads to a file that is
   there, and its #anchor to a heading of that file (as GitHub names
   headings);
 - docs/source-layout.md: the paths of its tables are there, every
   directory at the top of the tree and under tests/ has its row, and in
   the sections for setup/, tools/, longmode/ and uefi/ every source file
   is named (by its name or its stem: "e820" for e820.cpp and e820.h).

Usage: check_docs.py --source-dir TOP
"""
import argparse
import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
TICKED = re.compile(r"`([^`]+)`")
FILE_TABLE_SECTIONS = ("setup/", "tools/", "longmode/", "uefi/")
IGNORED = {"CMakeLists.txt"}


def anchors(path):
    """The anchors of a Markdown file's headings (outside fenced blocks)."""
    found, fenced = set(), False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"#{1,6} (.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def check_links(top, pages, problems):
    for page in pages:
        text = re.sub(r"^```.*?^```", "", open(page, encoding="utf-8").read(), flags=re.S | re.M)
        for target in LINK.findall(text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = f"{os.path.relpath(page, top)}: link {target}"
            if not os.path.exists(dest):
                problems.append(f"{where}: no {os.path.relpath(dest, top)}")
            elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
                problems.append(f"{where}: no heading #{anchor} in {os.path.relpath(dest, top)}")


def sections(path):
    """(heading, text) of each ## section; the text before the first is ''."""
    parts = re.split(r"^## (.*)$", open(path, encoding="utf-8").read(), flags=re.M)
    return [("", parts[0])] + list(zip(parts[1::2], parts[2::2]))


def first_column(text):
    """The paths in the first cell of each table row."""
    return [t for m in re.finditer(r"^\| ([^|]*`[^|]*) \|", text, re.M) for t in TICKED.findall(m.group(1))]


def check_layout(top, problems):
    page = os.path.join(top, "docs", "source-layout.md")
    where = "docs/source-layout.md"
    parts = sections(page)
    listed = set()
    for heading, text in parts:
        # A section for a directory names its files from there, or from the top.
        bases = [t for t in TICKED.findall(heading) if t.endswith("/")] + [""]
        for row in first_column(text):
            found = [b for b in bases if os.path.exists(os.path.join(top, b, row))]
            if not found:
                problems.append(f"{where}: the row {row} names nothing in the tree")
            listed.update(os.path.normpath(os.path.join(b, row)) for b in found)
    dirs = [d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d))
            and not d.startswith(("build", ".git")) and d != "__pycache__"]
    dirs += ["tests/" + d for d in os.listdir(os.path.join(top, "tests"))
             if os.path.isdir(os.path.join(top, "tests", d)) and d != "__pycache__"]
    for d in sorted(dirs):
        if d not in listed:
            problems.append(f"{where}: no row for {d}/")
    for heading, text in parts:
        dirs = [t for t in TICKED.findall(heading) if t in FILE_TABLE_SECTIONS]
        if not dirs:
            continue
        named = set()
        for token in TICKED.findall(text):
            for word in re.split(r"[/, ]+", token):
                named.update({word, word.split(".")[0]})
        for d in dirs:
            for root, subdirs, files in os.walk(os.path.join(top, d)):
                subdirs[:] = [s for s in subdirs if s != "__pycache__"]
                for f in sorted(files):
                    if f not in IGNORED and f not in named and f.split(".")[0] not in named:
                        rel = os.path.relpath(os.path.join(root, f), top)
                        problems.append(f"{where}: the section {heading} does not name {rel}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()
    top = os.path.abspath(args.source_dir)
    docs = os.path.join(top, "docs")
    pages = [os.path.join(top, "README.md")] + sorted(
        os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    problems = []
    check_links(top, pages, problems)
    check_layout(top, problems)
    for p in problems:
        print("FAIL: " + p, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(pages)} pages: every link leads somewhere; the source layout matches the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
