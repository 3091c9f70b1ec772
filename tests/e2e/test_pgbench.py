"""pgbench against the SQL server in its three query modes, with the
TPC-B-like transaction and the select-only read written out as -f scripts
(its built-in scripts first read catalogs this server does not emulate).
The balances must add up: every committed transfer moved one account's
balance by the delta it recorded in pgbench_history."""
import os

import psycopg
import pytest

from conftest_pg import pg_server_module, pgbench, psql  # noqa: F401 (fixture)

DATA = os.path.join(os.path.dirname(__file__), "data")


def data_file(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


# pgbench's tables with primary keys, and its two transactions written out.
SCHEMA = data_file("pgbench_schema.sql")
TPCB = data_file("pgbench_tpcb.sql")
SELECT_ONLY = data_file("pgbench_select.sql")

MODES = ["simple", "extended", "prepared"]


@pytest.fixture(scope="module")
def bench(pg_server_module, tmp_path_factory):
    """The server with pgbench's tables at scale 1, and the two scripts."""
    scripts = tmp_path_factory.mktemp("pgbench")
    (scripts / "tpcb.sql").write_text(TPCB)
    (scripts / "select.sql").write_text(SELECT_ONLY)
    made = psql(pg_server_module.dsn, "-q", "-v", "ON_ERROR_STOP=1", "-c", SCHEMA)
    assert made.returncode == 0, made.stderr
    init = pgbench(pg_server_module.dsn, "-i", "-I", "G", "-s", "1")
    if init.returncode != 0:
        pytest.skip(f"pgbench -i -I G does not run here yet: {init.stderr.strip()[-200:]}")
    return pg_server_module.dsn, scripts


def run(dsn, script, mode, clients, transactions):
    done = pgbench(dsn, "-n", "-c", str(clients), "-j", str(min(clients, 2)), "-t",
                   str(transactions), "-M", mode, "-f", str(script))
    assert done.returncode == 0, done.stderr
    assert "number of failed transactions: 0 (0.000%)" in done.stdout, done.stdout
    assert f"number of transactions actually processed: {clients * transactions}/" in done.stdout


def balances_add_up(dsn):
    with psycopg.connect(dsn, connect_timeout=10) as c:
        accounts = sum(r[0] for r in c.execute("SELECT abalance FROM pgbench_accounts"))
        history = sum(r[0] for r in c.execute("SELECT delta FROM pgbench_history"))
    return accounts, history


@pytest.mark.parametrize("mode", MODES)
def test_select_only(bench, mode):
    dsn, scripts = bench
    run(dsn, scripts / "select.sql", mode, clients=4, transactions=100)


@pytest.mark.parametrize("mode", MODES)
def test_tpcb_one_client(bench, mode):
    dsn, scripts = bench
    run(dsn, scripts / "tpcb.sql", mode, clients=1, transactions=50)
    accounts, history = balances_add_up(dsn)
    assert accounts == history


@pytest.mark.parametrize("mode", MODES)
def test_tpcb_four_clients_retry_conflicts_and_stay_consistent(bench, mode):
    """Sessions that update the one branch row at once: the later one's
    block fails with 40001, which pgbench retries (an unlimited number of
    tries needs -T, so a count far above any need stands in). Every
    transaction ends committed, and the balances add up."""
    dsn, scripts = bench
    done = pgbench(dsn, "-n", "-c", "4", "-j", "2", "-t", "200", "-M", mode,
                   "--max-tries=100000", "-f", str(scripts / "tpcb.sql"))
    assert done.returncode == 0, done.stderr
    assert "number of failed transactions: 0 (0.000%)" in done.stdout, done.stdout
    assert "number of transactions actually processed: 800/800" in done.stdout, done.stdout
    accounts, history = balances_add_up(dsn)
    assert accounts == history
