"""SELECT-side results through PgServer beside PostgreSQL 15, on the same
tables: each query gives the same psql -X -At output (errors the same
SQLSTATE and message), and the same rows and column types through psycopg
with text and with binary results."""
import psycopg
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same

SETUP = [
    "CREATE TABLE iv (id int PRIMARY KEY, g int, x interval)",
    # Groups: mixed signs and a microsecond; months that do not divide
    # evenly; a lone negative month; only NULL; months and days that
    # cascade into time when averaged over three and seven rows.
    "INSERT INTO iv VALUES"
    " (1, 1, '1 mon 2 days 03:00:00'), (2, 1, '-10 days 00:00:00.000001'), (3, 1, NULL),"
    " (4, 2, '1 year 7 mons'), (5, 2, '00:00:01.5'), (6, 2, '3 days'),"
    " (7, 3, '-1 mon'), (8, 4, NULL),"
    " (9, 5, '1 mon'), (10, 5, '1 day'), (11, 5, '1 second'),"
    " (12, 6, '5 mons 5 days 00:00:05'), (13, 6, '1 mon'), (14, 6, '1 day'), (15, 6, '1 day'),"
    " (16, 6, '-00:00:00.000003'), (17, 6, '2 mons'), (18, 6, '23:59:59.999999')",
    "CREATE TABLE tsz (id int PRIMARY KEY, tz timestamptz, ts timestamp)",
    "INSERT INTO tsz VALUES (1, '2024-01-01 00:00:00.000001+00', '2024-01-01 00:00:00.000001'),"
    " (2, '1969-12-31 23:59:59.999999+00', '1969-12-31 23:59:59.999999'),"
    " (3, '2024-02-29 12:00:00+05', '2024-02-29 12:00:00'), (4, NULL, NULL),"
    " (5, '2023-12-31 23:59:59.0015+00', '2023-12-31 23:59:59.0015')",
]

ours, oracle = loaded_pair(SETUP)


def rows_both(ours, oracle, sql, binary, timezone=None):
    """(descriptions, rows) of `sql` through psycopg on our server and on
    PostgreSQL 15, in the given session time zone."""
    got = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            if timezone is not None:
                conn.execute(f"SET timezone = '{timezone}'")
            cur = conn.cursor(binary=binary)
            cur.execute(sql)
            got.append(([(d.name, d.type_code) for d in cur.description], cur.fetchall()))
    return got


# sum and avg over interval values: the fields add up separately, and the
# average cascades fractional months into days and days into time.
INTERVAL_AGGREGATES = [
    "SELECT g, sum(x), avg(x), count(x) FROM iv GROUP BY g ORDER BY g",
    "SELECT sum(x), avg(x) FROM iv",
    "SELECT sum(x), avg(x) FROM iv WHERE g = 4",
    "SELECT sum(DISTINCT x), avg(DISTINCT x) FROM iv",
    "SELECT avg(x) FILTER (WHERE g = 2), sum(x) FILTER (WHERE g > 1) FROM iv",
    "SELECT avg(x ORDER BY id), sum(x ORDER BY id DESC) FROM iv WHERE g = 6",
    "SELECT g, avg(x) FROM iv GROUP BY g HAVING avg(x) > interval '1 day' ORDER BY g",
    "SELECT g, sum(x) FROM iv GROUP BY g HAVING sum(x) < interval '0' ORDER BY g",
]


@pytest.mark.parametrize("sql", INTERVAL_AGGREGATES)
def test_interval_aggregates(ours, oracle, sql):
    same(ours, oracle, sql)
    for binary in (False, True):
        mine, theirs = rows_both(ours, oracle, sql, binary)
        assert mine == theirs, (sql, binary)


# timestamptz plus or minus an interval is a timestamptz: in text results
# it carries the session zone's offset (clients cannot read it otherwise),
# over table columns and over constants alike; timestamp arithmetic stays
# without an offset.
TIMESTAMPTZ_ARITHMETIC = [
    "SELECT id, tz - interval '1 day', tz + interval '1 mon 2 hours' FROM tsz ORDER BY id",
    "SELECT id, tz + interval '1 microsecond', tz - interval '00:00:00.0005' FROM tsz ORDER BY id",
    "SELECT id, ts + interval '1 day', ts - interval '36 hours' FROM tsz ORDER BY id",
    "SELECT timestamptz '2024-01-01 00:00:00.5+00' + interval '1 day',"
    " timestamptz '2024-03-01 12:00+05' - interval '1 mon'",
    "SELECT timestamptz '1969-12-31 23:59:59.999999+00' + interval '1 microsecond',"
    " timestamp '2024-01-01 10:00' + interval '1 hour'",
]


@pytest.mark.parametrize("timezone", ["UTC", "Asia/Tokyo"])
@pytest.mark.parametrize("sql", TIMESTAMPTZ_ARITHMETIC)
def test_timestamptz_arithmetic(ours, oracle, sql, timezone):
    for binary in (False, True):
        mine, theirs = rows_both(ours, oracle, sql, binary, timezone)
        assert mine == theirs, (sql, binary)


def our_rows(ours, sql, binary):
    with psycopg.connect(ours.dsn(), connect_timeout=10, autocommit=True) as conn:
        cur = conn.cursor(binary=binary)
        cur.execute(sql)
        return [d.type_code for d in cur.description], cur.fetchall()


# COALESCE and GREATEST over two date-time, interval or array columns are
# typed text here (PostgreSQL keeps the column's type, a known difference);
# binary results must then send the same text the text results show,
# not fail.
TEXT_TYPED_CHOICES = [
    ("SELECT coalesce(tz, tz), greatest(ts, ts) FROM tsz ORDER BY id",
     [("2024-01-01 00:00:00.000001", "2024-01-01 00:00:00.000001"),
      ("1969-12-31 23:59:59.999999", "1969-12-31 23:59:59.999999"),
      ("2024-02-29 07:00:00", "2024-02-29 12:00:00"), (None, None),
      ("2023-12-31 23:59:59.0015", "2023-12-31 23:59:59.0015")]),
    ("SELECT greatest(x, x), coalesce(x, x) FROM iv WHERE id IN (1, 3, 5) ORDER BY id",
     [("1 mon 2 days 03:00:00", "1 mon 2 days 03:00:00"), (None, None),
      ("00:00:01.5", "00:00:01.5")]),
    ("SELECT coalesce(timestamp '2024-01-01 00:00:00.5', NULL),"
     " greatest(interval '1 day', interval '2 days')",
     [("2024-01-01 00:00:00.5", "2 days")]),
]


@pytest.mark.parametrize("sql,expected", TEXT_TYPED_CHOICES)
def test_text_typed_choices_send_in_binary(ours, sql, expected):
    for binary in (False, True):
        types, rows = our_rows(ours, sql, binary)
        assert set(types) == {25}, (sql, binary)
        assert rows == expected, (sql, binary)
