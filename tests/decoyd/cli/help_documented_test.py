#!/usr/bin/env python3
"""decoyd's flag table, as `decoyd --help` prints it, against the flag lists
of doc/decoyd.md (the first cell of its tables) and doc/decoyd.8 (the .TP
entries of OPTIONS).

  help-in-docs: every flag of --help is in both lists, with the value name
                --help gives it (or none, when it takes no value).
  docs-in-help: every flag the lists name, and every flag of a decoyd
                command line in the documents, is one --help lists.

Usage: help_documented_test.py help-in-docs|docs-in-help DECOYD SOURCE_DIR
"""
import re
import shlex
import subprocess
import sys

# A flag's row in --help starts before this column; its help text at it.
HELP_COLUMN = 23
FLAG = re.compile(r"(?<![\w.-])--?[a-z][a-z-]*")


def parse_label(label):
    """'-v, --verbose' or '--seed N': the flags and the value name ('' for none)."""
    flags, value = [], ""
    for part in label.split(", "):
        words = part.split(" ", 1)
        flags.append(words[0])
        if len(words) == 2:
            value = words[1]
    return flags, value


def help_entries(text):
    """{flag: value name} of the rows of --help, and every flag its text names."""
    entries = {}
    for line in text.splitlines():
        match = re.match(r"^(?:(?:status|resume|demo):)? +-", line)
        if not match or match.end() > HELP_COLUMN:
            continue
        # A label that reaches the column stands alone on its line.
        alone = len(line) < HELP_COLUMN or line[HELP_COLUMN - 1] != " "
        label = line[match.end() - 1:] if alone else line[match.end() - 1:HELP_COLUMN]
        flags, value = parse_label(label.strip())
        for flag in flags:
            entries.setdefault(flag, set()).add(value)
    return entries, set(FLAG.findall(text))


def markdown_entries(text):
    """{flag: value names} of the first cells of the tables, and the flags of
    the decoyd command lines in code spans and blocks."""
    entries, named = {}, set()
    for line in text.splitlines():
        cells = re.split(r"(?<!\\)\|", line)
        if line.startswith("|") and len(cells) > 2:
            for span in re.findall(r"`([^`]+)`", cells[1]):
                if span.startswith("-"):
                    flags, value = parse_label(span.replace("\\|", "|"))
                    for flag in flags:
                        entries.setdefault(flag, set()).add(value)
    spans = re.findall(r"`([^`\n]+)`", text)
    blocks = re.findall(r"^```.*?\n(.*?)^```", text, re.S | re.M)
    lines = spans + [line for block in blocks for line in block.splitlines()]
    for line in lines:
        line = line.strip()
        if re.match(r"^(sudo )?decoyd( |$)", line):
            named.update(FLAG.findall(line.split("#")[0]))
    return entries, named


def man_entries(text):
    """{flag: value names} of the .TP entries of OPTIONS, and every flag the
    page names outside other programs' command lines."""
    text = text.replace("\\-", "-")
    entries = {}
    lines = text.splitlines()
    section = ""
    for index, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:].strip()
        if section != "OPTIONS" or line != ".TP" or index + 1 == len(lines):
            continue
        macro, _, rest = lines[index + 1].partition(" ")
        if macro not in (".B", ".BI", ".BR"):
            continue
        words = shlex.split(rest)
        flags = [word for word in words if word.startswith("-")]
        value = ""
        if macro == ".BI" and len(words) >= 2:
            value = words[1].strip()
        for flag in flags:
            entries.setdefault(flag, set()).add(value)
    named = set()
    for line in lines:
        if re.match(r"^\.[BIR]* *\"?(journalctl|systemctl)", line):
            continue
        named.update(re.findall(r"--[a-z][a-z-]*", line))
    return entries, named


def main():
    mode, decoyd, source_dir = sys.argv[1:4]
    help_text = subprocess.run([decoyd, "--help"], check=True, capture_output=True,
                               text=True).stdout
    in_help, named_in_help = help_entries(help_text)
    if len(in_help) < 10:
        print(f"only {len(in_help)} flag rows found in decoyd --help:\n{help_text}")
        return 1
    with open(f"{source_dir}/doc/decoyd.md", encoding="utf-8") as file:
        markdown = markdown_entries(file.read())
    with open(f"{source_dir}/doc/decoyd.8", encoding="utf-8") as file:
        man = man_entries(file.read())
    docs = {"doc/decoyd.md": markdown, "doc/decoyd.8": man}
    faults = []
    if mode == "help-in-docs":
        for flag, values in sorted(in_help.items()):
            for doc, (entries, _) in docs.items():
                if flag not in entries:
                    faults.append(f"{doc} does not list {flag}")
                elif entries[flag] != values:
                    faults.append(f"{doc} gives {flag} the value {sorted(entries[flag])}, "
                                  f"--help {sorted(values)}")
        checked = f"all {len(in_help)} flags of decoyd --help are listed in both documents"
    elif mode == "docs-in-help":
        for flag in sorted(named_in_help - set(in_help)):
            faults.append(f"decoyd --help names {flag} but lists no row for it")
        for doc, (entries, named) in docs.items():
            for flag in sorted(set(entries) | named):
                if flag not in in_help:
                    faults.append(f"{doc} names {flag}, which decoyd --help does not list")
        checked = "every flag the documents name is one decoyd --help lists"
    else:
        print(f"unknown mode {mode}")
        return 2
    for fault in faults:
        print(fault)
    if not faults:
        print(checked)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
