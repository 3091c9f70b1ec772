#!/usr/bin/python3
"""Groups stored dates by their local week in America/New_York, keyed by a
date text, on morvald through pymongo and on PostgreSQL 15 over JSONB, and
prints both times and their ratio (morvald / PostgreSQL; lower is better).

    bench/expressions_dates_bench.py path/to/morvald [documents]

Both sides hold the same instants: 2020-01-01T00:00:00Z plus 37 s per
document. Weeks start on Monday on both sides, as date_trunc's do.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from oracle.pg_oracle import PgOracle  # noqa: E402

STEP_SECONDS = 37
ZONE = "America/New_York"
RUNS = 3

PIPELINE = [
    {"$group": {
        "_id": {"$dateToString": {
            "date": {"$dateTrunc": {"date": "$d", "unit": "week", "timezone": ZONE,
                                    "startOfWeek": "monday"}},
            "format": "%Y-%m-%d", "timezone": ZONE}},
        "n": {"$sum": 1}}},
]

PG_QUERY = (
    "SELECT to_char(date_trunc('week', (doc->>'d')::timestamptz AT TIME ZONE '%s'), "
    "'YYYY-MM-DD') AS k, count(*) FROM t GROUP BY k" % ZONE)


def best(fn):
    times = []
    result = None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def run_morvald(morvald, count):
    import datetime

    import pymongo

    os.environ.setdefault("MORVALD", morvald)
    from conftest import Daemon

    with tempfile.TemporaryDirectory(prefix="dates-bench-") as tmp:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            coll = client.bench.dates
            base = datetime.datetime(2020, 1, 1)
            batch = []
            for i in range(count):
                batch.append({"d": base + datetime.timedelta(seconds=i * STEP_SECONDS)})
                if len(batch) == 10000:
                    coll.insert_many(batch, ordered=False)
                    batch = []
            if batch:
                coll.insert_many(batch, ordered=False)
            seconds, rows = best(lambda: list(coll.aggregate(PIPELINE)))
            client.close()
            return seconds, {r["_id"]: r["n"] for r in rows}
        finally:
            daemon.stop()


def run_postgres(count):
    with PgOracle() as pg:
        pg.query("CREATE TABLE t (doc jsonb)")
        pg.query(
            "INSERT INTO t SELECT jsonb_build_object('d', to_char((timestamptz '2020-01-01 00:00:00+00'"
            " + i * interval '%d seconds') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'))"
            " FROM generate_series(0, %d) AS i" % (STEP_SECONDS, count - 1))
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
            if "\t" in line:
                k, n = line.split("\t")
                rows[k] = int(n)
        return min(times), rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    morvald = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    m_time, m_rows = run_morvald(morvald, count)
    p_time, p_rows = run_postgres(count)
    if m_rows != p_rows:
        print("groups differ: morvald %d, PostgreSQL %d" % (len(m_rows), len(p_rows)))
    print("documents          %d" % count)
    print("groups             %d" % len(m_rows))
    print("morvald            %.3f s" % m_time)
    print("PostgreSQL 15      %.3f s" % p_time)
    print("ratio              %.2fx" % (m_time / p_time))


if __name__ == "__main__":
    main()
