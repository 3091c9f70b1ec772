"""SQL values through PgServer beside PostgreSQL 15, where they meet stored
rows and the wire: a timestamptz column's date in the session zone, jsonb
concatenation per row, an int4 column's overflow, array texts on the wire,
and binary date and time parameters. psql -X -At output is compared (errors
by SQLSTATE and message), binary parameters by the rows they give."""
import struct

import psycopg
import pytest
from psycopg import pq

from conftest_pg import loaded_pair, without_preload
from conftest_pg import same_psql_output as same

SETUP = [
    "CREATE TABLE tv (id int4 PRIMARY KEY, a int4, ts timestamptz, j jsonb, tt text[])",
    "INSERT INTO tv VALUES "
    "(1, 2147483647, '2024-06-30 23:59:59+00', '{\"a\": 1}', ARRAY[E'\\u00a0x', 'y z']), "
    "(2, 5, '2024-06-30 21:59:59+00', '[1, 2]', ARRAY['', 'NULL', E'\\u3000']), "
    "(3, NULL, NULL, NULL, NULL)",
]

ours, oracle = loaded_pair(SETUP)

BERLIN = "SET TimeZone = 'Europe/Berlin'; "

QUERIES = [
    # The date of an instant is the date on the session zone's calendar.
    BERLIN + "SELECT id, ts::date FROM tv ORDER BY id",
    "SELECT id, ts::date FROM tv ORDER BY id",
    BERLIN + "SELECT id, ts::date::text FROM tv ORDER BY id",
    # Calendar days across a daylight-saving change, per row.
    BERLIN + "SELECT id, ts + interval '1 day', ts - interval '1 month' FROM tv ORDER BY id",
    # jsonb || jsonb (or an untyped literal) concatenates the values.
    "SELECT id, j || '{\"b\": 2}' FROM tv ORDER BY id",
    "SELECT id, j || j FROM tv ORDER BY id",
    "SELECT id, (j || '[3]') -> 0 FROM tv ORDER BY id",
    # The integer range of an int4 column, on UPDATE.
    "UPDATE tv SET a = a + 1 WHERE id = 1",
    "SELECT a FROM tv WHERE id = 1",
    # Date and time operators over stored values.
    "SELECT id, ts - timestamptz '2024-01-01 00:00+00' FROM tv ORDER BY id",
    "SELECT id, ts::date + time '10:30' FROM tv ORDER BY id",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_values_match_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


def test_array_wire_text_is_its_text(ours):
    """An array's wire text is the text its cast to text gives: elements
    with Unicode white space are quoted in both (PostgreSQL quotes only
    ASCII white space, and sends them bare)."""
    wire = ours.psql("SELECT tt FROM tv ORDER BY id")
    cast = ours.psql("SELECT tt::text FROM tv ORDER BY id")
    assert wire[0] == 0 and wire == cast
    assert wire[1] == '{"\u00a0x","y z"}\n{"","NULL","\u3000"}\n\n'
    literal = "E'{\"\\u00a0x\"}'::text[]"
    both = ours.psql(f"SELECT {literal}, ({literal})::text")
    assert both[1] == '{"\u00a0x"}\t{"\u00a0x"}\n'


def bind(dsn, oid, sql, data):
    """The rows of `sql` with `data` bound in binary as $1 of type `oid`."""
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        r = conn.pgconn.exec_params(sql.encode(), [data], [oid], [1], 0)
        assert r.status == pq.ExecStatus.TUPLES_OK, r.error_message
        return [[r.get_value(i, j) for j in range(r.nfields)] for i in range(r.ntuples)]


DATE, TIME = 1082, 1083
DAYS_TO_2_BC = -730486  # 0002-12-31 BC, in days since 2000-01-01

BINARY = [
    (DATE, struct.pack(">i", DAYS_TO_2_BC), "SELECT $1::text, $1 = '0002-12-31 BC'::date"),
    (DATE, struct.pack(">i", 3_000_000), "SELECT $1::text, $1 = '10213-09-21'::date"),
    (TIME, struct.pack(">q", 86_400_000_000), "SELECT $1::text, $1 = '24:00'::time"),
    (TIME, struct.pack(">q", 45_296_789_000), "SELECT $1::text"),
]


@pytest.mark.parametrize("oid,data,sql", BINARY)
def test_binary_dates_and_times_keep_their_value(ours, oracle, oid, data, sql):
    with without_preload():
        expected = bind(oracle.dsn(), oid, sql, data)
    assert bind(ours.dsn(), oid, sql, data) == expected
