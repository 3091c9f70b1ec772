"""Joins of two stored tables through PgServer beside PostgreSQL 15,
whichever way the right side is read: found by its primary key for each
left row (few left rows, or a LIMIT met early), read whole and hashed
(many left rows, or a right key that is no primary key), or found by key
first and read whole once the lookups pass what that costs. Each gives
PostgreSQL's rows: NULL and unmatched keys, right keys met more than once,
integer keys of two widths, text keys, filters on stored integers of both
widths and on rows whose filtered column is NULL, timestamps with their
microseconds, filters over the joined row of a LEFT JOIN, and a block's
own writes, with the rows kept as stored or, under an ORDER BY, decoded
as they are read. A LIMIT gives the first rows of the whole join."""

import psycopg
import pytest

from conftest_pg import described_rows, loaded_pair, without_preload  # noqa: F401

# bg has enough rows that a join of most of them reads sm whole; its v is
# NULL on some rows, so that rows of two stored shapes meet the filters.
SETUP = [
    "CREATE TABLE sm (id int4 PRIMARY KEY, name text, ts timestamp)",
    "INSERT INTO sm SELECT i, 'name ' || i, "
    "timestamp '2024-01-01' + i * interval '1.000007 second' FROM generate_series(1, 200) i",
    "INSERT INTO sm SELECT i, 'name ' || i, NULL FROM generate_series(201, 300) i",
    "CREATE TABLE bg (id int4 PRIMARY KEY, s_id int4, v int4, w int8, s8 int8)",
    "INSERT INTO bg SELECT i, i % 320, i % 10, (i::int8 - 10000) * 1000000, i % 320 "
    "FROM generate_series(1, 5000) i",
    "INSERT INTO bg SELECT i, i % 320, NULL, NULL, i % 320 FROM generate_series(5001, 5100) i",
    "INSERT INTO bg SELECT i, NULL, i % 10, (i::int8 - 10000) * 1000000, NULL "
    "FROM generate_series(5101, 5200) i",
    "INSERT INTO bg SELECT i, i % 320, i % 10, (i::int8 - 10000) * 1000000, i % 320 "
    "FROM generate_series(5201, 20000) i",
    "CREATE TABLE dup (k int4, label text)",
    "INSERT INTO dup VALUES (1, 'a'), (2, 'b'), (1, 'c'), (NULL, 'n'), (7, 'd'), (1, 'e')",
    "CREATE TABLE tk (code text PRIMARY KEY, n int4)",
    "INSERT INTO tk SELECT 'c' || i, i FROM generate_series(1, 50) i",
    "CREATE TABLE tl (id int4 PRIMARY KEY, code text)",
    "INSERT INTO tl SELECT i, 'c' || (i % 60) FROM generate_series(1, 4000) i",
    "INSERT INTO tl SELECT i, NULL FROM generate_series(4001, 4100) i",
    "INSERT INTO tl SELECT i, 'c' || (i % 60) FROM generate_series(4101, 9000) i",
]

ours, oracle = loaded_pair(SETUP)


def ordered(rows):
    return sorted(rows, key=repr)


JOINS = [
    # Most left rows: the right side is read whole.
    "SELECT b.id, b.v, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v < 3",
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id",
    "SELECT b.id, s.id, s.ts FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v >= 8",
    # Few left rows: found by key.
    "SELECT b.id, s.name, s.ts FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v = 4 AND b.id < 900",
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.id <= 40",
    # Stored integers of both widths against constants of both widths.
    "SELECT b.id, b.w, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.w > 3000000000",
    "SELECT b.id, b.w FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.w <= -9990000000",
    "SELECT b.id FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v > -3000000000 AND b.id < 50",
    "SELECT b.id, b.v FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v < '2' AND b.id > 19000",
    "SELECT b.id, b.v FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v IS NULL",
    # An int8 key against an int4 primary key.
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s8 WHERE b.v = 5",
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s8 WHERE b.id < 100",
    # Filters on the right side.
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE s.name > 'name 5' AND b.v = 1",
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE s.id < 20 AND b.id < 3000",
    # Unmatched and NULL keys of a LEFT JOIN, and filters over its joined row.
    "SELECT b.id, b.s_id, s.name FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE b.v = 3",
    "SELECT b.id, s.name FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE b.id < 700",
    "SELECT b.id, b.s_id FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE s.name IS NULL",
    "SELECT b.id, s.ts FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE s.ts IS NULL AND b.v = 2",
    # A right key that is no primary key: duplicates and NULLs.
    "SELECT b.id, d.label FROM bg b JOIN dup d ON d.k = b.v WHERE b.id < 60",
    "SELECT b.id, d.label FROM bg b LEFT JOIN dup d ON d.k = b.v WHERE b.id < 30",
    # Text keys, NULL among them, and keys without a match.
    "SELECT l.id, t.n FROM tl l JOIN tk t ON t.code = l.code",
    "SELECT l.id, t.n FROM tl l LEFT JOIN tk t ON t.code = l.code WHERE l.id < 120",
]


