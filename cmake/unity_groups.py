#!/usr/bin/env python3
"""Splits one target's sources into unity batches whose files can share a
translation unit.

Usage: unity_groups.py BATCH_SIZE SOURCE...
Prints one line per source that joins a batch: "<batch number> <path>".
Sources left out of every batch compile on their own.

Two sources may share a batch when no name that one of them keeps to itself
(names in an anonymous namespace, static functions, namespace-scope constants,
classes, aliases and macros) is also defined by the other. A source with a
using-directive at namespace scope (other than the literal namespaces) would
change how its neighbours' names resolve, so it compiles on its own. The scan
is textual and errs towards keeping files apart: a name it sees twice only
costs a batch.
"""

import re
import sys
from collections import defaultdict

NOT_NAMES = {
    "if", "for", "while", "switch", "return", "sizeof", "decltype", "static_assert",
    "alignof", "noexcept", "requires", "operator", "defined", "const", "constexpr",
    "namespace", "template", "typename", "default", "delete", "else", "do", "case",
}


def strip(text):
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return text


def namespace_scope_text(text):
    """The text at namespace scope (outside every function, class and
    initializer body), with the brace blocks it opens shown as '{'."""
    out = []
    stack = []  # True for a namespace brace
    start = 0  # start of the current declaration, for classifying a brace
    for i, ch in enumerate(text):
        at_ns_scope = all(stack)
        if ch == "{":
            head = text[start:i]
            is_ns = re.search(r"\bnamespace(\s+[\w:]+)?\s*$", head) is not None
            if at_ns_scope:
                out.append("{" if not is_ns else " ")
            stack.append(is_ns)
            start = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            start = i + 1
            if all(stack):
                out.append(";")
        else:
            if at_ns_scope:
                out.append(ch)
            if ch == ";":
                start = i + 1
    return "".join(out)


def private_names(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    text = strip(raw)
    names = set()
    alone = False
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", text, flags=re.M):
        names.add(m.group(1))
    text = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", "", text, flags=re.M)
    top = namespace_scope_text(text)
    for m in re.finditer(r"\busing\s+namespace\s+([\w:]+)\s*;", top):
        if not m.group(1).endswith("_literals"):
            alone = True
    for m in re.finditer(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)\s*(?:final\s*)?[:{]", top):
        names.add(m.group(1))
    for m in re.finditer(r"\busing\s+(\w+)\s*=", top):
        names.add(m.group(1))
    for m in re.finditer(r"\busing\s+(?!namespace\b)[\w:]*::(\w+)\s*;", top):
        names.add(m.group(1))
    for m in re.finditer(r"(\w+)\s*(?:\[[^\]]*\])*\s*(?:=|\{)", top):
        if m.group(1) not in NOT_NAMES:
            names.add(m.group(1))
    for m in re.finditer(r"(~?\w+)\s*\(", top):
        word = m.group(1)
        if word in NOT_NAMES or word.isupper() or word.startswith(("TEST", "INSTANTIATE", "TYPED_TEST")):
            continue
        names.add(word)
    return names, alone


def batches(paths, size):
    names = {}
    alone = set()
    for p in paths:
        names[p], is_alone = private_names(p)
        if is_alone:
            alone.add(p)
    owners = defaultdict(set)
    for p in paths:
        for n in names[p]:
            owners[n].add(p)
    clashes = defaultdict(set)
    for group in owners.values():
        if len(group) > 1:
            for p in group:
                clashes[p] |= group - {p}
    result = []
    for p in paths:
        if p in alone:
            continue
        for batch in result:
            if len(batch) < size and not (clashes[p] & set(batch)):
                batch.append(p)
                break
        else:
            result.append([p])
    return [b for b in result if len(b) > 1]


def main():
    size = int(sys.argv[1])
    paths = [p for p in sys.argv[2:] if p.endswith((".cpp", ".cc", ".cxx"))]
    for number, batch in enumerate(batches(paths, size)):
        for p in batch:
            print(number, p)


if __name__ == "__main__":
    main()
