#!/usr/bin/python3
"""Re-checks the recorded constant-SELECT, series and set-operation table
against a live PostgreSQL 15.

The table data/oracle_const_select.inc is what const_select_oracle_test.cpp
plans and evaluates; this script runs every statement on PostgreSQL 15 and
compares its rows (cells joined by "|", rows by ";", "-" for no row, NULL
for SQL NULL) or its SQLSTATE ("ERROR state"). Rows of a statement without
ORDER BY compare in sorted order.

    /usr/bin/python3 oracle_const_select.py            # compare, list differences
    /usr/bin/python3 oracle_const_select.py --record   # rewrite the PostgreSQL column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_const_select.inc")


def oracle_text(pg, sql):
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, _ = pg.error(sql)
        return f"ERROR {state}"
    rows = ["|".join(c if c != "" else "NULL" for c in line.split("\t"))
            for line in out.splitlines()]
    if "ORDER BY" not in sql.upper():
        rows.sort()
    return ";".join(rows) if rows else "-"


def compare(rows):
    differences = 0
    with PgOracle() as pg:
        for row in rows:
            got = oracle_text(pg, row[0])
            if got != row[1]:
                differences += 1
                differs(row[0], row[1], got)
                row[1] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
