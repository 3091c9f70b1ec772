#!/usr/bin/python3
"""INSERT throughput of PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_insert_bench.py

Starts a PgServer over a temporary directory and a throwaway PostgreSQL 15
(tests/oracle's PgOracle: 127.0.0.1, a temporary directory, stopped by PID,
with fsync on), makes the same serial table on both and prints rows per
second and the ratio (PgServer / PostgreSQL; above 1.0 PgServer is faster)
for:

- single rows: N one-row INSERTs over one psycopg connection in autocommit,
  the values bound on the client (simple query protocol on both sides);
- bulk: one INSERT ... SELECT of N rows from generate_series.

--sync on runs both with durable commits (PostgreSQL's synchronous_commit
on, PgServer's default), --sync off both asynchronous (each session sets
synchronous_commit off on both sides); --sync both (the default) runs each
in turn.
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

TABLE = "CREATE TABLE bench (id serial PRIMARY KEY, a int NOT NULL, b text)"


def single_rows(dsn, n, sync):
    with psycopg.connect(dsn, autocommit=True, cursor_factory=psycopg.ClientCursor) as conn:
        conn.execute(f"SET synchronous_commit = {sync}")
        conn.execute("DROP TABLE IF EXISTS bench")
        conn.execute(TABLE)
        cur = conn.cursor()
        start = time.perf_counter()
        for i in range(n):
            cur.execute("INSERT INTO bench (a, b) VALUES (%s, %s)", (i, f"row{i}"))
        elapsed = time.perf_counter() - start
        return n / elapsed


def bulk(dsn, n, sync):
    with psycopg.connect(dsn, autocommit=True, cursor_factory=psycopg.ClientCursor) as conn:
        conn.execute(f"SET synchronous_commit = {sync}")
        conn.execute("DROP TABLE IF EXISTS bench")
        conn.execute(TABLE)
        start = time.perf_counter()
        conn.execute(f"INSERT INTO bench (a, b) SELECT g, 'row' FROM generate_series(1, {n}) g")
        elapsed = time.perf_counter() - start
        count = conn.execute("SELECT id FROM bench WHERE id = %s", (n,)).fetchall()
        assert count == [(n,)], count
        return n / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--single-rows", type=int, default=None,
                        help="rows of the single-row run (default: --rows)")
    parser.add_argument("--sync", choices=("on", "off", "both"), default="both")
    args = parser.parse_args()
    modes = ("on", "off") if args.sync == "both" else (args.sync,)

    import _morvalen_server

    with (tempfile.TemporaryDirectory(prefix="pg-insert-bench-") as tmp,
          PgOracle(settings={"fsync": "on"}) as pg):
        server = _morvalen_server.PgServer(os.path.join(tmp, "data"))
        try:
            for sync in modes:
                for name, run, rows, target in (
                        ("single-row INSERT", single_rows, args.single_rows or args.rows, 0.8),
                        ("INSERT ... SELECT", bulk, args.rows, 0.7)):
                    ours = run(server.dsn, rows, sync)
                    theirs = run(pg.dsn(), rows, sync)
                    print(f"sync {sync:3s} {name:18s} PgServer {ours:10.0f} rows/s"
                          f"  PostgreSQL {theirs:10.0f} rows/s  ratio {ours / theirs:5.2f}"
                          f" (target {target})", flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
