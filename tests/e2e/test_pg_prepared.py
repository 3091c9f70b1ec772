"""PREPARE TRANSACTION, COMMIT PREPARED and ROLLBACK PREPARED through the
SQL server: what each leaves of the session and of the rows, the refusals
and their texts, and a prepared transaction finished from another
session."""
import os
import sys

import psycopg
import pytest
from psycopg import pq

from conftest_pg import pg_server_module, without_preload  # noqa: F401 (fixture)


@pytest.fixture
def connect(pg_server_module):
    opened = []

    def make():
        c = psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True)
        opened.append(c)
        return c

    yield make
    for c in opened:
        c.close()


def error_of(conn, sql):
    with pytest.raises(psycopg.Error) as e:
        conn.execute(sql)
    return e.value.sqlstate, e.value.diag.message_primary


def status(conn):
    return conn.pgconn.transaction_status


def rows(conn, table):
    return sorted(r[0] for r in conn.execute(f"SELECT a FROM {table}").fetchall())


def test_prepare_outside_a_block_warns_and_stores_nothing(connect):
    conn = connect()
    notices = []
    conn.add_notice_handler(lambda d: notices.append((d.severity, d.sqlstate, d.message_primary)))
    cur = conn.execute("PREPARE TRANSACTION 'nothing'")
    assert cur.statusmessage == "ROLLBACK"
    assert notices == [("WARNING", "25P01", "there is no transaction in progress")]
    assert error_of(conn, "COMMIT PREPARED 'nothing'") == (
        "42704", 'prepared transaction with identifier "nothing" does not exist')


def test_prepared_rows_appear_only_at_commit_prepared(connect):
    a, b = connect(), connect()
    a.execute("CREATE TABLE prep_rows (a int)")
    a.execute("BEGIN")
    a.execute("INSERT INTO prep_rows VALUES (1)")
    assert a.execute("PREPARE TRANSACTION 'p1'").statusmessage == "PREPARE TRANSACTION"
    assert status(a) == pq.TransactionStatus.IDLE
    assert rows(b, "prep_rows") == []
    listed = b.execute("SELECT gid, owner, database FROM pg_prepared_xacts").fetchall()
    assert listed == [("p1", "postgres", "postgres")]
    assert b.execute("COMMIT PREPARED 'p1'").statusmessage == "COMMIT PREPARED"
    assert b.execute("SELECT gid FROM pg_prepared_xacts").fetchall() == []
    assert rows(a, "prep_rows") == [1]
    assert error_of(b, "COMMIT PREPARED 'p1'")[0] == "42704"


def test_rollback_prepared_discards(connect):
    conn = connect()
    conn.execute("CREATE TABLE prep_gone (a int)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO prep_gone VALUES (1)")
    conn.execute("PREPARE TRANSACTION 'gone'")
    assert conn.execute("ROLLBACK PREPARED 'gone'").statusmessage == "ROLLBACK PREPARED"
    assert rows(conn, "prep_gone") == []


def test_refusals_end_the_block(connect):
    conn = connect()
    conn.execute("CREATE TABLE prep_refused (a int)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO prep_refused VALUES (1)")
    conn.execute("PREPARE TRANSACTION 'dup'")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO prep_refused VALUES (2)")
    assert error_of(conn, "PREPARE TRANSACTION 'dup'") == (
        "42710", 'transaction identifier "dup" is already in use')
    assert status(conn) == pq.TransactionStatus.IDLE
    conn.execute("COMMIT PREPARED 'dup'")
    assert rows(conn, "prep_refused") == [1]

    conn.execute("BEGIN")
    conn.execute("LISTEN chan")
    assert error_of(conn, "PREPARE TRANSACTION 'listened'") == (
        "0A000", "cannot PREPARE a transaction that has executed LISTEN, UNLISTEN, or NOTIFY")
    assert status(conn) == pq.TransactionStatus.IDLE


@pytest.mark.parametrize("length, outcome", [(199, None), (200, "22023")])
def test_gid_length(connect, length, outcome):
    conn = connect()
    gid = "g" * length
    conn.execute("BEGIN")
    if outcome is None:
        conn.execute(f"PREPARE TRANSACTION '{gid}'")
        conn.execute(f"ROLLBACK PREPARED '{gid}'")
    else:
        assert error_of(conn, f"PREPARE TRANSACTION '{gid}'") == (
            outcome, f'transaction identifier "{gid}" is too long')


def test_finishing_inside_a_block_fails_the_block(connect):
    conn = connect()
    conn.execute("BEGIN")
    assert error_of(conn, "COMMIT PREPARED 'x'") == (
        "25001", "COMMIT PREPARED cannot run inside a transaction block")
    assert status(conn) == pq.TransactionStatus.INERROR
    assert error_of(conn, "SELECT 1")[0] == "25P02"
    conn.execute("ROLLBACK")


