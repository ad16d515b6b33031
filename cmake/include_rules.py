#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the sources against docs/architecture.md's table "What each
folder may include".

    include_rules.py SOURCE_DIR        check the tree
    include_rules.py --self-test       a planted forbidden include fails

A folder's cell names what it may include: `header.h` a header by name,
`folder/` any header of that folder. Its own folder's headers are always
open to it, and `kxversion.h` to everybody. A cell that names no "POSIX"
allows no system header (<name.h>): such a folder reaches the system only
through platform.h. A cell that names no "Qt" allows no Qt header. Tests,
benchmarks, fuzz targets and folders that the table does not name are not
checked. Exit status 0 when no include edge breaks the table."""
import re
import shutil
import sys
import tempfile
from pathlib import Path

SOURCE_SUFFIXES = {".c", ".cpp", ".h"}
SKIPPED_PARTS = {"tests", "bench", "build", "fuzz", "e2e", ".git", "program_tests"}
OPEN_TO_ALL = {"kxversion.h"}
# The C standard library's headers, which the public C headers use.
C_STANDARD = {"assert.h", "errno.h", "limits.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h",
              "stdlib.h", "string.h", "time.h"}


def read_rules(architecture):
    text = architecture.read_text()
    section = text.split("## What each folder may include", 1)[1].split("\n## ", 1)[0]
    rules = {}
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        folders = re.findall(r"`([^`]+/)`", cells[0])
        allowed = set(re.findall(r"`([^`]+)`", cells[1]))
        for folder in folders:
            rules[folder] = {
                "headers": {a for a in allowed if not a.endswith("/")},
                "folders": {a for a in allowed if a.endswith("/")},
                "system": "POSIX" in cells[1],
                "qt": "Qt" in cells[1],
            }
    return rules


def folder_of(path, rules):
    """The table's folder that holds a path (the longest that matches)."""
    text = path.as_posix() + "/"
    matches = [folder for folder in rules if text.startswith(folder)]
    return max(matches, key=len) if matches else None


def headers_by_name(root, files):
    found = {}
    for path in files:
        if path.suffix == ".h":
            found.setdefault(path.name, []).append(path)
    return found


def source_files(root):
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        if path.suffix in SOURCE_SUFFIXES and path.is_file() and not SKIPPED_PARTS & set(relative.parts):
            yield relative


def check(root):
    rules = read_rules(root / "docs/architecture.md")
    if not rules:
        return ["docs/architecture.md: no include table found"]
    files = list(source_files(root))
    headers = headers_by_name(root, files)
    broken = []
    for relative in files:
        own = folder_of(relative, rules)
        if own is None:
            continue
        rule = rules[own]
        for number, line in enumerate((root / relative).read_text(errors="replace").splitlines(), 1):
            match = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
            if not match:
                continue
            kind, name = match.groups()
            where = f"{relative}:{number}: #include {kind}{name}"
            if kind == "<":
                base = name.split("/")[0]
                if base.startswith("Q") and not rule["qt"]:
                    broken.append(f"{where}: {own} may include no Qt header")
                elif (name.endswith(".h") and not base.startswith("Q") and not rule["system"]
                      and name not in C_STANDARD):
                    broken.append(f"{where}: {own} reaches the system only through platform.h")
                continue
            base_name = Path(name).name
            if base_name in OPEN_TO_ALL or base_name in rule["headers"]:
                continue
            homes = [folder_of(path, rules) for path in headers.get(base_name, [])]
            if not homes:
                continue  # generated, or the system's
            if any(home is not None and (home.startswith(own) or home in rule["folders"]) for home in homes):
                continue
            broken.append(f"{where}: {own} may not include {homes[0]}")
    return broken


def self_test(root):
    """The check passes on a copy of the tree's table and fails on each
    planted forbidden include."""
    plants = [
        ("library/planted.cpp", '#include "relay_core.h"\n'),   # a folder above the library
        ("library/planted.cpp", "#include <QWidget>\n"),        # a GUI toolkit in the library
        ("mailslot/planted.cpp", "#include <unistd.h>\n"),      # the system past platform.h
        ("vocabulary/planted.h", '#include "platform.h"\n'),    # the bottom reaching up
    ]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        tree = Path(work)
        (tree / "docs").mkdir()
        shutil.copy(root / "docs/architecture.md", tree / "docs/architecture.md")
        for folder, header in [("platform", "platform.h"), ("relay", "relay_core.h"), ("mailslot", "mailslot.h")]:
            (tree / folder).mkdir(exist_ok=True)
            (tree / folder / header).write_text("#pragma once\n")
        (tree / "library").mkdir()
        (tree / "vocabulary").mkdir()
        (tree / "library/clean.cpp").write_text('#include "mailslot.h"\n#include "platform.h"\n#include <cstdint>\n')
        if check(tree):
            failures.append(f"a clean tree fails: {check(tree)}")
        for path, line in plants:
            planted = tree / path
            planted.write_text(line)
            if not check(tree):
                failures.append(f"{path} with {line.strip()} passes")
            planted.unlink()
    return failures


def main():
    if sys.argv[1:] == ["--self-test"]:
        failures = self_test(Path(__file__).resolve().parent.parent)
    else:
        failures = check(Path(sys.argv[1]))
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
