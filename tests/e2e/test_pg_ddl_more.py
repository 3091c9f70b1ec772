"""Constraint violations beside PostgreSQL 15: the values that the detail
lines show, in the form the column types output them."""
import psycopg
import pytest

from conftest_pg import loaded_pair

SETUP = [
    "CREATE TABLE flags (id int PRIMARY KEY, b boolean UNIQUE, bs boolean[], n text,"
    " CHECK (id > 0))",
    "INSERT INTO flags VALUES (1, true, '{t,f,NULL}', 'a')",
    "CREATE TABLE bool_keys (b boolean PRIMARY KEY)",
    "INSERT INTO bool_keys VALUES (true)",
    "CREATE TABLE bool_refs (id int PRIMARY KEY, r boolean REFERENCES bool_keys)",
    "INSERT INTO bool_refs VALUES (1, true)",
]

ours, oracle = loaded_pair(SETUP)

# Each fails; the SQLSTATE, message and detail must match.
VIOLATIONS = [
    # unique key holding a boolean, on a plain UNIQUE and on a primary key
    "INSERT INTO flags VALUES (2, true, NULL, NULL)",
    "INSERT INTO bool_keys VALUES (true)",
    # failing rows with boolean and boolean-array cells
    "INSERT INTO flags VALUES (0, false, '{true}', 'x')",
    "INSERT INTO flags VALUES (-1, NULL, NULL, NULL)",
    "UPDATE flags SET id = -id",
    # foreign keys over a boolean, from either side
    "INSERT INTO bool_refs VALUES (2, false)",
    "UPDATE bool_refs SET r = false",
    "DELETE FROM bool_keys",
]


def violation(dsn, sql):
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        with pytest.raises(psycopg.Error) as raised:
            conn.execute(sql)
    d = raised.value.diag
    return raised.value.sqlstate, d.message_primary, d.message_detail


@pytest.mark.parametrize("sql", VIOLATIONS)
def test_violation_details_match_postgresql(ours, oracle, sql):
    assert violation(ours.dsn(), sql) == violation(oracle.dsn(), sql)


# A column listed twice is refused, for VALUES and for a query alike, and
# nothing is written.
REPEATED_COLUMNS = [
    "INSERT INTO flags (id, n, n) VALUES (5, 'a', 'b')",
    "INSERT INTO flags (id, n, id) VALUES (5, 'a', 6)",
    "INSERT INTO flags (id, n, n) SELECT 6, 'a', 'b'",
]


@pytest.mark.parametrize("sql", REPEATED_COLUMNS)
def test_repeated_insert_columns_are_refused(ours, oracle, sql):
    assert violation(ours.dsn(), sql) == violation(oracle.dsn(), sql)
    with psycopg.connect(ours.dsn(), autocommit=True, connect_timeout=10) as conn:
        assert conn.execute("SELECT id FROM flags ORDER BY id").fetchall() == [(1,)]
