#!/usr/bin/python3
"""By hand, not in CI: PgServer under crashes, concurrent writers and large
joins.

1. SIGKILL rounds: a PgServer in a child process over one data directory,
   1 or 4 psycopg writers (autocommit INSERTs and two-row blocks), killed
   by its PID right after an acknowledgement, restarted, and the
   acknowledged rows missing counted; with synchronous_commit on and off.
2. pgbench's TPC-B-like script with --max-tries=0 at -c 4 -j 2 and -c 16
   -j 4, in simple, extended and prepared modes: failed transactions and
   whether sum(abalance) = sum(delta); then 16 psycopg clients doing
   transfers for 20 s, retried on 40001.
3. Peak memory of the server process for SELECT ... FROM j1, j2 LIMIT 5
   over 3,000 x 3,000 rows, and for reading every pair through a cursor.

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_durability_bench.py
    ... --rounds 20 --seconds 10 [--skip-kill] [--skip-pgbench] [--skip-join] [--skip-cursor]
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import psycopg

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "e2e", "data")

START_SECONDS = 60
EXIT_SECONDS = 30

CHILD = r"""
import signal, sys
import _morvalen_server
server = _morvalen_server.PgServer(sys.argv[1])
print(server.port, flush=True)
signal.signal(signal.SIGTERM, lambda *_: (server.stop(), sys.exit(0)))
while True:
    signal.pause()
