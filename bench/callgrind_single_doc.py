#!/usr/bin/python3
"""Instructions per single-document operation in morvald, under callgrind.

Run by hand (not by CI): the machine's load does not change instruction
counts, so this shows the server's own cost per request where wall-clock
ratios are too noisy. Starts morvald under callgrind with instrumentation
off, loads a collection, then counts each workload with instrumentation on.

    bench/callgrind_single_doc.py path/to/morvald [--docs 20000] [--ops 2000]

With --cpus (a taskset list of fewer than four CPUs, as point_path_builds.py
gives its servers) morvald does not poll for the next request after a reply,
and the counts hold the requests' own work alone: a poll's spin counts as
many instructions as the client takes to answer, which moves with the
machine's load.
"""

import argparse
import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pymongo


def start(morvald, data_dir, out_prefix, cpus=None):
    pinned = ["taskset", "-c", cpus] if cpus else []
    proc = subprocess.Popen(
        [*pinned, "valgrind", "--tool=callgrind", "--instr-atstart=no",
         f"--callgrind-out-file={out_prefix}.%p", morvald, "--port", "0",
         "--storage-path", data_dir],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith("morvald listening on"):
            return proc, int(line.strip().rsplit(":", 1)[1])
        if proc.poll() is not None:
            break
    proc.kill()
    sys.exit("morvald did not start")


def control(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], check=True,
                   stdout=subprocess.DEVNULL)


def dump_events(path, events=("Ir",)):
    """The dump's counts of `events`, each the sum of every function's own
    count (the dump's summary line can be off when a thread's counters
    wrap)."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no",
                          "--auto=no", f"--show={','.join(events)}", f"--sort={events[0]}",
                          path], capture_output=True, text=True, check=True).stdout
    totals = [0] * len(events)
    started = False
    for line in out.splitlines():
        if "file:function" in line:
            started = True
            continue
        if not started:
            continue
        if not line.strip():
            break
        if not re.match(r"\s*[\d.]", line):
            continue
        fields = re.sub(r"\([^)]*\)", " ", line).split()
        for i, field in enumerate(fields[:len(events)]):
            value = 0 if field == "." else int(field.replace(",", ""))
            if value < 1 << 62:  # a wrapped (negative) count
                totals[i] += value
    return dict(zip(events, totals))


def total_ir(path):
    """The dump's instructions, over every function."""
    return dump_events(path)["Ir"]



def counted_dump(pid, out_prefix, name, fn):
    """Runs fn with instrumentation on and dumps its counts under `name`;
    returns fn's result and the dump's path."""
    before = set(glob.glob(f"{out_prefix}.{pid}.*"))
    control(pid, "--instr=on")
    result = fn()
    control(pid, f"--dump={name}")
    control(pid, "--instr=off")
    # The dump is written after the control call returns.
    deadline = time.monotonic() + 120
    while True:
        new = sorted(set(glob.glob(f"{out_prefix}.{pid}.*")) - before, key=os.path.getmtime)
        if new or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    time.sleep(0.5)
    if not new:
        raise RuntimeError(f"callgrind wrote no dump for {name}")
    return result, new[-1]



@contextlib.contextmanager
def callgrind_server(morvald, keep, prefix, cpus=None):
    """morvald under callgrind on a fresh data directory: yields the process,
    the dump prefix and a client; stops it and removes the directory (the
    dumps stay when `keep` names where they go)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    out_prefix = os.path.join(keep or tmp, "callgrind.out")
    proc, port = start(morvald, os.path.join(tmp, "data"), out_prefix, cpus)
    try:
        yield proc, out_prefix, pymongo.MongoClient("127.0.0.1", port, directConnection=True)
    finally:
        proc.terminate()
        proc.wait(timeout=300)
        # The data directory goes either way; the dumps are in it only
        # when `keep` names no other place.
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("morvald")
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--ops", type=int, default=2000)
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    ap.add_argument("--cpus", help="run morvald on these CPUs only (a taskset list)")
    args = ap.parse_args()
    with callgrind_server(args.morvald, args.keep, "callgrind-single-",
                          args.cpus) as (proc, out_prefix, client):
        coll = client.bench.docs
        coll.drop()
        batch = [{"_id": i, "name": f"user{i}", "score": i % 1000, "tags": ["a", "b"],
                  "text": "x" * 120} for i in range(args.docs)]
        for i in range(0, len(batch), 1000):
            coll.insert_many(batch[i:i + 1000])
        workloads = {
            "ping": lambda i: client.admin.command("ping"),
            "find_by_id": lambda i: coll.find_one({"_id": (i * 7919) % args.docs}),
            "update_by_id": lambda i: coll.update_one({"_id": (i * 7919) % args.docs},
                                                      {"$set": {"score": i}}),
            "insert_one": lambda i: coll.insert_one({"_id": args.docs + i, "name": "n",
                                                     "score": i, "text": "y" * 120}),
        }
        results = {}
        for name, op in workloads.items():
            for i in range(50):  # warm the caches and pools before counting
                op(i) if name != "insert_one" else None
            _, path = counted_dump(proc.pid, out_prefix, name,
                                   lambda: [op(i) for i in range(args.ops)])
            results[name] = total_ir(path) / args.ops
        for name, ir in results.items():
            print(f"{name:14s} {ir:10.0f} instructions/op")


if __name__ == "__main__":
    main()
