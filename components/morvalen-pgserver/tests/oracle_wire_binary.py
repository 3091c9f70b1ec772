#!/usr/bin/python3
"""Re-checks the recorded binary wire forms against a live PostgreSQL 15.

data/wire_binary.inc holds, per row, a planner type name, an input text and
the bytes PostgreSQL's send function of that type gives for the text cast
to the type. value_binary_test.cpp casts the same text with our casts and
writes it with our binary writer; both must give these bytes.

    /usr/bin/python3 oracle_wire_binary.py            # compare, list differences
    /usr/bin/python3 oracle_wire_binary.py --record   # rewrite the bytes column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

import psycopg  # noqa: E402
from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "wire_binary.inc")


def send_bytes(cur, type_name, text):
    cur.execute("SELECT typsend::text FROM pg_type WHERE oid = %s::regtype", (type_name,))
    fn = cur.fetchone()[0]
    cur.execute(f"SELECT encode({fn}(%s::text::{type_name}), 'hex')", (text,))
    return cur.fetchone()[0]


def compare(rows):
    differences = 0
    with PgOracle() as pg, psycopg.connect(pg.dsn(), autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("SET TimeZone = 'UTC'")
        for row in rows:
            type_name, text, expected = row
            got = send_bytes(cur, type_name, text)
            if got != expected:
                differences += 1
                differs(f"{type_name}\t{text!r}", expected, got)
                row[2] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
