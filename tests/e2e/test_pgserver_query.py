"""The simple query flow of the SQL server, as psql, psycopg 3 and a raw
protocol client see it: empty queries, errors with their positions, a
query of several statements answered by its first failure alone, notices
ahead of the responses, DECLARE CURSOR outside a block and the
failed-block rule; the error cases side by side with PostgreSQL 15."""
import os
import socket
import struct
import sys
import threading
import time

import psycopg
import pytest
from psycopg import pq

from conftest_pg import pg_server_module, psql, without_preload, oracle  # noqa: F401 (fixture)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "oracle"))
import pg_oracle  # noqa: E402
from raw_wire import read_exact  # noqa: E402

TIMEOUT = 10.0


class WireClient:
    """A protocol 3.0 client that shows every message the server sends."""

    def __init__(self, address, **params):
        self.sock = socket.create_connection(address, timeout=TIMEOUT)
        params = {"user": "postgres", "database": "postgres", **params}
        body = struct.pack("!i", 196608)
        for k, v in params.items():
            body += k.encode() + b"\0" + v.encode() + b"\0"
        body += b"\0"
        self.sock.sendall(struct.pack("!i", len(body) + 4) + body)
        self.until_ready()

    def close(self):
        self.sock.sendall(b"X" + struct.pack("!i", 4))
        self.sock.close()

    def _exact(self, n):
        data = read_exact(self.sock, n)
        assert data is not None, "the server closed the connection"
        return data

    def message(self):
        kind, length = struct.unpack("!ci", self._exact(5))
        return kind.decode(), self._exact(length - 4)

    def until_ready(self):
        """Every message up to and including ReadyForQuery."""
        out = []
        while True:
            kind, body = self.message()
            out.append((kind, body))
            if kind == "Z":
                return out

    def query(self, text):
        raw = text if isinstance(text, bytes) else text.encode()
        self.sock.sendall(b"Q" + struct.pack("!i", len(raw) + 5) + raw + b"\0")
        return self.until_ready()


def fields(body):
    """The fields of an ErrorResponse or NoticeResponse, by type letter."""
    out = {}
    for part in body.split(b"\0"):
        if part:
            out[part[:1].decode()] = part[1:]
    return out


def types(messages):
    return "".join(kind for kind, _ in messages)


@pytest.fixture
def wire(pg_server_module):
    client = WireClient(pg_server_module.address)
    yield client
    client.close()


@pytest.fixture
def conn(pg_server_module):
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        yield c


SERIES = "SELECT g FROM generate_series(1,2) g"


def answers(conn, sql):
    """True when the statement runs here; False while its execution is
    refused as not built yet (0A000)."""
    try:
        conn.execute(sql)
        return True
    except psycopg.errors.FeatureNotSupported:
        return False


@pytest.mark.parametrize("text", [" ", ";", " ;; ;\n", "\t;\r\n;"])
def test_spaces_and_semicolons_get_empty_query_response(wire, text):
    replies = wire.query(text)
    assert types(replies) == "IZ"
    assert replies[-1][1] == b"I"


def test_comment_only_query_is_empty(wire):
    assert types(wire.query("-- nothing here")) == "IZ"
    assert types(wire.query("/* nor here */ ;")) == "IZ"


def test_empty_query_through_psycopg(conn):
    cur = conn.execute(" ;; ")
    assert cur.pgresult.status == pq.ExecStatus.EMPTY_QUERY


def test_missing_table_reports_position(conn, pg_server_module):
    with pytest.raises(psycopg.errors.UndefinedTable) as e:
        conn.execute("SELECT * FROM t")
    assert e.value.diag.message_primary == 'relation "t" does not exist'
    assert e.value.diag.statement_position == "15"
    r = psql(pg_server_module.dsn, "-At", "-c", "SELECT * FROM t")
    assert r.returncode == 1
    assert r.stderr.splitlines() == [
        'ERROR:  relation "t" does not exist',
        "LINE 1: SELECT * FROM t",
        "                      ^",
    ]
    # The session goes on.
    assert types(WireClient(pg_server_module.address).query(";")) == "IZ"


def test_first_failure_is_the_only_answer(wire, conn):
    # The failing statement's error and ReadyForQuery; nothing of the
    # statements before it, and the statements after it never run.
    replies = wire.query("SELECT * FROM missing_one; SELECT * FROM missing_two")
    assert types(replies) == "EZ"
    assert fields(replies[0][1])["M"] == b'relation "missing_one" does not exist'
    assert replies[1][1] == b"I"
    if not answers(conn, SERIES):
        pytest.skip("SELECT over generate_series is not built yet")
    replies = wire.query(f"{SERIES}; SELECT * FROM missing_two; {SERIES}")
    assert types(replies) == "EZ"
    assert fields(replies[0][1])["C"] == b"42P01"
    assert fields(replies[0][1])["P"] == str(len(SERIES) + 2 + 15).encode()


