"""A prepared statement executed again after another session dropped its
table, made it again as another role's or made it again with other
columns, through psycopg 3's prepared statements: each execution answers
for the catalog as it stands then, never as an earlier execution found
it. The same transcript is checked against PostgreSQL 15, where it is
installed."""
import pytest

from conftest_pg import oracle, pg_server_module  # noqa: F401 (fixtures)
from conftest_pg import autocommit_connect as connect, prepared_outcome as outcome, side_dsn

QUERY = "SELECT v FROM t WHERE id = %s"
ALL = "SELECT * FROM t WHERE id = %s"
OTHER = "SELECT v FROM u WHERE id = %s"


def dsn_for(dsn, user, dbname):
    return dsn.replace("user=postgres", f"user={user}").replace("dbname=postgres",
                                                                f"dbname={dbname}")


# (who, statement, parameters or None, expected). "owner" owns the database
# and at first the table; "admin" and "other" are superuser sessions in the
# same database.
# The parameter is a str, which psycopg sends untyped: its type comes from
# the column it meets, as the table of the moment has it.
TRANSCRIPT = [
    ("owner", "CREATE TABLE t (id int PRIMARY KEY, v text)", None, "CREATE TABLE"),
    ("owner", "INSERT INTO t VALUES (1, 'a'), (2, 'b')", None, "INSERT 0 2"),
    ("owner", "CREATE TABLE u (id int PRIMARY KEY, v text)", None, "CREATE TABLE"),
    ("owner", "INSERT INTO u VALUES (1, 'u one')", None, "INSERT 0 1"),
    ("owner", QUERY, ("1",), [("a",)]),
    ("owner", OTHER, ("1",), [("u one",)]),
    ("owner", QUERY, ("2",), [("b",)]),
    ("owner", OTHER, ("1",), [("u one",)]),
    ("owner", QUERY, ("1",), [("a",)]),
    # The table is now the superuser's, under the same name and shape.
    ("admin", "DROP TABLE t", None, "DROP TABLE"),
    ("admin", "CREATE TABLE t (id int PRIMARY KEY, v text)", None, "CREATE TABLE"),
    ("admin", "INSERT INTO t VALUES (1, 'x')", None, "INSERT 0 1"),
    ("owner", QUERY, ("1",), ("42501", "permission denied for table t")),
    ("owner", OTHER, ("1",), [("u one",)]),
    ("owner", QUERY, ("1",), ("42501", "permission denied for table t")),
    ("admin", QUERY, ("1",), [("x",)]),
    ("admin", "DROP TABLE t", None, "DROP TABLE"),
    ("owner", QUERY, ("1",), ("42P01", 'relation "t" does not exist')),
    # A statement the superuser prepared, after a third session made the
    # table again with another column: the text whose columns that changes
    # fails as it must, the other reads the new table. (psycopg forgets a
    # connection's prepared statements after a DROP of its own, so the
    # changes come from other sessions.)
    ("admin", "CREATE TABLE t (id int PRIMARY KEY, v text)", None, "CREATE TABLE"),
    ("admin", "INSERT INTO t VALUES (1, 'again')", None, "INSERT 0 1"),
    ("admin", ALL, ("1",), [(1, "again")]),
    ("admin", QUERY, ("1",), [("again",)]),
    ("other", "DROP TABLE t", None, "DROP TABLE"),
    ("other", "CREATE TABLE t (id int PRIMARY KEY, v text, w int)", None, "CREATE TABLE"),
    ("other", "INSERT INTO t VALUES (1, 'wider', 7)", None, "INSERT 0 1"),
    ("admin", QUERY, ("1",), [("wider",)]),
    ("admin", ALL, ("1",), ("0A000", "cached plan must not change result type")),
]


@pytest.mark.parametrize("side", ["ours", "postgresql"])
def test_prepared_statements_follow_catalog_and_settings_changes(side, request):
    dsn = side_dsn(side, request)
    with connect(dsn) as setup:
        setup.execute("CREATE ROLE prep_owner LOGIN PASSWORD 'po-pw'")
        setup.execute("CREATE DATABASE prepdb OWNER prep_owner")
    with connect(dsn_for(dsn, "prep_owner", "prepdb"), password="po-pw") as owner, \
            connect(dsn_for(dsn, "postgres", "prepdb")) as admin, \
            connect(dsn_for(dsn, "postgres", "prepdb")) as other:
        sessions = {"owner": owner, "admin": admin, "other": other}
        got = [outcome(sessions[who], sql, params) for who, sql, params, _ in TRANSCRIPT]
    assert got == [expected for *_, expected in TRANSCRIPT]
