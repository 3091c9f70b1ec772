#!/usr/bin/python3
"""Re-checks the recorded DDL tables against a live PostgreSQL 15.

data/oracle_ddl_tables.inc holds CREATE TABLE statements (each defines t)
with what PostgreSQL made of them: per column its name, type, atttypmod,
NOT NULL and serial sequence (pg_get_serial_sequence), then the names of the
CHECK, foreign-key and UNIQUE constraints (pg_constraint). ddl_oracle_test.cpp
derives the same summary from our plans.

data/oracle_ddl_errors.inc holds failing DDL statements with PostgreSQL's
SQLSTATE and message; the last column says whether the test compares the
"message" or only the "state".

    /usr/bin/python3 oracle_ddl.py            # compare, list differences
    /usr/bin/python3 oracle_ddl.py --record   # rewrite the PostgreSQL columns

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLES = os.path.join(HERE, "data", "oracle_ddl_tables.inc")
ERRORS = os.path.join(HERE, "data", "oracle_ddl_errors.inc")
# The tables of ddl_tables.h.
SETUP = [
    "CREATE TABLE p (id int4 PRIMARY KEY, code text UNIQUE, x int4, y int4)",
    "CREATE TABLE q (a int4)",
    "CREATE TABLE u (x int4, y text)",
]
ERROR_SETUP = [
    "CREATE TABLE t (id int4 PRIMARY KEY, a int4, b int4, c int4, s text, ts timestamp)",
]

SUMMARY = r"""
SELECT coalesce((SELECT string_agg(a.attname || ':'
         || CASE WHEN ty.typcategory = 'A' THEN et.typname || '[]' ELSE ty.typname END
         || ':' || a.atttypmod || ':' || CASE WHEN a.attnotnull THEN 'nn' ELSE 'null' END
         || ':' || coalesce(regexp_replace(pg_get_serial_sequence('t', a.attname), '^.*\.', ''), '-'),
         ',' ORDER BY a.attnum)
  FROM pg_attribute a JOIN pg_type ty ON ty.oid = a.atttypid
  LEFT JOIN pg_type et ON et.oid = ty.typelem
  WHERE a.attrelid = 't'::regclass AND a.attnum > 0 AND NOT a.attisdropped), '')
 || ' | ' ||
 coalesce((SELECT string_agg(contype::text || ':' || conname, ',' ORDER BY conname COLLATE "C", contype)
  FROM pg_constraint WHERE conrelid = 't'::regclass AND contype IN ('c', 'f', 'u')), '')
"""


def read_table(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def write_table(path, head, rows, tail):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))


def summary(pg, sql):
    pg.query("DROP TABLE IF EXISTS t CASCADE")
    code, _, err = pg.psql(sql)
    if code != 0:
        return "ERROR " + err.strip().splitlines()[0]
    (row,) = pg.query(SUMMARY)
    pg.query("DROP TABLE t CASCADE")
    return row[0]


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    differences = 0
    checked = 0
    with PgOracle() as pg:
        for sql in SETUP:
            pg.query(sql)
        head, rows, tail = read_table(TABLES)
        for row in rows:
            got = summary(pg, row[0])
            checked += 1
            if row[1] != got:
                differences += 1
                print(f"{row[0]}\n  table:  {row[1]}\n  oracle: {got}")
                row[1] = got
        if record:
            write_table(TABLES, head, rows, tail)
        for sql in ERROR_SETUP:
            pg.query(sql)
        head, rows, tail = read_table(ERRORS)
        for row in rows:
            got = pg.error(row[0]) or ("OK", "")
            checked += 1
            if (row[1], row[2]) != got:
                differences += 1
                print(f"{row[0]}\n  table:  {row[1]} {row[2]!r}\n  oracle: {got[0]} {got[1]!r}")
                row[1], row[2] = got
        if record:
            write_table(ERRORS, head, rows, tail)
    if record:
        print(f"recorded {checked} rows ({differences} changed)")
        return 0
    print(f"{checked} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
