#!/usr/bin/python3
"""$lookup + $unwind + $group on morvald beside the same join on PostgreSQL 15.

1,000,000 orders against 100,000 customers with an index on the foreign
field, grouped by the customers' region (50 groups, so that moving the
result does not dominate). PostgreSQL runs the join over JSONB columns with
an expression index, plus GROUP BY. Both times and their ratio are printed,
then the time of the scan path (no index) against 10,000 customers.

The join runs once untimed on each side first (PostgreSQL's first scan
after the load sets its tuples' hint bits; morvald's fills the engine's
cache), then --runs timed turns alternating between the two servers, so
that a busy moment of the machine falls on both sides alike. The best turn
of each side makes the ratio; the median turns, and the median of the
turns' own ratios (each morvald turn over the PostgreSQL turn just before
it), are printed beside it to show the spread.

Run by hand against an optimised build:
    MORVALD=build/release/daemon/morvald bench/aggregate_lookup.py [--orders N]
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
from turns import alternating, timed  # noqa: E402

REGIONS = 50
BATCH = 10000

PIPELINE = [
    {"$lookup": {"from": "customers", "localField": "cid", "foreignField": "cid", "as": "c"}},
    {"$unwind": "$c"},
    {"$group": {"_id": "$c.region", "total": {"$sum": "$amount"}}},
]

PG_QUERY = (
    "SELECT c.doc->>'region', sum((o.doc->>'amount')::bigint) "
    "FROM orders o JOIN customers c ON (o.doc->'cid') = (c.doc->'cid') GROUP BY 1"
)


def order_doc(i, customers):
    return {"_id": i, "cid": (i * 7919) % customers, "amount": i % 100}


def customer_doc(i):
    return {"_id": i, "cid": i, "region": "r%d" % (i % REGIONS)}


def best_of(fn, runs):
    times = []
    for _ in range(runs):
        timed(fn, times)
    return min(times)


def load_morvald(db, orders, customers, small):
    for name, count, make in (
        ("orders", orders, lambda i: order_doc(i, customers)),
        ("customers", customers, customer_doc),
        ("customers_small", small, customer_doc),
    ):
        for start in range(0, count, BATCH):
            db[name].insert_many([make(i) for i in range(start, min(count, start + BATCH))],
                                 ordered=False)
    db.customers.create_index("cid")


def load_pg(conn, orders, customers):
    with conn.cursor() as cur:
        cur.execute("CREATE TABLE orders (doc jsonb)")
        cur.execute("CREATE TABLE customers (doc jsonb)")
        cur.execute(
            "INSERT INTO orders SELECT jsonb_build_object('_id', i, 'cid', (i::bigint * 7919) %% %s, "
            "'amount', i %% 100) FROM generate_series(0, %s - 1) i", (customers, orders))
        cur.execute(
            "INSERT INTO customers SELECT jsonb_build_object('_id', i, 'cid', i, "
            "'region', 'r' || (i %% %s)) FROM generate_series(0, %s - 1) i",
            (REGIONS, customers))
        cur.execute("CREATE INDEX customers_cid ON customers ((doc->'cid'))")
        cur.execute("ANALYZE")
    conn.commit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, default=1_000_000)
    parser.add_argument("--customers", type=int, default=100_000)
    parser.add_argument("--small", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=5, help="timed turns per side")
    args = parser.parse_args()
    if not os.environ.get("MORVALD"):
        os.environ["MORVALD"] = os.path.join(ROOT, "build", "release", "daemon", "morvald")

    import psycopg
    from conftest import Daemon

    with tempfile.TemporaryDirectory(prefix="agg-lookup-bench-") as tmp, PgOracle() as pg:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            db = client.bench
            load_morvald(db, args.orders, args.customers, args.small)
            agg = lambda pipeline: list(  # noqa: E731
                db.orders.aggregate(pipeline, allowDiskUse=True, batchSize=1000))
            with psycopg.connect(pg.dsn()) as conn:
                load_pg(conn, args.orders, args.customers)
                mv, pg_times, mv_rows, pg_rows = alternating(
                    args.runs, lambda: agg(PIPELINE), lambda: conn.execute(PG_QUERY).fetchall())
            assert len(mv_rows) == len(pg_rows) == REGIONS, (len(mv_rows), len(pg_rows))
            assert sorted((r["_id"], r["total"]) for r in mv_rows) == sorted(
                (region, int(total)) for region, total in pg_rows)

            scan = [dict(PIPELINE[0]["$lookup"], **{"from": "customers_small"})]
            scan_pipeline = [{"$lookup": scan[0]}] + PIPELINE[1:]
            scan_time = best_of(lambda: agg(scan_pipeline), 3)
            client.close()
        finally:
            daemon.stop()

    print(f"orders {args.orders}, customers {args.customers} (indexed), {REGIONS} groups; "
          f"best and median of {args.runs} alternating turns per side")
    print(f"  morvald    {min(mv) * 1000:10.1f} ms  (median {statistics.median(mv) * 1000:.1f})")
    print(f"  postgres15 {min(pg_times) * 1000:10.1f} ms  "
          f"(median {statistics.median(pg_times) * 1000:.1f})")
    paired = statistics.median(m / p for m, p in zip(mv, pg_times))
    print(f"  ratio      {min(mv) / min(pg_times):10.2f}x (target <= 1.2x; medians "
          f"{statistics.median(mv) / statistics.median(pg_times):.2f}x, per turn {paired:.2f}x)")
    print(f"scan path, {args.small} customers, no index: {scan_time * 1000:.1f} ms")


if __name__ == "__main__":
    main()
