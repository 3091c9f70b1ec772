#!/usr/bin/python3
"""Instructions per single-document write in morvald, early and late in a
long run of writes, under callgrind.

Run by hand (not by CI). `perf_vs_postgres.py --flat-writes` prints the rate
of each tenth of a long run, but on a loaded machine the rate also moves
with the machine. The instructions per write do not: this counts them in a
window at the start of the run, after each third and at the end, with
retryable writes on (pymongo's default), for update_one by `_id` and then
insert_one. A server whose work per write grew with the writes done (the
retry records, the oplog, the trees) shows it as a last/first ratio above 1.

    bench/callgrind_flat_writes.py path/to/morvald [--writes 200000] [--window 2000]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from callgrind_bulk import make_doc, request_ir  # noqa: E402
from callgrind_single_doc import callgrind_server, counted_dump, total_ir  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("morvald")
    ap.add_argument("--docs", type=int, default=100_000, help="documents loaded first")
    ap.add_argument("--writes", type=int, default=200_000, help="writes of each kind")
    ap.add_argument("--window", type=int, default=2000, help="writes counted per window")
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    args = ap.parse_args()
    if args.writes < 4 * args.window:
        sys.exit("--writes must be at least four windows")
    with callgrind_server(args.morvald, args.keep, "callgrind-flat-") as (proc, out_prefix, client):
        coll = client.bench.docs
        for start in range(0, args.docs, 1000):
            coll.insert_many([make_doc(i) for i in range(start, min(args.docs, start + 1000))])
        next_id = args.docs
        done = 0

        def update(k):
            nonlocal done
            for i in range(done, done + k):
                j = (i * 7919) % args.docs
                coll.update_one({"_id": j}, {"$set": {"n": -i}})
            done += k

        def insert(k):
            nonlocal next_id
            for i in range(next_id, next_id + k):
                coll.insert_one(make_doc(i))
            next_id += k

        # Four counted windows, with the uncounted writes between them split
        # in three.
        gap = (args.writes - 4 * args.window) // 3
        print(f"{'instructions per write':28s} {'after':>9s} {'all threads':>12s} {'requests':>10s}")
        for name, write in (("update_one by _id", update), ("insert_one", insert)):
            counts = []
            # The first writes also open the cursors and fill the caches
            # that every later one finds ready.
            write(100)
            written = 100
            for w in range(4):
                _, path = counted_dump(proc.pid, out_prefix, f"{name.split()[0]}{w}",
                                       lambda: write(args.window))
                written += args.window
                counts.append((total_ir(path) / args.window, request_ir(path) / args.window))
                print(f"{name:28s} {written:9,d} {counts[-1][0]:12.0f} {counts[-1][1]:10.0f}",
                      flush=True)
                if w < 3:
                    write(gap)
                    written += gap
            print(f"{name:28s} {'last/first':>9s} {counts[-1][0] / counts[0][0]:12.2f} "
                  f"{counts[-1][1] / counts[0][1]:10.2f}")


if __name__ == "__main__":
    main()
