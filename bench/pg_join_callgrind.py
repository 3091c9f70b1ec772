#!/usr/bin/python3
"""Instructions per output row of pg_join_bench.py's join in PgServer,
under callgrind.

Run by hand (not by CI): instruction counts do not move with the
machine's load, so they show the join's own cost where the wall-clock
ratio of pg_join_bench.py is noisy. Starts PgServer in a child interpreter
under callgrind with instrumentation off, loads the benchmark's two tables
(a tenth of its size by default), then counts the whole join and the same
join with LIMIT 10, each with instrumentation on.

    PYTHONPATH=build/rel/python/server bench/pg_join_callgrind.py \
        [--rows 100000] [--small 10000] [--keep DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg  # noqa: E402

from pg_callgrind_bench import callgrind_server, counted  # noqa: E402
from pg_join_bench import LIMITED, QUERY, load  # noqa: E402

LIMIT_RUNS = 10


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    args = ap.parse_args()

    with callgrind_server("pg-join-callgrind-") as (tmp, proc, dsn):
        load(dsn, args.rows, args.small)
        with psycopg.connect(dsn, autocommit=True) as conn:
            # A warm-up of each statement, then the counted runs.
            out = len(conn.execute(QUERY).fetchall())
            conn.execute(LIMITED).fetchall()
            whole = counted(proc, tmp, "join", lambda: conn.execute(QUERY).fetchall(), args.keep)

            def limited():
                for _ in range(LIMIT_RUNS):
                    conn.execute(LIMITED).fetchall()

            first = counted(proc, tmp, "join-limit", limited, args.keep)

    print(f"join of {args.rows} with {args.small} rows, {out} rows out")
    print(f"whole join: {whole:16,.0f} instructions, {whole / max(out, 1):10,.0f} per output row")
    print(f"LIMIT 10:   {first / LIMIT_RUNS:16,.0f} instructions per statement")


if __name__ == "__main__":
    main()
