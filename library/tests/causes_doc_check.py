#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds the documentation's errno tables to the library's table of causes.

    causes_doc_check.py CAUSE_TABLE_PROGRAM SOURCE_DIR

- docs/library.md's table under "Errors" has exactly the library's rows:
  the same exports, errno and what was already done, each once;
- kxcall(3)'s ERRORS names, for each errno, exactly the exports that the
  library's rows of that errno name ("Every function": every export that
  takes an argument);
- library/tests/errno_table.c has, for every row, a call of one of its
  exports that expects its errno.
Exit status 0 when all hold; each difference is printed."""
import re
import subprocess
import sys
from pathlib import Path

WITH_ARGUMENTS = frozenset(
    ["KXInit", "KXEnd", "KXSendData", "KXSendDataSync", "KXConvID", "KXRecvData", "KXRecvDataInfo"])
# Rows that no program meets through the public headers alone, and where
# they are exercised instead.
NOT_FROM_OUTSIDE = {
    "EIO": "a failure of the system itself: nothing outside the library provokes it",
    "EBADMSG": "only a raw writer of the relay inbox sends a message without an envelope "
               "(library/tests/receive_test.cpp, \"shorter than an envelope\")",
}


def library_rows(program):
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        name, exports, done = line.split("\t")
        rows.append((frozenset(exports.split(",")), name, done))
    return rows


def doc_rows(text):
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.startswith("| export | cause | `errno` | already done"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 4:
            raise SystemExit(f"docs/library.md: a row without four cells: {line}")
        exports = frozenset(re.findall(r"`(KX\w+)`", cells[0]))
        rows.append((exports, cells[2].strip("`"), cells[3]))
    return rows


def man_entries(text):
    body = text.split("# ERRORS", 1)[1].split("\n# ", 1)[0]
    entries = {}
    for match in re.finditer(r"^\*(E[A-Z]+)\*\n((?:\t.*\n?)+)", body, re.M):
        words = match.group(2)
        exports = set(re.findall(r"\*(KX\w+)\*", words))
        if "Every function" in words:
            exports |= WITH_ARGUMENTS
        entries[match.group(1)] = frozenset(exports)
    return entries


def table_exercises(text):
    """(export, errno) pairs that errno_table.c expects."""
    pairs = set()
    for call, want in re.findall(r"\bROW\(\s*\"[^\"]*\",\s*(KX\w+)\(.*?,\s*(E[A-Z]+|MARK|ANY)\);", text,
                                 re.S):
        pairs.add((call, want))
    for window_call, want in re.findall(
            r"RECEIVE_ROW\(\s*\"[^\"]*\",\s*\w+,\s*\w+,\s*(KX\w+)\(.*?,\s*(E[A-Z]+|MARK)\);", text, re.S):
        pairs.add((window_call, want))
    for label, want in re.findall(r"\bcheck\(\s*\"(KX\w+)[^\"]*\",.*?,\s*(E[A-Z]+|MARK)\);", text):
        pairs.add((label, want))
    for want in re.findall(r"run_opening\((E[A-Z]+)\)", text):
        pairs.add(("KXInit", want))
    return pairs


def main():
    program, source = sys.argv[1], Path(sys.argv[2])
    failures = []
    rows = library_rows(program)

    documented = doc_rows((source / "docs/library.md").read_text())
    for row in rows:
        if documented.count(row) != 1:
            failures.append(f"docs/library.md: the row {sorted(row[0])} {row[1]} \"{row[2]}\" "
                            f"appears {documented.count(row)} times")
    for row in documented:
        if row not in rows:
            failures.append(f"docs/library.md: the row {sorted(row[0])} {row[1]} \"{row[2]}\" "
                            "is no row of the library's table")

    entries = man_entries((source / "man/kxcall.3.scd").read_text())
    by_errno = {}
    for exports, name, _ in rows:
        by_errno.setdefault(name, set()).update(exports)
    for name, exports in by_errno.items():
        if entries.get(name) != frozenset(exports):
            failures.append(f"kxcall(3) ERRORS: {name} names {sorted(entries.get(name, []))}, "
                            f"the library {sorted(exports)}")
    for name in entries.keys() - by_errno.keys():
        failures.append(f"kxcall(3) ERRORS: {name} is no cause of the library")

    exercised = table_exercises((source / "library/tests/errno_table.c").read_text())
    for exports, name, done in rows:
        if name in NOT_FROM_OUTSIDE:
            print(f"not from outside: {name}: {NOT_FROM_OUTSIDE[name]}")
            continue
        if not any((export, name) in exercised for export in exports):
            failures.append(f"errno_table.c: no call of {sorted(exports)} expects {name} (\"{done}\")")

    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
