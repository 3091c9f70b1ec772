#!/usr/bin/python3
"""pgbench's TPC-B-like and select-only scripts: PgServer against PostgreSQL 15.

Run by hand (not by CI), with Debian's pgbench, psql and a built
_morvalen_server (a Release build for numbers worth reading):

    PYTHONPATH=build/rel/python/server /usr/bin/python3 bench/pg_tpcb_bench.py
    ... --seconds 30 --clients 4 --threads 2 --scale 1 --max-tries 0 --sync both

Both servers get the same schema (pgbench's four tables with primary keys
on aid, tid and bid, made by psql) and the same data (pgbench -i -I G at the
given scale). Each script then runs for the given time in each query mode
(--modes, default simple, extended and prepared) against PgServer and
against PostgreSQL at REPEATABLE READ, the isolation whose write conflicts
PgServer's snapshot transactions share, and again at READ COMMITTED, its
default. The tps of each and PgServer's ratio to both (above 1.0 PgServer
is faster) are printed, one line per script and mode.

--max-tries N hands pgbench --max-tries=N, so that a transaction that fails
on a serialization error (SQLSTATE 40001) or a deadlock runs again (0: as
often as it takes within the run's time); the lines give how many
transactions failed and how many were retried. After every run the
balances are checked on the server it ran on: sum(abalance), sum(bbalance),
sum(tbalance) and the sum of history's delta must stay equal, as every
committed transaction adds its delta to each.

--sync on runs both servers with durable commits (PostgreSQL with fsync and
synchronous_commit on, PgServer's default), --sync off both asynchronous
(the script sets synchronous_commit off first, on both sides, as PgServer
takes no settings from the start-up packet); both (the default) runs each
in turn.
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

BALANCES = ["SELECT sum(abalance) FROM pgbench_accounts",
            "SELECT sum(bbalance) FROM pgbench_branches",
            "SELECT sum(tbalance) FROM pgbench_tellers",
            "SELECT coalesce(sum(delta), 0) FROM pgbench_history"]


def client_env(options=None):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    if options:
        env["PGOPTIONS"] = options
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


def balances(dsn):
    """"consistent" while the four sums (accounts, branches, tellers,
    history) are equal, else the sums."""
    sums = run(["psql", "-X", "-At", *[a for q in BALANCES for a in ("-c", q)], dsn],
               120).split()
    return "consistent" if len(set(sums)) == 1 else "INCONSISTENT " + " ".join(sums)


class Run:
    """One pgbench run's figures and the balance check after it."""

    def __init__(self, tps, failed, retried, balances, aborted):
        self.tps = tps
        self.failed = failed
        self.retried = retried
        self.balances = balances
        self.aborted = aborted


def count_of(pattern, out):
    found = re.search(pattern, out)
    return int(found.group(1)) if found else 0


def bench(dsn, script, mode, args, isolation=None):
    """A run of the script, at `isolation` (PostgreSQL's start-up option;
    None leaves the server's own), then the balance check. A run that
    pgbench aborted counts what it finished, with its first error kept."""
    options = f"-c default_transaction_isolation={isolation}" if isolation else None
    tries = [f"--max-tries={args.max_tries}"] if args.max_tries is not None else []
    done = subprocess.run(["pgbench", "-n", "-c", str(args.clients), "-j", str(args.threads),
                           "-T", str(args.seconds), "-M", mode, *tries, "-f", script, dsn],
                          capture_output=True, text=True, timeout=args.seconds * 3 + 60,
                          env=client_env(options), stdin=subprocess.DEVNULL)
    out = done.stdout
    aborted = ""
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        aborted = next((line for line in lines if "error" in line), lines[-1] if lines else "?")
    found = re.search(r"tps = ([0-9.]+)", out)
    return Run(float(found.group(1)) if found else 0.0,
               count_of(r"number of failed transactions: (\d+)", out),
               count_of(r"number of transactions retried: (\d+)", out),
               balances(dsn), aborted)


def script_files(work, sync):
    """Each script as a file; with asynchronous commits set first."""
    paths = {}
    for name, text in SCRIPTS.items():
        if sync == "off":
            text = "SET synchronous_commit = off;\n" + text
        path = os.path.join(work, f"{name}-{sync}.sql")
        with open(path, "w") as f:
            f.write(text)
        paths[name] = path
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--only", choices=sorted(SCRIPTS), help="run this script alone")
    parser.add_argument("--modes", default=",".join(MODES),
                        help="query modes, comma-separated (default: all three)")
    parser.add_argument("--max-tries", type=int, default=None,
                        help="pgbench --max-tries (0: retry without a limit)")
    parser.add_argument("--sync", choices=("on", "off", "both"), default="both")
    args = parser.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODES:
            parser.error(f"unknown query mode {m}")
    syncs = ("on", "off") if args.sync == "both" else (args.sync,)

    import _morvalen_server

    work = tempfile.mkdtemp(prefix="pg-tpcb-bench-")
    server = _morvalen_server.PgServer(os.path.join(work, "data"))
    results = []
    try:
        with PgOracle(settings={"fsync": "on"}) as pg:
            prepare(server.dsn, args.scale)
            prepare(pg.dsn(), args.scale)
            for sync in syncs:
                for name, script in script_files(work, sync).items():
                    if args.only and name != args.only:
                        continue
                    for mode in modes:
                        ours = bench(server.dsn, script, mode, args)
                        rr = bench(pg.dsn(), script, mode, args, "repeatable\\ read")
                        rc = bench(pg.dsn(), script, mode, args, "read\\ committed")
                        results.append((sync, name, mode, ours, rr, rc))
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    tries = "" if args.max_tries is None else f" --max-tries={args.max_tries}"
    print(f"pgbench -c {args.clients} -j {args.threads} -T {args.seconds}{tries}, "
          f"scale {args.scale}")
    print(f"{'sync':<4} {'script':<12} {'mode':<9} {'PgServer':>9} {'failed':>6} {'retried':>7}"
          f" {'PG RR':>9} {'failed':>6} {'retried':>7} {'PG RC':>9} {'/RR':>6} {'/RC':>6}"
          f"  balances PgServer / RR / RC")
    for sync, name, mode, ours, rr, rc in results:
        vs_rr = ours.tps / rr.tps if rr.tps else 0.0
        vs_rc = ours.tps / rc.tps if rc.tps else 0.0
        print(f"{sync:<4} {name:<12} {mode:<9} {ours.tps:9.1f} {ours.failed:6d} {ours.retried:7d}"
              f" {rr.tps:9.1f} {rr.failed:6d} {rr.retried:7d} {rc.tps:9.1f} {vs_rr:5.2f}x"
              f" {vs_rc:5.2f}x  {ours.balances} / {rr.balances} / {rc.balances}")
        for who, r in (("PgServer", ours), ("PostgreSQL RR", rr), ("PostgreSQL RC", rc)):
            if r.aborted:
                print(f"  {who} aborted ({sync}, {mode}): {r.aborted}")


if __name__ == "__main__":
    main()
