"""Concurrent writers of the same rows through PgServer: a statement
outside a block waits out the other writer (it is rolled back and run
again), a statement inside a block fails with 40001 and fails its block,
and clients that retry on 40001 keep their data consistent."""
import threading
import time

import psycopg
import pytest

from conftest_pg import pg_server, pg_server_module  # noqa: F401

SERIALIZATION = "40001"
# How long the first writer keeps its transaction open while the second one
# is already trying; only a pause for the second to start, nothing timed.
HOLD_SECONDS = 0.3


def connect(dsn, **kwargs):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10, **kwargs)


@pytest.fixture
def conns(pg_server_module):
    a = connect(pg_server_module.dsn)
    b = connect(pg_server_module.dsn)
    a.execute("DROP TABLE IF EXISTS cf")
    a.execute("CREATE TABLE cf (id int PRIMARY KEY, v int)")
    a.execute("INSERT INTO cf VALUES (1, 0), (2, 0)")
    yield a, b
    a.close()
    b.close()


def sqlstate_of(conn, sql, params=None):
    try:
        conn.execute(sql, params)
    except psycopg.Error as e:
        return e.sqlstate
    return None


def in_thread(fn):
    """Runs `fn` now in a thread; the returned join gives its result or
    raises what it raised."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the joiner
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()

    def join():
        t.join(timeout=60)
        assert not t.is_alive()
        if "error" in out:
            raise out["error"]
        return out.get("value")
    return join


# Statements outside a block that meet the other session's open write of
# row 1, with what the table holds after both ended; `params` sends them
# through the extended protocol.
OUTSIDE = [
    ("update", "UPDATE cf SET v = 2 WHERE id = 1", None, "COMMIT", [(1, 2), (2, 0)]),
    ("update-extended", "UPDATE cf SET v = %s WHERE id = %s", (2, 1), "COMMIT", [(1, 2), (2, 0)]),
    ("delete", "DELETE FROM cf WHERE id = 1", None, "COMMIT", [(2, 0)]),
    ("update-after-rollback", "UPDATE cf SET v = v + 5 WHERE id = 1", None, "ROLLBACK",
     [(1, 5), (2, 0)]),
    # A query string runs again whole: its first statement applies once.
    ("query-string", "UPDATE cf SET v = v + 10 WHERE id = 2; UPDATE cf SET v = v + 1 WHERE id = 1",
     None, "COMMIT", [(1, 2), (2, 10)]),
]


@pytest.mark.parametrize("name,sql,params,end,final", OUTSIDE, ids=[c[0] for c in OUTSIDE])
def test_a_statement_outside_a_block_waits_out_the_other_writer(conns, name, sql, params, end,
                                                                final):
    a, b = conns
    a.execute("BEGIN")
    a.execute("UPDATE cf SET v = 1 WHERE id = 1")
    join = in_thread(lambda: sqlstate_of(b, sql, params))
    time.sleep(HOLD_SECONDS)
    a.execute(end)
    assert join() is None
    assert a.execute("SELECT id, v FROM cf ORDER BY id").fetchall() == final


@pytest.mark.parametrize("end,expected,final", [
    ("COMMIT", "23505", [(1, 0), (2, 0), (5, 0)]),
    ("ROLLBACK", None, [(1, 0), (2, 0), (5, 1)]),
])
def test_an_insert_racing_an_open_insert_of_its_key(conns, end, expected, final):
    a, b = conns
    a.execute("BEGIN")
    a.execute("INSERT INTO cf VALUES (5, 0)")
    join = in_thread(lambda: sqlstate_of(b, "INSERT INTO cf VALUES (5, 1)"))
    time.sleep(HOLD_SECONDS)
    a.execute(end)
    assert join() == expected
    assert a.execute("SELECT id, v FROM cf ORDER BY id").fetchall() == final


def test_a_conflict_inside_a_block_is_a_serialization_failure(conns):
    a, b = conns
    a.execute("BEGIN")
    a.execute("UPDATE cf SET v = 1 WHERE id = 1")
    b.execute("BEGIN")
    b.execute("UPDATE cf SET v = 7 WHERE id = 2")
    with pytest.raises(psycopg.Error) as e:
        b.execute("UPDATE cf SET v = 2 WHERE id = 1")
    assert e.value.sqlstate == SERIALIZATION
    assert e.value.diag.message_primary == "could not serialize access due to concurrent update"
    assert sqlstate_of(b, "SELECT 1") == "25P02"
    b.execute("ROLLBACK")
    a.execute("COMMIT")
    assert a.execute("SELECT id, v FROM cf ORDER BY id").fetchall() == [(1, 1), (2, 0)]


def test_a_block_reads_one_snapshot_and_conflicts_with_a_later_commit(conns):
    a, b = conns
    b.execute("BEGIN")
    assert b.execute("SELECT v FROM cf WHERE id = 1").fetchone() == (0,)
    a.execute("UPDATE cf SET v = 3 WHERE id = 1")
    assert b.execute("SELECT v FROM cf WHERE id = 1").fetchone() == (0,)
    assert sqlstate_of(b, "UPDATE cf SET v = v + 1 WHERE id = 1") == SERIALIZATION
    b.execute("ROLLBACK")
    assert a.execute("SELECT v FROM cf WHERE id = 1").fetchone() == (3,)


def test_transfers_retried_on_40001_keep_the_balances(pg_server_module):
    with connect(pg_server_module.dsn) as setup:
        setup.execute("DROP TABLE IF EXISTS acct")
        setup.execute("CREATE TABLE acct (id int PRIMARY KEY, balance int)")
        setup.execute("INSERT INTO acct VALUES (1, 1000), (2, 1000), (3, 1000), (4, 1000)")
    failures = []

    def client(no):
        with connect(pg_server_module.dsn) as conn:
            for n in range(40):
                src, dst = 1 + (no + n) % 4, 1 + (no + n + 1) % 4
                for _ in range(1000):
                    try:
                        with conn.transaction():
                            conn.execute("UPDATE acct SET balance = balance - 1 WHERE id = %s",
                                         (src,))
                            conn.execute("UPDATE acct SET balance = balance + 1 WHERE id = %s",
                                         (dst,))
                        break
                    except psycopg.Error as e:
                        if e.sqlstate != SERIALIZATION:
                            failures.append((e.sqlstate, str(e)))
                            return
            # Autocommit transfers' halves, retried by the server itself.
            for n in range(20):
                conn.execute("UPDATE acct SET balance = balance + 1 WHERE id = %s", (1 + n % 4,))
                conn.execute("UPDATE acct SET balance = balance - 1 WHERE id = %s",
                             (1 + (n + 1) % 4,))

    joins = [in_thread(lambda no=no: client(no)) for no in range(4)]
    for join in joins:
        join()
    assert failures == []
    with connect(pg_server_module.dsn) as conn:
        assert conn.execute("SELECT sum(balance) FROM acct").fetchone() == (4000,)


# What four sessions create at the same moment, each its own object; the
# first of each kind on a fresh server is also the first write to the
# catalog collection that records it.
FIRST_DEFINITIONS = [
    "CREATE TABLE first_t{i} (id serial PRIMARY KEY, v text UNIQUE)",
    "CREATE TYPE first_e{i} AS ENUM ('a', 'b')",
    "CREATE TYPE first_c{i} AS (a int, b text)",
    "CREATE TYPE first_r{i} AS RANGE (subtype = int4)",
    "CREATE TYPE first_s{i}",
    "CREATE SCHEMA first_n{i}",
]


def at_once(dsn, statements, in_block):
    """Runs statements[i] in session i, all released together; the
    failures as (statement, SQLSTATE, message)."""
    sessions = [connect(dsn) for _ in statements]
    start = threading.Barrier(len(statements))
    failures = []

    def body(conn, sql):
        start.wait()
        try:
            if in_block:
                with conn.transaction():
                    conn.execute(sql)
            else:
                conn.execute(sql)
        except psycopg.Error as e:
            failures.append((sql, e.sqlstate, e.diag.message_primary))

    threads = [threading.Thread(target=body, args=pair) for pair in zip(sessions, statements)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    for conn in sessions:
        conn.close()
    assert not any(t.is_alive() for t in threads)
    return failures


@pytest.mark.parametrize("in_block", [False, True], ids=["autocommit", "block"])
def test_first_definitions_at_once_on_a_fresh_server_all_succeed(pg_server, in_block):
    for template in FIRST_DEFINITIONS:
        batch = [template.format(i=i) for i in range(4)]
        assert at_once(pg_server.dsn, batch, in_block) == [], template
    # Databases cannot be made inside a block; outside one they are made at
    # once as well, and each session then defines its first table there.
    if not in_block:
        assert at_once(pg_server.dsn, [f"CREATE DATABASE first_d{i}" for i in range(4)],
                       False) == []
        for i in range(4):
            dsn = pg_server.dsn.replace("dbname=postgres", f"dbname=first_d{i}")
            assert at_once(dsn, [f"CREATE TABLE t{j} (id int PRIMARY KEY)" for j in range(4)],
                           False) == []
    with connect(pg_server.dsn) as conn:
        names = {r[0] for r in conn.execute("SELECT typname FROM pg_type").fetchall()}
    assert {f"first_e{i}" for i in range(4)} <= names
