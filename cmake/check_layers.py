#!/usr/bin/env python3
"""Checks the build against the layer table of doc/architecture.md.

Usage: check_layers.py ARCHITECTURE_MD TARGETS_TSV SOURCE_ROOT

TARGETS_TSV is written by cmake/layers.cmake: one line per target of the
tree with its name, type, folder, direct link libraries and sources. For
every row of the table whose target this build defines:

- the project libraries the target links directly are exactly the targets
  the row's "Uses" column names in backticks;
- every library from outside the project that it links is mentioned in that
  column by its common name (the names below);
- each of its sources lies in one of the folders (or files) of the row's
  "Folder" column, and each of those exists.

Every library defined in the product's folders has a row. Any difference is
printed, one line each, and the exit status is 1.
"""

import re
import sys
from pathlib import Path

# The libraries from outside the project, by the name the table uses.
EXTERNAL_NAMES = {
    "ZLIB::ZLIB": "zlib",
    "PkgConfig::MINIZIP": "minizip",
    "PkgConfig::NETTLE": "Nettle",
    "PkgConfig::SQLITE3": "SQLite",
    "PkgConfig::LIBSYSTEMD": "libsystemd",
    "Threads::Threads": "threads",
    "dl": "libdl",
    "bcrypt": "CNG",
    "shell32": "Win32",
    "ole32": "Win32",
    "uuid": "Win32",
    "advapi32": "Win32",
}

# Folders of the product, whose every library the table must list.
PRODUCT_FOLDERS = ("framework", "store", "content", "engine", "module", "tools", "hosts")
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "INTERFACE_LIBRARY"}
COLUMNS = ("Layer", "Folder", "CMake target", "Uses")
IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def backticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def parse_table(markdown):
    """The rows of the first table of the "Layers" section, as dicts with
    the row's layer, folders, targets, used targets and the Uses text."""
    section = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", markdown, re.M | re.S)
    if section is None:
        raise ValueError('no "## Layers" section')
    lines = [line.strip() for line in section.group(1).splitlines()]
    table = []
    for line in lines:
        if line.startswith("|"):
            table.append([cell.strip() for cell in line.strip("|").split("|")])
        elif table:
            break
    if len(table) < 3 or tuple(table[0]) != COLUMNS:
        raise ValueError("the Layers table must have the columns " + " | ".join(COLUMNS))
    rows = []
    for cells in table[2:]:
        if len(cells) != len(COLUMNS):
            raise ValueError("a row of the Layers table has %d cells: %s" % (len(cells), cells))
        layer, folders, targets, uses = cells
        rows.append({
            "layer": layer,
            "folders": [f for f in backticked(folders) if "/" in f],
            "targets": [t for t in backticked(targets) if IDENTIFIER.match(t)],
            "uses": [u for u in backticked(uses) if IDENTIFIER.match(u)],
            "uses_text": uses,
        })
    return rows


def read_targets(text):
    """name -> {type, folder, links, sources} from the lines of layers.cmake."""
    targets = {}
    for line in text.splitlines():
        if not line:
            continue
        name, kind, folder, links, sources = line.split("\t")
        # Links made from another folder than the target's are recorded
        # between "::@" markers; they are not libraries.
        targets[name] = {
            "type": kind,
            "folder": folder,
            "links": [l for l in links.split(";") if l and not l.startswith("::@")],
            "sources": [s for s in sources.split(";") if s and not s.startswith("../")],
        }
    return targets


def mentions(text, name):
    return re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", text, re.I) is not None


def check(rows, targets, exists):
    """The differences between the table and the build, one text each.
    `exists(path)` tells whether a path of the source tree exists."""
    problems = []
    listed = set()
    for row in rows:
        for folder in row["folders"]:
            if not exists(folder):
                problems.append("%s: the folder `%s` does not exist" % (row["layer"], folder))
        for name in row["targets"]:
            listed.add(name)
            target = targets.get(name)
            if target is None:
                continue  # not built in this configuration (another platform)
            where = "%s (`%s`)" % (row["layer"], name)
            for used in row["uses"]:
                if used not in targets:
                    problems.append("%s: the table names `%s`, which is no target" % (where, used))
            linked = {l for l in target["links"] if l in targets}
            for missing in sorted(set(row["uses"]) - linked):
                if missing in targets:
                    problems.append("%s: the table says it uses `%s`, which it does not link"
                                    % (where, missing))
            for extra in sorted(linked - set(row["uses"])):
                problems.append("%s: links `%s`, which the table does not list" % (where, extra))
            for link in target["links"]:
                if link in targets:
                    continue
                common = EXTERNAL_NAMES.get(link)
                if common is None:
                    problems.append("%s: links `%s`, which has no name in cmake/check_layers.py"
                                    % (where, link))
                elif not mentions(row["uses_text"], common):
                    problems.append("%s: links `%s`, which the table does not mention as %s"
                                    % (where, link, common))
            for source in target["sources"]:
                if not any(source == f or source.startswith(f.rstrip("/") + "/")
                           for f in row["folders"]):
                    problems.append("%s: its source `%s` lies in no folder of its row"
                                    % (where, source))
    for name, target in sorted(targets.items()):
        if (target["type"] in LIBRARY_TYPES and target["folder"].split("/")[0] in PRODUCT_FOLDERS
                and name not in listed):
            problems.append("`%s` (%s) has no row in the Layers table" % (name, target["folder"]))
    return problems


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    architecture, targets_file, root = Path(argv[1]), Path(argv[2]), Path(argv[3])
    try:
        rows = parse_table(architecture.read_text(encoding="utf-8"))
    except ValueError as error:
        print("%s: %s" % (architecture, error), file=sys.stderr)
        return 1
    targets = read_targets(targets_file.read_text(encoding="utf-8"))
    problems = check(rows, targets, lambda path: (root / path).exists())
    for problem in problems:
        print("%s: layer table: %s" % (architecture, problem), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
