#!/usr/bin/python3
"""$bucket and $bucketAuto on morvald beside the same grouping on PostgreSQL 15.

1,000,000 stored documents {_id, v, u, x}: v in 0..999, u distinct, x in
0..99. $bucket groups v by 20 boundaries with $sum and $avg of x; PostgreSQL
runs width_bucket over the same thresholds with GROUP BY on JSONB. $bucketAuto
cuts the distinct u into 20 buckets; PostgreSQL numbers the ordered values
with ntile(20) and groups by that. Both times and their ratios are printed.

Each query runs once untimed on each side first (PostgreSQL's first scan
after the load sets its tuples' hint bits and reads the table into its
buffers; morvald's fills the engine's cache), then --runs timed turns that
alternate between the two servers, so that a busy moment of the machine
falls on both sides alike. The best turn of each side makes the ratio; the
median turns, and the median of the turns' own ratios (each morvald turn
over the PostgreSQL turn just before it), are printed beside it to show the
spread.

Run by hand against an optimised build:
    MORVALD=build/release/daemon/morvald bench/aggregate_buckets.py [--docs N]
Both servers are started here on 127.0.0.1 in temporary directories and
stopped by their PIDs.
"""
import argparse
import os
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from pg_oracle import PgOracle  # noqa: E402
from turns import alternating  # noqa: E402

BATCH = 10000
BOUNDARIES = [i * 53 for i in range(20)]  # 0 .. 1007: every v in 0..999 has a range

BUCKET = [{"$bucket": {"groupBy": "$v", "boundaries": BOUNDARIES,
                       "output": {"total": {"$sum": "$x"}, "mean": {"$avg": "$x"}}}}]
BUCKET_AUTO = [{"$bucketAuto": {"groupBy": "$u", "buckets": 20}}]

PG_BUCKET = (
    "SELECT width_bucket((doc->>'v')::int, ARRAY[{}]) b, sum((doc->>'x')::int), "
    "avg((doc->>'x')::int) FROM docs GROUP BY b ORDER BY b".format(
        ",".join(str(b) for b in BOUNDARIES)))
PG_BUCKET_AUTO = (
    "SELECT min(u), max(u), count(*) FROM (SELECT (doc->>'u')::int u, "
    "ntile(20) OVER (ORDER BY (doc->>'u')::int) n FROM docs) t GROUP BY n ORDER BY n")


def make_doc(i):
    return {"_id": i, "v": i % 1000, "u": i, "x": i % 100}


def load_pg(conn, docs):
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE docs (doc jsonb)")
        cur.execute(
            "INSERT INTO docs SELECT jsonb_build_object('_id', i, 'v', i %% 1000, 'u', i, "
            "'x', i %% 100) FROM generate_series(0, %s - 1) i", (docs,))
        cur.execute("ANALYZE")
    conn.commit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5, help="timed turns per side")
    args = parser.parse_args()
    if not os.environ.get("MORVALD"):
        os.environ["MORVALD"] = os.path.join(ROOT, "build", "release", "daemon", "morvald")

    import psycopg
    from conftest import Daemon

    with tempfile.TemporaryDirectory(prefix="agg-buckets-bench-") as tmp, PgOracle() as pg:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            db = client.bench
            for start in range(0, args.docs, BATCH):
                db.docs.insert_many(
                    [make_doc(i) for i in range(start, min(args.docs, start + BATCH))],
                    ordered=False)
            agg = lambda pipeline: list(db.docs.aggregate(pipeline))  # noqa: E731
            with psycopg.connect(pg.dsn()) as conn:
                load_pg(conn, args.docs)
                pg_query = lambda sql: conn.execute(sql).fetchall()  # noqa: E731
                mv_bucket, pg_bucket, rows, pg_rows = alternating(
                    args.runs, lambda: agg(BUCKET), lambda: pg_query(PG_BUCKET))
                mv_auto, pg_auto, auto_rows, pg_auto_rows = alternating(
                    args.runs, lambda: agg(BUCKET_AUTO), lambda: pg_query(PG_BUCKET_AUTO))
            assert [r["total"] for r in rows] == [int(t) for _, t, _ in pg_rows], "bucket sums"
            assert [r["count"] for r in auto_rows] == [c for _, _, c in pg_auto_rows], "counts"
            client.close()
        finally:
            daemon.stop()

    print(f"{args.docs} documents, best and median of {args.runs} alternating turns per side")
    for name, mv, pg in (("$bucket, 20 boundaries", mv_bucket, pg_bucket),
                         ("$bucketAuto, 20 buckets", mv_auto, pg_auto)):
        print(f"{name}")
        print(f"  morvald    {min(mv) * 1000:10.1f} ms  (median {statistics.median(mv) * 1000:.1f})")
        print(f"  postgres15 {min(pg) * 1000:10.1f} ms  (median {statistics.median(pg) * 1000:.1f})")
        paired = statistics.median(m / p for m, p in zip(mv, pg))
        print(f"  ratio      {min(mv) / min(pg):10.2f}x (target <= 1.0x; medians "
              f"{statistics.median(mv) / statistics.median(pg):.2f}x, per turn {paired:.2f}x)")


if __name__ == "__main__":
    main()
