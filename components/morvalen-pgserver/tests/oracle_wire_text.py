#!/usr/bin/python3
"""Re-checks the recorded text forms against a live PostgreSQL 15.

data/wire_text.inc holds, per row, a DateStyle, a TimeZone, a planner type
name, an input text and the text PostgreSQL sends for the input cast to the
type under those settings. value_text_test.cpp casts the same input with our
casts and writes it with our text writer; both must give that text.

    /usr/bin/python3 oracle_wire_text.py            # compare, list differences
    /usr/bin/python3 oracle_wire_text.py --record   # rewrite the text column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

import psycopg  # noqa: E402
from oracle_table import recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "wire_text.inc")


def output_text(cur, style, zone, type_name, text):
    cur.execute("SELECT set_config('DateStyle', %s, false), set_config('TimeZone', %s, false)",
                (style, zone))
    # The text format of the result is exactly what the type's output
    # function writes.
    cur.execute(f"SELECT %s::text::{type_name}", (text,))
    value = cur.pgresult.get_value(0, 0)
    return "NULL" if value is None else bytes(value).decode("utf-8")


def compare(rows):
    differences = 0
    with PgOracle() as pg, psycopg.connect(pg.dsn(), autocommit=True) as conn:
        cur = conn.cursor()
        for row in rows:
            style, zone, type_name, text, expected = row
            got = output_text(cur, style, zone, type_name, text)
            if got != expected:
                differences += 1
                print(f"{style}\t{zone}\t{type_name}\t{text!r}\n  table:  {expected!r}\n"
                      f"  oracle: {got!r}")
                row[4] = got
    return differences, f"{len(rows)} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
