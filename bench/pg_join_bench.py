#!/usr/bin/python3
"""An inner join of a large table with a smaller one on the smaller's
primary key: PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_join_bench.py \
        [--rows 1000000] [--small 100000] [--sync on|off|both]

Starts a PgServer over a temporary directory (in this process) and a
throwaway PostgreSQL 15 (tests/oracle's PgOracle: 127.0.0.1, a temporary
directory, stopped by PID), loads the same rows into both (big: id, s_id
into small's ids, v; small: id, name), and times

    SELECT b.id, b.v, s.name FROM big b JOIN small s ON s.id = b.s_id WHERE b.v < 100

fetched whole (best of three), then the same with LIMIT 10 (best of ten,
the slowest beside it), all through psycopg in autocommit: the first runs
with the simple query protocol, the later ones prepared, as psycopg
prepares a statement it has run five times. The results are checked
equal; the times, the ratio (PostgreSQL time / PgServer time; 1.0 is as
fast) and how much this process's peak resident memory grew during the
LIMIT runs are printed.

--sync on runs the statements with durable commits on both sides
(PostgreSQL's synchronous_commit on, with fsync on; PgServer's default),
--sync off with both asynchronous (each session sets synchronous_commit
off); --sync both (the default) runs each in turn, the LIMIT runs of both
first, so that each mode's memory growth is its own.
"""

import argparse
import os
import resource
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402

CHUNK = 100000
SCHEMA = ["CREATE TABLE small (id int4 PRIMARY KEY, name text)",
          "CREATE TABLE big (id int4 PRIMARY KEY, s_id int4, v int4)"]
QUERY = "SELECT b.id, b.v, s.name FROM big b JOIN small s ON s.id = b.s_id WHERE b.v < 100"
LIMITED = QUERY + " LIMIT 10"


def load(dsn, rows, small):
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS big")
        conn.execute("DROP TABLE IF EXISTS small")
        for statement in SCHEMA:
            conn.execute(statement)
        for first in range(1, small + 1, CHUNK):
            last = min(first + CHUNK - 1, small)
            conn.execute(f"INSERT INTO small SELECT i, 'name ' || i "
                         f"FROM generate_series({first}, {last}) i")
        for first in range(1, rows + 1, CHUNK):
            last = min(first + CHUNK - 1, rows)
            conn.execute(f"INSERT INTO big SELECT i, (i::int8 * 7919) % {small} + 1, i % 1000 "
                         f"FROM generate_series({first}, {last}) i")


def best_of(dsn, sql, runs, sync):
    """(best time, slowest time, rows of the last run)."""
    times = []
    result = None
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(f"SET synchronous_commit = {sync}")
        for _ in range(runs):
            start = time.perf_counter()
            result = conn.execute(sql).fetchall()
            times.append(time.perf_counter() - start)
    return min(times), max(times), result


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--small", type=int, default=100000)
    parser.add_argument("--sync", choices=("on", "off", "both"), default="both")
    args = parser.parse_args()
    modes = ("on", "off") if args.sync == "both" else (args.sync,)

    import _morvalen_server

    with (tempfile.TemporaryDirectory(prefix="pg-join-bench-") as tmp,
          PgOracle(settings={"fsync": "on"}) as pg):
        server = _morvalen_server.PgServer(os.path.join(tmp, "data"))
        try:
            load(server.dsn, args.rows, args.small)
            load(pg.dsn(), args.rows, args.small)
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                conn.execute("VACUUM ANALYZE big")
                conn.execute("VACUUM ANALYZE small")

            # LIMIT first, so that the peak it leaves is its own.
            limited = {}
            for sync in modes:
                before = peak_rss_mib()
                ours = best_of(server.dsn, LIMITED, 10, sync)
                grown = peak_rss_mib() - before
                limited[sync] = (ours, best_of(pg.dsn(), LIMITED, 10, sync), grown)
            for sync in modes:
                ours, _, our_rows = best_of(server.dsn, QUERY, 3, sync)
                theirs, _, their_rows = best_of(pg.dsn(), QUERY, 3, sync)
                (ours_limit, ours_slowest, our_first), (theirs_limit, _, their_first), grown = \
                    limited[sync]
                assert sorted(our_rows) == sorted(their_rows), "results differ"
                assert len(our_first) == len(their_first) == min(10, len(their_rows))
                assert set(our_first) <= set(their_rows), "LIMIT rows not in the join"
                print(f"sync {sync:3s} join of {args.rows} with {args.small} rows, "
                      f"{len(our_rows)} rows out: PgServer {ours * 1000:8.1f} ms  "
                      f"PostgreSQL {theirs * 1000:8.1f} ms  ratio {theirs / ours:5.2f} "
                      f"(target 0.5)")
                print(f"sync {sync:3s} ... LIMIT 10: PgServer {ours_limit * 1000:8.2f} ms "
                      f"(slowest {ours_slowest * 1000:.2f})  "
                      f"PostgreSQL {theirs_limit * 1000:8.2f} ms  "
                      f"ratio {theirs_limit / ours_limit:5.2f} (target: under 10 ms); "
                      f"peak memory grew {grown:.1f} MiB over the LIMIT runs")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
