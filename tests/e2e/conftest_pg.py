"""Starts the SQL server through `_morvalen_server.PgServer` for the SQL
end-to-end tests, and runs Debian's client programs against it.

A test file imports the fixtures it uses:

    from conftest_pg import pg_server, psql

    def test_connects(pg_server):
        assert psql(pg_server.dsn, "-c", r"\\conninfo").returncode == 0

`pg_server` is a server of the test's own on port 0 in a temporary
directory, stopped after the test; `pg_server_module` is one server shared
by the tests of a module. Both hand out the PgServer object, whose `dsn`
psql, pgbench and psycopg 3 take as it is.

The module must be importable (its build directory on PYTHONPATH, and under
a sanitizer build the sanitizer runtimes preloaded; ctest sets both). When
it is not, the tests are skipped, unless MORVALEN_REQUIRE_PGSERVER is set,
as ctest's own entries for these files set it: then they fail.
"""
import contextlib
import os
import subprocess
import sys

import psycopg
import pytest

# Every client run is bounded; a hung server fails the test, not the suite.
CLIENT_TIMEOUT = 30


def pgserver_class():
    """`_morvalen_server.PgServer`, or a skip (a failure under ctest)."""
    try:
        import _morvalen_server
    except ImportError as e:
        if os.environ.get("MORVALEN_REQUIRE_PGSERVER"):
            pytest.fail(f"_morvalen_server does not load: {e}")
        pytest.skip(f"_morvalen_server does not load: {e}")
    return _morvalen_server.PgServer


def client_env(password=None):
    """The environment for a client program: the sanitizer runtimes that
    this interpreter was started with are not handed on (psql hangs with
    them preloaded), nor are any PG* settings of the caller's shell."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith("PG")}
    env["PGCONNECT_TIMEOUT"] = "10"
    if password is not None:
        env["PGPASSWORD"] = password
    return env


@contextlib.contextmanager
def without_preload():
    """Child processes started meanwhile, such as PostgreSQL 15 and the psql
    runs of tests/oracle/pg_oracle.py, do not get the sanitizer runtimes
    this interpreter was started with."""
    saved = os.environ.pop("LD_PRELOAD", None)
    try:
        yield
    finally:
        if saved is not None:
            os.environ["LD_PRELOAD"] = saved


def psql(dsn, *args, password=None):
    """Runs Debian's psql without any start-up file; the CompletedProcess
    with text output."""
    return subprocess.run(
        ["psql", "-X", *args, dsn],
        capture_output=True,
        text=True,
        timeout=CLIENT_TIMEOUT,
        env=client_env(password),
        stdin=subprocess.DEVNULL,
    )


def pgbench(dsn, *args):
    """Runs Debian's pgbench; the CompletedProcess with text output."""
    return subprocess.run(
        ["pgbench", *args, dsn],
        capture_output=True,
        text=True,
        timeout=CLIENT_TIMEOUT,
        env=client_env(),
        stdin=subprocess.DEVNULL,
    )


def transcript(dsn, script, tmp_path):
    """psql's whole output for the script, errors in verbose form, in order."""
    path = tmp_path / "script.sql"
    path.write_text(script)
    r = subprocess.run(
        ["psql", "-X", "-At", "-v", "VERBOSITY=verbose", "-f", str(path), dsn],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        timeout=CLIENT_TIMEOUT, env=client_env(), stdin=subprocess.DEVNULL)
    return [line for line in r.stdout.splitlines() if not line.startswith("LOCATION:")]


def start_pg_server(path, **kwargs):
    """A PgServer on 127.0.0.1, port 0, over the store at `path`."""
    return pgserver_class()(str(path), **kwargs)


def temporary_leftovers(path):
    """What the stopped store at `path` keeps of temporary tables in the
    postgres database: collections under a session's own name, catalog
    entries and row types."""
    import bson
    storage = pytest.importorskip("_morvalen_storage")
    store = storage.CoreStorage(str(path))
    try:
        colls = sorted(c for c in store.list_collections("postgres") if c.startswith("__sql_temp_"))
        entries = sorted(bson.decode(d)["_id"]
                         for d in store.scan_collection("postgres", "__sql_catalog__")
                         if bson.decode(d).get("temp"))
        types = sorted(bson.decode(d)["_id"]
                       for d in store.scan_collection("postgres", "__sql_composites__")
                       if str(bson.decode(d)["_id"]).startswith("__sql_temp_"))
    finally:
        del store  # closed: the server opens the store itself
    return colls, entries, types


