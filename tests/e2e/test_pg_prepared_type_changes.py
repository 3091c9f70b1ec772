"""Prepared statements executed again after a type they name was made,
given a new label, dropped or rolled back, in the same session or another,
and after a temporary table (and so its row type) appeared: each execution
reads the types as they stand then, never as an earlier execution of the
statement found them. The same transcript is checked against PostgreSQL
15, where it is installed."""
import pytest

from conftest_pg import oracle, pg_server_module  # noqa: F401 (fixtures)
from conftest_pg import autocommit_connect as connect, prepared_outcome, side_dsn

MOOD = "SELECT %s::mood::text"
COLOR = "SELECT %s::color::text"
SHADE = "SELECT %s::shade::text"
ROW = "SELECT %s::pair::text"
TEMP_ROW = "SELECT %s::scratch::text"


class Reresolved:
    """A statement whose type was dropped since it was prepared: this
    system resolves the type name again, as a newly prepared statement
    would; PostgreSQL 15 keeps the type it resolved at preparation and
    fails looking it up (XX000)."""

    def __init__(self, ours):
        self.ours = ours


def expected_on(side, expected):
    if not isinstance(expected, Reresolved):
        return expected
    return expected.ours if side == "ours" else "XX000"


def outcome(conn, sql, params=None):
    """prepared_outcome, with PostgreSQL's failed type lookup as its
    SQLSTATE alone (its message names the type's OID)."""
    got = prepared_outcome(conn, sql, params)
    if isinstance(got, tuple) and (got[1] or "").startswith("cache lookup failed for type"):
        return got[0]
    return got


# (who, statement, parameters or None, expected). "a" and "b" are sessions
# of one database; a statement with parameters runs prepared, the same
# text by the same session reusing its prepared statement.
TRANSCRIPT = [
    ("a", "CREATE TYPE mood AS ENUM ('sad', 'ok')", None, "CREATE TYPE"),
    ("a", MOOD, ("ok",), [("ok",)]),
    ("a", MOOD, ("happy",), ("22P02", 'invalid input value for enum mood: "happy"')),
    # Made again by another session with one more label: the next
    # execution reads the new labels.
    ("b", "DROP TYPE mood", None, "DROP TYPE"),
    ("b", "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')", None, "CREATE TYPE"),
    ("a", MOOD, ("happy",), Reresolved([("happy",)])),
    ("a", MOOD, ("ok",), Reresolved([("ok",)])),
    # A type made by another session after the statement failed for it.
    ("a", SHADE, ("dim",), ("42704", 'type "shade" does not exist')),
    ("b", "CREATE TYPE shade AS ENUM ('dim', 'bright')", None, "CREATE TYPE"),
    ("a", SHADE, ("dim",), [("dim",)]),
    # Dropped by another session: the next execution no longer finds it.
    ("b", "DROP TYPE shade", None, "DROP TYPE"),
    ("a", SHADE, ("dim",), Reresolved(("42704", 'type "shade" does not exist'))),
    # A composite type made and dropped by the session itself, between
    # executions of one statement.
    ("a", ROW, ("(1,x)",), ("42704", 'type "pair" does not exist')),
    ("a", "CREATE TYPE pair AS (n int, s text)", None, "CREATE TYPE"),
    ("a", ROW, ("(1,x)",), [("(1,x)",)]),
    ("a", ROW, ("(2,y)",), [("(2,y)",)]),
    # A type made inside a block is used there, and gone once the block
    # is rolled back.
    ("a", "BEGIN", None, "BEGIN"),
    ("a", "CREATE TYPE color AS ENUM ('red')", None, "CREATE TYPE"),
    ("a", COLOR, ("red",), [("red",)]),
    ("a", COLOR, ("red",), [("red",)]),
    ("a", "ROLLBACK", None, "ROLLBACK"),
    ("a", COLOR, ("red",), ("42704", 'type "color" does not exist')),
    ("b", COLOR, ("red",), ("42704", 'type "color" does not exist')),
    # A temporary table's row type is its session's alone.
    ("a", TEMP_ROW, ("(3)",), ("42704", 'type "scratch" does not exist')),
    ("a", "CREATE TEMPORARY TABLE scratch (n int)", None, "CREATE TABLE"),
    ("a", TEMP_ROW, ("(3)",), [("(3)",)]),
    ("b", TEMP_ROW, ("(3)",), ("42704", 'type "scratch" does not exist')),
    ("a", TEMP_ROW, ("(4)",), [("(4)",)]),
    ("a", MOOD, ("sad",), [("sad",)]),
]


@pytest.mark.parametrize("side", ["ours", "postgresql"])
def test_prepared_statements_follow_type_changes(side, request):
    dsn = side_dsn(side, request)
    with connect(dsn) as setup:
        setup.execute("CREATE DATABASE typesdb")
    dsn = dsn.replace("dbname=postgres", "dbname=typesdb")
    with connect(dsn) as a, connect(dsn) as b:
        sessions = {"a": a, "b": b}
        got = [outcome(sessions[who], sql, params) for who, sql, params, _ in TRANSCRIPT]
    assert got == [expected_on(side, expected) for *_, expected in TRANSCRIPT]
