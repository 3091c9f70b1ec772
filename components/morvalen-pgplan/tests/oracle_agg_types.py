#!/usr/bin/python3
"""Re-checks the recorded aggregate result types against a live PostgreSQL 15.

The table data/oracle_agg_types.inc is what agg_calls_oracle_test.cpp runs
through our result typing; every row here becomes one pg_typeof query for
the oracle. Rows marked "diff" are deliberate differences and are not
compared (PostgreSQL has no min/max over varchar and answers text).

    /usr/bin/python3 oracle_agg_types.py            # compare, list differences
    /usr/bin/python3 oracle_agg_types.py --record   # rewrite the expected column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_agg_types.inc")


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def type_sql(func, arg):
    if arg == "*":
        call = f"{func}(*)"
    elif func == "string_agg":
        call = f"{func}(x, ',')"
    else:
        call = f"{func}(x)"
    # No rows: the aggregate yields NULL, whose type is still its own.
    source = "(SELECT 1 WHERE false) s" if arg == "*" else f"(SELECT NULL::{arg} AS x WHERE false) s"
    return (f"SELECT t.typname FROM pg_type t, "
            f"(SELECT pg_typeof({call}) AS ty FROM {source}) r WHERE t.oid = r.ty")


def oracle_type(pg, func, arg):
    rows = pg.query(type_sql(func, arg))
    name = rows[0][0]
    # Array types are named after their element with a leading underscore.
    return name[1:] + "[]" if name.startswith("_") else name


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table()
    differences = 0
    marked = 0
    with PgOracle() as pg:
        for row in rows:
            func, arg, mark, expected = row
            if mark == "diff":
                marked += 1
                continue
            got = oracle_type(pg, func, arg)
            if got != expected:
                differences += 1
                print(f"{func}({arg})\n  table:  {expected!r}\n  oracle: {got!r}")
                row[3] = got
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows) - marked} rows checked ({marked} deliberate differences), "
          f"{differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
