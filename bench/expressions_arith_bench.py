#!/usr/bin/python3
"""Groups stored numbers by a key with 1,000 values, summing a product and
averaging a square root, on morvald through pymongo and on PostgreSQL 15
over JSONB, and prints both times and their ratio (morvald / PostgreSQL;
lower is better).

    bench/expressions_arith_bench.py path/to/morvald [documents]

Both sides hold the same documents: k = i mod 1000 and v = i as a double.
"""
import math
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from oracle.pg_oracle import PgOracle  # noqa: E402

KEYS = 1000
RUNS = 3

PIPELINE = [
    {"$group": {"_id": "$k",
                "s": {"$sum": {"$multiply": ["$v", 1.1]}},
                "r": {"$avg": {"$sqrt": "$v"}}}},
]

PG_QUERY = ("SELECT (doc->>'k')::int AS k, sum((doc->>'v')::float8 * 1.1), "
            "avg(sqrt((doc->>'v')::float8)) FROM t GROUP BY k")


def best(fn):
    times = []
    result = None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def run_morvald(morvald, count):
    os.environ.setdefault("MORVALD", morvald)
    from conftest import Daemon

    with tempfile.TemporaryDirectory(prefix="arith-bench-") as tmp:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            coll = client.bench.numbers
            batch = []
            for i in range(count):
                batch.append({"k": i % KEYS, "v": float(i)})
                if len(batch) == 10000:
                    coll.insert_many(batch, ordered=False)
                    batch = []
            if batch:
                coll.insert_many(batch, ordered=False)
            seconds, rows = best(lambda: list(coll.aggregate(PIPELINE)))
            client.close()
            return seconds, {r["_id"]: (r["s"], r["r"]) for r in rows}
        finally:
            daemon.stop()


def run_postgres(count):
    with PgOracle() as pg:
        pg.query("CREATE TABLE t (doc jsonb)")
        pg.query("INSERT INTO t SELECT jsonb_build_object('k', i %% %d, 'v', i::float8)"
                 " FROM generate_series(0, %d) AS i" % (KEYS, count - 1))
        pg.query("VACUUM ANALYZE t")
        times = []
        out = ""
        for _ in range(RUNS):
            r = subprocess.run(["psql", "-X", "-At", "-F", "\t", pg.dsn()],
                               input="\\timing on\n" + PG_QUERY + ";\n",
                               capture_output=True, text=True, check=True)
            out = r.stdout
            ms = float(re.search(r"Time: ([0-9.]+) ms", out).group(1))
            times.append(ms / 1000)
        rows = {}
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) == 3:
                rows[int(parts[0])] = (float(parts[1]), float(parts[2]))
        return min(times), rows


def agree(a, b):
    return a.keys() == b.keys() and all(
        math.isclose(a[k][0], b[k][0], rel_tol=1e-9) and math.isclose(a[k][1], b[k][1], rel_tol=1e-9)
        for k in a)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    morvald = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    m_time, m_rows = run_morvald(morvald, count)
    p_time, p_rows = run_postgres(count)
    if not agree(m_rows, p_rows):
        print("results differ between morvald and PostgreSQL")
    print("documents          %d" % count)
    print("groups             %d" % len(m_rows))
    print("morvald            %.3f s" % m_time)
    print("PostgreSQL 15      %.3f s" % p_time)
    print("ratio              %.2fx" % (m_time / p_time))


if __name__ == "__main__":
    main()
