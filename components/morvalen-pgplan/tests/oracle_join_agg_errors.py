#!/usr/bin/python3
"""Re-checks the recorded join and aggregate failures against a live PostgreSQL 15.

The table data/oracle_join_agg_errors.inc is what join_oracle_test.cpp plans
over the tables of join_tables.h; this script creates the same tables, runs
every statement and compares the SQLSTATE and message PostgreSQL reports.
The last column (ours: "message" or "state") says how much of it the test
compares.

    /usr/bin/python3 oracle_join_agg_errors.py            # compare, list differences
    /usr/bin/python3 oracle_join_agg_errors.py --record   # rewrite the PostgreSQL columns

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_join_agg_errors.inc")
TABLES = [
    "CREATE TABLE t (id int4 PRIMARY KEY, a int4, b int4, c int4, s text, ts timestamp)",
    "CREATE TABLE u (x int4, y text)",
    "CREATE TABLE a (id int4 PRIMARY KEY, x int4, flag bool, tags int4[])",
    "CREATE TABLE b (id int4 PRIMARY KEY, aid int4, y int4)",
]


def compare(rows):
    differences = 0
    with PgOracle() as pg:
        for sql in TABLES:
            pg.query(sql)
        for row in rows:
            while len(row) < 4:
                row.append("state")
            got = pg.error(row[0]) or ("OK", "")
            if (row[1], row[2]) != got:
                differences += 1
                differs(row[0], (row[1], row[2]), got)
                row[1], row[2] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
