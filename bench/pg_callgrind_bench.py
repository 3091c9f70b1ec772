#!/usr/bin/python3
"""Instructions per pgbench transaction in PgServer, under callgrind.

Run by hand (not by CI): the machine's load does not change instruction
counts, so this shows the SQL server's own cost per statement where the
wall-clock ratios of pg_tpcb_bench.py are too noisy. Starts PgServer in a
child interpreter under callgrind with instrumentation off, loads pgbench's
tables, then counts a fixed number of transactions of each script and
query mode with instrumentation on (one client).

    PYTHONPATH=build/rel/python/server bench/pg_callgrind_bench.py \
        [--transactions 500] [--scale 1] [--keep DIR] [--only NAME] [--modes simple,...]
"""

import argparse
import contextlib
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from callgrind_single_doc import control, dump_events  # noqa: E402
DATA = os.path.join(HERE, "..", "tests", "e2e", "data")

SCRIPTS = ["pgbench_select.sql", "pgbench_tpcb.sql", "pgbench_insert.sql", "pgbench_series.sql"]
MODES = ["simple", "extended", "prepared"]

# One INSERT per transaction into a table with a serial key, as
# pg_insert_bench.py's rows come.
INSERT_SCHEMA = "CREATE TABLE bench_insert (id serial PRIMARY KEY, v int, t text)"
INSERT_SCRIPT = ("\\set v random(1, 1000000)\n"
                 "INSERT INTO bench_insert (v, t) VALUES (:v, 'some text');\n")

# A hundred rows of a series whose bound is a parameter in the extended
# modes: the statement a driver's execute with parameters describes before
# it runs.
SERIES_SCRIPT = ("\\set n 100\n"
                 "SELECT g FROM generate_series(1, :n) g;\n")

CHILD = """
import sys, _morvalen_server
server = _morvalen_server.PgServer(sys.argv[1])
print("dsn", server.dsn, flush=True)
sys.stdin.readline()
server.stop()
"""


def start_under_callgrind(out_dir, data_dir, options=()):
    """A PgServer over `data_dir` in a Python child run by callgrind (with
    its further `options`), with counting off until asked for, and its DSN
    once it listens."""
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", *options,
         f"--callgrind-out-file={out_dir}/callgrind.out.%p", sys.executable, "-c", CHILD,
         data_dir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith("dsn "):
            return proc, line.split(" ", 1)[1].strip()
        if proc.poll() is not None:
            break
    proc.kill()
    proc.wait()
    raise SystemExit("PgServer did not start under callgrind")


def counted_events(proc, out_dir, label, work, events=("Ir",), keep=None):
    """The `events` that `work()` costs the server, over every thread. Its
    dumps are moved to the directory `keep` (named after `label`), or
    removed."""
    before = set(glob.glob(f"{out_dir}/callgrind.out.*"))
    control(proc.pid, "-z")
    control(proc.pid, "-i", "on")
    work()
    control(proc.pid, "-i", "off")
    control(proc.pid, "-d", label)
    time.sleep(0.5)
    totals = dict.fromkeys(events, 0)
    for d in sorted(set(glob.glob(f"{out_dir}/callgrind.out.*")) - before):
        for event, value in dump_events(d, events).items():
            totals[event] += value
        if keep:
            os.makedirs(keep, exist_ok=True)
            shutil.move(d, os.path.join(keep, f"{label}-" +
                                        os.path.basename(d)[len("callgrind.out."):] + ".cg"))
        else:
            os.remove(d)
    return totals


def counted(proc, out_dir, label, work, keep=None):
    """The instructions `work()` costs the server, over every thread."""
    return counted_events(proc, out_dir, label, work, keep=keep)["Ir"]


@contextlib.contextmanager
def callgrind_server(prefix):
    """A temporary directory named from `prefix` and a PgServer over its
    "data" under callgrind, the dumps written there; yields (directory,
    process, DSN), and stops the server and removes the directory after."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        proc, dsn = start_under_callgrind(tmp, os.path.join(tmp, "data"))
        try:
            yield tmp, proc, dsn
        finally:
            stop_child(proc)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def stop_child(proc):
    """Asks the PgServer child to stop (a line on its input), or kills it."""
    try:
        proc.stdin.write("\n")
        proc.stdin.flush()
        proc.wait(timeout=120)
    except Exception:
        proc.kill()
        proc.wait()


def client_env():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "60"
    return env


def run(args, timeout=3600):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=client_env(),
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed:\n{done.stdout}\n{done.stderr}")
    return done.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--transactions", type=int, default=500)
    ap.add_argument("--scale", type=int, default=1)
    ap.add_argument("--keep", help="directory to keep the callgrind files in")
    ap.add_argument("--only", help="run only scripts whose name contains this")
    ap.add_argument("--modes", default=",".join(MODES),
                    help="comma-separated query modes to count (default: all three)")
    args = ap.parse_args()

    results = []
    with callgrind_server("pg-callgrind-") as (tmp, proc, dsn):
        scripts = {}
        for name in SCRIPTS:
            if args.only and args.only not in name:
                continue
            path = os.path.join(tmp, name)
            if name == "pgbench_insert.sql":
                text = INSERT_SCRIPT
            elif name == "pgbench_series.sql":
                text = SERIES_SCRIPT
            else:
                with open(os.path.join(DATA, name)) as f:
                    text = f.read()
            with open(path, "w") as f:
                f.write(text)
            scripts[name] = path

        with open(os.path.join(DATA, "pgbench_schema.sql")) as f:
            run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", f.read(), dsn])
        run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", INSERT_SCHEMA, dsn])
        run(["pgbench", "-i", "-I", "G", "-s", str(args.scale), dsn])
        for name, path in scripts.items():
            for mode in args.modes.split(","):
                # A short warm-up, then the counted run.
                run(["pgbench", "-n", "-c", "1", "-t", "20", "-M", mode, "-f", path, dsn])
                ir = counted(proc, tmp, f"{name}-{mode}",
                             lambda: run(["pgbench", "-n", "-c", "1", "-t", str(args.transactions),
                                          "-M", mode, "-f", path, dsn]),
                             args.keep)
                results.append((name, mode, ir / args.transactions))

    print(f"instructions per transaction, 1 client, {args.transactions} transactions")
    for name, mode, ir in results:
        print(f"{name:<20} {mode:<9} {ir:14,.0f}")


if __name__ == "__main__":
    main()
