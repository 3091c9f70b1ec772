#!/usr/bin/python3
"""Single-document and bulk workloads: morvald against PostgreSQL 15.

Run by hand (not by CI), with Debian's pymongo and psycopg 3:

    /usr/bin/python3 bench/perf_vs_postgres.py --morvald build/rel/daemon/morvald
    /usr/bin/python3 bench/perf_vs_postgres.py --morvald ... --sync-on-commit
    /usr/bin/python3 bench/perf_vs_postgres.py --morvald ... --bulk-only --import-docs 3000000

Starts a Release morvald and a throwaway PostgreSQL 15 (tests/oracle's
PgOracle: Debian's server binaries, 127.0.0.1, a temporary directory,
stopped by PID), loads the same documents into both (PostgreSQL holds them
as JSONB beside a bigint key) and prints, per workload, both throughputs and
their ratio (morvald / PostgreSQL; above 1.0 morvald is faster):

- whole loop: what a user sees through the driver; the import also prints
  each client's own CPU time, since pymongo encodes a batch only after the
  last one's reply, which caps its whole-loop ratio whatever the server does;
- server share: the loop's wall time minus the client process's own CPU
  time, for both servers alike, so that the driver's cost per call does not
  hide the server's;
- server share, C++ client: the single-document workloads driven once more
  by bench/single_doc_client (built with the benchmarks,
  -DMORVALEN_BUILD_BENCH=ON; found beside the morvald binary's build, or
  given with --client), which speaks the project's wire codec to morvald and
  libpq with prepared statements to PostgreSQL. Its own cost per call is a
  few microseconds, so the servers are measured without a Python driver's
  work between calls. The two servers take five turns each, alternating,
  and each side's median turn is printed. Skipped, with a note, when the
  client is not built. Last of all the same client imports the documents
  once more into a new collection and table (insert commands of 1,000
  documents against one COPY; three turns each, alternating, up to
  1,000,000 documents), which gives the import's server share.
- server CPU per operation: over the same turns, the CPU time each server
  spent per operation, user and system apart, read from /proc (every
  morvald thread; the postmaster and its children, the turn's backend
  included). Unlike the round-trip rates it leaves out the time a halted
  CPU takes to wake, so it moves far less from one run to the next.

--bulk-only runs only the import, createIndex and delete_many workloads
(createIndex and delete_many then run over the --import-docs documents).

--flat-writes N runs only morvald: N single-document writes with retryable
writes on (half update_one by _id, then half insert_one) in ten rounds each,
and prints each round's rate, so that a rate that falls as retry records pile
up shows as last/first below 1.

By default writes are acknowledged before they are durable on both sides
(morvald's default against synchronous_commit=off); --sync-on-commit runs
morvald with --sync-on-commit against synchronous_commit=on. PostgreSQL
runs with fsync on either way, as a server whose data survives a crash
does: each side then flushes its log in its own time (the engine when a log
file fills or a table is created, having started the kernel writing the log
out after each 1% of a log file's maximum; PostgreSQL's WAL writer and
segment switches), and neither skips what the other pays.
Rounds of the single-document write loops are printed too: with retryable
writes on (the driver's default) the last round should keep the first
round's rate.

--clients N also runs N C++ clients at once against each server, taking
turns, each doing the find, update and insert loops, and prints the
servers' combined rates: writers of one collection take its lock in turn.

--keep-cpus-busy runs one lowest-priority busy loop per CPU beside both
servers for the whole run. On a virtual machine whose idle CPUs halt
without polling (a guest kernel with haltpoll.guest_halt_poll_ns=0), each
request and reply waits for a halted CPU to wake, on both sides; those
waits then make up most of a round trip and swing from minute to minute.
With every CPU busy the servers' own costs show in the round trips. The
loops also slow streaming work (COPY took twice as long beside them, the
import a third longer), so bulk rows are read from a run without them.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

import psycopg  # noqa: E402
from psycopg.types.json import Jsonb  # noqa: E402
from pymongo import ASCENDING, MongoClient  # noqa: E402

from pg_oracle import PgOracle  # noqa: E402

PAYLOAD = "x" * 120


def make_doc(i):
    """About 200 bytes of BSON; `k` spreads over 1,000 values."""
    return {"_id": i, "k": i % 1000, "name": f"user{i:09d}", "n": i, "payload": PAYLOAD}


def pg_doc(i):
    d = make_doc(i)
    del d["_id"]
    return d


class Morvald:
    def __init__(self, binary, sync_on_commit):
        self.dir = tempfile.mkdtemp(prefix="perf-morvald-")
        args = [binary, "--port", "0", "--storage-path", self.dir, "--cache-size", "2GB"]
        if sync_on_commit:
            args.append("--sync-on-commit")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("morvald listening on 127.0.0.1:"):
            self.stop()
            raise RuntimeError("morvald did not start: " + line)
        self.port = int(line.rsplit(":", 1)[1])
        # Later output is drained so that the server never blocks on it.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class BusyCpus:
    """One `nice 19` busy loop per CPU while the block runs, stopped by PID."""

    def __init__(self, enabled):
        self.enabled = enabled
        self.procs = []

    def __enter__(self):
        if self.enabled:
            for _ in range(os.cpu_count() or 1):
                self.procs.append(subprocess.Popen(
                    ["nice", "-n", "19", sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            proc.wait()


class Timed:
    """Wall time and the client process's own CPU time of a block."""

    def __enter__(self):
        self.wall0 = time.perf_counter()
        self.cpu0 = time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.wall0
        # None when the client's own CPU covers nearly all the wall time:
        # the server then worked while the client did (COPY streams rows
        # while the server stores them), and no share is left to measure.
        self.client_cpu = time.process_time() - self.cpu0
        share = self.wall - self.client_cpu
        self.server = share if share > 0.05 * self.wall else None