"""


class Child:
    def __init__(self, path):
        env = {k: v for k, v in os.environ.items() if k != "MORVALEN_TEST_FAST_STORAGE"}
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, path], env=env,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_SECONDS)
        line = self.proc.stdout.readline() if ready else ""
        if not line.strip():
            self.kill()
            raise SystemExit("PgServer did not start")
        self.dsn = f"host=127.0.0.1 port={int(line)} user=postgres dbname=postgres"

    def connect(self):
        return psycopg.connect(self.dsn, connect_timeout=10, autocommit=True)

    def peak_rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def _end(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
        try:
            self.proc.wait(timeout=EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=EXIT_SECONDS)
        self.proc.stdout.close()

    def kill(self):
        self._end(signal.SIGKILL)

    def stop(self):
        self._end(signal.SIGTERM)


def kill_round(path, writers, synchronous, writes):
    """Acknowledged rows and those of them missing after a kill."""
    server = Child(path)
    with server.connect() as conn:
        conn.execute("CREATE TABLE IF NOT EXISTS dur (id bigint PRIMARY KEY)")
        base = conn.execute("SELECT count(*) FROM dur").fetchone()[0] * 10 + 10_000_000
    acked = []
    lock = threading.Lock()
    done = threading.Barrier(writers + 1)

    def writer(no):
        try:
            with server.connect() as conn:
                if not synchronous:
                    conn.execute("SET synchronous_commit = off")
                for n in range(writes):
                    a = base + 1_000_000 * no + 2 * n
                    if n % 2 == 0:
                        conn.execute(f"INSERT INTO dur VALUES ({a})")
                        ids = [a]
                    else:
                        with conn.transaction():
                            conn.execute(f"INSERT INTO dur VALUES ({a})")
                            conn.execute(f"INSERT INTO dur VALUES ({a + 1})")
                        ids = [a, a + 1]
                    with lock:
                        acked.extend(ids)
        except psycopg.Error:
            pass
        finally:
            try:
                done.wait(timeout=EXIT_SECONDS)
            except threading.BrokenBarrierError:
                pass

    threads = [threading.Thread(target=writer, args=(no,)) for no in range(writers)]
    for t in threads:
        t.start()
    done.wait(timeout=600)
    # Right after the last acknowledgement.
    server.kill()
    for t in threads:
        t.join(timeout=EXIT_SECONDS)
    server = Child(path)
    try:
        with server.connect() as conn:
            stored = {r[0] for r in conn.execute("SELECT id FROM dur").fetchall()}
    finally:
        server.stop()
    return len(acked), sum(1 for a in acked if a not in stored)


def kill_rounds(args):
    print("SIGKILL right after the last acknowledgement "
          f"({args.rounds} rounds, {args.writes} commits per writer)")
    print(f"{'writers':>7} {'synchronous_commit':>18} {'acknowledged':>12} {'lost':>6}")
    for writers in (1, 4):
        for synchronous in (True, False):
            work = tempfile.mkdtemp(prefix="pg-durability-")
            try:
                total = lost = 0
                for _ in range(args.rounds):
                    a, l = kill_round(os.path.join(work, "data"), writers, synchronous,
                                      args.writes)
                    total += a
                    lost += l
            finally:
                shutil.rmtree(work, ignore_errors=True)
            mode = "on" if synchronous else "off"
            print(f"{writers:>7} {mode:>18} {total:>12} {lost:>6}")


def client_env():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    return env


def run(cmd, timeout):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=client_env(),
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{done.stderr}")
    return done.stdout


def pgbench_runs(args):
    work = tempfile.mkdtemp(prefix="pg-durability-pgbench-")
    script = os.path.join(work, "tpcb.sql")
    with open(os.path.join(DATA, "pgbench_tpcb.sql")) as f, open(script, "w") as out:
        out.write(f.read())
    with open(os.path.join(DATA, "pgbench_schema.sql")) as f:
        schema = f.read()
    server = Child(os.path.join(work, "data"))
    print(f"pgbench TPC-B-like, --max-tries=0, -T {args.seconds}")
    print(f"{'clients':>7} {'mode':<9} {'tps':>9} {'failed':>7} {'balanced':>8}")
    try:
        run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", schema, server.dsn], 60)
        run(["pgbench", "-i", "-I", "G", "-s", "1", server.dsn], 600)
        for clients, threads in ((4, 2), (16, 4)):
            for mode in ("simple", "extended", "prepared"):
                done = subprocess.run(
                    ["pgbench", "-n", "-c", str(clients), "-j", str(threads), "-T",
                     str(args.seconds), "-M", mode, "--max-tries=0", "-f", script, server.dsn],
                    capture_output=True, text=True, timeout=args.seconds * 3 + 60,
                    env=client_env(), stdin=subprocess.DEVNULL)
                failed = re.search(r"number of failed transactions: (\d+)", done.stdout)
                tps = re.search(r"tps = ([0-9.]+)", done.stdout)
                with server.connect() as conn:
                    a = conn.execute("SELECT sum(abalance) FROM pgbench_accounts").fetchone()[0]
                    d = conn.execute("SELECT sum(delta) FROM pgbench_history").fetchone()[0]
                print(f"{clients:>7} {mode:<9} {float(tps.group(1)) if tps else 0.0:9.1f} "
                      f"{failed.group(1) if failed else 'abort':>7} {str((a or 0) == (d or 0)):>8}")
                if done.returncode != 0:
                    print("  " + done.stderr.strip().splitlines()[-1])
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def transfers(args):
    """16 psycopg clients moving money between 8 accounts for 20 s in
    blocks, retried on 40001: any other error and the total are printed."""
    work = tempfile.mkdtemp(prefix="pg-durability-transfers-")
    server = Child(os.path.join(work, "data"))
    errors = {}
    done_count = [0]
    lock = threading.Lock()
    stop_at = time.monotonic() + 20

    def client(no):
        with server.connect() as conn:
            n = 0
            while time.monotonic() < stop_at:
                src, dst = 1 + (no + n) % 8, 1 + (no * 3 + n + 1) % 8
                n += 1
                if src == dst:
                    continue
                try:
                    with conn.transaction():
                        conn.execute("UPDATE acct SET balance = balance - 1 WHERE id = %s", (src,))
                        conn.execute("UPDATE acct SET balance = balance + 1 WHERE id = %s", (dst,))
                    with lock:
                        done_count[0] += 1
                except psycopg.Error as e:
                    if e.sqlstate != "40001":
                        with lock:
                            errors[e.sqlstate] = errors.get(e.sqlstate, 0) + 1

    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE acct (id int PRIMARY KEY, balance int)")
            for i in range(1, 9):
                conn.execute("INSERT INTO acct VALUES (%s, 1000)", (i,))
        threads = [threading.Thread(target=client, args=(no,)) for no in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with server.connect() as conn:
            total = conn.execute("SELECT sum(balance) FROM acct").fetchone()[0]
        print(f"16 clients, 20 s of transfers: {done_count[0]} committed, errors other than "
              f"40001 {errors or 'none'}, total {total} (8000 expected)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def join_memory(args):
    work = tempfile.mkdtemp(prefix="pg-durability-join-")
    server = Child(os.path.join(work, "data"))
    try:
        with server.connect() as conn:
            for table in ("j1", "j2"):
                conn.execute(f"CREATE TABLE {table} (id int4, pad text)")
                with conn.cursor().copy(f"COPY {table} FROM STDIN") as copy:
                    for i in range(3000):
                        copy.write_row((i, "x" * 40))
            start = server.rss()
            t0 = time.monotonic()
            conn.execute("SELECT j1.id, j1.pad, j2.id, j2.pad FROM j1, j2 LIMIT 5").fetchall()
            print(f"LIMIT 5 over 3,000 x 3,000: {time.monotonic() - t0:.3f} s, "
                  f"peak {server.peak_rss() / 2**20:.0f} MiB (start {start / 2**20:.0f} MiB)")
        if args.skip_cursor:
            return
        with psycopg.connect(server.dsn, connect_timeout=10) as conn:
            with conn.cursor(name="all_pairs") as cur:
                cur.itersize = 10_000
                cur.execute("SELECT j1.id, j2.id FROM j1, j2")
                n = sum(1 for _ in cur)
        print(f"cursor over all {n} pairs: peak {server.peak_rss() / 2**20:.0f} MiB, "
              f"idle afterwards {server.rss() / 2**20:.0f} MiB")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--writes", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--skip-kill", action="store_true")
    parser.add_argument("--skip-pgbench", action="store_true")
    parser.add_argument("--skip-join", action="store_true")
    parser.add_argument("--skip-cursor", action="store_true")
    args = parser.parse_args()
    if not args.skip_kill:
        kill_rounds(args)
    if not args.skip_pgbench:
        pgbench_runs(args)
        transfers(args)
    if not args.skip_join:
        join_memory(args)


if __name__ == "__main__":
    main()
