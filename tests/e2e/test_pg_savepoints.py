"""Savepoints through PgServer, as psql and psycopg 3 see them, beside
PostgreSQL 15: what ROLLBACK TO undoes, the savepoint errors and the
transaction status byte after each statement."""
import psycopg
import pytest
from psycopg import pq

from conftest_pg import pg_server_module, psql, oracle  # noqa: F401
from test_pg_transactions import connect
from test_pg_transactions import same_as_postgres as transaction_same_as_postgres
from test_pg_transactions import script as transaction_script

def script(dsn, statements):
    """Per statement its command tag and rows, or its SQLSTATE and message,
    with the status byte after it."""
    return transaction_script(dsn, statements, with_notices=False)


def same_as_postgres(server, oracle, statements):
    return transaction_same_as_postgres(server, oracle, statements, with_notices=False)


NESTED_NAMES = [
    "CREATE TABLE sp_nested (a int)",
    "SAVEPOINT a", "RELEASE SAVEPOINT a", "ROLLBACK TO SAVEPOINT a", "RELEASE a",
    "BEGIN", "SAVEPOINT a", "INSERT INTO sp_nested VALUES (1)", "SAVEPOINT a",
    "INSERT INTO sp_nested VALUES (2)", "SELECT a FROM sp_nested ORDER BY a",
    "ROLLBACK TO a", "SELECT a FROM sp_nested ORDER BY a",
    "INSERT INTO sp_nested VALUES (3)", "ROLLBACK TO SAVEPOINT a",
    "SELECT a FROM sp_nested ORDER BY a",
    "RELEASE a", "ROLLBACK TO a", "SELECT a FROM sp_nested ORDER BY a",
    "SAVEPOINT b", "SAVEPOINT c", "ROLLBACK TO b", "ROLLBACK TO c", "SELECT 1",
    "ROLLBACK TO b", "SELECT 1",
    "SELECT 1/0", "SELECT 1", "SAVEPOINT d", "RELEASE b", "ROLLBACK TO a",
    "INSERT INTO sp_nested VALUES (4)", "RELEASE a", "ROLLBACK TO a",
    "COMMIT", "SELECT a FROM sp_nested ORDER BY a",
    "BEGIN", "SAVEPOINT s", "INSERT INTO sp_nested VALUES (5)", "RELEASE s",
    "ROLLBACK TO s", "ROLLBACK", "SELECT a FROM sp_nested ORDER BY a",
    "BEGIN", "INSERT INTO sp_nested VALUES (6)", "SAVEPOINT s",
    "INSERT INTO sp_nested VALUES (7)", "RELEASE s", "COMMIT",
    "SELECT a FROM sp_nested ORDER BY a",
]


def test_nested_names_and_errors(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, NESTED_NAMES)


TABLE_CHANGES = [
    "CREATE TABLE sp_kept (a int PRIMARY KEY, b text UNIQUE)",
    "INSERT INTO sp_kept VALUES (1, 'x'), (2, 'y')",
    # A failed INSERT whose capture was taken: the table is as before it.
    "BEGIN", "SAVEPOINT s", "INSERT INTO sp_kept VALUES (3, 'z'), (1, 'w')",
    "ROLLBACK TO s", "SELECT * FROM sp_kept ORDER BY a",
    # A table created after the savepoint is gone, and its name is free.
    "CREATE TABLE sp_new (a int PRIMARY KEY)", "INSERT INTO sp_new VALUES (1)",
    "ROLLBACK TO s", "SELECT * FROM sp_new", "ROLLBACK TO s",
    "CREATE TABLE sp_new (c text)", "INSERT INTO sp_new VALUES ('again')",
    "SELECT * FROM sp_new",
    # A dropped table comes back with its rows and its unique constraints.
    "SAVEPOINT t", "DROP TABLE sp_kept", "SELECT * FROM sp_kept", "ROLLBACK TO t",
    "SELECT * FROM sp_kept ORDER BY a", "INSERT INTO sp_kept VALUES (9, 'x')",
    "ROLLBACK TO t", "INSERT INTO sp_kept VALUES (1, 'q')", "ROLLBACK TO t",
    "COMMIT",
    "SELECT * FROM sp_kept ORDER BY a", "SELECT * FROM sp_new",
    "INSERT INTO sp_kept VALUES (9, 'x')", "INSERT INTO sp_kept VALUES (1, 'q')",
]


def test_rollback_to_restores_tables(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, TABLE_CHANGES)


SERIALS = [
    "CREATE TABLE sp_serial (id serial PRIMARY KEY, v text)",
    "BEGIN", "INSERT INTO sp_serial (v) VALUES ('a')", "SAVEPOINT s",
    "INSERT INTO sp_serial (v) VALUES ('b')", "ROLLBACK TO s",
    "INSERT INTO sp_serial (v) VALUES ('c') RETURNING id", "COMMIT",
    "SELECT * FROM sp_serial ORDER BY id",
    # A serial table made and undone inside the block leaves no sequence.
    "BEGIN", "SAVEPOINT s", "CREATE TABLE sp_serial2 (id serial, v text)",
    "INSERT INTO sp_serial2 (v) VALUES ('x') RETURNING id", "ROLLBACK TO s",
    "CREATE TABLE sp_serial2 (id serial, v text)",
    "INSERT INTO sp_serial2 (v) VALUES ('y') RETURNING id", "COMMIT",
    "SELECT * FROM sp_serial2",
]


