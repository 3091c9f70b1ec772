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

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_arrays_ranges.inc")


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def oracle_text(pg, target, text):
    sql = f"SELECT {literal(text)}::{target}"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    return out[:-1] if out.endswith("\n") else out


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table()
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
                    print(f"{zone}\t{row[1]}\t{row[2]!r}\n  table:  {row[3]!r}\n  oracle: {got!r}")
                    row[3] = got
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows)} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
