#!/usr/bin/python3
"""Checks the recorded numeric tables against a live PostgreSQL 15.

The C++ tests read PostgreSQL's answers from the tables in data/:
  numeric_oracle_cases.inc   canonical texts, arithmetic, round/trunc/ceil/floor
  numeric_filter_rows.inc    the rows of the numeric filter check
  numeric_filter_cases.inc   which of those rows each comparison returns

This script starts a throwaway PostgreSQL 15 (tests/oracle/pg_oracle.py),
asks it every case again and reports any answer that differs from the
recorded one. With --write it records PostgreSQL's answers instead (run it
after adding a case with "?" as its answer).

    /usr/bin/python3 components/morvalen-pgplan/tests/oracle_numeric.py [--write]
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

DATA = os.path.join(HERE, "data")
CASES = os.path.join(DATA, "numeric_oracle_cases.inc")
FILTER_ROWS = os.path.join(DATA, "numeric_filter_rows.inc")
FILTER_CASES = os.path.join(DATA, "numeric_filter_cases.inc")

C_STRING = r'"(?:[^"\\]|\\.)*"'
ROW = re.compile(r"^\{(.*)\},\s*$")
FIELD = re.compile(r"\s*(%s|-?\d+)\s*(?:,|$)" % C_STRING)

SQL_OPERATORS = {"$eq": "=", "$ne": "<>", "$lt": "<", "$lte": "<=", "$gt": ">", "$gte": ">="}
BINARY = {"add": "+", "sub": "-", "mul": "*", "div": "/"}


def unquote(token):
    if not token.startswith('"'):
        return int(token)
    return re.sub(r"\\(.)", r"\1", token[1:-1])


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def read_rows(path):
    """(lines, rows): every line, and for each table row its index and fields."""
    with open(path) as f:
        lines = f.read().splitlines()
    rows = []
    for i, line in enumerate(lines):
        m = ROW.match(line)
        if not m:
            continue
        body, fields, pos = m.group(1), [], 0
        while pos < len(body):
            fm = FIELD.match(body, pos)
            if not fm:
                raise ValueError("%s:%d: cannot read %r" % (path, i + 1, line))
            fields.append(unquote(fm.group(1)))
            pos = fm.end()
        rows.append((i, fields))
    return lines, rows


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def answer(pg, sql):
    """PostgreSQL's output, or "ERROR <sqlstate> <message>"."""
    code, out, err = pg.psql(sql)
    if code == 0:
        return out.strip()
    for line in err.splitlines():
        if line.startswith("ERROR:"):
            state, _, msg = line[len("ERROR:"):].strip().partition(": ")
            return "ERROR %s %s" % (state, msg)
    return "ERROR ? " + err.strip()


def case_sql(op, left, right):
    if op == "canon":
        return "SELECT %s::numeric" % sql_text(left)
    if op in BINARY:
        return "SELECT %s::numeric %s %s::numeric" % (sql_text(left), BINARY[op], sql_text(right))
    if op in ("round", "trunc"):
        return "SELECT %s(%s::numeric, %d)" % (op, sql_text(left), int(right))
    if op in ("ceil", "floor"):
        return "SELECT %s(%s::numeric)" % (op, sql_text(left))
    raise ValueError("unknown operation " + op)


def check_cases(pg, write):
    lines, rows = read_rows(CASES)
    bad = 0
    for index, (op, left, right, recorded, *ours) in rows:
        got = answer(pg, case_sql(op, left, right))
        if got != recorded:
            bad += 1
            print("%s(%r, %r): PostgreSQL %r, recorded %r" % (op, left, right, got, recorded))
            lines[index] = "{%s}," % ", ".join(quote(x) for x in [op, left, right, got] + ours)
    if write:
        with open(CASES, "w") as f:
            f.write("\n".join(lines) + "\n")
    return bad


def check_filters(pg, write):
    _, rows = read_rows(FILTER_ROWS)
    pg.psql("DROP TABLE IF EXISTS t; CREATE TABLE t (id int, v numeric)")
    for _, (row_id, value) in rows:
        v = "NULL" if value in ("NULL", "MISSING") else sql_text(value) + "::numeric"
        pg.psql("INSERT INTO t VALUES (%d, %s)" % (row_id, v))
    lines, cases = read_rows(FILTER_CASES)
    bad = 0
    for index, (op, kind, constant, recorded) in cases:
        cast = {"int32": "int4", "int64": "int8", "numeric": "numeric"}[kind]
        sql = "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM t WHERE v %s %s::%s" % (
            SQL_OPERATORS[op], sql_text(constant), cast)
        got = answer(pg, sql)
        if got != recorded:
            bad += 1
            print("v %s %s: PostgreSQL %r, recorded %r" % (op, constant[:40], got, recorded))
            lines[index] = "{%s}," % ", ".join(quote(x) for x in (op, kind, constant, got))
    if write:
        with open(FILTER_CASES, "w") as f:
            f.write("\n".join(lines) + "\n")
    return bad


def main():
    write = "--write" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed")
        return 2
    with PgOracle() as pg:
        bad = check_cases(pg, write) + check_filters(pg, write)
    if bad and not write:
        print("%d answers differ from the recorded tables" % bad)
        return 1
    print("recorded" if write else "all recorded answers agree with PostgreSQL 15")
    return 0


if __name__ == "__main__":
    sys.exit(main())
