#!/usr/bin/python3
"""Re-checks the recorded array, range, multirange and hstore table against a
live PostgreSQL 15.

The table data/oracle_arrays_ranges.inc is what arrays_ranges_oracle_test.cpp
runs through our casts; every row here becomes one SQL cast for the oracle, in
the row's time zone, with the hstore extension created first.

    /usr/bin/python3 oracle_arrays_ranges.py            # compare, list differences
    /usr/bin/python3 oracle_arrays_ranges.py --record   # rewrite the expected column

Rows with a note are deliberate differences: the oracle's output is recorded
for reference and the test does not compare them. Exit status 1 when any row
differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_arrays_ranges.inc")


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def oracle_text(pg, target, text):
    sql = f"SELECT {literal(text)}::{target}"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    return out[:-1] if out.endswith("\n") else out


def compare(rows):
    differences = 0
    for zone in sorted({r[0] for r in rows}):
        with PgOracle(timezone=zone) as pg:
            pg.query("CREATE EXTENSION IF NOT EXISTS hstore")
            for row in rows:
                if row[0] != zone:
                    continue
                got = oracle_text(pg, row[1], row[2])
                if got != row[3]:
                    differences += 1
                    differs(f"{zone}\t{row[1]}\t{row[2]!r}", row[3], got)
                    row[3] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
