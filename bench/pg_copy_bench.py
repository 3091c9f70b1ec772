#!/usr/bin/python3
"""COPY FROM throughput and memory: psql's \\copy of a four-column file into
PgServer, beside PostgreSQL 15 in the same run.

For each row count it prints the rows per second of both servers, their
ratio, and PgServer's peak resident memory (VmHWM of a fresh server
process) before and after the load, so a peak that grows with the row
count shows at once.

    /usr/bin/python3 bench/pg_copy_bench.py [--rows 100000 1000000]
        [--module-dir build/release/python/server] [--oplog-async]

--oplog-async runs PgServer with its oplog written after commit, where a
transaction's entries wait in the store (spilling past a budget) until
then.

Not run by CI. The module directory defaults to the sanitizer build of the
test tree; a release build gives the meaningful figures.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402

DDL = "CREATE TABLE t (id int, name text, score float8, created bigint)"

SERVER = r"""
import sys, time
import _morvalen_server
s = _morvalen_server.PgServer(sys.argv[1])
print(s.dsn, flush=True)
sys.stdin.read()
s.stop()
"""


def client_env():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    return env


def psql(dsn, *commands):
    args = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"]
    for c in commands:
        args += ["-c", c]
    subprocess.run(args + [dsn], check=True, env=client_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=3600)


def write_data(path, rows):
    with open(path, "w") as f:
        for start in range(0, rows, 10000):
            f.write("".join(f"{i}\tname-{i}\t{i * 0.5}\t{i * 1000}\n"
                            for i in range(start, min(rows, start + 10000))))


def timed_copy(dsn, path):
    psql(dsn, "DROP TABLE IF EXISTS t", DDL)
    began = time.monotonic()
    psql(dsn, f"\\copy t FROM '{path}'")
    return time.monotonic() - began


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def server_env(module_dir, oplog_async=False):
    env = dict(os.environ)
    if oplog_async:
        env["MORVALEN_OPLOG_ASYNC"] = "1"
    env["PYTHONPATH"] = module_dir
    env.pop("LD_PRELOAD", None)
    so = [n for n in os.listdir(module_dir) if n.startswith("_morvalen_server")]
    if so:
        linked = subprocess.run(["ldd", os.path.join(module_dir, so[0])], capture_output=True,
                                text=True).stdout
        preload = [line.split("=>")[1].split()[0] for line in linked.splitlines()
                   if ("libasan" in line or "libubsan" in line) and "=>" in line]
        if preload:
            env["LD_PRELOAD"] = ":".join(preload)
            env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def ours(module_dir, path, workdir, rows, oplog_async):
    """(seconds, peak KiB before the load, peak KiB after) on a fresh server."""
    store = os.path.join(workdir, f"store-{rows}")
    proc = subprocess.Popen([sys.executable, "-c", SERVER, store], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True,
                            env=server_env(module_dir, oplog_async))
    try:
        dsn = proc.stdout.readline().strip()
        if not dsn:
            raise SystemExit("PgServer did not start")
        psql(dsn, "DROP TABLE IF EXISTS t", DDL)
        before = peak_kib(proc.pid)
        seconds = timed_copy(dsn, path)
        return seconds, before, peak_kib(proc.pid)
    finally:
        proc.stdin.close()
        proc.wait(timeout=600)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    parser.add_argument("--module-dir",
                        default=os.path.join(ROOT, "build", "test", "python", "server"))
    parser.add_argument("--oplog-async", action="store_true")
    args = parser.parse_args()
    if not available():
        raise SystemExit("PostgreSQL 15 is not installed")
    print(f"{'rows':>9} {'ours rows/s':>12} {'pg rows/s':>12} {'ratio':>6} "
          f"{'peak before':>12} {'peak after':>11}")
    with tempfile.TemporaryDirectory() as workdir, PgOracle() as pg:
        for rows in args.rows:
            path = os.path.join(workdir, f"data-{rows}.txt")
            write_data(path, rows)
            pg_seconds = timed_copy(pg.dsn(), path)
            our_seconds, before, after = ours(args.module_dir, path, workdir, rows,
                                              args.oplog_async)
            ours_rate, pg_rate = rows / our_seconds, rows / pg_seconds
            print(f"{rows:>9} {ours_rate:>12.0f} {pg_rate:>12.0f} {ours_rate / pg_rate:>6.2f} "
                  f"{before / 1024:>10.0f}MB {after / 1024:>9.0f}MB", flush=True)
            os.unlink(path)


if __name__ == "__main__":
    main()
