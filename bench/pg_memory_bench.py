#!/usr/bin/python3
"""Peak memory of PgServer's large statements beside their idle footprint,
with the time of each beside PostgreSQL 15 in the same run.

Starts PgServer in a child process and loads a table of 1,000,000 rows of
about 130 bytes and two tables j1 and j2 of 3,000 rows. Then, for each of
the statements below, it resets the child's peak resident memory
(/proc/PID/clear_refs), runs the statement through psql and prints the
peak against the footprint just before it:

- COPY t TO STDOUT, and COPY (SELECT * FROM t) TO STDOUT, each outside a
  transaction block and then inside one (BEGIN, the COPY, COMMIT);
- SELECT * FROM t, outside a block and inside one;
- SELECT ... FROM j1, j2 LIMIT 5;
- all 9,000,000 rows of SELECT ... FROM j1, j2 read through a cursor
  (psql's FETCH_COUNT declares one and fetches 10,000 rows at a time);
- a query text of 100 MB (refused before it is parsed).

Then it prints how long a CancelRequest takes to stop a running
aggregate, sort, join, COPY and plain scan (a filter that matches no
row, so only the store's read of the table is running).

Last it prints the idle footprint after them all against the one after the
load, which shows whether the memory of the large statements went back to
the system.

    /usr/bin/python3 bench/pg_memory_bench.py [--rows 1000000]
        [--module-dir build/rel/python/server]

Not run by CI. The module directory defaults to the sanitizer build of the
test tree, whose allocator keeps freed memory in quarantine; a release
build gives the meaningful figures.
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
sys.path.insert(0, HERE)
from pg_oracle import PgOracle, available  # noqa: E402
from pg_copy_bench import client_env, server_env  # noqa: E402

SERVER = r"""
import sys
import _morvalen_server
s = _morvalen_server.PgServer(sys.argv[1])
print(s.dsn, flush=True)
sys.stdin.read()
s.stop()
"""

PAD = "x" * 100
PAIRS = "SELECT j1.id, j1.pad, j2.id, j2.pad FROM j1, j2"
# A filter that matches no row of t and takes a while per row, so that a
# scan with it runs long enough to be cancelled.
NOTHING = " OR ".join(f"(id = -{i} AND pad = 'n{i}')" for i in range(60))


def psql(dsn, *args, output=subprocess.DEVNULL, check=True):
    cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", *args, dsn]
    return subprocess.run(cmd, check=check, env=client_env(), stdin=subprocess.DEVNULL,
                          stdout=output, stderr=subprocess.PIPE, timeout=3600)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def load(dsn, workdir, rows):
    path = os.path.join(workdir, "t.txt")
    with open(path, "w") as f:
        for start in range(0, rows, 10000):
            f.write("".join(f"{i}\t{PAD}\t{i * 0.5}\n"
                            for i in range(start, min(rows, start + 10000))))
    psql(dsn, "-c", "DROP TABLE IF EXISTS t", "-c",
         "CREATE TABLE t (id int8, pad text, score float8)", "-c", f"\\copy t FROM '{path}'")
    os.unlink(path)
    for table in ("j1", "j2"):
        psql(dsn, "-c", f"DROP TABLE IF EXISTS {table}", "-c",
             f"CREATE TABLE {table} (id int4, pad text)", "-c",
             f"INSERT INTO {table} SELECT g, repeat('y', 40) FROM generate_series(1, 3000) g")


def statements(workdir):
    text = os.path.join(workdir, "huge.sql")
    with open(text, "w") as f:
        f.write("SELECT 1 --" + "-" * (100 * 1000 * 1000) + "\n")
    return [
        ("COPY t TO STDOUT", ["-c", "COPY t TO STDOUT"], True),
        ("COPY (query) TO STDOUT", ["-c", "COPY (SELECT * FROM t) TO STDOUT"], True),
        ("COPY t TO in a block", ["-c", "BEGIN", "-c", "COPY t TO STDOUT", "-c", "COMMIT"], True),
        ("COPY (query) in a block",
         ["-c", "BEGIN", "-c", "COPY (SELECT * FROM t) TO STDOUT", "-c", "COMMIT"], True),
        ("SELECT * FROM t", ["-c", "SELECT * FROM t"], True),
        ("SELECT * in a block", ["-c", "BEGIN", "-c", "SELECT * FROM t", "-c", "COMMIT"], True),
        ("join LIMIT 5", ["-c", PAIRS + " LIMIT 5"], True),
        ("9,000,000-row cursor", ["-v", "FETCH_COUNT=10000", "-c", PAIRS], True),
        ("100 MB query text", ["-f", text], False),
    ]


CANCELLED = [
    ("aggregate", "SELECT id % 7, count(*), sum(score) FROM t GROUP BY id % 7"),
    ("sort", "SELECT id FROM t ORDER BY score DESC, pad"),
    ("join", "SELECT count(*) FROM (" + PAIRS + ") s"),
    ("COPY (query)", "COPY (SELECT * FROM t ORDER BY score DESC) TO STDOUT"),
    ("plain scan", "SELECT * FROM t WHERE " + NOTHING),
]


def cancel_latency(dsn, sql, after=0.3):
    """Seconds from the cancel request (sent `after` seconds into the
    statement) to the statement's end, or None when it ended first."""
    import threading
    import psycopg
    with psycopg.connect(dsn, autocommit=True) as conn:
        sent = []

        def cancel():
            sent.append(time.monotonic())
            conn.cancel()
        timer = threading.Timer(after, cancel)
        timer.start()
        try:
            if sql.startswith("COPY"):
                with conn.cursor().copy(sql) as copy:
                    for _ in copy:
                        pass
            else:
                conn.execute(sql).fetchall()
        except psycopg.errors.QueryCanceled:
            return time.monotonic() - sent[0]
        finally:
            timer.cancel()
    return None