def test_statements_of_a_query_answer_in_order(wire, conn):
    if not answers(conn, SERIES):
        pytest.skip("SELECT over generate_series is not built yet")
    replies = wire.query(f"{SERIES}; SELECT g FROM generate_series(5,5) g;")
    assert types(replies) == "TDDCTDCZ"
    assert replies[3][1] == b"SELECT 2\0"
    assert replies[6][1] == b"SELECT 1\0"
    assert replies[-1][1] == b"I"
    # One statement with trailing semicolons is one statement.
    assert types(wire.query(f"{SERIES};;")) == "TDDCZ"


def test_cancel_stops_a_running_query(conn):
    if not answers(conn, SERIES):
        pytest.skip("SELECT over generate_series is not built yet")
    timer = threading.Timer(0.3, conn.cancel)
    timer.start()
    try:
        with pytest.raises(psycopg.errors.QueryCanceled) as e:
            conn.execute("SELECT g FROM generate_series(1,3000000) g").fetchall()
    finally:
        timer.join()
    assert str(e.value) == "canceling statement due to user request"
    # The cancel belonged to that statement alone.
    assert conn.execute(SERIES).fetchall() == [(1,), (2,)]


def run_to_the_end(conn, sql):
    """The rows of a query, or the bytes of a COPY TO STDOUT."""
    if not sql.startswith("COPY"):
        return conn.execute(sql).fetchall()
    with conn.cursor().copy(sql) as copy:
        return b"".join(bytes(data) for data in copy)


def timed_run(conn, sql, cancel_after=None):
    """How long `sql` ran and the error it ended with (None when it
    returned its rows); with `cancel_after`, a cancel is sent that many
    seconds after it began."""
    timer = threading.Timer(cancel_after, conn.cancel) if cancel_after is not None else None
    began = time.monotonic()
    if timer:
        timer.start()
    try:
        run_to_the_end(conn, sql)
        error = None
    except psycopg.Error as e:
        error = e
    finally:
        if timer:
            timer.join()
    return time.monotonic() - began, error


def test_cancel_reaches_the_stores_read_of_a_table(conn):
    """A cancel stops a plain SELECT while the store is still reading its
    table: a filter that matches no row gives the read no row to stop at,
    and its many clauses make each row's test slow, yet the statement ends
    with 57014 long before the read would. So does a COPY of such a query,
    whose table is read a page at a time as the rows go out."""
    conn.execute("DROP TABLE IF EXISTS scanned")
    conn.execute("CREATE TABLE scanned (id int4, pad text)")
    conn.execute("INSERT INTO scanned SELECT g, repeat('s', 100) FROM generate_series(1, 50000) g")
    nothing = " OR ".join(f"(id = -{i} AND pad = 'n{i}')" for i in range(150))
    for sql, rows in ((f"SELECT * FROM scanned WHERE {nothing}", []),
                      (f"SELECT count(*) FROM scanned WHERE {nothing}", [(0,)]),
                      (f"COPY (SELECT * FROM scanned WHERE {nothing}) TO STDOUT", b"")):
        began = time.monotonic()
        assert run_to_the_end(conn, sql) == rows
        whole = time.monotonic() - began
        took, error = timed_run(conn, sql, cancel_after=min(0.3, whole / 10))
        assert isinstance(error, psycopg.errors.QueryCanceled), (sql[:40], error)
        assert str(error) == "canceling statement due to user request"
        # Reaching the read at all is the point; the bound is generous.
        assert took < whole / 2, (sql[:40], took, whole)
        # The cancel was that statement's alone.
        assert conn.execute("SELECT count(*) FROM scanned WHERE id = 7").fetchone() == (1,)
    conn.execute("DROP TABLE scanned")


def test_warnings_arrive_before_the_first_response(wire, conn):
    replies = wire.query("SELECT 'postgres=r'::aclitem")
    assert types(replies)[0] == "N"
    notice = fields(replies[0][1])
    assert notice["S"] == b"WARNING"
    assert notice["M"] == b"defaulting grantor to user ID 10"
    if not answers(conn, SERIES):
        pytest.skip("SELECT over generate_series is not built yet")
    # Whatever the second statement comes to, its warning goes first.
    kinds = types(wire.query(f"{SERIES}; SELECT 'postgres=r'::aclitem"))
    assert kinds.startswith("N") and "N" not in kinds.lstrip("N")


def test_declare_cursor_outside_a_block(conn):
    with pytest.raises(psycopg.errors.NoActiveSqlTransaction) as e:
        conn.execute("DECLARE c CURSOR FOR SELECT 1")
    assert str(e.value) == "DECLARE CURSOR can only be used in transaction blocks"


def test_failed_block_refuses_until_its_end(wire, conn):
    if not answers(conn, "BEGIN") or not answers(conn, "ROLLBACK"):
        pytest.skip("transaction blocks are not built yet")
    assert types(wire.query("BEGIN"))[-2:] == "CZ"
    replies = wire.query("SELECT * FROM missing")
    assert replies[-1][1] == b"E"
    replies = wire.query("SELECT * FROM missing")
    assert fields(replies[0][1])["C"] == b"25P02"
    # A syntax error is still reported as one.
    assert fields(wire.query("SELEC 1")[0][1])["C"] == b"42601"
    replies = wire.query("ROLLBACK")
    assert types(replies) == "CZ" and replies[-1][1] == b"I"


