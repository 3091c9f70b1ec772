#!/usr/bin/python3
"""INSERT throughput of PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_insert_bench.py

Starts a PgServer over a temporary directory and a throwaway PostgreSQL 15
(tests/oracle's PgOracle: 127.0.0.1, a temporary directory, stopped by PID,
with synchronous_commit off, and each PgServer session sets it off too, so that
neither side waits for the disk), makes
the same serial table on both and prints rows per second and the ratio
(PgServer / PostgreSQL; above 1.0 PgServer is faster) for:

- single rows: N one-row INSERTs over one psycopg connection in autocommit,
  the values bound on the client (simple query protocol on both sides);
- bulk: one INSERT ... SELECT of N rows from generate_series.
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


def single_rows(dsn, n):
    with psycopg.connect(dsn, autocommit=True, cursor_factory=psycopg.ClientCursor) as conn:
        conn.execute("SET synchronous_commit = off")
        conn.execute("DROP TABLE IF EXISTS bench")
        conn.execute(TABLE)
        cur = conn.cursor()
        start = time.perf_counter()
        for i in range(n):
            cur.execute("INSERT INTO bench (a, b) VALUES (%s, %s)", (i, f"row{i}"))
        elapsed = time.perf_counter() - start
        return n / elapsed


def bulk(dsn, n):
    with psycopg.connect(dsn, autocommit=True, cursor_factory=psycopg.ClientCursor) as conn:
        conn.execute("SET synchronous_commit = off")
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
    args = parser.parse_args()

    import _morvalen_server

    with tempfile.TemporaryDirectory(prefix="pg-insert-bench-") as tmp, PgOracle() as pg:
        with psycopg.connect(pg.dsn(), autocommit=True) as conn:
            conn.execute("ALTER SYSTEM SET synchronous_commit = off")
            conn.execute("SELECT pg_reload_conf()")
        server = _morvalen_server.PgServer(os.path.join(tmp, "data"))
        try:
            for name, run, target in (("single-row INSERT", single_rows, 0.7),
                                      ("INSERT ... SELECT", bulk, 0.5)):
                ours = run(server.dsn, args.rows)
                theirs = run(pg.dsn(), args.rows)
                print(f"{name:18s} PgServer {ours:10.0f} rows/s  PostgreSQL {theirs:10.0f} rows/s"
                      f"  ratio {ours / theirs:5.2f} (target {target})")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
