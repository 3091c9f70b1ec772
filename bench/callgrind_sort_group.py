#!/usr/bin/python3
"""Instructions per unlimited sort and grouping in morvald, under callgrind:
finds and pipelines whose $sort or $group runs within the memory budget
(the default), or past it with --budget (a MORVALEN_SPILL_BUDGET value such
as 64K), over the documents of perf_reads_vs_postgres.py, and the $lookup,
$unwind, $group join of aggregate_lookup.py over orders and customers of
its shape, and the same join against a few customers without an index.

Run by hand (not by CI): instruction counts do not move with the machine's
load, so they compare two builds where wall-clock ratios are too noisy.

    bench/callgrind_sort_group.py path/to/morvald [--docs 20000] [--runs 3] [--budget 64K]
        [--only '$setWindowFields' ...]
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
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--budget", help="MORVALEN_SPILL_BUDGET for the server (default: its own)")
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    ap.add_argument("--only", action="append",
                    help="count only this workload (repeatable; default: all)")
    args = ap.parse_args()
    if args.budget:
        os.environ["MORVALEN_SPILL_BUDGET"] = args.budget
    with callgrind_server(args.morvald, args.keep, "callgrind-sortgroup-") as (proc, out_prefix,
                                                                             client):
        coll = client.bench.docs
        n = args.docs
        for s in range(0, n, 1000):
            coll.insert_many([read_doc(i, n) for i in range(s, min(n, s + 1000))])
        # The join of aggregate_lookup.py at this size: orders against a
        # tenth as many customers, indexed on the joined field, each
        # customer joining ten orders in scattered order.
        ncust = max(1, n // 10)
        orders, customers = client.bench.orders, client.bench.customers
        for s in range(0, n, 1000):
            orders.insert_many([{"_id": i, "cid": (i * 7919) % ncust, "amount": i % 100}
                                for i in range(s, min(n, s + 1000))])
        customers.insert_many([{"_id": i, "cid": i, "region": f"r{i % 50}"}
                               for i in range(ncust)])
        customers.create_index("cid")
        # The scan path's join: a hundredth as many customers, no index.
        few = client.bench.few_customers
        few.insert_many([{"_id": i, "cid": i, "region": f"r{i % 50}"}
                         for i in range(max(1, n // 100))])
        group = {"$group": {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}}}

        def agg(stages, source=coll):
            return lambda: sum(1 for _ in source.aggregate(stages, batchSize=1000))

        workloads = {
            "find sort": lambda: sum(1 for _ in coll.find({}).sort("r", 1).batch_size(1000)),
            "find sort, skip half": lambda: sum(
                1 for _ in coll.find({}).sort("r", 1).skip(n // 2).batch_size(1000)),
            "$sort": agg([{"$sort": {"r": 1}}]),
            "$group": agg([group]),
            "$sort, $project": agg([{"$sort": {"r": 1}}, {"$project": {"r": 1, "k": 1}}]),
            "$sort, $skip, $limit": agg([{"$sort": {"r": 1}}, {"$skip": 10}, {"$limit": n // 2}]),
            "$group, $sort": agg([group, {"$sort": {"s": -1}}]),
            "$sort, $group": agg([{"$sort": {"r": 1}}, group]),
            "$setWindowFields": agg([{"$setWindowFields": {
                "partitionBy": "$g", "sortBy": {"r": 1},
                "output": {"rank": {"$rank": {}},
                           "s": {"$sum": "$n", "window": {"documents": ["unbounded", "current"]}},
                           "a": {"$avg": "$n", "window": {"documents": [-10, 0]}}}}},
                {"$count": "c"}]),
            # The query of aggregate_windows.py: the window's outputs are
            # filtered before anything else reads the documents.
            "$setWindowFields, $match": agg([{"$setWindowFields": {
                "partitionBy": "$g", "sortBy": {"r": 1},
                "output": {"rank": {"$rank": {}},
                           "s": {"$sum": "$n", "window": {"documents": ["unbounded", "current"]}},
                           "a": {"$avg": "$n", "window": {"documents": [-10, 0]}}}}},
                {"$match": {"rank": {"$lte": 3}}}, {"$count": "c"}]),
            "$lookup, $unwind, $group": agg([
                {"$lookup": {"from": "customers", "localField": "cid", "foreignField": "cid",
                             "as": "c"}},
                {"$unwind": "$c"},
                {"$group": {"_id": "$c.region", "total": {"$sum": "$amount"}}}], orders),
            "$lookup (no index), $unwind, $group": agg([
                {"$lookup": {"from": "few_customers", "localField": "cid",
                             "foreignField": "cid", "as": "c"}},
                {"$unwind": "$c"},
                {"$group": {"_id": "$c.region", "total": {"$sum": "$amount"}}}], orders),
            "$bucket": agg([{"$bucket": {"groupBy": "$r", "boundaries": [i * n // 20 for i in range(21)],
                                         "output": {"t": {"$sum": "$n"}, "m": {"$avg": "$h"}}}}]),
            "$bucketAuto": agg([{"$bucketAuto": {"groupBy": "$r", "buckets": 20}}]),
        }
        results = {}
        if args.only:
            unknown = set(args.only) - set(workloads)
            if unknown:
                ap.error(f"unknown workloads {sorted(unknown)}; known: {sorted(workloads)}")
            workloads = {name: op for name, op in workloads.items() if name in args.only}
        for name, op in workloads.items():
            op()  # warm the caches before counting
            label = "".join(c if c.isalnum() else "_" for c in name)
            _, path = counted_dump(proc.pid, out_prefix, label,
                                   lambda: [op() for _ in range(args.runs)])
            results[name] = total_ir(path) / args.runs
        for name, ir in results.items():
            print(f"{name:26s} {ir / 1e6:10.1f} M instructions/run ({ir / n:8.0f} per document)")


if __name__ == "__main__":
    main()
