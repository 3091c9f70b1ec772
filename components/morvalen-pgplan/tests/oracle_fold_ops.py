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

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_fold_ops.inc")

SETUP = [
    "CREATE EXTENSION hstore",
    "CREATE TYPE trio AS (a int4, b text, c int4)",
]


def oracle_text(pg, expr):
    sql = f"SELECT (({expr}))::text IS NULL, (({expr}))::text"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    is_null, _, text = out[:-1].partition("\t")
    return "NULL" if is_null == "t" else text


def compare(rows):
    differences = 0
    with PgOracle() as pg:
        for statement in SETUP:
            pg.query(statement)
        for row in rows:
            got = oracle_text(pg, row[0])
            if got != row[1]:
                differences += 1
                differs(f"{row[0]}", row[1], got)
                row[1] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
