#!/usr/bin/python3
"""Re-checks the recorded operator table against a live PostgreSQL 15.

The table data/oracle_json_ops.inc is what json_ops_oracle_test.cpp runs
through our JSON and hstore operators, range constructors and accessors and
composite casts; every row here becomes one SELECT for the oracle, after the
session types and the hstore extension are created.

    /usr/bin/python3 oracle_json_ops.py            # compare, list differences
    /usr/bin/python3 oracle_json_ops.py --record   # rewrite the expected column

A row is: what, left operand, right operand, a mark, expected text. An operand is
type:text (a literal cast to the type), u:text (an untyped literal) or N
(NULL). "what" is an operator, call:<function> (the operands are its
arguments) or cast:<type> (the left operand cast). Errors are recorded as
ERROR and the SQLSTATE. Rows marked "diff" are deliberate differences:
the oracle's text is kept for reference and neither side compares them. A tab inside an operand or result is written <TAB>.

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_json_ops.inc")

# The session types the C++ test installs in its registries as well.
SETUP = [
    "CREATE EXTENSION hstore",
    "CREATE TYPE trio AS (a int4, b text, c int4)",
    "CREATE TYPE mood AS ENUM ('sad', 'happy')",
    "CREATE TYPE moodpair AS (m mood, d numeric)",
]


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def operand(arg):
    if arg == "N":
        return "NULL"
    kind, _, body = arg.partition(":")
    body = body.replace("<TAB>", "\t")
    if kind == "u":
        return literal(body)
    return literal(body) + "::" + kind


def expression(what, left, right):
    if what.startswith("cast:"):
        return f"{operand(left)}::{what[5:]}"
    if what.startswith("call:"):
        args = [operand(a) for a in (left, right) if a != ""]
        return f"{what[5:]}({', '.join(args)})"
    return f"{operand(left)} {what} {operand(right)}"


def oracle_text(pg, what, left, right):
    sql = f"SELECT coalesce(({expression(what, left, right)})::text, 'NULL')"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, _ = pg.error(sql)
        return f"ERROR {state}"
    out = out[:-1] if out.endswith("\n") else out
    return out.replace("\t", "<TAB>")


def compare(rows):
    differences = 0
    with PgOracle() as pg:
        for statement in SETUP:
            pg.query(statement)
        for row in rows:
            what, left, right, mark, expected = row
            if mark == "diff":
                continue
            got = oracle_text(pg, what, left, right)
            if got != expected:
                differences += 1
                differs(f"{what}\t{left!r}\t{right!r}", expected, got)
                row[4] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
