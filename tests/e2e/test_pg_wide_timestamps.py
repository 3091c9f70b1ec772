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
