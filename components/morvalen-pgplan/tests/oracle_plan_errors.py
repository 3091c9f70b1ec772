#!/usr/bin/python3
"""Re-checks the recorded planning-failure table against a live PostgreSQL 15.

The table data/oracle_plan_errors.inc is what plan_oracle_test.cpp plans over
the tables of plan_tables.h; this script creates the same tables, runs every
statement and compares the SQLSTATE and message PostgreSQL reports. The last
column (ours: "message" or "state") says how much of it the test compares.

    /usr/bin/python3 oracle_plan_errors.py            # compare, list differences
    /usr/bin/python3 oracle_plan_errors.py --record   # rewrite the PostgreSQL columns

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_plan_errors.inc")
TABLES = [
    "CREATE TABLE t (id int4 PRIMARY KEY, a int4, b int4, c int4, s text, ts timestamp)",
    "CREATE TABLE u (x int4, y text)",
]


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table()
    differences = 0
    with PgOracle() as pg:
        for sql in TABLES:
            pg.query(sql)
        for row in rows:
            got = pg.error(row[0]) or ("OK", "")
            if (row[1], row[2]) != got:
                differences += 1
                print(f"{row[0]}\n  table:  {row[1]} {row[2]!r}\n  oracle: {got[0]} {got[1]!r}")
                row[1], row[2] = got
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows)} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
