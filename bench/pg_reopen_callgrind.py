#!/usr/bin/python3
"""Instructions and last-level cache misses of PgServer's reads of freshly
loaded tables against the same tables after a reopen, under callgrind.

Run by hand (not by CI): the machine's load moves pg_reopen_bench.py's
wall-clock figures more than the difference they look for, while
callgrind's counts and its simulated caches do not move. Starts PgServer in
a child interpreter under callgrind with its cache simulation (a last-level
cache of --ll-mib MiB, 16-way, as the host's L3 by default) and
instrumentation off, loads pg_group_bench.py's table, pg_join_bench.py's two
tables and pgbench's scale-1 tables, and counts the GROUP BY, the join and
--transactions of pgbench's select-only script (-M simple, one client).
Then it stops the child, starts another over the same directory, so that
every page comes from its image on disk, and counts the same again. For
each it prints the instructions and the last-level read misses per row
(per transaction for select-only), fresh and reopened.

    PYTHONPATH=build/rel/python/server bench/pg_reopen_callgrind.py \
        [--rows 200000] [--small 20000] [--transactions 2000] [--ll-mib 32]
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg  # noqa: E402

import pg_group_bench  # noqa: E402
import pg_join_bench  # noqa: E402
from pg_callgrind_bench import (DATA, counted_events, run, start_under_callgrind,  # noqa: E402
                                stop_child)

EVENTS = ("Ir", "DLmr")


def counted(proc, out_dir, label, work):
    """The EVENTS that `work()` costs the server, over every thread."""
    return counted_events(proc, out_dir, label, work, EVENTS)


def load(dsn, rows, small):
    pg_group_bench.load(dsn, rows)
    pg_join_bench.load(dsn, rows, small)
    with open(os.path.join(DATA, "pgbench_schema.sql")) as f:
        run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", f.read(), dsn])
    run(["pgbench", "-i", "-I", "G", "-s", "1", dsn])


def count_all(proc, tmp, dsn, args, script):
    """{workload: (EVENTS counts, units)} of one server."""
    select_only = ["pgbench", "-n", "-c", "1", "-M", "simple", "-f", script, dsn]
    with psycopg.connect(dsn, autocommit=True) as conn:
        # A warm-up of each, then the counted run.
        groups = len(conn.execute(pg_group_bench.QUERY).fetchall())
        conn.execute(pg_join_bench.QUERY).fetchall()
        run([*select_only, "-t", "20"])
        group = counted(proc, tmp, "group", lambda: conn.execute(pg_group_bench.QUERY).fetchall())
        join = counted(proc, tmp, "join", lambda: conn.execute(pg_join_bench.QUERY).fetchall())
    point = counted(proc, tmp, "select-only",
                    lambda: run([*select_only, "-t", str(args.transactions)]))
    assert groups > 0
    return {"GROUP BY (per input row)": (group, args.rows),
            "join (per left row)": (join, args.rows),
            "select-only (per transaction)": (point, args.transactions)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--small", type=int, default=20000)
    ap.add_argument("--transactions", type=int, default=2000)
    ap.add_argument("--ll-mib", type=int, default=32)
    args = ap.parse_args()
    cache = ["--cache-sim=yes", f"--LL={args.ll_mib << 20},16,64"]

    tmp = tempfile.mkdtemp(prefix="pg-reopen-callgrind-")
    try:
        data = os.path.join(tmp, "data")
        script = os.path.join(tmp, "select-only.sql")
        shutil.copy(os.path.join(DATA, "pgbench_select.sql"), script)
        figures = {}
        for state in ("fresh", "reopened"):
            proc, dsn = start_under_callgrind(tmp, data, cache)
            try:
                if state == "fresh":
                    load(dsn, args.rows, args.small)
                figures[state] = count_all(proc, tmp, dsn, args, script)
            finally:
                stop_child(proc)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{args.rows} rows (join: with {args.small}), last-level cache {args.ll_mib} MiB")
    for name, (fresh, units) in figures["fresh"].items():
        reopened, _ = figures["reopened"][name]
        print(f"{name:<30} instructions {fresh['Ir'] / units:9,.0f} fresh {reopened['Ir'] / units:9,.0f} "
              f"reopened | LL read misses {fresh['DLmr'] / units:7.2f} fresh "
              f"{reopened['DLmr'] / units:7.2f} reopened "
              f"({fresh['DLmr'] / max(reopened['DLmr'], 1):.1f}x)")


if __name__ == "__main__":
    main()
