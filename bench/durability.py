#!/usr/bin/python3
"""By hand, not in CI: how many acknowledged writes each durability mode of
morvald loses to SIGKILL.

For every combination of durability flags and write concern, runs ROUNDS
rounds of: start morvald on a fresh port of 127.0.0.1, write with a few
client threads, SIGKILL the server (by its PID) right after the last
acknowledgement, restart it on the same data directory, and count the
acknowledged writes missing from the data and from the oplog (read through
a change stream). Prints one table row per combination, marking those
whose --help promises that no such write is lost.

    bench/durability.py [--morvald PATH] [--rounds 30] [--writers 4] [--writes 100]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pymongo
from bson import Timestamp
from pymongo.write_concern import WriteConcern

START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
SMALL_STORE = ["--cache-size", "256MB", "--log-file-max", "16MB"]

J = WriteConcern(j=True)
W1 = WriteConcern()

# (flags, write concern name, what --help promises survives: "data",
# "data+oplog" or "").
COMBINATIONS = [
    ([], "w:1", ""),
    ([], "j:true", "data+oplog"),
    (["--sync-on-commit"], "w:1", "data+oplog"),
    (["--oplog-async"], "w:1", ""),
    (["--oplog-async"], "j:true", "data+oplog"),
    (["--sync-on-commit", "--oplog-async"], "w:1", "data"),
    (["--sync-on-commit", "--oplog-async"], "j:true", "data+oplog"),
    (["--data-nonlogged"], "j:true", "data+oplog"),
    (["--data-nonlogged", "--sync-on-commit"], "w:1", "data+oplog"),
    (["--data-nonlogged", "--oplog-async"], "j:true", "data+oplog"),
    (["--data-nonlogged", "--oplog-async", "--sync-on-commit"], "w:1", "data+oplog"),
    (["--oplog-nonlogged", "--sync-on-commit"], "w:1", "data"),
    (["--oplog-nonlogged"], "j:true", "data"),
    (["--oplog-nonlogged", "--data-nonlogged"], "j:true", "data+oplog"),
]
CONCERNS = {"w:1": W1, "j:true": J}


class Server:
    def __init__(self, morvald, data_dir, flags):
        self.proc = subprocess.Popen(
            [morvald, "--port", "0", "--storage-path", data_dir, *SMALL_STORE, *flags],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + START_TIMEOUT
        line = ""
        while time.monotonic() < deadline and not line:
            line = self.proc.stdout.readline()
            if not line and self.proc.poll() is not None:
                raise RuntimeError("morvald exited with status %s" % self.proc.returncode)
        if not line.startswith("morvald listening on 127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("morvald did not start: %r" % line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def client(self):
        return pymongo.MongoClient("127.0.0.1", self.port, directConnection=True,
                                   serverSelectionTimeoutMS=10000)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=STOP_TIMEOUT)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)
            return None


def write_round(server, concern, writers, writes):
    """Every writer inserts its own _ids one at a time; returns the set of
    acknowledged _ids."""
    acked = set()
    lock = threading.Lock()
    client = server.client()
    coll = client.dur.get_collection("c", write_concern=concern)

    def writer(w):
        for i in range(writes):
            _id = w * 1_000_000 + i
            coll.insert_one({"_id": _id, "pad": "x" * 200})
            with lock:
                acked.add(_id)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    return acked


def surviving(server, expected):
    client = server.client()
    try:
        data = {d["_id"] for d in client.dur.c.find({}, {"_id": 1})}
        oplog = set()
        empty = 0
        with client.dur.c.watch(start_at_operation_time=Timestamp(1, 0),
                                max_await_time_ms=100) as stream:
            while True:
                change = stream.try_next()
                if change is None:
                    empty += 1
                    if len(oplog) >= expected or empty >= 10:
                        break
                    continue
                if change["operationType"] == "insert":
                    oplog.add(change["documentKey"]["_id"])
        return data, oplog
    finally:
        client.close()


def run_combination(morvald, flags, concern, rounds, writers, writes):
    lost_data = lost_oplog = acked_total = bad_rounds = 0
    for _ in range(rounds):
        root = tempfile.mkdtemp(prefix="morvalen-durability-")
        try:
            data_dir = os.path.join(root, "data")
            first = Server(morvald, data_dir, flags)
            try:
                acked = write_round(first, concern, writers, writes)
            finally:
                first.kill()
            second = Server(morvald, data_dir, flags)
            try:
                data, oplog = surviving(second, len(acked))
            finally:
                second.stop()
            acked_total += len(acked)
            missing_data = len(acked - data)
            missing_oplog = len(acked - oplog)
            lost_data += missing_data
            lost_oplog += missing_oplog
            bad_rounds += bool(missing_data or missing_oplog)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return acked_total, lost_data, lost_oplog, bad_rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--morvald", default=os.environ.get(
        "MORVALD", os.path.join(here, "..", "build", "test", "daemon", "morvald")))
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--writes", type=int, default=100, help="per writer and round")
    args = parser.parse_args()
    if not os.path.exists(args.morvald):
        sys.exit("no morvald at %s (build it or pass --morvald)" % args.morvald)

    print("%-52s %-7s %-11s %9s %9s %10s %7s" % (
        "flags", "concern", "promises", "acked", "lost data", "lost oplog", "rounds"))
    broken = 0
    for flags, concern_name, promise in COMBINATIONS:
        acked, lost_data, lost_oplog, bad = run_combination(
            args.morvald, flags, CONCERNS[concern_name], args.rounds, args.writers, args.writes)
        kept = (("data" not in promise or lost_data == 0)
                and ("oplog" not in promise or lost_oplog == 0))
        broken += not kept
        print("%-52s %-7s %-11s %9d %9d %10d %3d/%-3d%s" % (
            " ".join(flags) or "(defaults)", concern_name, promise or "-", acked, lost_data,
            lost_oplog, bad, args.rounds, "" if kept else "  BROKEN PROMISE"), flush=True)
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
