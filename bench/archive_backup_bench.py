#!/usr/bin/python3
"""backupArchive of a running morvald against GNU tar czf of the same files.

Run by hand (not by CI), with Debian's pymongo:

    /usr/bin/python3 bench/archive_backup_bench.py --morvald build/rel/daemon/morvald
    /usr/bin/python3 bench/archive_backup_bench.py --morvald ... --docs 100000

Starts a morvald on 127.0.0.1 over a temporary directory, loads --docs
documents of about 1 KB, times morvalenAdmin.backupArchive, stops the server
(by its PID) and times `tar czf` (gzip level 6, as backupArchive writes) of
the stopped store's files. Prints both times, both archive sizes and the
ratio (backupArchive / tar; at or below 1.2 is the target).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from pymongo import MongoClient

PAYLOAD = "x" * 1000
BATCH = 1000


def start(morvald, data, archive_dir):
    proc = subprocess.Popen(
        [morvald, "--port", "0", "--storage-path", data, "--oplog-archive-dir", archive_dir],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if match:
            return proc, int(match.group(1))
        if proc.poll() is not None:
            break
    proc.kill()
    raise SystemExit("morvald did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--morvald", required=True)
    parser.add_argument("--docs", type=int, default=1_000_000)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="morvalen-backup-bench-")
    try:
        data = os.path.join(root, "data")
        archive_dir = os.path.join(root, "archives")
        os.makedirs(archive_dir)
        proc, port = start(args.morvald, data, archive_dir)
        try:
            client = MongoClient("127.0.0.1", port, directConnection=True)
            coll = client.bench.docs
            for first in range(0, args.docs, BATCH):
                last = min(first + BATCH, args.docs)
                coll.insert_many([{"_id": i, "p": PAYLOAD} for i in range(first, last)])
            out = os.path.join(archive_dir, "backup.tar.gz")
            began = time.monotonic()
            reply = client.admin.command({"morvalenAdmin.backupArchive": 1, "outputPath": out})
            ours = time.monotonic() - began
            client.close()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=300)

        tar_out = os.path.join(root, "tar.tar.gz")
        began = time.monotonic()
        # gzip's default level is 6.
        subprocess.run(["tar", "czf", tar_out, "-C", data, "."], check=True)
        theirs = time.monotonic() - began
        print(f"documents: {args.docs}")
        print(f"backupArchive: {ours:.2f} s, {reply['sizeBytes']} bytes")
        print(f"tar czf:       {theirs:.2f} s, {os.path.getsize(tar_out)} bytes")
        print(f"ratio (backupArchive / tar): {ours / theirs:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
