#!/usr/bin/python3
"""$setWindowFields and $group with $topN on morvald beside PostgreSQL 15.

1,000,000 stored documents {_id, p, x, v}: p in 0..16 (the partition), x a
scrambled distinct number (the sort key) and v in 0..99. The window query
computes $rank, a running $sum of v and an $avg of v over documents
[-10, 0] in every partition sorted by x, keeps rank <= 3 and counts; the
PostgreSQL query computes rank(), sum() OVER (... ROWS UNBOUNDED PRECEDING)
and avg() OVER (... ROWS BETWEEN 10 PRECEDING AND CURRENT ROW) over JSONB
under the same filter and count. The top-N query keeps the three greatest
x of each partition: $topN in $group, and row_number() <= 3 on PostgreSQL.
The frame query runs over one partition of 60,000 documents {_id, x, v}
sorted by x: a $sum of v over documents ["current", "unbounded"] (bounded
below only) beside the same $sum over ["unbounded", "current"] (a running
sum), each totalled by $group, and ROWS BETWEEN CURRENT ROW AND UNBOUNDED
FOLLOWING on PostgreSQL. Both times and their ratios are printed, and the
ratio of the bounded-below frame to the running sum.

Run by hand against an optimised build:
    MORVALD=build/release/daemon/morvald bench/aggregate_windows.py [--docs N]
Both servers are started here on 127.0.0.1 in temporary directories and
stopped by their PIDs.
"""
import argparse
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from pg_oracle import PgOracle  # noqa: E402

BATCH = 10000
RUNS = 3
PARTITIONS = 17
SCRAMBLE = 7919  # prime: i * SCRAMBLE mod SPREAD is distinct for i < SPREAD
SPREAD = 1000003

WINDOWS = [
    {"$setWindowFields": {
        "partitionBy": "$p", "sortBy": {"x": 1},
        "output": {
            "r": {"$rank": {}},
            "s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
            "a": {"$avg": "$v", "window": {"documents": [-10, 0]}},
        }}},
    {"$match": {"r": {"$lte": 3}}},
    {"$count": "n"},
]
FRAME_DOCS = 60000


def frame_pipeline(bounds):
    return [
        {"$setWindowFields": {
            "sortBy": {"x": 1},
            "output": {"s": {"$sum": "$v", "window": {"documents": bounds}}}}},
        {"$group": {"_id": None, "t": {"$sum": "$s"}}},
    ]


TO_END = frame_pipeline(["current", "unbounded"])
RUNNING = frame_pipeline(["unbounded", "current"])
PG_TO_END = (
    "SELECT sum(s) FROM (SELECT sum((doc->>'v')::int) OVER (ORDER BY (doc->>'x')::int "
    "ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) s FROM one) q")
TOP_N = [{"$group": {"_id": "$p", "top": {"$topN": {"n": 3, "sortBy": {"x": -1}, "output": "$v"}}}}]

COLUMNS = "(doc->>'p')::int p, (doc->>'x')::int x, (doc->>'v')::int v"
PG_WINDOWS = (
    "SELECT count(*) FROM (SELECT rank() OVER w r, "
    "sum(v) OVER (w ROWS UNBOUNDED PRECEDING) s, "
    "avg(v) OVER (w ROWS BETWEEN 10 PRECEDING AND CURRENT ROW) a "
    f"FROM (SELECT {COLUMNS} FROM docs) t WINDOW w AS (PARTITION BY p ORDER BY x)) q "
    "WHERE r <= 3")
PG_TOP_N = (
    "SELECT p, array_agg(v ORDER BY n) FROM (SELECT p, v, row_number() OVER "
    f"(PARTITION BY p ORDER BY x DESC) n FROM (SELECT {COLUMNS} FROM docs) t) q "
    "WHERE n <= 3 GROUP BY p")


def make_doc(i):
    return {"_id": i, "p": i % PARTITIONS, "x": i * SCRAMBLE % SPREAD, "v": i % 100}


def running_total():
    """The total of the running sums over the frame query's documents."""
    total = running = 0
    for _x, v in sorted((i * SCRAMBLE % SPREAD, i % 100) for i in range(FRAME_DOCS)):
        running += v
        total += running
    return total


