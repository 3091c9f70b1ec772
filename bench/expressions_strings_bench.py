#!/usr/bin/python3
"""Groups stored documents by the upper-cased first four characters of a
string and sums a number held as text, on morvald through pymongo and on
PostgreSQL 15 over JSONB, and prints both times and their ratio (morvald /
PostgreSQL; lower is better).

    bench/expressions_strings_bench.py path/to/morvald [documents]

morvald: {$group: {_id: {$toUpper: {$substrCP: ["$s", 0, 4]}},
                   total: {$sum: {$toInt: "$numtext"}}}}
PostgreSQL: upper(substr(doc->>'s', 1, 4)), sum((doc->>'numtext')::int)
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

RUNS = 3
PREFIXES = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
            "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"]

PIPELINE = [
    {"$group": {"_id": {"$toUpper": {"$substrCP": ["$s", 0, 4]}},
                "total": {"$sum": {"$toInt": "$numtext"}}}},
]

PG_QUERY = ("SELECT upper(substr(doc->>'s', 1, 4)) AS k, sum((doc->>'numtext')::int) "
            "FROM t GROUP BY k")


def row(i):
    return {"s": "%s-%d" % (PREFIXES[i % len(PREFIXES)], i), "numtext": str(i % 1000)}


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

    with tempfile.TemporaryDirectory(prefix="strings-bench-") as tmp:
        daemon = Daemon(os.path.join(tmp, "data"))
        try:
            client = daemon.client()
            coll = client.bench.strings
            for start in range(0, count, 10000):
                coll.insert_many([row(i) for i in range(start, min(start + 10000, count))],
                                 ordered=False)
            seconds, rows = best(lambda: list(coll.aggregate(PIPELINE)))
            client.close()
            return seconds, {r["_id"]: r["total"] for r in rows}
        finally:
            daemon.stop()


def run_postgres(count):
    with PgOracle() as pg:
        pg.query("CREATE TABLE t (doc jsonb)")
        prefixes = "ARRAY[%s]" % ",".join("'%s'" % p for p in PREFIXES)
        pg.query(
            "INSERT INTO t SELECT jsonb_build_object('s', (%s)[i %% %d + 1] || '-' || i, "
            "'numtext', (i %% 1000)::text) FROM generate_series(0, %d) AS i"
            % (prefixes, len(PREFIXES), count - 1))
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
        print("groups differ: morvald %r, PostgreSQL %r" % (sorted(m_rows.items())[:3],
                                                            sorted(p_rows.items())[:3]))
    print("documents          %d" % count)
    print("groups             %d" % len(m_rows))
    print("morvald            %.3f s" % m_time)
    print("PostgreSQL 15      %.3f s" % p_time)
    print("ratio              %.2fx" % (m_time / p_time))


if __name__ == "__main__":
    main()
