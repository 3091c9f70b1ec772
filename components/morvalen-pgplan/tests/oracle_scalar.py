#!/usr/bin/python3
"""Re-checks the recorded scalar function table against a live PostgreSQL 15.

The table data/oracle_scalar.inc is what scalar_oracle_test.cpp runs through
our evaluator; every row here becomes one SELECT for the oracle. Rows marked
"diff" are deliberate differences and are not compared.

    /usr/bin/python3 oracle_scalar.py            # compare, list differences
    /usr/bin/python3 oracle_scalar.py --record   # rewrite the expected column

A tab inside an argument or a result is written <TAB>.

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_scalar.inc")

CASTS = {"t": "text", "i": "int4", "l": "int8", "d": "float8", "n": "numeric"}


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def argument(arg):
    if arg == "N":
        return "NULL"
    kind, _, body = arg.partition(":")
    body = body.replace("<TAB>", "\t")
    if kind == "h":
        return literal(body) + "::hstore"
    if kind == "a":
        return literal(body) + "::text[]"
    if kind == "u":
        return literal(body)
    if kind == "x":
        return literal("\\x" + body) + "::bytea"
    return literal(body) + "::" + CASTS[kind]


def call_sql(name, args):
    parts = [argument(a) for a in args.split("|")] if args else []
    return f"SELECT coalesce({name}({', '.join(parts)})::text, 'NULL')"


def oracle_text(pg, name, args):
    sql = call_sql(name, args)
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, _ = pg.error(sql)
        return f"ERROR {state}"
    out = out[:-1] if out.endswith("\n") else out
    return out.replace("\t", "<TAB>")


def compare(rows):
    differences = 0
    marked = 0
    with PgOracle() as pg:
        pg.query("CREATE EXTENSION hstore")
        for row in rows:
            name, args, mark, expected = row
            if mark == "diff":
                marked += 1
                continue
            got = oracle_text(pg, name, args)
            if got != expected:
                differences += 1
                differs(f"{name}\t{args!r}", expected, got)
                row[3] = got
    return differences, f"{len(rows) - marked} rows checked ({marked} deliberate differences)"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
