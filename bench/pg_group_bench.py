#!/usr/bin/python3
"""GROUP BY throughput of PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_group_bench.py

Starts a PgServer over a temporary directory and a throwaway PostgreSQL 15
(tests/oracle's PgOracle: 127.0.0.1, a temporary directory, stopped by PID),
loads the same 1,000,000 rows into both (k in 10,000 groups, v an int4), and
times SELECT k, count(*), sum(v), avg(v) FROM g GROUP BY k (best of three,
all rows fetched through psycopg in autocommit, simple query protocol). The
results are checked equal, and the times and the ratio (PostgreSQL time /
PgServer time; 1.0 is as fast, the target is 0.7 or more) are printed.

--sync on loads and queries both servers with durable commits (PostgreSQL
with fsync and synchronous_commit on, PgServer's default), --sync off both
asynchronous (each session sets synchronous_commit off first); both (the
default) runs each in turn over a fresh load.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402

RUNS = 3
CHUNK = 100000
GROUPS = 10000
TABLE = "CREATE TABLE g (id int4 PRIMARY KEY, k int4, v int4)"
QUERY = "SELECT k, count(*), sum(v), avg(v) FROM g GROUP BY k"


def load(dsn, rows, sync="on"):
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(f"SET synchronous_commit = {sync}")
        conn.execute("DROP TABLE IF EXISTS g")
        conn.execute(TABLE)
        for first in range(1, rows + 1, CHUNK):
            last = min(first + CHUNK - 1, rows)
            conn.execute(f"INSERT INTO g SELECT i, i % {GROUPS}, i % 997 "
                         f"FROM generate_series({first}, {last}) i")


def timed(dsn, sync):
    best = None
    result = None
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(f"SET synchronous_commit = {sync}")
        for _ in range(RUNS):
            start = time.perf_counter()
            result = conn.execute(QUERY).fetchall()
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    return best, sorted(result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--sync", choices=("on", "off", "both"), default="both")
    args = parser.parse_args()
    modes = ("on", "off") if args.sync == "both" else (args.sync,)

    import _morvalen_server

    with (tempfile.TemporaryDirectory(prefix="pg-group-bench-") as tmp,
          PgOracle(settings={"fsync": "on"}) as pg):
        server = _morvalen_server.PgServer(os.path.join(tmp, "data"))
        try:
            for sync in modes:
                load(server.dsn, args.rows, sync)
                load(pg.dsn(), args.rows, sync)
                with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                    conn.execute("VACUUM ANALYZE g")
                ours, our_rows = timed(server.dsn, sync)
                theirs, their_rows = timed(pg.dsn(), sync)
                assert our_rows == their_rows, "results differ"
                print(f"sync {sync:3s} GROUP BY {args.rows} rows into {len(our_rows)} groups: "
                      f"PgServer {ours * 1000:8.1f} ms  PostgreSQL {theirs * 1000:8.1f} ms  "
                      f"ratio {theirs / ours:5.2f} (target 0.7)", flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
