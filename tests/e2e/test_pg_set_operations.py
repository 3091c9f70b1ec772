"""UNION, INTERSECT and EXCEPT through PgServer beside PostgreSQL 15, where
the two arms hold equal values in different forms: a stored timestamp (with
or without microseconds) and the same instant written as a constant, a
timestamptz against a constant with an offset, and numbers of different
kinds. Each query gives the same psql -X -At output as PostgreSQL and the
output written here."""

import pytest

from conftest_pg import described_rows, loaded_pair, same_psql_output


SETUP = [
    "CREATE TABLE st (k int4, ts timestamp, tz timestamptz, n numeric, b int8)",
    "INSERT INTO st VALUES (1, '2024-01-02 00:00:00.000001', '2024-01-01 10:00:00+00', 1.50, 1), "
    "(2, '2024-01-01 00:00', '2024-01-01 10:00:00.5+00', 2, 2), "
    "(3, '2024-01-02 00:00:00.000002', NULL, NULL, NULL)",
    # b is absent from the first row and a stored NULL in the second.
    "CREATE TABLE sn (a int, b int)",
    "INSERT INTO sn (a) VALUES (1)",
    "INSERT INTO sn VALUES (2, NULL)",
    "CREATE TYPE mood AS ENUM ('sad', 'happy')",
]


ours, oracle = loaded_pair(SETUP)


CASES = [
    ("SELECT ts FROM st INTERSECT SELECT TIMESTAMP '2024-01-01 00:00'", "2024-01-01 00:00:00\n"),
    ("SELECT ts FROM st INTERSECT SELECT '2024-01-02 00:00:00.000002'::timestamp",
     "2024-01-02 00:00:00.000002\n"),
    ("SELECT ts FROM st UNION SELECT TIMESTAMP '2024-01-01 00:00' ORDER BY 1",
     "2024-01-01 00:00:00\n2024-01-02 00:00:00.000001\n2024-01-02 00:00:00.000002\n"),
    ("SELECT TIMESTAMP '2024-01-02 00:00:00.000001' UNION SELECT ts FROM st ORDER BY 1",
     "2024-01-01 00:00:00\n2024-01-02 00:00:00.000001\n2024-01-02 00:00:00.000002\n"),
    ("SELECT ts FROM st EXCEPT SELECT TIMESTAMP '2024-01-01 00:00' ORDER BY 1",
     "2024-01-02 00:00:00.000001\n2024-01-02 00:00:00.000002\n"),
    ("SELECT ts FROM st EXCEPT ALL SELECT '2024-01-02 00:00:00.000001'::timestamp ORDER BY 1",
     "2024-01-01 00:00:00\n2024-01-02 00:00:00.000002\n"),
    ("VALUES (TIMESTAMP '2024-01-01 00:00') INTERSECT SELECT ts FROM st", "2024-01-01 00:00:00\n"),
    ("SELECT tz FROM st INTERSECT SELECT '2024-01-01 10:00:00.5+00'::timestamptz",
     "2024-01-01 10:00:00.5+00\n"),
    ("SELECT tz FROM st UNION SELECT '2024-01-01 12:00:00+02'::timestamptz ORDER BY 1",
     "2024-01-01 10:00:00+00\n2024-01-01 10:00:00.5+00\n\n"),
    ("SELECT n FROM st INTERSECT SELECT b FROM st ORDER BY 1", "2\n\n"),
    ("SELECT b FROM st UNION SELECT 1.0 ORDER BY 1", "1\n2\n\n"),
    # An absent value and a stored NULL are the one NULL.
    ("SELECT b FROM sn UNION SELECT b FROM sn", "\n"),
    ("SELECT b FROM sn INTERSECT SELECT b FROM sn WHERE a = 2", "\n"),
    ("SELECT b FROM sn WHERE a = 1 EXCEPT SELECT b FROM sn WHERE a = 2", ""),
    # An arm that aggregates names its columns for the ORDER BY.
    ("SELECT a, count(*) FROM sn GROUP BY a UNION SELECT 9, 9 ORDER BY a", "1\t1\n2\t1\n9\t9\n"),
    # A quoted literal without a type takes the other arm's type and is
    # read as a value of it: it matches, sorts and fails as one.
    ("SELECT 1 UNION SELECT '2' ORDER BY 1", "1\n2\n"),
    ("SELECT '2' UNION SELECT 1 ORDER BY 1", "1\n2\n"),
    ("SELECT 1 UNION SELECT '1'", "1\n"),
    ("SELECT '10' UNION SELECT 9 ORDER BY 1", "9\n10\n"),
    ("SELECT 3 EXCEPT SELECT '3'", ""),
    ("SELECT '2' INTERSECT SELECT 2", "2\n"),
    ("SELECT 1 UNION ALL SELECT '2' UNION ALL SELECT '3' ORDER BY 1", "1\n2\n3\n"),
    ("SELECT 1, 'a' UNION SELECT '2', 'b' ORDER BY 1", "1\ta\n2\tb\n"),
    ("SELECT 1.5 UNION SELECT '2' ORDER BY 1", "1.5\n2\n"),
    ("SELECT DATE '2024-01-01' UNION SELECT '2024-01-02' ORDER BY 1", "2024-01-01\n2024-01-02\n"),
    ("SELECT b FROM st UNION SELECT '7' ORDER BY 1", "1\n2\n7\n\n"),
    ("SELECT 'b' UNION SELECT 'a' ORDER BY 1", "a\nb\n"),
    ("SELECT NULL UNION SELECT '2' ORDER BY 1", "2\n\n"),
    ("SELECT 'happy'::mood UNION SELECT 'sad' ORDER BY 1", "sad\nhappy\n"),
    ("SELECT '[1,3)' UNION SELECT int4range(2, 5) ORDER BY 1", "[1,3)\n[2,5)\n"),
    ("SELECT '{1,2}' UNION SELECT ARRAY[3] ORDER BY 1", "{1,2}\n{3}\n"),
    ("SELECT true UNION SELECT 'yes'", "t\n"),
    ("SELECT 1 UNION SELECT 'x'", None),
    ("SELECT 1 UNION SELECT ''", None),
    ("SELECT 'happy'::mood UNION SELECT 'meh'", None),
    ("SELECT 1 UNION SELECT '2'::text", None),
    ("SELECT '2' UNION SELECT '3' UNION SELECT 1", None),
]


@pytest.mark.parametrize("sql,text", CASES)
def test_equal_values_in_other_forms(ours, oracle, sql, text):
    # None: a failure, its SQLSTATE and message the same as PostgreSQL's.
    got = same_psql_output(ours, oracle, sql)
    if text is not None:
        assert got == text


# The combined column of an untyped literal arm is described with the other
# arm's type, and with text when both arms are such literals.
@pytest.mark.parametrize("sql,types", [
    ("SELECT 1 UNION SELECT '2'", [23]),
    ("SELECT '2' UNION SELECT 1.5", [1700]),
    ("SELECT 'a', 1 UNION SELECT 'b', '2'", [25, 23]),
])
def test_untyped_literal_arm_described(ours, oracle, sql, types):
    (ours_desc, ours_rows), (pg_desc, pg_rows) = described_rows(ours, oracle, sql)
    assert ours_desc == pg_desc
    assert [t for _, t in ours_desc] == types
    assert sorted(ours_rows) == sorted(pg_rows)