def timed(dsn, args, check):
    began = time.monotonic()
    done = psql(dsn, *args, check=check)
    return time.monotonic() - began, done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--module-dir",
                        default=os.path.join(ROOT, "build", "test", "python", "server"))
    args = parser.parse_args()
    if not available():
        raise SystemExit("PostgreSQL 15 is not installed")
    with tempfile.TemporaryDirectory() as workdir, PgOracle() as pg:
        proc = subprocess.Popen([sys.executable, "-c", SERVER, os.path.join(workdir, "store")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=server_env(args.module_dir))
        try:
            dsn = proc.stdout.readline().strip()
            if not dsn:
                raise SystemExit("PgServer did not start")
            started = status_kib(proc.pid, "VmRSS")
            load(dsn, workdir, args.rows)
            load(pg.dsn(), workdir, args.rows)
            loaded = status_kib(proc.pid, "VmRSS")
            print(f"idle footprint: {started / 1024:.0f} MiB at start, "
                  f"{loaded / 1024:.0f} MiB after the load")
            print(f"{'statement':<24} {'idle MiB':>9} {'peak MiB':>9} {'growth':>8} "
                  f"{'ours s':>8} {'pg s':>8} {'ratio':>6}")
            for name, psql_args, check in statements(workdir):
                idle = status_kib(proc.pid, "VmRSS")
                reset_peak(proc.pid)
                ours_s, _ = timed(dsn, psql_args, check)
                peak = status_kib(proc.pid, "VmHWM")
                pg_s, _ = timed(pg.dsn(), psql_args, check)
                print(f"{name:<24} {idle / 1024:>9.0f} {peak / 1024:>9.0f} "
                      f"{(peak - idle) / 1024:>7.0f}M {ours_s:>8.2f} {pg_s:>8.2f} "
                      f"{ours_s / pg_s:>6.2f}", flush=True)
            for name, sql in CANCELLED:
                latency = cancel_latency(dsn, sql)
                shown = "ended before the cancel" if latency is None else f"{latency * 1000:.0f} ms"
                print(f"cancel of a running {name}: {shown}", flush=True)
            # The trim after a long statement runs when its session goes
            # idle; a last short statement lets the previous one's finish.
            psql(dsn, "-c", "SELECT 1")
            time.sleep(1)
            after = status_kib(proc.pid, "VmRSS")
            print(f"idle footprint after them: {after / 1024:.0f} MiB "
                  f"({(after - loaded) / 1024:+.0f} MiB against the one after the load)")
        finally:
            proc.stdin.close()
            proc.wait(timeout=600)


if __name__ == "__main__":
    main()