RESULTS = []


def rate_text(rate):
    # Slow rates (one index build in seconds) keep two decimals.
    return f"{rate:>12,.0f}" if rate >= 100 else f"{rate:>12,.2f}"


def report(name, count, mongo, pg, no_share=None):
    """Prints both rates and their ratio; `no_share`, when given, says why
    the wall time less the client's CPU measures no server share here."""
    lines = [(f"{name:<34} {'whole loop':<13} morvald {rate_text(count / mongo.wall)}/s"
              f"  postgres {rate_text(count / pg.wall)}/s  ratio {pg.wall / mongo.wall:6.2f}x")]
    if no_share is None and (mongo.server is None or pg.server is None):
        no_share = "a client's own CPU covers its wall time"
    if no_share is not None:
        lines.append(f"{name:<34} {'server share':<13} n/a: {no_share}")
    else:
        lines.append(f"{name:<34} {'server share':<13} morvald {rate_text(count / mongo.server)}/s"
                     f"  postgres {rate_text(count / pg.server)}/s"
                     f"  ratio {pg.server / mongo.server:6.2f}x")
    for line in lines:
        print(line, flush=True)
        RESULTS.append(line)


def rounds_line(name, rates):
    text = ", ".join(f"{r:,.0f}" for r in rates)
    drift = rates[-1] / rates[0] if rates and rates[0] > 0 else float("nan")
    line = f"{name:<34} rounds/s: {text} (last/first {drift:.2f})"
    print(line, flush=True)
    RESULTS.append(line)


