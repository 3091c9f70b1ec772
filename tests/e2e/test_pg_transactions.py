"""Transaction blocks, implicit transactions, LISTEN/NOTIFY and constant
SELECTs through PgServer, as psql and psycopg 3 see them, beside
PostgreSQL 15 where it is installed."""
import os
import sys
import threading
import time

import psycopg
import pytest
from psycopg import pq

from conftest_pg import pg_server_module, psql, start_pg_server, without_preload, oracle  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402

STATUS = {pq.TransactionStatus.IDLE: "I", pq.TransactionStatus.INTRANS: "T",
          pq.TransactionStatus.INERROR: "E"}


def connect(dsn, **kwargs):
    # Simple-protocol queries only: psycopg would prepare a query it has run
    # five times.
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10, prepare_threshold=None,
                           **kwargs)


def script(dsn, statements, with_notices=True, show_column=False):
    """Runs each statement on one connection: per statement its command
    tag or SQLSTATE, its rows (and for SHOW, with `show_column`, the
    column's name), the notices it raised (with `with_notices`) and the
    status byte after it."""
    out = []
    with connect(dsn) as conn:
        notices = []
        conn.add_notice_handler(
            lambda d: notices.append((d.severity_nonlocalized, d.sqlstate, d.message_primary)))
        for sql in statements:
            try:
                cur = conn.execute(sql)
                result = (cur.statusmessage, cur.fetchall() if cur.description else None)
                if show_column and sql.startswith("SHOW"):
                    result += (cur.description[0].name,)
            except psycopg.Error as e:
                result = (e.sqlstate, e.diag.message_primary)
            status = STATUS[conn.info.transaction_status]
            out.append((sql, result, list(notices), status) if with_notices
                       else (sql, result, status))
            notices.clear()
    return out


def same_as_postgres(server, oracle, statements, **options):
    ours = script(server.dsn, statements, **options)
    assert ours == script(oracle.dsn(), statements, **options)
    return ours


def tables_work(server):
    """CREATE TABLE and INSERT land with another change; until then the
    cases that need a table are skipped."""
    with connect(server.dsn) as conn:
        try:
            conn.execute("CREATE TABLE IF NOT EXISTS probe_tables (a int)")
            conn.execute("INSERT INTO probe_tables VALUES (1)")
            return True
        except psycopg.errors.FeatureNotSupported:
            return False


FAILED_BLOCK = [
    "BEGIN", "SELECT 1", "SELECT 1/0", "SELECT 1", "SELEC 1", "BEGIN", "COMMIT", "SELECT 1",
    "BEGIN", "SELECT 1/0", "COMMIT AND CHAIN", "SELECT 2", "ROLLBACK AND CHAIN", "END",
    "BEGIN", "BEGIN", "COMMIT", "COMMIT", "ROLLBACK", "ABORT",
    "START TRANSACTION ISOLATION LEVEL SERIALIZABLE READ ONLY",
    "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only')",
    "COMMIT",
    "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only')",
    "BEGIN", "PREPARE TRANSACTION", "SELECT 1/0", "PREPARE TRANSACTION 'g'",
    "PREPARE TRANSACTION 'h'",
]


def without_notices(steps):
    return [(sql, result, status) for sql, result, _notices, status in steps]


def test_blocks_beside_postgres(pg_server_module, oracle):
    ours = script(pg_server_module.dsn, FAILED_BLOCK)
    theirs = script(oracle.dsn(), FAILED_BLOCK)
    assert without_notices(ours) == without_notices(theirs)
    # PostgreSQL warns of BEGIN inside a block and of an end outside one;
    # this server gives no warning there.
    warned = {sql for sql, _r, notices, _s in theirs if notices}
    assert warned <= {"BEGIN", "COMMIT", "ROLLBACK", "ABORT", "PREPARE TRANSACTION 'h'"}
    assert [(sql, n) for sql, _r, n, _s in ours if n] == [
        ("PREPARE TRANSACTION 'h'", [("WARNING", "25P01", "there is no transaction in progress")])]


