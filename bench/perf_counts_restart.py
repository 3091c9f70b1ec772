#!/usr/bin/python3
"""The first count of every document after morvald restarts.

Run by hand (not by CI), with Debian's pymongo:

    /usr/bin/python3 bench/perf_counts_restart.py --morvald build/rel/daemon/morvald
    /usr/bin/python3 bench/perf_counts_restart.py --docs 3000000 \\
        --morvald /tmp/before/morvald --morvald build/rel/daemon/morvald

Counts are kept in memory only, so the first estimated_document_count after a
restart reads the collection once; every later one answers from the kept
count. Loads --docs documents of ~200 bytes (those of
perf_reads_vs_postgres.py) with the first binary, stops it cleanly, then for
each binary restarts on the same data --rounds times and prints the first
count's time (best and every round) and the next one's.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pymongo import MongoClient  # noqa: E402

from perf_reads_vs_postgres import read_doc  # noqa: E402

START_TIMEOUT = 120.0
STOP_TIMEOUT = 300.0


class Server:
    """One morvald on a free port of 127.0.0.1, stopped through its own PID."""

    def __init__(self, binary, data_dir):
        self.proc = subprocess.Popen(
            [binary, "--port", "0", "--storage-path", data_dir],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + START_TIMEOUT
        line = ""
        while not line and time.monotonic() < deadline:
            line = self.proc.stdout.readline().strip()
            if not line and self.proc.poll() is not None:
                raise SystemExit(f"{binary} exited at start")
        if not line.startswith("morvald listening on 127.0.0.1:"):
            self.proc.kill()
            raise SystemExit(f"{binary} did not start: {line!r}")
        self.client = MongoClient("127.0.0.1", int(line.rsplit(":", 1)[1]))
        self.client.admin.command("ping")

    def stop(self):
        self.client.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--morvald", action="append", required=True,
                        help="a morvald binary; give several to compare them on the same data")
    parser.add_argument("--docs", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    data_dir = tempfile.mkdtemp(prefix="perf_counts_restart_")
    try:
        server = Server(args.morvald[0], data_dir)
        coll = server.client.bench.docs
        t0 = time.perf_counter()
        for start in range(0, args.docs, 1000):
            coll.insert_many([read_doc(i, args.docs)
                              for i in range(start, min(args.docs, start + 1000))])
        print(f"loaded {args.docs:,} documents in {time.perf_counter() - t0:.1f} s", flush=True)
        server.stop()
        for binary in args.morvald:
            firsts = []
            thens = []
            for _ in range(args.rounds):
                server = Server(binary, data_dir)
                coll = server.client.bench.docs
                t0 = time.perf_counter()
                first = coll.estimated_document_count()
                t1 = time.perf_counter()
                then = coll.estimated_document_count()
                t2 = time.perf_counter()
                server.stop()
                if first != args.docs or then != args.docs:
                    print(f"WARNING: {binary} counted {first} then {then}", flush=True)
                firsts.append((t1 - t0) * 1000)
                thens.append((t2 - t1) * 1000)
            rounds = " ".join(f"{ms:.1f}" for ms in firsts)
            print(f"{binary}: first count {min(firsts):8.1f} ms (rounds: {rounds}), "
                  f"then {min(thens):.2f} ms", flush=True)
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