def timed_rounds(fn, ids, rounds):
    """Runs fn over ids in `rounds` slices; returns (Timed of the whole, rates)."""
    size = max(1, len(ids) // rounds)
    rates = []
    total = Timed()
    with total:
        for r in range(rounds):
            part = ids[r * size:(r + 1) * size]
            t0 = time.perf_counter()
            for i in part:
                fn(i)
            rates.append(len(part) / (time.perf_counter() - t0))
    return total, rates


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--morvald", default=os.environ.get("MORVALD", "build/rel/daemon/morvald"))
    ap.add_argument("--docs", type=int, default=100_000, help="documents loaded first")
    ap.add_argument("--ops", type=int, default=20_000, help="single-document operations")
    ap.add_argument("--import-docs", type=int, default=300_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sync-on-commit", action="store_true")
    ap.add_argument("--bulk-only", action="store_true",
                    help="only the import, createIndex and delete_many workloads")
    ap.add_argument("--client", help="bench/single_doc_client binary (default: beside morvald's build)")
    ap.add_argument("--flat-writes", type=int, default=0, metavar="N",
                    help="only N single-document writes on morvald, in rounds")
    ap.add_argument("--clients", type=int, default=0, metavar="N",
                    help="also N C++ clients at once against each server")
    ap.add_argument("--keep-cpus-busy", action="store_true",
                    help="a lowest-priority busy loop per CPU beside both servers")
    args = ap.parse_args()
    with BusyCpus(args.keep_cpus_busy):
        measure(args)


def measure(args):
    mongo_srv = Morvald(args.morvald, args.sync_on_commit)
    if args.flat_writes:
        try:
            flat_writes(args, mongo_srv)
        finally:
            mongo_srv.stop()
        return
    # fsync is given at start: the oracle starts PostgreSQL with fsync=off
    # on its command line, which ALTER SYSTEM cannot override.
    pg = PgOracle(settings={"fsync": "on"})
    pg.start()
    try:
        run(args, mongo_srv, pg)
    finally:
        mongo_srv.stop()
        pg.stop()
    print("\nsummary (" + ("sync-on-commit" if args.sync_on_commit else "default commit")
          + (", every CPU kept busy" if args.keep_cpus_busy else "") + ")")
    for line in RESULTS:
        print(line)


def run(args, mongo_srv, pg):
    if pg.query("SHOW fsync") != [["on"]]:
        sys.exit("PostgreSQL did not start with fsync on")
    client = MongoClient("127.0.0.1", mongo_srv.port)
    coll = client.bench.docs
    conn = psycopg.connect(pg.dsn(), autocommit=True)
    conn.execute("SET synchronous_commit = " + ("on" if args.sync_on_commit else "off"))
    conn.execute("CREATE TABLE docs (id bigint PRIMARY KEY, doc jsonb NOT NULL)")

    # Bulk load: insert_many batches of 1,000 against COPY.
    n = args.import_docs
    with Timed() as m:
        for start in range(0, n, 1000):
            coll.insert_many([make_doc(i) for i in range(start, min(n, start + 1000))],
                             ordered=True)
    with Timed() as p:
        with conn.cursor().copy("COPY docs (id, doc) FROM STDIN") as cp:
            for i in range(n):
                cp.write_row((i, Jsonb(pg_doc(i))))
    # COPY streams rows while the server stores them, so psycopg's CPU and
    # the server's work overlap: what the wall time leaves over the client's
    # CPU is not PostgreSQL's share. The C++ client's import at the end
    # gives this workload's server share.
    report(f"import {n:,} (insert_many/COPY)", n, m, p,
           no_share="COPY overlaps the client's work and the server's; see the C++ client's import")
    print(f"{'':<34} import seconds: morvald {m.wall:.1f}, postgres {p.wall:.1f}")
    # pymongo waits for each batch's reply before it encodes the next, so its
    # own CPU adds to morvald's time: it bounds the whole-loop ratio from
    # above at postgres's wall time over this, whatever the server does.
    line = (f"{'':<34} client's own CPU: pymongo {m.client_cpu:.1f} s, psycopg {p.client_cpu:.1f} s"
            f" (whole-loop ratio at most {p.wall / max(m.client_cpu, 1e-9):.2f}x)")
    print(line, flush=True)
    RESULTS.append(line)

    if not args.bulk_only:
        single_doc_workloads(args, coll, conn, n, mongo_srv, pg)
    bulk_index_and_delete(coll, conn)
    cpp_client_import(args, mongo_srv, pg, client, conn, n)
    client.close()
    conn.close()


def single_doc_workloads(args, coll, conn, n, mongo_srv, pg):
    ids = [(i * 7919) % n for i in range(args.ops)]

    # find by _id.
    cur = conn.cursor()
    find_m, _ = timed_rounds(lambda i: coll.find_one({"_id": i}), ids, 1)
    find_p, _ = timed_rounds(
        lambda i: cur.execute("SELECT doc FROM docs WHERE id = %s", (i,)).fetchone(), ids, 1)
    report("find by _id", len(ids), find_m, find_p)

    # update by _id ($set).
    upd_m, m_rates = timed_rounds(lambda i: coll.update_one({"_id": i}, {"$set": {"n": -i}}),
                                  ids, args.rounds)
    upd_p, p_rates = timed_rounds(
        lambda i: cur.execute(
            "UPDATE docs SET doc = jsonb_set(doc, '{n}', to_jsonb(%s::bigint)) WHERE id = %s",
            (-i, i)), ids, args.rounds)
    report("update by _id ($set)", len(ids), upd_m, upd_p)
    rounds_line("  update rounds morvald", m_rates)
    rounds_line("  update rounds postgres", p_rates)

    # insert_one loop after the import.
    new_ids = list(range(n, n + args.ops))
    ins_m, m_rates = timed_rounds(lambda i: coll.insert_one(make_doc(i)), new_ids, args.rounds)
    ins_p, p_rates = timed_rounds(
        lambda i: cur.execute("INSERT INTO docs (id, doc) VALUES (%s, %s)", (i, Jsonb(pg_doc(i)))),
        new_ids, args.rounds)
    report("insert_one loop", len(new_ids), ins_m, ins_p)
    rounds_line("  insert rounds morvald", m_rates)
    rounds_line("  insert rounds postgres", p_rates)

    cpp_client_workloads(args, mongo_srv, pg, n)
    if args.clients:
        concurrent_clients(args, mongo_srv, pg, n)


def client_binary(args):
    if args.client:
        return args.client
    build = os.path.dirname(os.path.dirname(os.path.abspath(args.morvald)))
    return os.path.join(build, "bench", "single_doc_client")


def run_client(argv):
    """{workload: (wall rate, server-share rate)} from single_doc_client."""
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rates = {}
    for line in out.splitlines():
        name, wall, share = line.split()
        rates[name] = (float(wall), float(share))
    return rates


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    # The fields after the command name, which may itself hold spaces.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def morvald_cpu(pid):
    """CPU seconds (user, system) of every thread morvald has run."""
    f = _stat_fields(pid)
    return int(f[11]) / CLOCK_TICKS, int(f[12]) / CLOCK_TICKS


def postgres_cpu(postmaster):
    """CPU seconds (user, system) of the postmaster, its live children and
    the children it has already reaped (each connection's backend exits with
    its client)."""
    f = _stat_fields(postmaster)
    user, system = int(f[11]) + int(f[13]), int(f[12]) + int(f[14])
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            c = _stat_fields(int(entry))
        except OSError:
            continue
        if int(c[1]) == postmaster:
            user += int(c[11])
            system += int(c[12])
    return user / CLOCK_TICKS, system / CLOCK_TICKS


def cpu_spent(read, fn):
    before = read()
    fn()
    after = read()
    return after[0] - before[0], after[1] - before[1]


def pg_conninfo(args, pg):
    """The oracle's connection string with this run's synchronous_commit."""
    sync = "on" if args.sync_on_commit else "off"
    return pg.dsn() + f" options='-c synchronous_commit={sync}'"


def single_doc_argv(binary, side, mongo_srv, pg_info, span):
    """single_doc_client's find, update and insert loops against one side."""
    if side == "mongo":
        return [binary, "mongo", str(mongo_srv.port), "bench", "docs", *span]
    return [binary, "pg", pg_info, *span]


def cpp_client_workloads(args, mongo_srv, pg, n):
    binary = client_binary(args)
    if not os.access(binary, os.X_OK):
        line = f"server share, C++ client: skipped ({binary} not built; -DMORVALEN_BUILD_BENCH=ON)"
        print(line, flush=True)
        RESULTS.append(line)
        return
    # The two servers take turns, several short runs each, and each side's
    # median run counts: on a machine whose speed moves from minute to
    # minute, one long run per side lets a slow spell decide the ratio.
    turns = 5
    ops = max(1, args.ops // turns)
    pg_info = pg_conninfo(args, pg)
    runs = {"mongo": [], "pg": []}
    # Each server's CPU time over a turn (all its threads or processes, the
    # three workloads together), per operation: what the server itself
    # spent, whatever the machine took to wake it.
    cpu = {"mongo": [], "pg": []}

    def client_turn(side, argv, read_cpu):
        out = {}

        def run():
            out["rates"] = run_client(argv)
            if side == "pg":
                # Time for the postmaster to reap the turn's backend, whose
                # time only then counts among its children's.
                time.sleep(0.2)

        user, system = cpu_spent(read_cpu, run)
        runs[side].append(out["rates"])
        cpu[side].append((user * 1e6 / (3 * ops), system * 1e6 / (3 * ops)))

    for turn in range(turns):
        # Ids past those the Python insert loop and earlier turns used.
        first_new = n + args.ops + turn * ops
        span = [str(n), str(ops), str(turn * ops), str(first_new)]
        client_turn("mongo", single_doc_argv(binary, "mongo", mongo_srv, pg_info, span),
                    lambda: morvald_cpu(mongo_srv.proc.pid))
        client_turn("pg", single_doc_argv(binary, "pg", mongo_srv, pg_info, span),
                    lambda: postgres_cpu(pg.proc.pid))
    labels = {"find": "find by _id", "update": "update by _id ($set)", "insert": "insert_one loop"}
    for key, label in labels.items():
        mr = statistics.median(r[key][1] for r in runs["mongo"])
        pr = statistics.median(r[key][1] for r in runs["pg"])
        line = (f"{label:<34} {'C++ client':<13} morvald {mr:>12,.0f}/s  postgres {pr:>12,.0f}/s"
                f"  ratio {mr / pr:6.2f}x  (median of {turns} turns)")
        print(line, flush=True)
        RESULTS.append(line)
    for index, kind in ((0, "user"), (1, "system")):
        mc = statistics.median(c[index] for c in cpu["mongo"])
        pc = statistics.median(c[index] for c in cpu["pg"])
        ratio = f"{pc / mc:6.2f}x" if mc > 0 else "   n/a"
        line = (f"{'server CPU per operation':<34} {kind:<13} morvald {mc:>10.1f} us"
                f"  postgres {pc:>10.1f} us  ratio {ratio}  (C++ client turns, median)")
        print(line, flush=True)
        RESULTS.append(line)


def concurrent_clients(args, mongo_srv, pg, n):
    """args.clients C++ clients at once on each side, three alternating
    turns; each client runs the find, update and insert loops over its own
    ids, and each side's median combined rate is printed."""
    binary = client_binary(args)
    if not os.access(binary, os.X_OK):
        return
    k, turns = args.clients, 3
    ops = max(1, args.ops // (turns * k))
    pg_info = pg_conninfo(args, pg)
    # Past every id the single-client loops used.
    first_new = n + 10 * args.ops
    rates = {"mongo": [], "pg": []}
    for turn in range(turns):
        for side in ("mongo", "pg"):
            argvs = []
            for j in range(k):
                slot = (turn * k + j) * ops
                span = [str(n), str(ops), str(slot), str(first_new + slot)]
                argvs.append(single_doc_argv(binary, side, mongo_srv, pg_info, span))
            start = time.perf_counter()
            procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL) for a in argvs]
            for proc in procs:
                if proc.wait() != 0:
                    sys.exit(f"single_doc_client failed against {side}")
            rates[side].append(3 * k * ops / (time.perf_counter() - start))
        first_new += 2 * k * ops
    mr, pr = statistics.median(rates["mongo"]), statistics.median(rates["pg"])
    line = (f"{f'find+update+insert, {k} clients':<34} {'C++ client':<13} morvald {mr:>12,.0f}/s"
            f"  postgres {pr:>12,.0f}/s  ratio {mr / pr:6.2f}x  (median of {turns} turns)")
    print(line, flush=True)
    RESULTS.append(line)


def cpp_client_import(args, mongo_srv, pg, client, conn, n):
    """The import once more through the C++ client, into a new collection
    and table: insert commands of 1,000 documents against one COPY, each
    sent by a client whose own cost is small, so that the ratio is the
    servers' own. Run last, so the stores the other workloads measured
    stay as they were. Up to 1,000,000 documents the servers take three
    turns each, alternating, each into a new collection and table dropped
    after it, and each side's median turn is printed."""
    binary = client_binary(args)
    if not os.access(binary, os.X_OK):
        return
    turns = 3 if n <= 1_000_000 else 1
    rates = {"mongo": [], "pg": []}
    for _ in range(turns):
        conn.execute("CREATE TABLE imported (id bigint PRIMARY KEY, doc jsonb NOT NULL)")
        m = run_client([binary, "mongo-import", str(mongo_srv.port), "bench", "imported", str(n)])
        p = run_client([binary, "pg-import", pg_conninfo(args, pg), "imported", str(n)])
        rates["mongo"].append(m["import"][1])
        rates["pg"].append(p["import"][1])
        client.bench.imported.drop()
        conn.execute("DROP TABLE imported")
    mr, pr = statistics.median(rates["mongo"]), statistics.median(rates["pg"])
    line = (f"{f'import {n:,} (insert/COPY)':<34} {'C++ client':<13} morvald {mr:>12,.0f}/s"
            f"  postgres {pr:>12,.0f}/s  ratio {mr / pr:6.2f}x  (docs/s, server share"
            + (f", median of {turns} turns)" if turns > 1 else ")"))
    print(line, flush=True)
    RESULTS.append(line)


def flat_writes(args, mongo_srv):
    client = MongoClient("127.0.0.1", mongo_srv.port, retryWrites=True)
    coll = client.bench.docs
    n = args.docs
    for start in range(0, n, 1000):
        coll.insert_many([make_doc(i) for i in range(start, min(n, start + 1000))])
    half = args.flat_writes // 2
    ids = [(i * 7919) % n for i in range(half)]
    _, rates = timed_rounds(lambda i: coll.update_one({"_id": i}, {"$set": {"n": -i}}), ids, 10)
    rounds_line(f"update_one x {half:,} morvald", rates)
    _, rates = timed_rounds(lambda i: coll.insert_one(make_doc(i)), list(range(n, n + half)), 10)
    rounds_line(f"insert_one x {half:,} morvald", rates)
    client.close()


def bulk_index_and_delete(coll, conn):
    # createIndex on k.
    with Timed() as m:
        coll.create_index([("k", ASCENDING)])
    with Timed() as p:
        conn.execute("CREATE INDEX docs_k ON docs ((doc -> 'k'))")
    report("createIndex {k: 1} (indexes/s)", 1, m, p)
    print(f"{'':<34} index seconds: morvald {m.wall:.2f}, postgres {p.wall:.2f}")

    # delete_many of 10% through the index, twice: the first right after the
    # index build, the second over other documents of the same pages.
    for label, lo, hi in (("delete_many", 0, 100), ("delete_many again", 100, 200)):
        with Timed() as m:
            deleted_m = coll.delete_many({"k": {"$gte": lo, "$lt": hi}}).deleted_count
        with Timed() as p:
            deleted_p = conn.execute(
                "DELETE FROM docs WHERE (doc -> 'k') >= %s::jsonb AND (doc -> 'k') < %s::jsonb",
                (str(lo), str(hi))).rowcount
        if deleted_m != deleted_p:
            print(f"warning: deleted {deleted_m} on morvald, {deleted_p} on postgres")
        report(f"{label} {deleted_m:,} (docs/s)", deleted_m, m, p)
        print(f"{'':<34} delete seconds: morvald {m.wall:.2f}, postgres {p.wall:.2f}")


if __name__ == "__main__":
    main()
