#!/usr/bin/python3
"""Instructions per document of the bulk paths in morvald, under callgrind.

Run by hand (not by CI): instruction counts do not move with the machine's
load, so they show the server's own cost per document where wall-clock
ratios beside PostgreSQL are too noisy. Starts morvald under callgrind with
instrumentation off and counts, per document, the import through
insert_many batches of 1,000, createIndex on a field with 1,000 values and
delete_many of a tenth of the documents through that index, as one range
of its values, as the next range (its records and natural-order rows lie
beside those the first removed, whose removals the engine may still hold
in memory), and as values scattered over another range.

    bench/callgrind_bulk.py path/to/morvald [--docs 50000] [--keep DIR]
"""

import argparse
import os
import re
import subprocess
import sys

import pymongo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callgrind_single_doc import callgrind_server, counted_dump, total_ir  # noqa: E402


def request_ir(path):
    """The instructions of the requests themselves (run_dispatch, inclusive):
    without the engine's background threads (eviction, checkpoints), whose
    share lands unevenly between runs."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=yes",
                          "--auto=no", path], capture_output=True, text=True,
                         check=True).stdout
    best = 0
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) .*morvalen_server::run_dispatch\(", line)
        if m:
            value = int(m.group(1).replace(",", ""))
            if value < 1 << 62:
                best = max(best, value)
    return best

PAYLOAD = "x" * 120


def make_doc(i):
    """The documents of perf_vs_postgres.py: about 200 bytes of BSON."""
    return {"_id": i, "k": i % 1000, "name": f"user{i:09d}", "n": i, "payload": PAYLOAD}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("morvald")
    ap.add_argument("--docs", type=int, default=50000)
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    args = ap.parse_args()
    results = []
    with callgrind_server(args.morvald, args.keep, "callgrind-bulk-") as (proc, out_prefix, client):
        coll = client.bench.docs
        coll.drop()
        coll.insert_one({"_id": -1, "k": -1})  # the collection and its tables exist
        batches = [[make_doc(i) for i in range(s, min(args.docs, s + 1000))]
                   for s in range(0, args.docs, 1000)]

        def counted(name, per, fn):
            n, path = counted_dump(proc.pid, out_prefix, f"part{len(results) + 1}", fn)
            docs = max(n if n is not None else per, 1)
            results.append((name, total_ir(path) / docs, request_ir(path) / docs))

        def load():
            for b in batches:
                coll.insert_many(b, ordered=True)
            return args.docs

        counted("import (insert_many of 1,000)", args.docs, load)
        counted("createIndex {k: 1}", args.docs,
                lambda: coll.create_index([("k", pymongo.ASCENDING)]) and args.docs + 1)
        counted("delete_many of 10%", 0,
                lambda: coll.delete_many({"k": {"$gte": 0, "$lt": 100}}).deleted_count)
        counted("delete_many of 10%, next range", 0,
                lambda: coll.delete_many({"k": {"$gte": 100, "$lt": 200}}).deleted_count)
        # Every other value of k: the documents' records and natural-order
        # rows lie alone, their index entries in short runs.
        odd = list(range(201, 400, 2))
        odd_set = set(odd)
        counted("delete_many of 10%, scattered", 0,
                lambda: coll.delete_many({"k": {"$in": odd}}).deleted_count)
        print(f"{'instructions per document':32s} {'all threads':>12s} {'requests':>10s}")
        left = coll.count_documents({})
        want = args.docs + 1 - sum(1 for i in range(args.docs)
                                   if i % 1000 < 200 or i % 1000 in odd_set)
        if left != want:
            print(f"warning: {left} documents left, {want} expected")
        for name, ir, req in results:
            print(f"{name:32s} {ir:12.0f} {req:10.0f}")


if __name__ == "__main__":
    main()