def test_status_bytes_through_psql(pg_server_module):
    r = psql(pg_server_module.dsn, "-At", "-c", "BEGIN", "-c", "SELECT 1/0", "-c", "SELECT 1",
             "-c", "COMMIT", "-c", "SELECT 3")
    assert "ERROR:  division by zero" in r.stderr
    assert ("ERROR:  current transaction is aborted, commands ignored until end of transaction "
            "block") in r.stderr
    assert r.stdout.split() == ["BEGIN", "ROLLBACK", "3"]


def test_clock_is_the_transaction_start(pg_server_module):
    with connect(pg_server_module.dsn) as conn:
        conn.execute("BEGIN")
        first = conn.execute("SELECT now()").fetchone()[0]
        time.sleep(0.01)
        assert conn.execute("SELECT now()").fetchone()[0] == first
        assert conn.execute("SELECT now() = now()").fetchone()[0] is True
        conn.execute("COMMIT")
        assert conn.execute("SELECT now()").fetchone()[0] > first


SESSION_FUNCTIONS = [
    "SELECT 1", "SELECT 1 AS a, 'x' AS b, NULL AS c", "SELECT current_user, session_user",
    "SELECT current_database()", "SELECT current_setting('TimeZone')",
    "SELECT set_config('DateStyle', 'sql, dmy', false)", "SELECT current_setting('datestyle')",
    "SELECT current_setting('no_such')", "SELECT current_setting('no_such', true)",
    "SELECT set_config('standard_conforming_strings', 'maybe', false)",
    "SELECT set_config('my.thing', 'v', false)", "SELECT current_setting('my.thing')",
    "SELECT pg_sleep(0)", "SELECT pg_cancel_backend(NULL)", "SELECT pg_cancel_backend(0)",
    "SELECT 1 WHERE false", "SELECT * FROM pg_listening_channels()",
    "SELECT pg_notify('', 'x')", "SELECT pg_notify('c', repeat('x', 8000))",
]


def test_session_functions_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, SESSION_FUNCTIONS)


def test_own_backend(pg_server_module):
    with connect(pg_server_module.dsn) as conn:
        pid = conn.info.backend_pid
        assert conn.execute("SELECT pg_backend_pid()").fetchone()[0] == pid
        with pytest.raises(psycopg.errors.QueryCanceled):
            conn.execute(f"SELECT pg_cancel_backend({pid})")
        assert conn.execute("SELECT 1").fetchone()[0] == 1


def test_a_pid_beyond_int4_is_no_backend(pg_server_module):
    # PostgreSQL has no pg_cancel_backend(bigint); this server narrows the
    # int8 literal to 0, warns that no backend has it, and answers false,
    # never showing the number in its stored form.
    with connect(pg_server_module.dsn) as conn:
        notices = []
        conn.add_notice_handler(lambda d: notices.append((d.sqlstate, d.message_primary)))
        assert conn.execute("SELECT pg_cancel_backend(5000000000)").fetchone() == (False,)
        assert notices == [("01000", "PID 0 is not a PostgreSQL backend process")]


def test_pg_sleep_is_cancelled_from_another_session(pg_server_module):
    with connect(pg_server_module.dsn) as sleeper, connect(pg_server_module.dsn) as other:
        outcome = {}

        def sleep():
            started = time.monotonic()
            try:
                sleeper.execute("SELECT pg_sleep(60)")
            except psycopg.Error as e:
                outcome["state"] = e.sqlstate
            outcome["took"] = time.monotonic() - started

        t = threading.Thread(target=sleep, daemon=True)
        t.start()
        time.sleep(0.3)
        cancelled_at = time.monotonic()
        assert other.execute(
            f"SELECT pg_cancel_backend({sleeper.info.backend_pid})").fetchone()[0] is True
        t.join(10)
        assert outcome.get("state") == "57014"
        # psycopg's own cancel request stops it the same way.
        t = threading.Thread(target=sleep, daemon=True)
        t.start()
        time.sleep(0.3)
        sleeper.cancel()
        t.join(10)
        assert outcome.get("state") == "57014"
        assert time.monotonic() - cancelled_at < 30
        assert sleeper.execute("SELECT 1").fetchone()[0] == 1


