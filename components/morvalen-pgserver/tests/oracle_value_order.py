#!/usr/bin/python3
"""Re-checks the value-order statements against a live PostgreSQL 15.

data/value_order_rows.inc holds statements run in order in one session
(a table of values held as text, then queries over it) and the result
PostgreSQL gives for each; value_order_rows_test.cpp runs them through our
session and expects the same, except where a row notes a deliberate
difference.

    /usr/bin/python3 oracle_value_order.py            # compare, list differences
    /usr/bin/python3 oracle_value_order.py --record   # rewrite the result column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

import psycopg  # noqa: E402
from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "value_order_rows.inc")


def result_text(cur, statement):
    try:
        cur.execute(statement)
    except psycopg.Error as e:
        return f"ERROR {e.sqlstate}"
    if cur.description is None:
        return "OK"
    res = cur.pgresult
    rows = []
    for r in range(res.ntuples):
        cells = []
        for c in range(res.nfields):
            v = res.get_value(r, c)
            cells.append("NULL" if v is None else bytes(v).decode("utf-8"))
        rows.append("|".join(cells))
    return ",".join(rows)


def compare(rows):
    differences = 0
    with PgOracle() as pg, psycopg.connect(pg.dsn(), autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("SET TimeZone = 'UTC'")
        for row in rows:
            got = result_text(cur, row[0])
            if got != row[1]:
                differences += 1
                differs(row[0], row[1], got)
                row[1] = got
    return differences, f"{len(rows)} statements checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
