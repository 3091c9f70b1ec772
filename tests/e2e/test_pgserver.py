"""The SQL server started through PgServer, as Debian's psql and psycopg 3
see it: connecting, the databases it was given, and a stop that closes the
store for the storage module to open again."""
import psycopg
import pytest

from conftest_pg import pg_server, psql, start_pg_server  # noqa: F401 (fixture)


def fatal(result):
    """The FATAL line psql printed for a refused connection."""
    assert result.returncode != 0, result.stdout
    return result.stderr


def test_dsn_names_the_bound_port(pg_server):
    host, port = pg_server.address
    assert host == "127.0.0.1" and port == pg_server.port != 0
    assert pg_server.dsn == f"host=127.0.0.1 port={port} dbname=postgres user=postgres"


def test_psql_connects_through_the_dsn(pg_server):
    r = psql(pg_server.dsn, "-c", r"\conninfo")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(
        f'You are connected to database "postgres" as user "postgres" on host "127.0.0.1" '
        f'at port "{pg_server.port}".')


def test_psycopg_connects_and_closes(pg_server):
    with psycopg.connect(pg_server.dsn, connect_timeout=10) as conn:
        assert conn.info.backend_pid >= 100000
        assert conn.info.parameter_status("server_encoding") == "UTF8"
        assert conn.info.parameter_status("session_authorization") == "postgres"
    assert conn.closed


def test_configured_databases_accept_connections(tmp_path):
    server = start_pg_server(tmp_path / "data", databases=["a", "b", "a"])
    try:
        for name in ("a", "b", "postgres", "template1"):
            dsn = pg_server_dsn(server, name)
            r = psql(dsn, "-c", r"\conninfo")
            assert r.returncode == 0, (name, r.stderr)
            assert f'connected to database "{name}"' in r.stdout
        assert 'FATAL:  database "c" does not exist' in fatal(
            psql(pg_server_dsn(server, "c"), "-c", r"\conninfo"))
        assert 'FATAL:  database "template0" is not currently accepting connections' in fatal(
            psql(pg_server_dsn(server, "template0"), "-c", r"\conninfo"))
    finally:
        server.stop()


@pytest.mark.parametrize("databases", [None, []])
def test_no_configured_databases(tmp_path, databases):
    server = start_pg_server(tmp_path / "data", databases=databases)
    try:
        assert psql(server.dsn, "-c", r"\conninfo").returncode == 0
        assert 'FATAL:  database "a" does not exist' in fatal(
            psql(pg_server_dsn(server, "a"), "-c", r"\conninfo"))
    finally:
        server.stop()


def test_stop_closes_the_store_for_the_storage_module(tmp_path):
    _morvalen_storage = pytest.importorskip("_morvalen_storage")
    path = tmp_path / "data"
    server = start_pg_server(path)
    conn = psycopg.connect(server.dsn, connect_timeout=10)
    assert server.stop() is None
    assert server.stop() is None
    with pytest.raises(psycopg.OperationalError):
        conn.execute("SELECT 1")
    conn.close()
    # Opening succeeds only when the server released its store, and it
    # finds the catalogue the final checkpoint left.
    store = _morvalen_storage.CoreStorage(str(path))
    assert isinstance(store.list_databases(), list)


def test_unknown_role_is_refused(pg_server):
    # As a wrong password is: the answer does not say whether the role exists.
    dsn = pg_server.dsn.replace("user=postgres", "user=ghost")
    assert 'FATAL:  Password authentication failed for user "ghost"' in fatal(
        psql(dsn, "-c", r"\conninfo", password="guess"))


def pg_server_dsn(server, dbname):
    return server.dsn.replace("dbname=postgres", f"dbname={dbname}")
