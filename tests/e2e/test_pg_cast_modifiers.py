"""Explicit casts with a type modifier over table columns through PgServer,
beside PostgreSQL 15: varchar(n) cuts to n characters, character(n) cuts
and pads, numeric(p,s) rounds (and overflows past p), and the date-time
types round their fraction of a second; through psql's simple protocol and
psycopg's extended one, in text and in binary."""
from decimal import Decimal

import psycopg
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same

SETUP = [
    "CREATE TABLE t (id int4 PRIMARY KEY, s text, n numeric, tm time, ts timestamp, "
    "tz timestamptz, iv interval, a text[])",
    "INSERT INTO t VALUES (1, 'abc', 1.2345, '12:34:56.789', '2020-01-01 00:00:00.5', "
    "'2020-01-01 00:00:00.123456+00', '1.25 seconds', '{abc,de}')",
    "INSERT INTO t VALUES (2, 'héllo', -2.25, '23:59:59.96', '1999-12-31 23:59:59.45', "
    "'1969-07-20 20:17:40.5+00', '-1.25 seconds', '{héllo,NULL}')",
    "INSERT INTO t (id) VALUES (3)",
    "INSERT INTO t (id, s, n) VALUES (4, 'a', 'NaN')",
    "CREATE TABLE o (id int4 PRIMARY KEY, n numeric)",
    "INSERT INTO o VALUES (1, 12345.6)",
]

ours, oracle = loaded_pair(SETUP)

# The statement and, where it shows the fault, the psql -At text it gives.
ROWS = [
    ("SELECT s::varchar(2) FROM t ORDER BY id", "ab\nhé\n\na\n"),
    ("SELECT s::character varying(1) FROM t ORDER BY id", "a\nh\n\na\n"),
    ("SELECT s::char(2) FROM t ORDER BY id", "ab\nhé\n\na \n"),
    ("SELECT s::char FROM t ORDER BY id", "a\nh\n\na\n"),
    ("SELECT s::character(6) FROM t ORDER BY id", "abc   \nhéllo \n\na     \n"),
    ("SELECT n::numeric(5,1) FROM t ORDER BY id", "1.2\n-2.3\n\nNaN\n"),
    ("SELECT n::numeric(5,1) + 1 FROM t ORDER BY id", "2.2\n-1.3\n\nNaN\n"),
    ("SELECT CAST(n AS numeric(6,2)) FROM t ORDER BY id", "1.23\n-2.25\n\nNaN\n"),
    ("SELECT n::decimal(2) FROM t ORDER BY id", "1\n-2\n\nNaN\n"),
    ("SELECT id, s::varchar(1)::text, n::numeric(3,1)::text FROM t ORDER BY id", None),
    ("SELECT s::varchar(2) || '|' FROM t ORDER BY id", None),
    ("SELECT a::varchar(2)[] FROM t ORDER BY id", "{ab,de}\n{hé,NULL}\n\n\n"),
    ("SELECT tm::time(1), ts::timestamp(0), tz::timestamptz(3), iv::interval(1) "
     "FROM t ORDER BY id", None),
    ("SELECT x.s::varchar(2) FROM t x JOIN t y ON x.id = y.id ORDER BY x.id", None),
    ("SELECT s::varchar(1), count(*) FROM t GROUP BY 1 ORDER BY 1", None),
    ("SELECT generate_series(1, 2)::numeric(5,1)", "1.0\n2.0\n"),
    ("SELECT g::varchar(1) FROM generate_series(10, 11) g", "1\n1\n"),
    ("SELECT sum(n)::numeric(5,1), max(s)::varchar(1) FROM t WHERE id < 3", "-1.0\th\n"),
    ("SELECT s::varchar(1), sum(n)::numeric(4,2) FROM t GROUP BY 1 ORDER BY 1", None),
    ("SELECT n::numeric(5,1) FROM o", None),
    ("SELECT n::numeric(3,3) FROM o", None),
]


@pytest.mark.parametrize("sql,text", ROWS)
def test_rows_match_postgres(ours, oracle, sql, text):
    out = same(ours, oracle, sql)
    if text is not None:
        assert out == text


# Both servers through psycopg's extended protocol, in text and in binary:
# the same rows, or the same SQLSTATE, message and detail.
PSYCOPG = [
    "SELECT s::varchar(2), s::char(3), n::numeric(5,1) FROM t ORDER BY id",
    "SELECT 'abc'::varchar(2), 1::numeric(5,1), 'x'::char(3)",
    "SELECT n::numeric(5,1) FROM o",
    "SELECT 12345.6::numeric(5,1)",
    "SELECT 1::numeric(1,1)",
    # A scale above the precision allows only values below 10^(p - s).
    "SELECT 0.01::numeric(2,3), 0::numeric(2,3), -0.0949::numeric(2,3)",
    "SELECT 0.1::numeric(2,3)",
    "SELECT 0.0995::numeric(2,3)",
]


def fetched(dsn, sql, binary, params=None):
    with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
        try:
            cur = conn.cursor(binary=binary)
            cur.execute(sql, params)
            # NaN is never equal to itself: the rows compare as written.
            return repr(cur.fetchall())
        except psycopg.Error as e:
            return (e.sqlstate, e.diag.message_primary, e.diag.message_detail)


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("sql", PSYCOPG)
def test_psycopg_matches_postgres(ours, oracle, sql, binary):
    assert fetched(ours.dsn(), sql, binary) == fetched(oracle.dsn(), sql, binary)


def test_overflow_detail_names_the_bound(ours):
    assert fetched(ours.dsn(), "SELECT n::numeric(5,1) FROM o", False) == (
        "22003", "numeric field overflow",
        "A field with precision 5, scale 1 must round to an absolute value less than 10^4.")


# A parameter casts as a constant does, whatever the protocol sent.
@pytest.mark.parametrize("binary", [False, True])
def test_parameters_fit_the_cast(ours, oracle, binary):
    sql = "SELECT %s::varchar(2), %s::numeric(4,1), %s::char(3)"
    params = ("héllo", Decimal("12.35"), "x")
    got = fetched(ours.dsn(), sql, binary, params)
    assert got == fetched(oracle.dsn(), sql, binary, params)
    assert got == repr([("hé", Decimal("12.4"), "x  ")])
