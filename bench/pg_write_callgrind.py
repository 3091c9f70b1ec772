#!/usr/bin/python3
"""Instructions per row of PgServer's write statements, under callgrind.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_write_callgrind.py \
        [--single 2000] [--rows 100000] [--keep DIR] [--only insert-select]

Starts PgServer in a child interpreter under callgrind with instrumentation
off (pg_callgrind_bench.py's start), then counts, with instrumentation on
and one client each:

- single: one-row INSERTs in autocommit into a table with a serial key
  (psql reading a file of them, simple query protocol), per statement;
- insert-select: one INSERT ... SELECT of --rows rows from generate_series
  into the same table, per row;
- copy: psql's \\copy of a four-column file of --rows rows, per row.

With --keep the dumps stay in DIR, named after the statement, for
callgrind_annotate.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pg_callgrind_bench import callgrind_server, client_env, counted  # noqa: E402

SERIAL_TABLE = "CREATE TABLE bench (id serial PRIMARY KEY, a int NOT NULL, b text)"
COPY_TABLE = "CREATE TABLE t (id int, name text, score float8, created bigint)"


def psql(dsn, *args):
    done = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", *args, dsn],
                          capture_output=True, text=True, timeout=3600, env=client_env(),
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"psql {' '.join(args)} failed:\n{done.stdout}\n{done.stderr}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--single", type=int, default=2000, help="one-row INSERTs counted")
    ap.add_argument("--rows", type=int, default=100000,
                    help="rows of the INSERT ... SELECT and the COPY")
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    ap.add_argument("--only", choices=("single", "insert-select", "copy"))
    args = ap.parse_args()

    results = []
    with callgrind_server("pg-write-callgrind-") as (tmp, proc, dsn):
        inserts = os.path.join(tmp, "inserts.sql")
        with open(inserts, "w") as f:
            f.write("".join(f"INSERT INTO bench (a, b) VALUES ({i}, 'row{i}');\n"
                            for i in range(args.single)))
        data = os.path.join(tmp, "copy.txt")
        with open(data, "w") as f:
            for start in range(0, args.rows, 10000):
                f.write("".join(f"{i}\tname-{i}\t{i * 0.5}\t{i * 1000}\n"
                                for i in range(start, min(args.rows, start + 10000))))

        def fresh(ddl, table):
            psql(dsn, "-c", f"DROP TABLE IF EXISTS {table}", "-c", ddl)

        if args.only in (None, "single"):
            fresh(SERIAL_TABLE, "bench")
            psql(dsn, "-c", "INSERT INTO bench (a, b) VALUES (0, 'warm')")
            ir = counted(proc, tmp, "single", lambda: psql(dsn, "-f", inserts), args.keep)
            results.append(("single-row INSERT", "statement", ir / args.single))
        if args.only in (None, "insert-select"):
            fresh(SERIAL_TABLE, "bench")
            sql = (f"INSERT INTO bench (a, b) SELECT g, 'row' "
                   f"FROM generate_series(1, {args.rows}) g")
            ir = counted(proc, tmp, "insert-select", lambda: psql(dsn, "-c", sql), args.keep)
            results.append(("INSERT ... SELECT", "row", ir / args.rows))
        if args.only in (None, "copy"):
            fresh(COPY_TABLE, "t")
            ir = counted(proc, tmp, "copy", lambda: psql(dsn, "-c", f"\\copy t FROM '{data}'"),
                         args.keep)
            results.append(("COPY FROM", "row", ir / args.rows))

    for name, unit, ir in results:
        print(f"{name:<18} {ir:14,.0f} instructions per {unit}")


if __name__ == "__main__":
    main()