def test_sequences_keep_their_values(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, SERIALS)


def test_a_query_string_is_a_block(pg_server_module):
    """Unlike PostgreSQL, which refuses SAVEPOINT outside BEGIN, the
    implicit block of a query string takes savepoints."""
    with connect(pg_server_module.dsn) as conn:
        conn.execute("CREATE TABLE sp_implicit (a int)")
        conn.execute("SAVEPOINT s; INSERT INTO sp_implicit VALUES (1); ROLLBACK TO s; "
                           "INSERT INTO sp_implicit VALUES (2); SELECT a FROM sp_implicit")
        assert conn.info.transaction_status == pq.TransactionStatus.IDLE
        assert conn.execute("SELECT a FROM sp_implicit").fetchall() == [(2,)]
        with pytest.raises(psycopg.errors.DivisionByZero):
            conn.execute("SAVEPOINT s; INSERT INTO sp_implicit VALUES (3); SELECT 1/0")
        assert conn.execute("SELECT a FROM sp_implicit").fetchall() == [(2,)]


def test_begin_inside_a_block_drops_the_savepoints(pg_server_module):
    """Unlike PostgreSQL, which warns and keeps them, a second BEGIN keeps
    the transaction and its writes but discards the savepoints."""
    out = script(pg_server_module.dsn, [
        "CREATE TABLE sp_rebegin (a int)", "BEGIN", "INSERT INTO sp_rebegin VALUES (1)",
        "SAVEPOINT s", "BEGIN", "ROLLBACK TO s", "ROLLBACK", "BEGIN",
        "INSERT INTO sp_rebegin VALUES (2)", "SAVEPOINT s", "BEGIN", "COMMIT",
        "SELECT a FROM sp_rebegin"])
    assert [(sql, result) for sql, result, _ in out[4:]] == [
        ("BEGIN", ("BEGIN", None)),
        ("ROLLBACK TO s", ("3B001", 'savepoint "s" does not exist')),
        ("ROLLBACK", ("ROLLBACK", None)),
        ("BEGIN", ("BEGIN", None)),
        ("INSERT INTO sp_rebegin VALUES (2)", ("INSERT 0 1", None)),
        ("SAVEPOINT s", ("SAVEPOINT", None)),
        ("BEGIN", ("BEGIN", None)),
        ("COMMIT", ("COMMIT", None)),
        ("SELECT a FROM sp_rebegin", ("SELECT 1", [(2,)])),
    ]


def test_status_letters_through_psql(pg_server_module):
    dsn = pg_server_module.dsn
    r = psql(dsn, "-At", "-c", "CREATE TABLE sp_psql (a int)")
    assert r.returncode == 0, r.stderr
    r = psql(dsn, "-At", "-c", "BEGIN", "-c", "SAVEPOINT a", "-c", "INSERT INTO sp_psql VALUES (1)",
             "-c", "SELECT 1/0", "-c", "SELECT 2", "-c", "ROLLBACK TO a", "-c", "SELECT 3",
             "-c", "COMMIT", "-c", "SELECT a FROM sp_psql")
    assert "ERROR:  division by zero" in r.stderr
    assert "current transaction is aborted" in r.stderr
    # ROLLBACK TO let the block go on: the INSERT after the savepoint is undone.
    assert r.stdout.split() == ["BEGIN", "SAVEPOINT", "INSERT", "0", "1", "ROLLBACK", "3",
                                "COMMIT"]


def extended_protocol_works(dsn):
    with connect(dsn) as conn:
        try:
            conn.execute("SELECT %s::int", [1])
            return True
        except psycopg.errors.FeatureNotSupported:
            return False


def test_nested_transaction_blocks(pg_server_module):
    """psycopg sends BEGIN and SAVEPOINT through the extended protocol."""
    dsn = pg_server_module.dsn
    if not extended_protocol_works(dsn):
        pytest.skip("the extended query protocol is not built on this branch")
    with psycopg.connect(dsn, connect_timeout=10) as conn:
        conn.execute("CREATE TABLE sp_nested_py (a int)")
        conn.commit()
        with conn.transaction():
            conn.execute("INSERT INTO sp_nested_py VALUES (1)")
            with pytest.raises(psycopg.errors.DivisionByZero):
                with conn.transaction():
                    conn.execute("INSERT INTO sp_nested_py VALUES (2)")
                    conn.execute("SELECT 1/0")
            assert conn.info.transaction_status == pq.TransactionStatus.INTRANS
            with conn.transaction():
                conn.execute("INSERT INTO sp_nested_py VALUES (3)")
                with conn.transaction():
                    conn.execute("INSERT INTO sp_nested_py VALUES (4)")
        rows = conn.execute("SELECT a FROM sp_nested_py ORDER BY a").fetchall()
        assert rows == [(1,), (3,), (4,)]
