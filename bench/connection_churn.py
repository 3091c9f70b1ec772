#!/usr/bin/python3
"""By hand, not in CI: what short-lived clients cost morvald over time.

Starts morvald on 127.0.0.1 (a port of its own, data in a temporary
directory, stopped by PID at the end) and runs N clients one after another,
each of which connects, sends one ping and closes. Prints, at ten points of
the run, the clients served so far, the rate since the last point, and the
server's resident memory, address space, memory mappings and threads. A
server whose memory stays bounded shows flat columns after the first point.
With --baseline, another morvald build runs the same clients first, and the
last line compares the two.

    bench/connection_churn.py --morvald build/rel/daemon/morvald [--clients 60000]
                              [--baseline OTHER_MORVALD]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import bson

POINTS = 10


def ping_message():
    body = bson.encode({"ping": 1, "$db": "admin"})
    # OP_MSG: header, flag bits, one kind-0 section.
    return struct.pack("<iiiiI", 16 + 4 + 1 + len(body), 1, 0, 2013, 0) + b"\x00" + body


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    with open(f"/proc/{pid}/maps") as f:
        mappings = sum(1 for _ in f)
    def mib(key):
        return int(fields[key].split()[0]) / 1024  # the kernel counts in kB
    return {"rss_mib": mib("VmRSS"), "vm_mib": mib("VmSize"),
            "maps": mappings, "threads": int(fields["Threads"])}


def run(morvald, clients):
    data = tempfile.mkdtemp(prefix="churn-")
    proc = subprocess.Popen([morvald, "--host", "127.0.0.1", "--port", "0",
                             "--storage-path", data],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rows = []
    try:
        # The server prints its address once it listens, or ends (and its
        # output with it) when it cannot start.
        line = proc.stdout.readline()
        if not line:
            raise SystemExit(f"{morvald} did not start")
        port = int(line.strip().rsplit(":", 1)[1])
        msg = ping_message()
        step = max(1, clients // POINTS)
        rows.append((0, None, status(proc.pid)))
        start = time.perf_counter()
        for i in range(1, clients + 1):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(msg)
                s.recv(4096)
            if i % step == 0 or i == clients:
                now = time.perf_counter()
                rows.append((i, step / (now - start), status(proc.pid)))
                start = now
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(data, ignore_errors=True)
    return rows


def show(name, rows):
    print(f"{name}:")
    print(f"{'clients':>9} {'clients/s':>10} {'rss MiB':>9} {'vm MiB':>9} {'maps':>6} {'threads':>8}")
    for served, rate, st in rows:
        shown = f"{rate:10,.0f}" if rate else f"{'':>10}"
        print(f"{served:9,} {shown} {st['rss_mib']:9.1f} {st['vm_mib']:9.0f} "
              f"{st['maps']:6} {st['threads']:8}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--morvald", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--clients", type=int, default=60000)
    args = ap.parse_args()
    runs = []
    if args.baseline:
        runs.append(("baseline " + args.baseline, run(args.baseline, args.clients)))
    runs.append(("morvald " + args.morvald, run(args.morvald, args.clients)))
    for name, rows in runs:
        show(name, rows)
    if len(runs) == 2:
        (_, base), (_, ours) = runs
        def rate(rows):
            return sum(r for _, r, _ in rows[1:]) / (len(rows) - 1)
        print(f"rate ratio {rate(ours) / rate(base):.2f}x; resident memory at the end "
              f"{ours[-1][2]['rss_mib']:.1f} MiB against {base[-1][2]['rss_mib']:.1f} MiB")


if __name__ == "__main__":
    main()
