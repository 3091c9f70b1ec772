#!/usr/bin/python3
"""Point paths of several morvald builds side by side, beside PostgreSQL 15.

Run by hand (not by CI), with Debian's pymongo and psycopg 3:

    /usr/bin/python3 bench/point_path_builds.py \\
        --morvald before=/path/to/old/morvald --morvald after=build/rel/daemon/morvald

Two runs of bench/perf_vs_postgres.py, one per build, measure each build in
its own minutes, and on a loaded machine the round-trip rates of one build
move by a third from one run to the next: a difference between builds then
hides in the noise. Here every build and one throwaway PostgreSQL (the
oracle's, 127.0.0.1, stopped by PID) are loaded with the same documents and
then take turns in one sitting, each turn bench/single_doc_client's find,
update and insert loops by _id (the client that perf_vs_postgres.py uses for
its C++ client server share; --client, default beside the last build's
morvald), the order of the sides rotating from turn to turn. Printed per
side: the median server share (wall time less the client's own CPU) of each
loop, its ratio against PostgreSQL's (above 1.0 the build is faster), and
the server's CPU time per operation over the turns (every morvald thread;
the postmaster and its children), with the ratio of PostgreSQL's to it.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg  # noqa: E402
from psycopg.types.json import Jsonb  # noqa: E402
from pymongo import MongoClient  # noqa: E402

from perf_vs_postgres import (Morvald, PgOracle, cpu_spent, make_doc, morvald_cpu,  # noqa: E402
                              pg_doc, postgres_cpu, run_client)

WORKLOADS = (("find", "find by _id"), ("update", "update by _id ($set)"),
             ("insert", "insert_one loop"))


def load_morvald(srv, n):
    client = MongoClient("127.0.0.1", srv.port)
    coll = client.bench.docs
    for start in range(0, n, 1000):
        coll.insert_many([make_doc(i) for i in range(start, min(n, start + 1000))])
    client.close()


def load_postgres(pg, n):
    with psycopg.connect(pg.dsn(), autocommit=True) as conn:
        conn.execute("CREATE TABLE docs (id bigint PRIMARY KEY, doc jsonb NOT NULL)")
        with conn.cursor().copy("COPY docs (id, doc) FROM STDIN") as cp:
            for i in range(n):
                cp.write_row((i, Jsonb(pg_doc(i))))
        conn.execute("VACUUM ANALYZE docs")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--morvald", action="append", required=True, metavar="LABEL=PATH",
                    help="a build to measure (repeat for each)")
    ap.add_argument("--client", help="bench/single_doc_client (default: beside the last morvald)")
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--ops", type=int, default=3_000, help="operations per loop and turn")
    ap.add_argument("--turns", type=int, default=7)
    args = ap.parse_args()
    builds = []
    for item in args.morvald:
        label, sep, path = item.partition("=")
        if not sep or not label or not path:
            sys.exit(f"--morvald takes LABEL=PATH, not {item!r}")
        builds.append((label, path))
    client = args.client or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(builds[-1][1]))), "bench",
        "single_doc_client")
    if not os.access(client, os.X_OK):
        sys.exit(f"{client} is not built (-DMORVALEN_BUILD_BENCH=ON), or give --client")

    servers, pg = {}, None
    try:
        for label, path in builds:
            servers[label] = Morvald(path, False)
        pg = PgOracle(settings={"fsync": "on"})
        pg.start()
        for label, srv in servers.items():
            load_morvald(srv, args.docs)
        load_postgres(pg, args.docs)
        pg_info = pg.dsn() + " options='-c synchronous_commit=off'"

        sides = [*servers, "postgres"]
        shares = {side: {key: [] for key, _ in WORKLOADS} for side in sides}
        cpu = {side: [] for side in sides}
        for turn in range(args.turns):
            # Each side inserts its own new ids, past the loaded ones.
            span = [str(args.docs), str(args.ops), str(turn * args.ops),
                    str(args.docs + turn * args.ops)]
            order = sides[turn % len(sides):] + sides[:turn % len(sides)]
            for side in order:
                if side == "postgres":
                    argv = [client, "pg", pg_info, *span]
                    read = lambda: postgres_cpu(pg.proc.pid)  # noqa: E731
                else:
                    srv = servers[side]
                    argv = [client, "mongo", str(srv.port), "bench", "docs", *span]
                    read = lambda srv=srv: morvald_cpu(srv.proc.pid)  # noqa: E731
                out = {}

                def run(argv=argv, side=side):
                    out["rates"] = run_client(argv)
                    if side == "postgres":
                        # The postmaster counts a backend's time once it reaps it.
                        time.sleep(0.2)

                user, system = cpu_spent(read, run)
                for key, _ in WORKLOADS:
                    shares[side][key].append(out["rates"][key][1])
                cpu[side].append((user + system) * 1e6 / (3 * args.ops))

        pg_cpu = statistics.median(cpu["postgres"])
        print(f"{args.turns} turns of {args.ops:,} operations per loop over {args.docs:,} "
              f"documents; server share per loop (median), ratio against PostgreSQL")
        for side in sides:
            cells = []
            for key, _ in WORKLOADS:
                rate = statistics.median(shares[side][key])
                ratio = rate / statistics.median(shares["postgres"][key])
                cells.append(f"{key} {rate:>8,.0f}/s {ratio:5.2f}x")
            mine = statistics.median(cpu[side])
            print(f"{side:<12} " + "  ".join(cells) +
                  f"  CPU/op {mine:6.1f} us {pg_cpu / mine:5.2f}x", flush=True)
    finally:
        for srv in servers.values():
            srv.stop()
        if pg is not None:
            pg.stop()


if __name__ == "__main__":
    main()
