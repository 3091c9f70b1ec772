#!/usr/bin/python3
"""delete_many over an indexed range on morvald beside DELETE with the same
index on PostgreSQL 15, in rounds large enough to time steadily.

Both servers hold the documents of perf_vs_postgres.py (`k` spreads over
1,000 values; PostgreSQL holds them as JSONB beside a bigint key, indexed
on doc -> 'k'), --docs of them (default 1,000,000). Each round removes a
tenth of the documents, a range of 100 values of `k` the rounds before it
left alone, first on PostgreSQL and then on morvald, so that a busy moment
of the machine falls on both sides of a round alike. Every round's times
and ratio are printed (throughput, morvald over PostgreSQL: above 1.0
morvald is faster), then the ratio of the best rounds and the median of
the rounds' own ratios. The rounds start after a checkpoint on each side
(fsync; CHECKPOINT); later rounds meet pages that earlier rounds left their
removals on, on both sides.

Beside each round's times goes the CPU time each server spent while its
own delete ran (every morvald thread; the postmaster and its children),
and the median of the rounds' CPU ratios ends the run. morvald's count
takes in the engine's own threads too: a round that writes out the pages
an earlier round changed (eviction of dirty pages, the oplog's pruning)
shows there as CPU the statement itself did not spend.

With --unique-name both sides also hold a unique index on `name` (on
PostgreSQL over doc ->> 'name'), whose entries and claims morvald's delete
removes too.

Run by hand (not by CI), with Debian's pymongo and psycopg 3:

    /usr/bin/python3 bench/delete_vs_postgres.py --morvald build/rel/daemon/morvald [--docs N]
        [--rounds 4] [--unique-name]

morvald runs as in perf_vs_postgres.py (a 2 GB cache, writes acknowledged
before they are durable) against synchronous_commit=off; PostgreSQL runs
with fsync on. Both are started here on 127.0.0.1 in temporary directories
and stopped by their PIDs.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402
from pymongo import ASCENDING, MongoClient  # noqa: E402

from perf_vs_postgres import PAYLOAD, Morvald, make_doc, morvald_cpu, postgres_cpu  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402


def load(coll, conn, n, unique_name):
    for start in range(0, n, 1000):
        coll.insert_many([make_doc(i) for i in range(start, min(n, start + 1000))], ordered=True)
    coll.create_index([("k", ASCENDING)])
    if unique_name:
        coll.create_index([("name", ASCENDING)], unique=True)
    # The same documents as perf_vs_postgres.py's pg_doc, built in the server.
    conn.execute("CREATE TABLE docs (id bigint PRIMARY KEY, doc jsonb NOT NULL)")
    conn.execute(
        "INSERT INTO docs SELECT i, jsonb_build_object('k', i %% 1000, 'name', "
        "'user' || lpad(i::text, 9, '0'), 'n', i, 'payload', %s::text) "
        "FROM generate_series(0, %s - 1) i", (PAYLOAD, n))
    conn.execute("CREATE INDEX docs_k ON docs ((doc -> 'k'))")
    if unique_name:
        conn.execute("CREATE UNIQUE INDEX docs_name ON docs ((doc ->> 'name'))")
    conn.execute("VACUUM ANALYZE docs")
    # Both start the rounds from a checkpoint, not in the middle of writing
    # out what the load left in memory.
    coll.database.client.admin.command("fsync")
    conn.execute("CHECKPOINT")


def timed(fn, read_cpu):
    """fn's result, its wall seconds and the CPU seconds (user and system
    together) that read_cpu counts meanwhile."""
    cpu0 = sum(read_cpu())
    start = time.perf_counter()
    count = fn()
    secs = time.perf_counter() - start
    return count, secs, sum(read_cpu()) - cpu0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--morvald", default=os.environ.get("MORVALD", "build/rel/daemon/morvald"))
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=4, help="at most 10: a tenth each")
    ap.add_argument("--unique-name", action="store_true",
                    help="a unique index on name beside the one on k, on both sides")
    args = ap.parse_args()
    rounds = max(1, min(10, args.rounds))

    mongo_srv = Morvald(args.morvald, sync_on_commit=False)
    pg = PgOracle(settings={"fsync": "on"})
    pg.start()
    rows = []
    try:
        client = MongoClient("127.0.0.1", mongo_srv.port)
        coll = client.bench.docs
        conn = psycopg.connect(pg.dsn(), autocommit=True)
        conn.execute("SET synchronous_commit = off")
        load(coll, conn, args.docs, args.unique_name)
        for r in range(rounds):
            lo, hi = r * 100, (r + 1) * 100
            pg_count, pg_secs, pg_cpu = timed(lambda: conn.execute(
                "DELETE FROM docs WHERE (doc -> 'k') >= %s::jsonb AND (doc -> 'k') < %s::jsonb",
                (str(lo), str(hi))).rowcount, lambda: postgres_cpu(pg.proc.pid))
            mv_count, mv_secs, mv_cpu = timed(
                lambda: coll.delete_many({"k": {"$gte": lo, "$lt": hi}}).deleted_count,
                lambda: morvald_cpu(mongo_srv.proc.pid))
            if mv_count != pg_count:
                print(f"warning: round {r + 1} deleted {mv_count} on morvald, {pg_count} on postgres")
            rows.append((mv_count, mv_secs, pg_secs, mv_cpu, pg_cpu))
            print(f"round {r + 1}: {mv_count:,} documents  morvald {mv_secs * 1000:8.1f} ms"
                  f"  postgres {pg_secs * 1000:8.1f} ms  ratio {pg_secs / mv_secs:5.2f}x"
                  f"  (CPU: morvald {mv_cpu * 1000:6.0f} ms, postgres {pg_cpu * 1000:6.0f} ms)",
                  flush=True)
        client.close()
        conn.close()
    finally:
        mongo_srv.stop()
        pg.stop()

    best_mv = min(row[1] for row in rows)
    best_pg = min(row[2] for row in rows)
    per_round = statistics.median(row[2] / row[1] for row in rows)
    # The clock ticks in hundredths of a second: a round too short to count
    # leaves no CPU ratio.
    cpu_ratios = [row[4] / row[3] for row in rows if row[3] > 0 and row[4] > 0]
    print(f"delete_many of {rows[0][0]:,} of {args.docs:,} per round, {len(rows)} rounds:"
          f" best morvald {best_mv * 1000:.1f} ms, best postgres {best_pg * 1000:.1f} ms,"
          f" ratio {best_pg / best_mv:.2f}x (target >= 1.0x); median of the rounds' ratios"
          f" {per_round:.2f}x")
    if cpu_ratios:
        print(f"CPU time, postgres over morvald: median of the rounds {statistics.median(cpu_ratios):.2f}x")


if __name__ == "__main__":
    main()