@pytest.fixture
def pg_server(tmp_path):
    server = start_pg_server(tmp_path / "pgdata")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def pg_server_module(tmp_path_factory):
    server = start_pg_server(tmp_path_factory.mktemp("pgserver") / "pgdata")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def oracle():
    """PostgreSQL 15 beside the module's tests, in a temporary directory of
    its own; the tests that use it are skipped where it is not installed."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
    import pg_oracle
    if not pg_oracle.available():
        pytest.skip("PostgreSQL 15 is not installed")
    with without_preload(), pg_oracle.PgOracle() as pg:
        yield pg


def _pg_oracle_module():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
    import pg_oracle
    return pg_oracle


def _load(runner, setup):
    for sql in setup:
        code, _, err = runner.psql(sql)
        assert code == 0, (sql, err)


def loaded_server(tmp_path_factory, setup):
    """For a module fixture: a PgServer holding `setup`'s data, handed out
    as a runner with PostgreSQL 15's psql and error readers (PgOracle's)."""
    pg_oracle = _pg_oracle_module()

    class Ours(pg_oracle.PgOracle):
        def __init__(self, server):
            super().__init__()
            self.server = server

        def dsn(self, dbname="postgres"):
            return self.server.dsn

    server = start_pg_server(tmp_path_factory.mktemp("pgserver") / "pgdata")
    runner = Ours(server)
    _load(runner, setup)
    yield runner
    server.stop()


def loaded_oracle(setup):
    """For a module fixture: PostgreSQL 15 holding `setup`'s data; skipped
    where it is not installed."""
    pg_oracle = _pg_oracle_module()
    if not pg_oracle.available():
        pytest.skip("PostgreSQL 15 is not installed")
    with without_preload(), pg_oracle.PgOracle() as pg:
        _load(pg, setup)
        yield pg


def loaded_pair(setup):
    """Module fixtures `ours` and `oracle` (as loaded_server and
    loaded_oracle give them), both holding `setup`'s data:

        ours, oracle = loaded_pair(SETUP)
    """
    @pytest.fixture(scope="module")
    def ours(tmp_path_factory):
        yield from loaded_server(tmp_path_factory, setup)

    @pytest.fixture(scope="module")
    def oracle():
        yield from loaded_oracle(setup)

    return ours, oracle


def side_dsn(side, request):
    """The DSN of the module's server ("ours") or of the PostgreSQL 15
    oracle (any other side), for tests run once against each."""
    server = request.getfixturevalue("pg_server_module" if side == "ours" else "oracle")
    return server.dsn if side == "ours" else server.dsn()


def autocommit_connect(dsn, **kwargs):
    return psycopg.connect(dsn, connect_timeout=10, autocommit=True, **kwargs)


def prepared_outcome(conn, sql, params=None):
    """The rows (or the command tag), or (SQLSTATE, message), of `sql` run
    as a prepared statement when it has parameters."""
    try:
        cur = conn.execute(sql, params, prepare=params is not None)
        return cur.fetchall() if cur.description else cur.statusmessage
    except psycopg.Error as e:
        return (e.sqlstate, e.diag.message_primary)


def described_rows(ours, oracle, sql):
    """(column names and type OIDs, rows) of `sql` through psycopg, on a
    loaded server and on PostgreSQL 15, in that order."""
    got = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            cur = conn.execute(sql)
            got.append(([(d.name, d.type_code) for d in cur.description], cur.fetchall()))
    return got


def same_psql_output(ours, oracle, sql, sqlstate_only=False):
    """psql -X -At of `sql` on a loaded server and on PostgreSQL 15: the
    same output, or the same SQLSTATE and message (only the SQLSTATE with
    `sqlstate_only`); our output."""
    with without_preload():
        expected = oracle.psql(sql)
    got = ours.psql(sql)
    assert got[0] == expected[0], (sql, got, expected)
    if expected[0] == 0:
        assert got[1] == expected[1], sql
    else:
        with without_preload():
            mine, theirs = ours.error(sql), oracle.error(sql)
        if sqlstate_only:
            mine, theirs = mine[0], theirs[0]
        assert mine == theirs, sql
    return got[1]
