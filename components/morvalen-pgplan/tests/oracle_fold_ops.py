#!/usr/bin/python3
"""Re-checks the recorded operator and call folding table against PostgreSQL 15.

The table data/oracle_fold_ops.inc is what fold_ops_oracle_test.cpp folds;
every row's expression becomes `SELECT (expr)::text` for the oracle, under
TimeZone UTC, after the session types and the hstore extension below are
created (the C++ test installs the same types in its registries).

A row is: expression, PostgreSQL's text (NULL for SQL NULL, or
"ERROR state: message"), and for a deliberate difference a note and the
text this system gives instead.

    /usr/bin/python3 oracle_fold_ops.py            # compare, list differences
    /usr/bin/python3 oracle_fold_ops.py --record   # rewrite the PostgreSQL column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_fold_ops.inc")

SETUP = [
    "CREATE EXTENSION hstore",
    "CREATE TYPE trio AS (a int4, b text, c int4)",
]


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def oracle_text(pg, expr):
    sql = f"SELECT (({expr}))::text IS NULL, (({expr}))::text"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    is_null, _, text = out[:-1].partition("\t")
    return "NULL" if is_null == "t" else text


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table()
    differences = 0
    with PgOracle() as pg:
        for statement in SETUP:
            pg.query(statement)
        for row in rows:
            got = oracle_text(pg, row[0])
            if got != row[1]:
                differences += 1
                print(f"{row[0]}\n  table:  {row[1]!r}\n  oracle: {got!r}")
                row[1] = got
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows)} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
