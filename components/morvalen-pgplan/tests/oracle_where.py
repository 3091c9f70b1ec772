#!/usr/bin/python3
"""Re-checks the recorded WHERE table against a live PostgreSQL 15.

The fixed table data/oracle_where_rows.inc is loaded into PostgreSQL; every
clause of data/oracle_where.inc runs as `SELECT id FROM t WHERE <clause>`
and its ids (comma-separated, "none" for no row, or ERROR state: message)
are compared with the recorded PostgreSQL column. where_oracle_test.cpp
matches our filters over the same rows against that column.

    /usr/bin/python3 oracle_where.py            # compare, list differences
    /usr/bin/python3 oracle_where.py --record   # rewrite the PostgreSQL column

A row holding only its clause gets its PostgreSQL column and "-" (lowered,
no refusal) in the third. Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_where.inc")
ROWS = os.path.join(HERE, "data", "oracle_where_rows.inc")
CREATE = ("CREATE TABLE t (id int4 PRIMARY KEY, a int4, b int4, n numeric, s text, "
          "c char(4), ts timestamp, arr int4[], f float8, flag bool)")


def read_table(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def literal(cell):
    if cell == "NULL":
        return "NULL"
    return "'" + cell.replace("'", "''") + "'"


def load(pg):
    _, rows, _ = read_table(ROWS)
    values = ", ".join("(" + ", ".join(literal(c) for c in r) + ")" for r in rows)
    pg.query(CREATE + "; INSERT INTO t VALUES " + values)


def oracle_ids(pg, clause):
    sql = f"SELECT id FROM t WHERE {clause} ORDER BY id"
    code, out, _ = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    ids = [line for line in out.splitlines() if line]
    return ",".join(ids) if ids else "none"


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table(TABLE)
    differences = 0
    with PgOracle() as pg:
        load(pg)
        for row in rows:
            got = oracle_ids(pg, row[0])
            if len(row) == 1:
                row += [got, "-"]
            elif got != row[1]:
                differences += 1
                print(f"{row[0]}\n  table:  {row[1]!r}\n  oracle: {got!r}")
                row[1] = got
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows)} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
