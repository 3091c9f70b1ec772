#!/usr/bin/python3
"""Simple-query round trips: PgServer against PostgreSQL 15.

Run by hand (not by CI), with Debian's psycopg 3 and a built
_morvalen_server (a Release build for numbers worth reading):

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_simple_query_bench.py
    ... --queries 2000 --rounds 3
    ... --extended

One psycopg connection per server (autocommit, and never preparing, so
every query is one Query message answered up to ReadyForQuery) runs

    SELECT g FROM generate_series(1,100) g

the given number of times against PgServer (a temporary store) and against
a throwaway PostgreSQL 15 (tests/oracle's PgOracle: Debian's server
binaries, 127.0.0.1, a temporary directory, stopped by PID) in the same
run. It prints queries per second for both and their ratio (PgServer /
PostgreSQL; above 1.0 PgServer is faster). The first result of each side is
checked against the expected hundred rows before anything is timed.

With --extended the series' upper bound is a bound parameter instead, so
psycopg sends each query as Parse, Bind, Describe of the portal, Execute
and Sync (still never prepared): the round trip of a driver's execute with
parameters, whose Describe a server answers from the statement's plan.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402

QUERY = "SELECT g FROM generate_series(1,100) g"
QUERY_BOUND = "SELECT g FROM generate_series(1,%s) g"
EXPECTED = [(g,) for g in range(1, 101)]


def queries_per_second(dsn, count, rounds, extended):
    """The best of `rounds` timed loops of `count` queries on one connection."""
    query, params = (QUERY_BOUND, (100,)) if extended else (QUERY, None)
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10, prepare_threshold=None) as conn:
        cur = conn.cursor()
        rows = cur.execute(query, params).fetchall()
        if rows != EXPECTED:
            raise SystemExit(f"{dsn}: unexpected result {rows[:3]}... ({len(rows)} rows)")
        for _ in range(min(count, 200)):  # warm caches and connections
            cur.execute(query, params).fetchall()
        best = 0.0
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(count):
                cur.execute(query, params).fetchall()
            elapsed = time.perf_counter() - start
            best = max(best, count / elapsed)
        return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--extended", action="store_true",
                        help="bind the upper bound: Parse, Bind, Describe, Execute per query")
    args = parser.parse_args()

    import _morvalen_server

    store_dir = tempfile.mkdtemp(prefix="pg-simple-query-bench-")
    server = _morvalen_server.PgServer(os.path.join(store_dir, "data"))
    try:
        with PgOracle() as pg:
            ours = queries_per_second(server.dsn, args.queries, args.rounds, args.extended)
            theirs = queries_per_second(pg.dsn(), args.queries, args.rounds, args.extended)
    finally:
        server.stop()
        shutil.rmtree(store_dir, ignore_errors=True)

    shown = QUERY_BOUND % 100 + " (bound, extended protocol)" if args.extended else QUERY
    print(f"query: {shown}  ({args.queries} per round, best of {args.rounds})")
    print(f"PgServer       {ours:10.0f} queries/s")
    print(f"PostgreSQL 15  {theirs:10.0f} queries/s")
    print(f"ratio          {ours / theirs:10.2f}x")


if __name__ == "__main__":
    main()
