#!/usr/bin/python3
"""pgbench's TPC-B-like and select-only scripts: PgServer against PostgreSQL 15.

Run by hand (not by CI), with Debian's pgbench, psql and a built
_morvalen_server (a Release build for numbers worth reading):

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_tpcb_bench.py
    ... --seconds 30 --clients 4 --threads 2 --scale 1

Both servers get the same schema (pgbench's four tables with primary keys
on aid, tid and bid, made by psql) and the same data (pgbench -i -I G at the
given scale); both commit durably (PostgreSQL 15 with synchronous_commit on,
its default, as PgServer's). Each script
then runs for the given time in each query mode (simple, extended,
prepared) against PgServer and against PostgreSQL, and the tps of both and
their ratio (PgServer / PostgreSQL; above 1.0 PgServer is faster) are
printed, one line per script and mode.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "oracle"))

from pg_oracle import PgOracle  # noqa: E402

DATA = os.path.join(HERE, "..", "tests", "e2e", "data")


def data_file(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


SCHEMA = data_file("pgbench_schema.sql")
SCRIPTS = {"tpcb-like": data_file("pgbench_tpcb.sql"),
           "select-only": data_file("pgbench_select.sql")}

MODES = ["simple", "extended", "prepared"]


def client_env():
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    return env


def run(args, timeout):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=client_env(),
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed:\n{done.stderr}")
    return done.stdout


def prepare(dsn, scale):
    run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", SCHEMA, dsn], 60)
    run(["pgbench", "-i", "-I", "G", "-s", str(scale), dsn], 3600)


def tps(dsn, script, mode, args):
    """The run's tps; a run that pgbench aborted counts what it finished,
    with its first error printed."""
    done = subprocess.run(["pgbench", "-n", "-c", str(args.clients), "-j", str(args.threads),
                           "-T", str(args.seconds), "-M", mode, "-f", script, dsn],
                          capture_output=True, text=True, timeout=args.seconds * 3 + 60,
                          env=client_env(), stdin=subprocess.DEVNULL)
    out = done.stdout
    if done.returncode != 0:
        first = next((line for line in done.stderr.splitlines() if "error" in line), "")
        print(f"  aborted ({mode}, {dsn}): {first}")
    failed = re.search(r"number of failed transactions: (\d+)", out)
    if failed and failed.group(1) != "0":
        print(f"  warning: {failed.group(1)} failed transactions ({mode}, {dsn})")
    found = re.search(r"tps = ([0-9.]+)", out)
    return float(found.group(1)) if found else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--only", choices=sorted(SCRIPTS), help="run this script alone")
    args = parser.parse_args()

    import _morvalen_server

    work = tempfile.mkdtemp(prefix="pg-tpcb-bench-")
    for name, text in SCRIPTS.items():
        with open(os.path.join(work, name + ".sql"), "w") as f:
            f.write(text)
    server = _morvalen_server.PgServer(os.path.join(work, "data"))
    results = []
    try:
        with PgOracle() as pg:
            prepare(server.dsn, args.scale)
            prepare(pg.dsn(), args.scale)
            for name in SCRIPTS:
                if args.only and name != args.only:
                    continue
                script = os.path.join(work, name + ".sql")
                for mode in MODES:
                    ours = tps(server.dsn, script, mode, args)
                    theirs = tps(pg.dsn(), script, mode, args)
                    results.append((name, mode, ours, theirs))
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"pgbench -c {args.clients} -j {args.threads} -T {args.seconds}, scale {args.scale}")
    print(f"{'script':<12} {'mode':<9} {'PgServer tps':>13} {'PostgreSQL tps':>15} {'ratio':>7}")
    for name, mode, ours, theirs in results:
        ratio = ours / theirs if theirs else 0.0
        print(f"{name:<12} {mode:<9} {ours:13.1f} {theirs:15.1f} {ratio:7.2f}x")


if __name__ == "__main__":
    main()
