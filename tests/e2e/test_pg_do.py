"""DO blocks through the SQL server, side by side with PostgreSQL 15: the
errors (SQLSTATE, message, hint, context, position) and the notices that
RAISE queues, the nesting cap, and the implicit transaction that makes a
failed block leave nothing."""
import os
import sys

import psycopg
import pytest

from conftest_pg import pg_server_module, without_preload, oracle  # noqa: F401 (fixture)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "oracle"))
import pg_oracle  # noqa: E402


@pytest.fixture
def conn(pg_server_module):
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        yield c


def outcome(conn, sql):
    """What a client sees of one statement: its notices (severity, code,
    message, context) and its error (code, message, hint, context,
    position), or None when it succeeds."""
    notices = []
    conn.add_notice_handler(lambda d: notices.append(
        (d.severity, d.sqlstate, d.message_primary, d.context)))
    error = None
    try:
        conn.execute(sql)
    except psycopg.Error as e:
        d = e.diag
        error = (e.sqlstate, d.message_primary, d.message_hint, d.context, d.statement_position)
    return notices, error


BODIES = [
    "BEGIN END",
    "BEGIN END;",
    "begin null; end",
    "BEGIN RAISE NOTICE 'x = %', 1 + 1; END",
    "BEGIN RAISE NOTICE '%', NULL; END",
    "BEGIN RAISE NOTICE '100%%'; END",
    "BEGIN RAISE INFO 'i'; RAISE WARNING 'w'; RAISE LOG 'l'; RAISE DEBUG 'd'; END",
    "BEGIN RAISE 'boom'; END",
    "BEGIN RAISE division_by_zero; END",
    "BEGIN RAISE DIVISION_BY_ZERO; END",
    "BEGIN RAISE raise_exception; END",
    "BEGIN RAISE nope; END",
    "BEGIN RAISE SQLSTATE '22012'; END",
    "BEGIN RAISE 'x' USING ERRCODE = 'unique_violation', HINT = 'h'; END",
    "BEGIN RAISE 'x' USING ERRCODE = '22012', DETAIL = 'd'; END",
    "BEGIN RAISE 'x' USING HINT = 'a', HINT = 'b'; END",
    "BEGIN RAISE 'x' USING MESSAGE = 'y'; END",
    "BEGIN RAISE 'x' USING HINT = NULL; END",
    "BEGIN RAISE EXCEPTION USING MESSAGE = 'm', HINT = 'h'; END",
    "BEGIN RAISE; END",
    "BEGIN EXECUTE NULL; END",
    "BEGIN EXECUTE 'SELECT 1/0'; END",
    "BEGIN PERFORM 1/0; END",
    "BEGIN EXECUTE 'SELECT nothing FROM nowhere'; END",
    "BEGIN EXECUTE 'COMMIT'; END",
    "BEGIN\nRAISE NOTICE 'a';\nNULL;\nRAISE 'b';\nEND",
]


@pytest.mark.parametrize("body", BODIES)
def test_do_matches_postgresql(body, conn, oracle):
    sql = "DO $$" + body + "$$"
    with psycopg.connect(oracle.dsn(), autocommit=True) as theirs:
        assert outcome(conn, sql) == outcome(theirs, sql)


LANGUAGE_AND_PARSE = [
    "DO LANGUAGE sql $$BEGIN END$$",
    "DO $$BEGIN PERFORM 1; END IF;$$",
    "DO $$BEGIN RAISE NOTICE 'x %'; END$$",
    "DO $$BEGIN RAISE NOTICE 'x' USING foo = 1; END$$",
]


@pytest.mark.parametrize("sql", LANGUAGE_AND_PARSE)
def test_language_and_syntax_errors_match_postgresql(sql, conn, oracle):
    """Code, message and position; the hints and contexts of PostgreSQL's
    own grammar differ in wording."""
    mine = outcome(conn, sql)[1]
    with psycopg.connect(oracle.dsn(), autocommit=True) as theirs:
        theirs = outcome(theirs, sql)[1]
    assert (mine[0], mine[1]) == (theirs[0], theirs[1])


@pytest.mark.parametrize("sql, code", [
    ("DO LANGUAGE foo $$BEGIN END$$", "42704"),
    ("DO $$DECLARE x int; BEGIN NULL; END$$", "0A000"),
    ("DO $$BEGIN INSERT INTO t VALUES (1); END$$", "0A000"),
    ("DO $$BEGIN EXECUTE 'SELECT 1' INTO v; END$$", "0A000"),
])
def test_refusals(sql, code, conn):
    assert outcome(conn, sql)[1][0] == code


def nested_do(depth):
    """A DO whose EXECUTE runs a DO, `depth` deep. The inner text sits in
    parentheses so its ";" does not end the outer statement."""
    sql = "SELECT 1"
    for level in range(depth):
        sql = f"DO $d{level}$BEGIN EXECUTE ($q{level}${sql}$q{level}$); END$d{level}$"
    return sql


def test_nesting_is_capped(conn):
    assert outcome(conn, nested_do(4)) == ([], None)
    error = outcome(conn, nested_do(40))[1]
    assert error[0] == "54001"
    assert error[1] == "stack depth limit exceeded"


def test_failed_block_leaves_nothing(conn):
    conn.execute("CREATE TABLE do_rows (a int)")
    error = outcome(conn, "DO $$BEGIN EXECUTE 'INSERT INTO do_rows VALUES (1)'; "
                          "PERFORM 1/0; END$$")[1]
    assert error[0] == "22012"
    assert conn.execute("SELECT a FROM do_rows").fetchall() == []
    assert outcome(conn, "DO $$BEGIN EXECUTE 'INSERT INTO do_rows VALUES (2)'; END$$") == ([], None)
    assert conn.execute("SELECT a FROM do_rows").fetchall() == [(2,)]
