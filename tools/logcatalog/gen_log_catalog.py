#!/usr/bin/env python3
"""Collects every KLOG call of the sources into the log catalog.

A log record carries only numbers: the FNV-1a ids of the source file (its
lower-cased name), of the function (its simple name) and of the message
description. This script finds each call, works out the function it stands
in, computes the same ids and writes a C++ table that hosts use to print
"store/record_store.cpp:Open: path is too long" instead of three numbers.

usage: gen_log_catalog.py OUTPUT.cpp ROOT DIR...
"""
import os
import re
import sys

FNV_BASIS = 0x811C9DC5
FNV_PRIME = 0x01000193
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
            "decltype", "static_assert", "noexcept", "requires", "else", "do", "try"}
QUALIFIERS = {"const", "noexcept", "override", "final", "mutable", "volatile", "&", "&&"}
LEVELS = {"KLOG_INFO": 1, "KLOG_WARNING": 3, "KLOG_ERROR": 5}

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<pre>^[ \t]*\#(?:[^\n]*\\\n)*[^\n]*)
  | (?P<string>(?:u8|u|U|L)?R"(?P<delim>[^(]*)\(.*?\)(?P=delim)"|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<punct>::|->|&&|\|\||==|!=|<=|>=|<<|>>|[{}()\[\];,:<>=+\-*/%&|^!~?.])
  | (?P<space>\s+)
''', re.VERBOSE | re.DOTALL | re.MULTILINE)


def fnv1a(text, lower):
    h = FNV_BASIS
    for b in text.encode():
        if lower and 65 <= b <= 90:
            b += 32
        h ^= b
        h = (h * FNV_PRIME) & 0xFFFFFFFF
    return h


def tokenize(source):
    tokens = []
    line = 1
    pos = 0
    while pos < len(source):
        m = TOKEN.match(source, pos)
        if m is None:
            pos += 1
            continue
        kind = next(name for name in ("comment", "pre", "string", "char", "ident", "number",
                                      "punct", "space") if m.group(name) is not None)
        text = m.group(0)
        if kind not in ("comment", "pre", "space"):
            tokens.append((kind, text, line))
        line += text.count("\n")
        pos = m.end()
    return tokens


def string_value(token_text):
    body = token_text[token_text.index('"') + 1:-1]
    return bytes(body, "utf-8").decode("unicode_escape")


def matching_open(tokens, close_index):
    depth = 0
    for i in range(close_index, -1, -1):
        text = tokens[i][1]
        if text == ")":
            depth += 1
        elif text == "(":
            depth -= 1
            if depth == 0:
                return i
    return -1


def scope_name(tokens, brace):
    """Classifies the scope a '{' opens: a function's name, 'operator()' for a
    lambda, or None for a block, a type, a namespace or an initializer."""
    i = brace - 1
    # Skip a trailing return type and qualifiers back to the parameter list.
    while i >= 0 and (tokens[i][1] in QUALIFIERS or tokens[i][0] == "ident" and
                      tokens[i][1] not in KEYWORDS and i > 0 and tokens[i - 1][1] in ("->", "::")):
        i -= 1
        if i >= 0 and tokens[i][1] == "->":
            i -= 1
    if i < 0 or tokens[i][1] != ")":
        return None
    while True:
        open_index = matching_open(tokens, i)
        if open_index <= 0:
            return None
        before = tokens[open_index - 1]
        # An operator function: "operator=" (...), "operator==" (...),
        # "operator()" (...).
        if open_index > 1 and tokens[open_index - 2][1] == "operator" and before[0] == "punct":
            return "operator" + before[1]
        if (before[1] == ")" and open_index > 2 and tokens[open_index - 2][1] == "("
                and tokens[open_index - 3][1] == "operator"):
            return "operator()"
        if before[1] == "]" or before[1] == ">" and open_index > 1 and tokens[open_index - 2][1] == "]":
            return "operator()"
        if before[0] != "ident":
            return None
        if before[1] in KEYWORDS:
            return None
        # A constructor's initializer list: step back over "name(...)," items.
        if open_index > 1 and tokens[open_index - 2][1] in (",", ":"):
            j = open_index - 2
            if tokens[j][1] == ":" and j > 0 and tokens[j - 1][1] == ")":
                i = j - 1
                continue
            if tokens[j][1] == ",":
                # walk to the previous item's closing parenthesis
                if j > 0 and tokens[j - 1][1] == ")":
                    i = j - 1
                    continue
            return None
        name = before[1]
        if open_index > 1 and tokens[open_index - 2][1] == "~":
            name = "~" + name
        return name


def collect(path, relative):
    with open(path, encoding="utf-8") as f:
        tokens = tokenize(f.read())
    entries = []
    stack = []  # per open brace: the function it belongs to, or None
    file_name = os.path.basename(relative)
    file_id = fnv1a(file_name, True)
    i = 0
    while i < len(tokens):
        kind, text, line = tokens[i]
        if text == "{":
            name = scope_name(tokens, i)
            if name is None and stack:
                name = stack[-1]
            stack.append(name)
        elif text == "}":
            if stack:
                stack.pop()
        elif kind == "ident" and text in ("KLOG", "KLOG_INFO", "KLOG_WARNING", "KLOG_ERROR") \
                and i + 1 < len(tokens) and tokens[i + 1][1] == "(":
            j = i + 2
            level = LEVELS.get(text)
            if text == "KLOG":
                level_tokens = []
                while j < len(tokens) and tokens[j][1] != ",":
                    level_tokens.append(tokens[j][1])
                    j += 1
                j += 1
                level = {"kInfo": 1, "kWarning": 3, "kError": 5}.get(level_tokens[-1] if level_tokens else "", 0)
            if j < len(tokens) and tokens[j][0] == "string":
                description = string_value(tokens[j][1])
                function = stack[-1] if stack else None
                if function is None:
                    raise SystemExit(f"{relative}:{line}: log call outside a function")
                entries.append((file_id, fnv1a(function, False), fnv1a(description, False),
                                level, line, relative, function, description))
        i += 1
    return entries


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    output, root, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries = []
    for d in dirs:
        base = os.path.join(root, d)
        for folder, subdirs, files in os.walk(base):
            subdirs.sort()
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")) or name == "log.h":
                    continue
                path = os.path.join(folder, name)
                entries.extend(collect(path, os.path.relpath(path, root)))
    seen = {}
    for e in entries:
        key = e[:3]
        if key in seen and seen[key][5] != e[5]:
            raise SystemExit(f"log catalog: {e[5]} and {seen[key][5]} give the same ids")
        seen.setdefault(key, e)
    entries.sort(key=lambda e: (e[0], e[1], e[2], e[4]))
    lines = ['// Generated by tools/logcatalog/gen_log_catalog.py; do not edit.',
             '#include "korvane/log_catalog.h"', '', 'namespace Korvane::Log {', '',
             'const CatalogEntry kCatalog[] = {']
    for file_id, func_id, msg_id, level, line, relative, function, description in entries:
        lines.append(f"    {{0x{file_id:08x}u, 0x{func_id:08x}u, 0x{msg_id:08x}u, {level}, {line}, "
                     f"{cpp_string(relative)}, {cpp_string(function)}, {cpp_string(description)}}},")
    lines += ['    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},', '};', '',
              f'const size_t kCatalogSize = {len(entries)};', '', '}  // namespace Korvane::Log', '']
    text = "\n".join(lines)
    if os.path.exists(output):
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