def best_of(fn):
    best = None
    result = None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def load_pg(conn, docs):
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE docs (doc jsonb)")
        cur.execute(
            "INSERT INTO docs SELECT jsonb_build_object('_id', i, 'p', i %% %s, "
            "'x', i::bigint * %s %% %s, 'v', i %% 100) FROM generate_series(0, %s - 1) i",
            (PARTITIONS, SCRAMBLE, SPREAD, docs))
        cur.execute("CREATE TABLE one (doc jsonb)")
        cur.execute(
            "INSERT INTO one SELECT jsonb_build_object('_id', i, 'x', i::bigint * %s %% %s, "
            "'v', i %% 100) FROM generate_series(0, %s - 1) i",
            (SCRAMBLE, SPREAD, FRAME_DOCS))
        cur.execute("ANALYZE")
    conn.commit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    args = parser.parse_args()
    if not os.environ.get("MORVALD"):
        os.environ["MORVALD"] = os.path.join(ROOT, "build", "release", "daemon", "morvald")

    import psycopg
    from conftest import Daemon

    with tempfile.TemporaryDirectory(prefix="agg-windows-bench-") as tmp, PgOracle() as pg:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            db = client.bench
            for start in range(0, args.docs, BATCH):
                db.docs.insert_many(
                    [make_doc(i) for i in range(start, min(args.docs, start + BATCH))],
                    ordered=False)
            db.one.insert_many([{"_id": i, "x": i * SCRAMBLE % SPREAD, "v": i % 100}
                                for i in range(FRAME_DOCS)], ordered=False)
            with psycopg.connect(pg.dsn()) as conn:
                load_pg(conn, args.docs)
                pg_win, pg_count = best_of(lambda: conn.execute(PG_WINDOWS).fetchone()[0])
                pg_top, pg_rows = best_of(lambda: conn.execute(PG_TOP_N).fetchall())
                pg_end, pg_total = best_of(lambda: conn.execute(PG_TO_END).fetchone()[0])

            agg = lambda pipeline: list(db.docs.aggregate(pipeline))  # noqa: E731
            mv_win, rows = best_of(lambda: agg(WINDOWS))
            assert rows == [{"n": pg_count}], (rows, pg_count)
            mv_top, top_rows = best_of(lambda: agg(TOP_N))
            assert {r["_id"]: r["top"] for r in top_rows} == dict(pg_rows), "top-N"
            one = lambda pipeline: list(db.one.aggregate(pipeline))  # noqa: E731
            mv_end, end_rows = best_of(lambda: one(TO_END))
            assert end_rows[0]["t"] == pg_total, (end_rows, pg_total)
            mv_run, run_rows = best_of(lambda: one(RUNNING))
            assert run_rows[0]["t"] == running_total(), run_rows
            client.close()
        finally:
            daemon.stop()

    print(f"{args.docs} documents in {PARTITIONS} partitions")
    for name, mv, pg, target in (
            ("$setWindowFields rank, running sum, avg [-10, 0]", mv_win, pg_win, 1.2),
            ("$group $topN 3 per partition", mv_top, pg_top, None)):
        print(name)
        print(f"  morvald    {mv * 1000:10.1f} ms")
        print(f"  postgres15 {pg * 1000:10.1f} ms")
        goal = f" (target <= {target}x)" if target else ""
        print(f"  ratio      {mv / pg:10.2f}x{goal}")
    print(f"$setWindowFields $sum over [\"current\", \"unbounded\"], one partition of "
          f"{FRAME_DOCS} documents")
    print(f"  morvald    {mv_end * 1000:10.1f} ms")
    print(f"  postgres15 {pg_end * 1000:10.1f} ms")
    print(f"  ratio      {mv_end / pg_end:10.2f}x")
    print(f"  running sum [\"unbounded\", \"current\"] on morvald {mv_run * 1000:10.1f} ms")
    print(f"  frame / running sum {mv_end / mv_run:10.2f}x (target <= 3x)")


if __name__ == "__main__":
    main()
