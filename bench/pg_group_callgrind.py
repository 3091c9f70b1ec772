#!/usr/bin/python3
"""Instructions per input row of PgServer's GROUP BY, under callgrind.

Run by hand (not by CI): instruction counts do not move with the machine's
load, so they compare two builds where pg_group_bench.py's wall-clock
ratios are too noisy. Starts PgServer in a child interpreter under
callgrind with instrumentation off, loads pg_group_bench.py's table (k in
10,000 groups, v an int4) at the given size, runs the query once to warm
up, then counts one run of it with instrumentation on.

--sync off counts it as pg_group_bench.py's asynchronous half meets it:
after the table was loaded with durable commits, dropped, and loaded again
with asynchronous ones in the same server.

    PYTHONPATH=build/rel/python/server bench/pg_group_callgrind.py \
        [--rows 100000] [--sync on|off] [--keep DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg  # noqa: E402

from pg_callgrind_bench import callgrind_server, counted  # noqa: E402
from pg_group_bench import QUERY, load  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100000)
    ap.add_argument("--sync", choices=("on", "off"), default="on")
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    args = ap.parse_args()

    # The periodic checkpoint, slowed down under callgrind, would otherwise
    # land in the counted run now and then and be counted with it.
    os.environ.setdefault("MORVALEN_CHECKPOINT_SECONDS", "3600")
    with callgrind_server("pg-group-callgrind-") as (tmp, proc, dsn):
        load(dsn, args.rows)
        if args.sync == "off":
            load(dsn, args.rows, "off")
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f"SET synchronous_commit = {args.sync}")
            groups = len(conn.execute(QUERY).fetchall())
            ir = counted(proc, tmp, "group", lambda: conn.execute(QUERY).fetchall(), args.keep)
    print(f"sync {args.sync} {QUERY}: {args.rows} rows into {groups} groups, "
          f"{ir:,} instructions, {ir / args.rows:,.0f} per input row")


if __name__ == "__main__":
    main()
