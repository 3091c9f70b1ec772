#!/usr/bin/python3
"""Reads at scale: counts, regular expressions, sorts and grouping, morvald against PostgreSQL 15.

Run by hand (not by CI), with Debian's pymongo and psycopg 3:

    /usr/bin/python3 bench/perf_reads_vs_postgres.py --morvald build/release/daemon/morvald
    /usr/bin/python3 bench/perf_reads_vs_postgres.py --morvald ... --docs 3000000
    /usr/bin/python3 bench/perf_reads_vs_postgres.py --morvald ... --only count,regex

Starts a Release morvald and a throwaway PostgreSQL 15 the way
perf_vs_postgres.py does (its server wrapper and documents are reused), loads
the same ~200-byte documents into both (PostgreSQL as JSONB beside a bigint
key), with an index on `name` and on `g` on both sides, then times each read
workload per side (the best of three for runs under a second) and prints both times and their ratio
(morvald / PostgreSQL; below 1.0 morvald is faster). Results are compared
between the two sides, so a fast wrong answer shows as a warning.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg  # noqa: E402
from psycopg.types.json import Jsonb  # noqa: E402
from pymongo import ASCENDING, MongoClient  # noqa: E402

from perf_vs_postgres import Morvald, PgOracle, make_doc  # noqa: E402

RESULTS = []


def read_doc(i, n):
    """make_doc's document with three more fields: `g` and `h` spread over
    100 values (1% each; `g` is indexed, `h` is not) and `r`, a
    permutation of the positions for sorting."""
    d = make_doc(i)
    d["g"] = i % 100
    d["h"] = (i * 7) % 100
    d["r"] = (i * 7919) % n
    return d


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best(fn, once):
    """The time of fn; a run under a second is repeated twice more and the
    fastest kept, so that one scheduling hiccup does not decide it."""
    t, out = timed(fn)
    if not once and t < 1.0:
        for _ in range(2):
            t = min(t, timed(fn)[0])
    return t, out


ONLY = []


def report(name, mongo_fn, pg_fn, same=lambda a, b: a == b, once=False):
    if ONLY and not any(word in name for word in ONLY):
        return
    m, m_out = best(mongo_fn, once)
    p, p_out = best(pg_fn, once)
    line = f"{name:<52} morvald {m * 1000:>10.1f} ms  postgres {p * 1000:>10.1f} ms  ratio {m / p:8.2f}x"
    if same is not None and not same(m_out, p_out):
        line += "  (results differ!)"
    print(line, flush=True)
    RESULTS.append(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--morvald", default=os.environ.get("MORVALD", "build/release/daemon/morvald"))
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--only", default="",
                    help="comma-separated words: run only the workloads whose name holds one")
    args = ap.parse_args()
    ONLY.extend(w for w in args.only.split(",") if w)

    mongo_srv = Morvald(args.morvald, False)
    pg = PgOracle()
    pg.start()
    try:
        run(args, mongo_srv, pg)
    finally:
        mongo_srv.stop()
        pg.stop()
    print(f"\nsummary ({args.docs:,} documents)")
    for line in RESULTS:
        print(line)


def run(args, mongo_srv, pg):
    n = args.docs
    client = MongoClient("127.0.0.1", mongo_srv.port)
    coll = client.bench.docs
    conn = psycopg.connect(pg.dsn(), autocommit=True)
    conn.execute("SET synchronous_commit = off")
    conn.execute("SET max_parallel_workers_per_gather = 2")
    conn.execute("CREATE TABLE docs (id bigint PRIMARY KEY, doc jsonb NOT NULL)")

    t0 = time.perf_counter()
    for start in range(0, n, 1000):
        coll.insert_many([read_doc(i, n) for i in range(start, min(n, start + 1000))], ordered=True)
    t1 = time.perf_counter()
    with conn.cursor().copy("COPY docs (id, doc) FROM STDIN") as cp:
        for i in range(n):
            d = read_doc(i, n)
            del d["_id"]
            cp.write_row((i, Jsonb(d)))
    t2 = time.perf_counter()
    coll.create_index([("name", ASCENDING)])
    coll.create_index([("g", ASCENDING)])
    conn.execute("CREATE INDEX docs_name ON docs ((doc ->> 'name') text_pattern_ops)")
    conn.execute("CREATE INDEX docs_g ON docs ((doc -> 'g'))")
    conn.execute("VACUUM ANALYZE docs")
    print(f"loaded {n:,} documents: morvald {t1 - t0:.1f} s, postgres {t2 - t1:.1f} s", flush=True)

    cur = conn.cursor()

    def pg_one(sql, params=()):
        return cur.execute(sql, params).fetchone()[0]

    def pg_all(sql, params=()):
        return cur.execute(sql, params).fetchall()

    # Counts. The first estimated count after loading may build the kept
    # count; it is timed on its own, then the steady state.
    # PostgreSQL's catalog figure is an estimate: the answers are not compared.
    report("estimated_document_count (first)", coll.estimated_document_count,
           lambda: int(pg_one("SELECT reltuples::bigint FROM pg_class WHERE relname = 'docs'")),
           same=None, once=True)
    report("estimated_document_count", coll.estimated_document_count,
           lambda: int(pg_one("SELECT reltuples::bigint FROM pg_class WHERE relname = 'docs'")),
           same=None)
    report("count_documents({})", lambda: coll.count_documents({}),
           lambda: pg_one("SELECT count(*) FROM docs"))
    report("count, indexed equality hitting 1%", lambda: coll.count_documents({"g": 7}),
           lambda: pg_one("SELECT count(*) FROM docs WHERE doc -> 'g' = '7'::jsonb"))
    report("count, unindexed filter hitting 1%", lambda: coll.count_documents({"h": 7}),
           lambda: pg_one("SELECT count(*) FROM docs WHERE doc -> 'h' = '7'::jsonb"))

    # Regular expressions: fetch every match.
    report('find {name: /^user0001/}, index on name (regex)',
           lambda: sorted(d["_id"] for d in coll.find({"name": {"$regex": "^user0001"}}, {"_id": 1})),
           lambda: sorted(r[0] for r in pg_all(
               "SELECT id FROM docs WHERE doc ->> 'name' LIKE %s", ("user0001%",))))
    report('find {name: /r0001/} (unanchored regex)',
           lambda: sorted(d["_id"] for d in coll.find({"name": {"$regex": "r0001"}}, {"_id": 1})),
           lambda: sorted(r[0] for r in pg_all("SELECT id FROM docs WHERE doc ->> 'name' ~ 'r0001'")))

    # Sorts on an unindexed field.
    report("find sort {r: 1} limit 10",
           lambda: [d["_id"] for d in coll.find({}).sort("r", 1).limit(10)],
           lambda: [r[0] for r in pg_all("SELECT id, doc FROM docs ORDER BY doc -> 'r' LIMIT 10")])
    report("find sort {r: 1}, no limit",
           lambda: sum(1 for _ in coll.find({}).sort("r", 1).batch_size(10000)),
           lambda: len(pg_all("SELECT id, doc FROM docs ORDER BY doc -> 'r'")))

    # Grouping into 1,000 keys.
    def group_m():
        rows = coll.aggregate([{"$group": {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}}}])
        return sorted((r["_id"], r["s"]) for r in rows)

    def group_p():
        rows = pg_all("SELECT (doc -> 'k')::int, sum((doc -> 'n')::bigint), avg((doc -> 'n')::bigint) "
                      "FROM docs GROUP BY doc -> 'k'")
        return sorted((r[0], int(r[1])) for r in rows)

    report("$group into 1,000 keys ($sum, $avg)", group_m, group_p)
    client.close()
    conn.close()


if __name__ == "__main__":
    main()
