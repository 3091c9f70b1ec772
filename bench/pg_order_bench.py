#!/usr/bin/python3
"""ORDER BY over stored dates and jsonb numbers in PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_order_bench.py \
        [--rows 1000000] [--only date|jsonb]

Starts a PgServer over a temporary directory and a throwaway PostgreSQL 15
(tests/oracle's PgOracle: 127.0.0.1, a temporary directory, stopped by PID)
and loads the same rows into both with COPY: a date column (mostly years
1900 to 2099, one row in a hundred a BC date or a five-digit year, which
the store holds as text beside the ordinary dates) and a jsonb column of
numbers with two or three fraction digits. It times SELECT d FROM t ORDER BY d
and SELECT j FROM t ORDER BY j (best of three, all rows fetched through
psycopg in autocommit, simple query protocol), checks both give the same
rows in the same order, and prints the times and the ratio (PgServer time /
PostgreSQL time; the target is 1.5 or less).
"""

import argparse
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402

RUNS = 3
TABLE = "CREATE TABLE ob (id int4 PRIMARY KEY, d date, j jsonb)"
QUERIES = {
    "date": "SELECT d FROM ob ORDER BY d",
    "jsonb": "SELECT j FROM ob ORDER BY j",
}


def rows(count):
    rnd = random.Random(20240101)
    out = []
    for i in range(1, count + 1):
        pick = rnd.random()
        if pick < 0.005:
            d = f"{rnd.randint(1, 4000):04d}-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d} BC"
        elif pick < 0.01:
            d = f"{rnd.randint(10000, 20000)}-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}"
        else:
            d = f"{rnd.randint(1900, 2099)}-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d}"
        # Distinct numbers (7919 steps through the residues of the prime
        # 1000003), so that the order of the rows is the one order; two or
        # three fraction digits.
        k = (i * 7919) % 1000003
        j = f"{k // 100}.{k % 100:02d}"
        if rnd.random() < 0.5:
            j += str(rnd.randint(1, 9))
        if rnd.random() < 0.5:
            j = "-" + j
        out.append(f"{i}\t{d}\t{j}\n")
    return out


def load(dsn, lines):
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS ob")
        conn.execute(TABLE)
        with conn.cursor() as cur:
            with cur.copy("COPY ob (id, d, j) FROM STDIN") as copy:
                for start in range(0, len(lines), 10000):
                    copy.write("".join(lines[start:start + 10000]))


def timed(dsn, query):
    best = None
    result = None
    with psycopg.connect(dsn, autocommit=True) as conn:
        for _ in range(RUNS):
            start = time.perf_counter()
            cur = conn.cursor()
            cur.execute(query)
            # The text each server sends, not Python's parse of it.
            res = cur.pgresult
            result = [res.get_value(r, 0) for r in range(res.ntuples)]
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--only", choices=sorted(QUERIES))
    args = parser.parse_args()

    import _morvalen_server

    lines = rows(args.rows)
    with tempfile.TemporaryDirectory(prefix="pg-order-bench-") as tmp, PgOracle() as pg:
        server = _morvalen_server.PgServer(os.path.join(tmp, "data"))
        try:
            load(server.dsn, lines)
            load(pg.dsn(), lines)
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                conn.execute("VACUUM ANALYZE ob")
            for name, query in QUERIES.items():
                if args.only and name != args.only:
                    continue
                ours, our_rows = timed(server.dsn, query)
                theirs, their_rows = timed(pg.dsn(), query)
                same = our_rows == their_rows
                print(f"ORDER BY over {args.rows} {name} values: PgServer {ours * 1000:8.1f} ms  "
                      f"PostgreSQL {theirs * 1000:8.1f} ms  ratio {ours / theirs:5.2f} "
                      f"(target 1.5){'' if same else '  ROWS DIFFER'}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