def test_block_opened_by_a_failed_query_reports_failed(wire, conn):
    if not answers(conn, "BEGIN") or not answers(conn, "ROLLBACK"):
        pytest.skip("transaction blocks are not built yet")
    replies = wire.query("BEGIN; SELECT * FROM missing")
    assert types(replies) == "EZ" and replies[-1][1] == b"E"
    assert types(wire.query("ROLLBACK"))[-1] == "Z"


def test_query_text_in_the_client_encoding(pg_server_module):
    client = WireClient(pg_server_module.address, client_encoding="LATIN1")
    try:
        replies = client.query(b"SELECT * FROM t\xe9")
        assert types(replies) == "EZ"
        assert fields(replies[0][1])["M"] == b'relation "t\xe9" does not exist'
    finally:
        client.close()


ERROR_CASES = [
    "SELECT * FROM t",
    "SELECT * FROM t;;",
    "  SELECT a FROM nowhere  ",
    "\n;SELECT * FROM t",
    "SELECT * FROM t; SELECT 1",
    "DECLARE c CURSOR FOR SELECT 1",
]


@pytest.mark.parametrize("sql", ERROR_CASES)
def test_errors_match_postgresql(sql, conn, oracle):
    with pytest.raises(psycopg.Error) as e:
        conn.execute(sql)
    mine = (e.value.sqlstate, e.value.diag.message_primary, e.value.diag.statement_position)
    with psycopg.connect(oracle.dsn(), autocommit=True) as theirs_conn:
        with pytest.raises(psycopg.Error) as t:
            theirs_conn.execute(sql)
    theirs = (t.value.sqlstate, t.value.diag.message_primary, t.value.diag.statement_position)
    assert mine == theirs


def test_syntax_error_matches_postgresql(conn, oracle):
    with pytest.raises(psycopg.errors.SyntaxError) as e:
        conn.execute("SELEC 1")
    with psycopg.connect(oracle.dsn(), autocommit=True) as theirs_conn:
        with pytest.raises(psycopg.errors.SyntaxError) as t:
            theirs_conn.execute("SELEC 1")
    assert e.value.diag.message_primary == t.value.diag.message_primary


def test_refused_extended_queries_never_leave_the_client_waiting(pg_server_module):
    """psycopg sends parameters through Parse/Bind/Execute/Sync and starts
    preparing after five runs; every refusal must still end at Sync."""
    outcome = []

    def run():
        with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
            for _ in range(7):
                try:
                    c.execute("SELECT g FROM generate_series(1, %s) g", (2,))
                    outcome.append("rows")
                except psycopg.errors.FeatureNotSupported:
                    outcome.append("refused")
            outcome.append(c.execute("SELECT g FROM generate_series(1, 2) g").fetchall())

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "the client was left waiting"
    assert outcome[-1] == [(1,), (2,)]


def test_texts_differing_only_in_constants_answer_with_their_own(conn, oracle):
    # Values inlined in the text, as a client-side cursor sends them: each
    # text answers with its own constants, of every plain form.
    conn.execute("DROP TABLE IF EXISTS shape_t")
    conn.execute("CREATE TABLE shape_t (id int PRIMARY KEY, a int, b text, c numeric)")
    try:
        for i in range(10, 20):
            conn.execute(f"INSERT INTO shape_t (id, a, b, c) VALUES ({i}, -{i}, 'r''{i}', {i}.5)")
        for i in range(10, 20):
            rows = conn.execute(f"SELECT a, b, c::text FROM shape_t WHERE id = {i}").fetchall()
            assert rows == [(-i, f"r'{i}", f"{i}.5")]
        # An error in a text of a shape seen before is placed in that text.
        with psycopg.connect(oracle.dsn(), autocommit=True) as theirs_conn:
            for sql in ("SELECT 1 FROM shape_missing WHERE a = 5",
                        "SELECT 2 FROM shape_missing WHERE a = 6"):
                with pytest.raises(psycopg.Error) as e:
                    conn.execute(sql)
                with pytest.raises(psycopg.Error) as t:
                    theirs_conn.execute(sql)
                assert (e.value.sqlstate, e.value.diag.statement_position) == \
                    (t.value.sqlstate, t.value.diag.statement_position)
        # A definition change between two texts of one shape: the second is
        # planned against the table as it stands.
        conn.execute("DROP TABLE shape_t")
        with pytest.raises(psycopg.errors.UndefinedTable):
            conn.execute("SELECT a, b, c::text FROM shape_t WHERE id = 11")
        conn.execute("CREATE TABLE shape_t (id int PRIMARY KEY, a text, b text, c text)")
        conn.execute("INSERT INTO shape_t VALUES (12, 'x', 'y', 'z')")
        assert conn.execute("SELECT a, b, c::text FROM shape_t WHERE id = 12").fetchall() == [
            ("x", "y", "z")]
    finally:
        conn.execute("DROP TABLE IF EXISTS shape_t")
