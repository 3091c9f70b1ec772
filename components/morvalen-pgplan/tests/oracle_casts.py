#!/usr/bin/python3
"""Re-checks the recorded cast table against a live PostgreSQL 15.

The table data/oracle_casts.inc is what cast_oracle_test.cpp runs through our
casts; every row here becomes one SQL cast for the oracle, in the row's time
zone.

    /usr/bin/python3 oracle_casts.py            # compare, list differences
    /usr/bin/python3 oracle_casts.py --record   # rewrite the expected column

Exit status 1 when any row differs.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_casts.inc")
PREFIX = re.compile(r"^([a-z][a-z0-9]*):(.*)$", re.S)


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def cast_sql(target, text):
    m = PREFIX.match(text)
    if m:
        return f"SELECT {literal(m.group(2))}::{m.group(1)}::{target}"
    return f"SELECT {literal(text)}::{target}"


def oracle_text(pg, target, text):
    sql = cast_sql(target, text)
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    return out[:-1] if out.endswith("\n") else out


def compare(rows):
    differences = 0
    for zone in sorted({r[0] for r in rows}):
        with PgOracle(timezone=zone) as pg:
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