def test_more_sleeping_sessions_than_io_threads_leave_others_served(pg_server_module):
    """Statements that block in more sessions at once than the server has
    I/O threads: a new session is still answered, a cancel reaches each
    of them and a terminate ends one, and each cancelled session goes on."""
    dsn = pg_server_module.dsn
    sleepers = [connect(dsn) for _ in range(8)]
    outcomes = {}

    def sleep(i):
        try:
            sleepers[i].execute("SELECT pg_sleep(60)")
            outcomes[i] = "done"
        except psycopg.Error as e:
            # A FATAL error arrives with the close: psycopg gives only its text.
            outcomes[i] = e.sqlstate or str(e).splitlines()[0]

    threads = [threading.Thread(target=sleep, args=(i,), daemon=True) for i in range(len(sleepers))]
    try:
        for t in threads:
            t.start()
        pids = [c.info.backend_pid for c in sleepers]
        with connect(dsn) as other:
            for _ in range(200):
                active = other.execute(
                    "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                    "AND query = 'SELECT pg_sleep(60)'").fetchone()[0]
                if active == len(pids):
                    break
                time.sleep(0.05)
            assert active == len(pids)
            with connect(dsn) as fresh:
                assert fresh.execute("SELECT 1").fetchone() == (1,)
            assert other.execute(f"SELECT pg_terminate_backend({pids[0]})").fetchone() == (True,)
            for pid in pids[1:]:
                assert other.execute(f"SELECT pg_cancel_backend({pid})").fetchone() == (True,)
        for t in threads:
            t.join(20)
        assert outcomes == {
            0: "consuming input failed: terminating connection due to administrator command",
            **{i: "57014" for i in range(1, len(pids))}}
        for conn in sleepers[1:]:
            assert conn.execute("SELECT 2").fetchone() == (2,)
    finally:
        for conn in sleepers:
            conn.close()


def test_sessions_one_after_another_each_start_afresh(pg_server_module):
    """Sessions that follow each other, as a client connecting for each
    transaction makes them (the thread one ended on may serve the next):
    each starts with the default settings, without the previous one's
    temporary table, and its failed block fails nobody else."""
    for _ in range(4):
        with connect(pg_server_module.dsn) as conn:
            assert conn.execute("SHOW TimeZone").fetchone() == ("UTC",)
            with pytest.raises(psycopg.errors.UndefinedTable):
                conn.execute("SELECT * FROM own_t")
            conn.execute("SET TimeZone = 'Europe/Paris'")
            conn.execute("CREATE TEMP TABLE own_t (a int)")
            conn.execute("INSERT INTO own_t VALUES (1)")
            conn.execute("BEGIN")
            with pytest.raises(psycopg.errors.DivisionByZero):
                conn.execute("SELECT 1 / 0")


def test_terminated_backend_is_closed(pg_server_module):
    with connect(pg_server_module.dsn) as victim, connect(pg_server_module.dsn) as other:
        assert other.execute(
            f"SELECT pg_terminate_backend({victim.info.backend_pid})").fetchone()[0] is True
        with pytest.raises(psycopg.OperationalError):
            for _ in range(50):
                victim.execute("SELECT 1")
                time.sleep(0.05)


def listening(dsn):
    """A connection that keeps every notification it is sent."""
    conn = connect(dsn)
    conn.heard = []
    conn.add_notify_handler(lambda n: conn.heard.append((n.pid, n.channel, n.payload)))
    return conn


def notifications(conn):
    """The notifications the connection has been sent since the last call,
    as (pid, channel, payload), after a round trip."""
    conn.execute("SELECT 1")
    got, conn.heard = conn.heard, []
    return got


def test_listen_notify_between_connections(pg_server_module):
    with listening(pg_server_module.dsn) as listener, listening(pg_server_module.dsn) as sender:
        listener.execute("LISTEN c")
        sender_pid = sender.info.backend_pid
        assert listener.execute("SELECT * FROM pg_listening_channels()").fetchall() == [("c",)]

        # An idle listener is sent the notification without asking.
        received = []

        def wait():
            for n in listener.notifies():
                received.append((n.pid, n.channel, n.payload))
                break

        t = threading.Thread(target=wait, daemon=True)
        t.start()
        time.sleep(0.2)
        sender.execute("NOTIFY c, 'x'")
        t.join(10)
        assert received == [(sender_pid, "c", "x")]
        assert notifications(sender) == []

        # Inside a block nothing is delivered until COMMIT; duplicates once.
        sender.execute("BEGIN")
        sender.execute("NOTIFY c, 'x'")
        sender.execute("NOTIFY c, 'x'")
        sender.execute("SELECT pg_notify('c', 'y')")
        assert notifications(listener) == []
        sender.execute("COMMIT")
        assert notifications(listener) == [(sender_pid, "c", "x"), (sender_pid, "c", "y")]

        sender.execute("BEGIN")
        sender.execute("NOTIFY c, 'gone'")
        sender.execute("ROLLBACK")
        with pytest.raises(psycopg.errors.DivisionByZero):
            sender.execute("SELECT pg_notify('c', 'failed'), 1/0")
        assert notifications(listener) == []

        # A listener inside a block hears nothing until its block ends.
        listener.execute("BEGIN")
        sender.execute("NOTIFY c, 'later'")
        assert notifications(listener) == []
        listener.execute("COMMIT")
        assert notifications(listener) == [(sender_pid, "c", "later")]

        # LISTEN and NOTIFY in one transaction: the session hears itself.
        sender.execute("BEGIN")
        sender.execute("LISTEN d")
        sender.execute("NOTIFY d, 'self'")
        sender.execute("COMMIT")
        assert notifications(sender) == [(sender_pid, "d", "self")]
        sender.execute("BEGIN")
        sender.execute("UNLISTEN *")
        sender.execute("ROLLBACK")
        assert sender.execute("SELECT * FROM pg_listening_channels()").fetchall() == [("d",)]

        with pytest.raises(psycopg.errors.InvalidParameterValue, match="payload string too long"):
            sender.execute("NOTIFY c, '" + "x" * 8000 + "'")
        sender.execute("NOTIFY c, '" + "x" * 7999 + "'")
        assert [len(p) for _pid, _c, p in notifications(listener)] == [7999]


def test_listener_on_another_database_hears_nothing(tmp_path):
    server = start_pg_server(tmp_path / "data", databases=["a", "b"])
    try:
        dsn = server.dsn.replace("dbname=postgres", "dbname={}")
        with listening(dsn.format("a")) as a, listening(dsn.format("b")) as b, \
                connect(dsn.format("a")) as sender:
            a.execute("LISTEN c")
            b.execute("LISTEN c")
            sender.execute("NOTIFY c, 'x'")
            assert [c for _p, c, _x in notifications(a)] == ["c"]
            assert notifications(b) == []
    finally:
        server.stop()


TABLE_CASES = [
    "CREATE TABLE tx (id int PRIMARY KEY)",
    "BEGIN", "INSERT INTO tx VALUES (1)", "ROLLBACK", "SELECT id FROM tx ORDER BY id",
    "INSERT INTO tx VALUES (1); SELECT 1/0", "SELECT id FROM tx ORDER BY id",
    "INSERT INTO tx VALUES (2), (3), (2)", "SELECT id FROM tx ORDER BY id",
    "BEGIN; INSERT INTO tx VALUES (4)", "ROLLBACK", "SELECT id FROM tx ORDER BY id",
    "INSERT INTO tx VALUES (5); COMMIT; INSERT INTO tx VALUES (6)", "SELECT id FROM tx ORDER BY id",
    "DROP TABLE tx",
]


def test_writes_beside_postgres(pg_server_module, oracle):
    if not tables_work(pg_server_module):
        pytest.skip("CREATE TABLE and INSERT are not built yet")
    ours = script(pg_server_module.dsn, TABLE_CASES)
    # PostgreSQL warns of the COMMIT inside the implicit block; no warning
    # here either.
    assert without_notices(ours) == without_notices(script(oracle.dsn(), TABLE_CASES))
    assert not any(notices for _sql, _r, notices, _s in ours)


# Rows of queries inside a block go out as they are made, read in the
# block: its own writes show in a scan and a join, a row that fails midway
# fails the block, and a query string of several statements still sees
# only the writes before each.
BLOCK_ROWS = [
    "CREATE TABLE bs (id int4, pad text)",
    "INSERT INTO bs SELECT g, 'p' || g FROM generate_series(1, 3000) g",
    "CREATE TABLE bt (id int4, label text)",
    "INSERT INTO bt VALUES (1, 'one'), (2999, 'late')",
    "BEGIN",
    "DELETE FROM bs WHERE id > 10 AND id < 2990",
    "INSERT INTO bs VALUES (5000, 'mine')",
    "INSERT INTO bt VALUES (5000, 'own')",
    "SELECT id, pad FROM bs",
    "SELECT b.id, t.label FROM bs b JOIN bt t ON t.id = b.id",
    "SELECT t.label, b.pad FROM bt t JOIN bs b ON b.id = t.id WHERE b.id > 2000 LIMIT 1",
    "SELECT count(*), max(id) FROM bs",
    "SELECT id, 10 / (id - 5000) FROM bs",
    "SELECT 1",
    "ROLLBACK",
    "BEGIN",
    "INSERT INTO bt VALUES (7, 'seven'); SELECT id, label FROM bt; DELETE FROM bt",
    "SELECT id FROM bt",
    "COMMIT",
    "SELECT count(*) FROM bs",
    "DROP TABLE bs",
    "DROP TABLE bt",
]


def test_rows_inside_a_block_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, BLOCK_ROWS, with_notices=False)


