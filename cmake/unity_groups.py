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
    initializer body), split in two: what stands inside an anonymous
    namespace, and what stands in named namespaces. A brace block it skips
    is shown as '{' and its end as ';'."""
    anon, named = [], []
    stack = []  # per open brace: None for a body, else whether an anonymous namespace
    start = 0  # start of the current declaration, for classifying a brace
    for i, ch in enumerate(text):
        at_ns_scope = all(kind is not None for kind in stack)
        in_anon = any(kind for kind in stack)
        out = anon if in_anon else named
        if ch == "{":
            head = text[start:i]
            m = re.search(r"\bnamespace(\s+[\w:]+)?\s*$", head)
            if at_ns_scope:
                out.append("{" if m is None else " ")
            stack.append(None if m is None else m.group(1) is None)
            start = i + 1
        elif ch == "}":
            if stack:
                stack.pop()
            start = i + 1
            if all(kind is not None for kind in stack):
                (anon if any(kind for kind in stack) else named).append(";")
        else:
            if at_ns_scope:
                out.append(ch)
            if ch == ";":
                start = i + 1
    return "".join(anon), "".join(named)


CLASS_HEAD = r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)\s*(?:final\s*)?(?::[^;{]*)?\{"


def defined_names(top, everything):
    """Names a stretch of namespace-scope text defines. With `everything`
    false (named namespaces) only those of internal linkage, or that a
    second definition would make ill-formed, count."""
    names = set()
    for m in re.finditer(CLASS_HEAD, top):
        names.add(m.group(1))
    for m in re.finditer(r"\busing\s+(\w+)\s*=", top):
        names.add(m.group(1))
    rest = re.sub(CLASS_HEAD, "{", top)
    for stmt in re.split(r"[;{]", rest):
        if re.match(r"\s*(using|namespace|friend|return)\b", stmt):
            continue
        if not everything and not re.search(r"\b(static|const|constexpr)\b", stmt):
            continue
        if not everything and re.search(r"\bextern\b", stmt):
            continue
        m = re.match(r"\s*(?:template\s*<[^>]*>\s*)?([^=(]*?)(~?\w+)\s*(\(|=|\[|$)", stmt)
        if not m:
            continue
        word = m.group(2)
        if word in NOT_NAMES or word.isupper() or word.startswith(("TEST", "INSTANTIATE", "TYPED_TEST")):
            continue
        if m.group(3) == "" and not m.group(1).strip():
            continue  # a bare word: the tail of a block, not a declaration
        if not everything and m.group(3) == "(" and not re.search(r"\bstatic\b", stmt):
            continue  # a const-returning function of external linkage
        names.add(word)
    return names


def private_names(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    text = strip(raw)
    names = set()
    usings = set()
    alone = False
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", text, flags=re.M):
        names.add(m.group(1))
    text = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", "", text, flags=re.M)
    anon, named = namespace_scope_text(text)
    for top in (anon, named):
        for m in re.finditer(r"\busing\s+namespace\s+([\w:]+)\s*;", top):
            if not m.group(1).endswith("_literals"):
                alone = True
        for m in re.finditer(r"\busing\s+(?!namespace\b)((?:::)?[\w:]*::(\w+))\s*;", top):
            usings.add((m.group(2), m.group(1).lstrip(":")))
    names |= defined_names(anon, True)
    names |= defined_names(named, False)
    return names, usings, alone


def batches(paths, size):
    names = {}
    usings = {}
    alone = set()
    for p in paths:
        names[p], usings[p], is_alone = private_names(p)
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
    # A using-declaration clashes with another file's own definition of the
    # name, or with a using-declaration of the name from elsewhere; the same
    # using-declaration twice is harmless.
    used = defaultdict(set)
    for p in paths:
        for short, full in usings[p]:
            used[short].add((full, p))
    for short, entries in used.items():
        for full, p in entries:
            others = {q for f, q in entries if f != full} | owners.get(short, set())
            others.discard(p)
            clashes[p] |= others
            for q in others:
                clashes[q].add(p)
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
