#!/usr/bin/python3
"""Instructions per row of ORDER BY over dates and jsonb in PgServer, under callgrind.

Run by hand (not by CI): instruction counts do not move with the machine's
load, so they compare two builds where pg_order_bench.py's wall-clock
ratios are too noisy. Starts PgServer in a child interpreter under callgrind
with instrumentation off, loads pg_order_bench.py's rows, then counts each
query with instrumentation on: the column read without ORDER BY, and with
it; the difference is what the sort costs.

    PYTHONPATH=build/rel/python/server bench/pg_order_callgrind.py [--rows 50000] \
        [--keep DIR]

With --keep, each query's callgrind dumps are moved to DIR instead of
being removed, for callgrind_annotate.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_callgrind_bench import callgrind_server, counted  # noqa: E402
from pg_order_bench import load, rows  # noqa: E402

QUERIES = [
    ("date, no ORDER BY", "SELECT d FROM ob"),
    ("date, ORDER BY", "SELECT d FROM ob ORDER BY d"),
    ("jsonb, no ORDER BY", "SELECT j FROM ob"),
    ("jsonb, ORDER BY", "SELECT j FROM ob ORDER BY j"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--keep", help="directory to move each query's callgrind dumps to")
    args = ap.parse_args()

    results = []
    with callgrind_server("pg-order-callgrind-") as (tmp, proc, dsn):
        load(dsn, rows(args.rows))
        with psycopg.connect(dsn, autocommit=True) as conn:
            for name, query in QUERIES:
                # Rows fetched as text: Python's date cannot hold BC years.
                conn.cursor().execute(query)  # warm-up
                ir = counted(proc, tmp, name.replace(" ", "_"),
                             lambda: conn.cursor().execute(query), args.keep)
                results.append((name, ir / args.rows))

    print(f"instructions per row, {args.rows} rows")
    for name, ir in results:
        print(f"{name:<20} {ir:12,.0f}")
    by_name = dict(results)
    for kind in ("date", "jsonb"):
        print(f"{kind} sort alone     {by_name[kind + ', ORDER BY'] - by_name[kind + ', no ORDER BY']:12,.0f}")


if __name__ == "__main__":
    main()