def test_serials_after_the_block_rewrote_their_sequence(pg_server_module, oracle, tmp_path):
    # A restart, a table dropped and made again, or a savepoint restored
    # leaves the block holding its own write on the sequence: the next
    # serial comes from the block's sequence (and goes with it on
    # ROLLBACK) instead of waiting for the block to end. psql gives up
    # after its time-out, so a wait fails the case instead of hanging.
    from test_pg_tables import same
    same(pg_server_module, oracle, """
CREATE TABLE sq (id serial PRIMARY KEY, v text);
INSERT INTO sq (v) VALUES ('a'), ('b');
BEGIN;
TRUNCATE sq RESTART IDENTITY;
INSERT INTO sq (v) VALUES ('c') RETURNING id;
ROLLBACK;
INSERT INTO sq (v) VALUES ('d') RETURNING id;
BEGIN;
DROP TABLE sq;
CREATE TABLE sq (id serial PRIMARY KEY, v text);
INSERT INTO sq (v) VALUES ('e') RETURNING id;
ROLLBACK;
INSERT INTO sq (v) VALUES ('f') RETURNING id;
BEGIN;
SAVEPOINT s;
TRUNCATE sq RESTART IDENTITY;
INSERT INTO sq (v) VALUES ('g') RETURNING id;
ROLLBACK TO s;
INSERT INTO sq (v) VALUES ('h') RETURNING id;
COMMIT;
TRUNCATE sq RESTART IDENTITY; INSERT INTO sq (v) VALUES ('i') RETURNING id;
BEGIN;
TRUNCATE sq RESTART IDENTITY;
INSERT INTO sq (v) VALUES ('j'), ('k') RETURNING id;
COMMIT;
INSERT INTO sq (v) VALUES ('l') RETURNING id;
SELECT * FROM sq ORDER BY id;
DROP TABLE sq;
""", tmp_path)
