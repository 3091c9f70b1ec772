"""Timestamps past year 9999 and before AD 1 through PgServer beside
PostgreSQL 15: stored, read back, shown in the session zone, moved by
intervals per row and refused past the type's range. psql -X -At output is
compared (errors by SQLSTATE and message)."""
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same

SETUP = [
    "CREATE TABLE tw (id int4 PRIMARY KEY, ts timestamp, tz timestamptz)",
    "INSERT INTO tw VALUES "
    "(1, '10000-01-01 00:00:00.000001', '10000-06-01 00:00+00'), "
    "(2, '0044-03-15 10:00 BC', '0044-03-15 10:00+02 BC'), "
    "(3, '9999-12-31 23:00', '9999-12-31 23:30+00'), "
    "(4, '0001-01-01 00:30', '0001-01-01 00:30+00')",
    # A sum that leaves four-digit years is stored as what it is.
    "INSERT INTO tw VALUES (5, timestamp '9999-12-31 23:00' + interval '2 hours', "
    "timestamptz '0001-01-01 00:00+00' - interval '1 day')",
]

ours, oracle = loaded_pair(SETUP)

BERLIN = "SET TimeZone = 'Europe/Berlin'; "
SQL_STYLE = "SET DateStyle = 'SQL, MDY'; "

QUERIES = [
    "SELECT id, ts, tz FROM tw ORDER BY id",
    BERLIN + "SELECT id, tz FROM tw ORDER BY id",
    SQL_STYLE + "SELECT id, ts, tz FROM tw ORDER BY id",
    "SELECT id, ts::text, tz::text FROM tw ORDER BY id",
    # Arithmetic per row on either side of the four-digit years.
    "SELECT id, ts + interval '2 hours', ts - interval '1 day' FROM tw ORDER BY id",
    BERLIN + "SELECT id, tz + interval '1 month', tz - interval '1 hour' FROM tw ORDER BY id",
    "SELECT id, ts - timestamp '9999-12-31 00:00' FROM tw ORDER BY id",
    "SELECT id, ts::date, tz::date FROM tw ORDER BY id",
    # Past the type's range.
    "SELECT id, ts - interval '5000 years' FROM tw WHERE id = 2",
    "SELECT timestamp '294277-01-01'",
    "SELECT timestamp '4714-11-23 23:59:59 BC'",
    "INSERT INTO tw VALUES (9, '4714-11-23 23:59:59 BC', NULL)",
    "UPDATE tw SET ts = ts + interval '1 year' WHERE id = 1",
    "SELECT ts FROM tw WHERE id = 1",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_wide_timestamps_match_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


TIMESTAMP, TIMESTAMPTZ = 1114, 1184
# Microseconds since 2000-01-01 of 4714-11-24 BC, the first instant.
FIRST = -211_813_488_000_000_000

BINARY = [
    (TIMESTAMP, FIRST, "SELECT $1::text"),
    (TIMESTAMPTZ, FIRST, "SELECT $1::text"),
    (TIMESTAMP, FIRST - 1, "SELECT $1::text"),
    (TIMESTAMPTZ, FIRST - 1, "SELECT $1::text"),
    (TIMESTAMP, 252_423_993_600_000_000, "SELECT $1::text, $1 = '10000-01-01'::timestamp"),
]


def binary_result(dsn, oid, data, sql):
    import psycopg

    with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
        conn.execute("SET TimeZone = 'UTC'")
        r = conn.pgconn.exec_params(sql.encode(), [data], [oid], [1], 0)
        if r.status != psycopg.pq.ExecStatus.TUPLES_OK:
            return r.error_field(psycopg.pq.DiagnosticField.SQLSTATE), r.error_message
        return [[r.get_value(i, j) for j in range(r.nfields)] for i in range(r.ntuples)]


@pytest.mark.parametrize("oid,micros,sql", BINARY)
def test_binary_timestamps_keep_their_range(ours, oracle, oid, micros, sql):
    import struct

    from conftest_pg import without_preload

    data = struct.pack(">q", micros)
    with without_preload():
        expected = binary_result(oracle.dsn(), oid, data, sql)
    got = binary_result(ours.dsn(), oid, data, sql)
    if isinstance(expected, tuple):
        assert isinstance(got, tuple) and got[0] == expected[0], (got, expected)
        assert b"timestamp out of range" in got[1]
    else:
        assert got == expected
