#!/usr/bin/python3
"""Instructions per read at scale in morvald, under callgrind: counts and
regular expressions over the documents of perf_reads_vs_postgres.py.

Run by hand (not by CI): instruction counts do not move with the machine's
load, so they compare two builds where wall-clock ratios are too noisy.
Starts morvald under callgrind with instrumentation off, loads the
collection, then counts each workload with instrumentation on (every
thread's instructions, so a split scan shows its whole cost).

    bench/callgrind_reads.py path/to/morvald [--docs 100000] [--runs 3]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


from callgrind_single_doc import callgrind_server, counted_dump, total_ir  # noqa: E402
from perf_reads_vs_postgres import read_doc  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("morvald")
    ap.add_argument("--docs", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    args = ap.parse_args()
    with callgrind_server(args.morvald, args.keep, "callgrind-reads-") as (proc, out_prefix, client):
        coll = client.bench.docs
        n = args.docs
        for s in range(0, n, 1000):
            coll.insert_many([read_doc(i, n) for i in range(s, min(n, s + 1000))])
        coll.create_index("name")
        coll.create_index("g")
        # Names are "user" and nine digits: these match the first tenth.
        digits = "0" * (9 - (len(str(n // 10)) - 1))
        workloads = {
            "count, indexed equality": lambda: coll.count_documents({"g": 7}),
            "count, unindexed filter": lambda: coll.count_documents({"h": 7}),
            "find anchored regex": lambda: sum(
                1 for _ in coll.find({"name": {"$regex": "^user" + digits}}, {"_id": 1})),
            "find unanchored regex": lambda: sum(
                1 for _ in coll.find({"name": {"$regex": "r" + digits}}, {"_id": 1})),
        }
        results = {}
        for name, op in workloads.items():
            op()  # warm the caches before counting
            _, path = counted_dump(proc.pid, out_prefix, name.replace(' ', '_').replace(',', ''),
                                   lambda: [op() for _ in range(args.runs)])
            results[name] = total_ir(path) / args.runs
        for name, ir in results.items():
            print(f"{name:26s} {ir / 1e6:10.1f} M instructions/run ({ir / n:8.0f} per document)")


if __name__ == "__main__":
    main()