@pytest.mark.parametrize("sql", JOINS)
def test_rows_as_postgres(ours, oracle, sql):
    (our_cols, our_rows), (their_cols, their_rows) = described_rows(ours, oracle, sql)
    assert our_cols == their_cols, sql
    assert our_rows, sql
    assert ordered(our_rows) == ordered(their_rows), sql


# The same joins with an order of their own: their rows are decoded as
# they are read rather than kept as stored, and must be the same rows.
@pytest.mark.parametrize("sql", JOINS)
def test_ordered_rows_as_postgres(ours, oracle, sql):
    first = sql.split()[1].rstrip(",")
    sorted_sql = f"{sql} ORDER BY {first}"
    (our_cols, our_rows), (their_cols, their_rows) = described_rows(ours, oracle, sorted_sql)
    assert our_cols == their_cols, sorted_sql
    assert [r[0] for r in our_rows] == [r[0] for r in their_rows], sorted_sql
    assert ordered(our_rows) == ordered(their_rows), sorted_sql


# LIMITs met while the right side is found by key, and one past the
# lookups that a right side read whole would cost, so that it is read
# whole part way through.
LIMITED = [
    ("SELECT b.id, b.v, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v < 3", 10),
    ("SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id", 9000),
    ("SELECT b.id, s.name FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE b.v > 4", 7000),
    ("SELECT l.id, t.n FROM tl l JOIN tk t ON t.code = l.code", 6000),
]


@pytest.mark.parametrize("sql,limit", LIMITED)
def test_a_limit_gives_the_first_rows(ours, oracle, sql, limit):
    (_, whole), (_, theirs) = described_rows(ours, oracle, sql)
    (_, first), _ = described_rows(ours, oracle, f"{sql} LIMIT {limit}")
    assert len(whole) > limit
    assert ordered(whole) == ordered(theirs)
    assert first == whole[:limit]


# A block's own uncommitted writes on both sides show in the join, read
# whole or found by key, with the block's rows and not the committed ones.
BLOCK = [
    "UPDATE bg SET v = 100 WHERE id > 15000",
    "DELETE FROM sm WHERE id >= 10 AND id < 20",
    "INSERT INTO sm VALUES (400, 'mine', NULL)",
    "UPDATE bg SET s_id = 400 WHERE id > 200 AND id < 300",
    "UPDATE sm SET name = 'renamed' WHERE id = 33",
]
BLOCK_QUERIES = [
    "SELECT b.id, b.v, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.v = 100",
    "SELECT b.id, s.name FROM bg b JOIN sm s ON s.id = b.s_id WHERE b.id < 500",
    "SELECT b.id, s.name FROM bg b LEFT JOIN sm s ON s.id = b.s_id WHERE b.v < 5",
]


def block_rows(dsn):
    with psycopg.connect(dsn, connect_timeout=10) as conn:
        for sql in BLOCK:
            conn.execute(sql)
        got = [ordered(conn.execute(sql).fetchall()) for sql in BLOCK_QUERIES]
        got.append(conn.execute(BLOCK_QUERIES[0] + " LIMIT 5").fetchall())
        conn.rollback()
    return got


def test_own_writes_in_a_block(ours, oracle):
    with without_preload():
        theirs = block_rows(oracle.dsn())
    mine = block_rows(ours.dsn())
    assert mine[:-1] == theirs[:-1]
    assert all(mine[:-1])
    assert len(mine[-1]) == 5 and set(mine[-1]) <= set(mine[0])