def test_prepare_inside_a_query_string(connect):
    conn = connect()
    conn.execute("CREATE TABLE prep_string (a int)")
    conn.execute("INSERT INTO prep_string VALUES (1); PREPARE TRANSACTION 'in_string'")
    assert status(conn) == pq.TransactionStatus.IDLE
    assert rows(conn, "prep_string") == []
    conn.execute("COMMIT PREPARED 'in_string'")
    assert rows(conn, "prep_string") == [1]


@pytest.fixture(scope="module")
def prepared_oracle():
    """PostgreSQL 15 with prepared transactions enabled (they are off by
    default there), beside this module's server."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
    import pg_oracle
    if not pg_oracle.available():
        pytest.skip("PostgreSQL 15 is not installed")
    with without_preload(), pg_oracle.PgOracle(settings={"max_prepared_transactions": "10"}) as pg:
        yield pg


# Scripts whose last statement fails (an earlier one may fail too); each
# runs on a fresh table.
SESSION_SCRIPTS = [
    ["COMMIT PREPARED 'absent'"],
    ["ROLLBACK PREPARED 'absent'"],
    ["BEGIN", "INSERT INTO cmp VALUES (1)", "PREPARE TRANSACTION 'same'",
     "BEGIN", "PREPARE TRANSACTION 'same'"],
    ["BEGIN", "PREPARE TRANSACTION '" + "g" * 200 + "'"],
    ["BEGIN", "COMMIT PREPARED 'x'"],
    ["BEGIN", "ROLLBACK PREPARED 'x'"],
    ["BEGIN", "LISTEN chan", "PREPARE TRANSACTION 'listened'"],
    ["BEGIN", "SELECT pg_notify('chan', 'p')", "PREPARE TRANSACTION 'notified'"],
    ["BEGIN", "SELECT 1/0", "COMMIT PREPARED 'x'"],
]


def last_error(dsn, script):
    with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS cmp")
        conn.execute("CREATE TABLE cmp (a int)")
        try:
            for sql in script:
                try:
                    conn.execute(sql)
                except psycopg.Error as e:
                    if sql is script[-1]:
                        return e.sqlstate, e.diag.message_primary, e.diag.message_hint
            return None
        finally:
            if conn.pgconn.transaction_status != pq.TransactionStatus.IDLE:
                conn.execute("ROLLBACK")


@pytest.mark.parametrize("script", SESSION_SCRIPTS, ids=lambda s: s[-1][:40])
def test_session_texts_match_postgresql(pg_server_module, prepared_oracle, script):
    ours = last_error(pg_server_module.dsn, script)
    theirs = last_error(prepared_oracle.dsn(), script)
    assert ours == theirs
    for dsn in (pg_server_module.dsn, prepared_oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            for gid in ("same",):
                try:
                    conn.execute(f"ROLLBACK PREPARED '{gid}'")
                except psycopg.Error:
                    pass


def test_xids_never_repeat_once_finished(connect):
    conn = connect()
    conn.execute("CREATE TABLE prep_xids (a int)")

    def prepare(gid):
        conn.execute("BEGIN")
        conn.execute("INSERT INTO prep_xids VALUES (1)")
        conn.execute(f"PREPARE TRANSACTION '{gid}'")
        listed = dict(conn.execute("SELECT gid, transaction FROM pg_prepared_xacts").fetchall())
        return int(listed[gid])

    first = prepare("xid_a")
    conn.execute("COMMIT PREPARED 'xid_a'")
    second = prepare("xid_b")
    assert second > first
    conn.execute("ROLLBACK PREPARED 'xid_b'")
    assert prepare("xid_c") > second
    conn.execute("COMMIT PREPARED 'xid_c'")


# Transaction ids are described as xid, as PostgreSQL describes them, so a
# client reads them with the type's own loader rather than as text.
XID_COLUMNS = [
    "SELECT transaction, gid FROM pg_prepared_xacts",
    "SELECT datfrozenxid, datminmxid FROM pg_database WHERE datname = 'postgres'",
    "SELECT backend_xid, backend_xmin, pid FROM pg_stat_activity LIMIT 1",
]


@pytest.mark.parametrize("sql", XID_COLUMNS)
def test_xid_columns_are_described_as_xid(pg_server_module, prepared_oracle, sql):
    described = []
    for dsn in (pg_server_module.dsn, prepared_oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            conn.execute("DROP TABLE IF EXISTS xid_cols")
            conn.execute("CREATE TABLE xid_cols (a int)")
            conn.execute("BEGIN")
            conn.execute("INSERT INTO xid_cols VALUES (1)")
            conn.execute("PREPARE TRANSACTION 'xid_cols'")
            try:
                cur = conn.execute(sql)
                described.append([(d.name, d.type_code) for d in cur.description])
                if sql.startswith("SELECT transaction"):
                    assert int(cur.fetchone()[0]) > 0
            finally:
                conn.execute("ROLLBACK PREPARED 'xid_cols'")
    assert described[0] == described[1]
    assert described[0][0][1] == 28
