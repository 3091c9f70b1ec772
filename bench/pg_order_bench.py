#!/usr/bin/python3
"""ORDER BY over stored dates and jsonb numbers in PgServer beside PostgreSQL 15.

Run by hand (not by CI), with a Release build of the Python server module:

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_order_bench.py \
        [--rows 1000000] [--only date|jsonb] [--runs 5] [--work-mem 256MB]

Starts a PgServer over a temporary directory in a process of its own, as
PostgreSQL's server is, and a throwaway PostgreSQL 15 (tests/oracle's
PgOracle: 127.0.0.1, a temporary directory, stopped by PID), and loads
the same rows into both with COPY: a date column (mostly years 1900 to
2099, one row in a hundred a BC date or a five-digit year, which the
store holds as text beside the ordinary dates) and a jsonb column of
numbers with two or three fraction digits. It times SELECT d FROM t ORDER BY d
and SELECT j FROM t ORDER BY j, all rows fetched as text through psycopg in
autocommit, checks both give the same rows in the same order, and prints
the times and the ratio (PgServer time / PostgreSQL time; the target is 1.5
or less).

Both servers are timed alike, in one sitting: each query runs once on each
side untimed (warming both servers' caches, and giving the rows compared),
then --runs rounds, each timing PgServer then PostgreSQL, so that a spell
of load on the machine falls on both sides rather than on one. Every run
starts with the previous result freed and Python's collector off, so only
the query and the fetch are in the time. The figures are each side's best
run and their ratio, and the median of the rounds' own ratios.
"""

import argparse
import gc
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402
from pg_callgrind_bench import stop_child  # noqa: E402

RUNS = 5
TABLE = "CREATE TABLE ob (id int4 PRIMARY KEY, d date, j jsonb)"
QUERIES = {
    "date": "SELECT d FROM ob ORDER BY d",
    "jsonb": "SELECT j FROM ob ORDER BY j",
}


# PgServer in a process of its own, as PostgreSQL's backends are: in the
# benchmark's own process its threads would share the client's heap and
# the client would share the server's.
SERVER_CHILD = """
import sys, _morvalen_server
server = _morvalen_server.PgServer(sys.argv[1])
print("dsn", server.dsn, flush=True)
sys.stdin.readline()
server.stop()
"""


def start_server(data_dir):
    """A PgServer over `data_dir` in a child interpreter, and its DSN."""
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CHILD, data_dir],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("dsn "):
        proc.kill()
        proc.wait()
        raise SystemExit("PgServer did not start")
    return proc, line.split(" ", 1)[1].strip()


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


def fetch(conn, query):
    """The rows' text as each server sends it, not Python's parse of it."""
    cur = conn.cursor()
    cur.execute(query)
    res = cur.pgresult
    rows = [res.get_value(r, 0) for r in range(res.ntuples)]
    cur.close()
    return rows


def timed_once(conn, query):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        rows = fetch(conn, query)
        elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del rows
    return elapsed


def compare(our_dsn, their_dsn, query, runs):
    """(our best, their best, median of the rounds' ratios, same rows)."""
    with psycopg.connect(our_dsn, autocommit=True) as ours, \
            psycopg.connect(their_dsn, autocommit=True) as theirs:
        same = fetch(ours, query) == fetch(theirs, query)
        our_times, their_times = [], []
        for _ in range(runs):
            our_times.append(timed_once(ours, query))
            their_times.append(timed_once(theirs, query))
    ratios = [a / b for a, b in zip(our_times, their_times)]
    return min(our_times), min(their_times), statistics.median(ratios), same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--only", choices=sorted(QUERIES))
    parser.add_argument("--runs", type=int, default=RUNS)
    # PostgreSQL's default work_mem (4MB) sorts the million rows on disk;
    # given enough, it sorts them in memory, as PgServer always does.
    parser.add_argument("--work-mem", help="PostgreSQL's work_mem, such as 256MB")
    args = parser.parse_args()

    lines = rows(args.rows)
    settings = {"work_mem": args.work_mem} if args.work_mem else {}
    with tempfile.TemporaryDirectory(prefix="pg-order-bench-") as tmp, \
            PgOracle(settings=settings) as pg:
        proc, dsn = start_server(os.path.join(tmp, "data"))
        try:
            load(dsn, lines)
            load(pg.dsn(), lines)
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                conn.execute("VACUUM ANALYZE ob")
            for name, query in QUERIES.items():
                if args.only and name != args.only:
                    continue
                ours, theirs, median, same = compare(dsn, pg.dsn(), query, args.runs)
                print(f"ORDER BY over {args.rows} {name} values: PgServer {ours * 1000:8.1f} ms  "
                      f"PostgreSQL {theirs * 1000:8.1f} ms  ratio {ours / theirs:5.2f} "
                      f"(median of {args.runs} rounds {median:5.2f}; target 1.5)"
                      f"{'' if same else '  ROWS DIFFER'}")
        finally:
            stop_child(proc)

if __name__ == "__main__":
    main()
