#!/usr/bin/python3
"""Reads of freshly loaded tables against the same tables after the store was
closed and opened again, PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_reopen_bench.py \
        [--rows 1000000] [--small 100000] [--seconds 10] [--rounds 2]

Rows that INSERT ... SELECT, COPY or pgbench -i load stay in the engine's
in-memory insert lists (an allocation per row, reached by pointer chasing)
until their page is evicted; a page read back from disk after a reopen is
one image. This loads pg_group_bench.py's table, pg_join_bench.py's two
tables and pgbench's scale-1 tables into a PgServer and a throwaway
PostgreSQL 15 (tests/oracle's PgOracle: 127.0.0.1, a temporary directory,
stopped by PID), and times on each of them, `--rounds` times: the GROUP BY
and the join (best of three each, fetched whole through psycopg) and
pgbench's select-only script at one client, -M simple. Then it stops the
PgServer, starts a new one over the same directory, and times it again.
Each line prints PgServer's figure, PostgreSQL's and the ratio
(PostgreSQL's time over ours, or our tps over PostgreSQL's).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

import pg_group_bench  # noqa: E402
import pg_join_bench  # noqa: E402
import pg_tpcb_bench  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402


def load(dsn, rows, small):
    pg_group_bench.load(dsn, rows)
    pg_join_bench.load(dsn, rows, small)
    pg_tpcb_bench.prepare(dsn, 1)


def best_of(dsn, sql, runs=3):
    best = None
    with psycopg.connect(dsn, autocommit=True) as conn:
        for _ in range(runs):
            start = time.perf_counter()
            conn.execute(sql).fetchall()
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    return best


def select_only_tps(dsn, script, seconds):
    done = subprocess.run(["pgbench", "-n", "-c", "1", "-j", "1", "-T", str(seconds),
                           "-M", "simple", "-f", script, dsn],
                          capture_output=True, text=True, timeout=seconds * 3 + 60,
                          env=pg_tpcb_bench.client_env(), stdin=subprocess.DEVNULL)
    found = re.search(r"tps = ([0-9.]+)", done.stdout)
    if done.returncode != 0 or not found:
        raise SystemExit(f"pgbench failed:\n{done.stderr}")
    return float(found.group(1))


def figures(dsn, script, seconds):
    """(GROUP BY seconds, join seconds, select-only tps)."""
    return (best_of(dsn, pg_group_bench.QUERY), best_of(dsn, pg_join_bench.QUERY),
            select_only_tps(dsn, script, seconds))


def report(label, ours, theirs):
    group, join, tps = ours
    pg_group, pg_join, pg_tps = theirs
    print(f"{label:10s} GROUP BY PgServer {group * 1000:7.1f} ms PostgreSQL {pg_group * 1000:7.1f} ms "
          f"ratio {pg_group / group:4.2f} | join {join * 1000:7.1f} ms {pg_join * 1000:7.1f} ms "
          f"ratio {pg_join / join:4.2f} | select-only {tps:7.0f} tps {pg_tps:7.0f} tps "
          f"ratio {tps / pg_tps:4.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--small", type=int, default=100000)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()

    import _morvalen_server

    with (tempfile.TemporaryDirectory(prefix="pg-reopen-bench-") as tmp,
          PgOracle(settings={"fsync": "on"}) as pg):
        script = os.path.join(tmp, "select-only.sql")
        with open(script, "w") as f:
            f.write(pg_tpcb_bench.SCRIPTS["select-only"])
        data = os.path.join(tmp, "data")
        server = _morvalen_server.PgServer(data)
        try:
            load(server.dsn, args.rows, args.small)
            load(pg.dsn(), args.rows, args.small)
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                conn.execute("VACUUM ANALYZE")
            for _ in range(args.rounds):
                report("fresh", figures(server.dsn, script, args.seconds),
                       figures(pg.dsn(), script, args.seconds))
        finally:
            server.stop()
        server = _morvalen_server.PgServer(data)
        try:
            for _ in range(args.rounds):
                report("reopened", figures(server.dsn, script, args.seconds),
                       figures(pg.dsn(), script, args.seconds))
        finally:
            server.stop()


if __name__ == "__main__":
    main()
