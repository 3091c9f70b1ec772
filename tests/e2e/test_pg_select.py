"""SELECT over one table and over generate_series through PgServer, beside
PostgreSQL 15: rows in order, LIMIT and OFFSET, NULL placement, DISTINCT,
the result description, and the errors that end a statement.

The table is written into the store through the storage module before the
server starts (a catalog definition and its rows), and made with CREATE
TABLE and INSERT on the oracle, so the comparison does not lean on the
server's own write path."""
import os
import sys
from decimal import Decimal

import bson
import psycopg
import pytest

from conftest_pg import described_rows, start_pg_server, without_preload
from conftest_pg import same_psql_output as same

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402

DB = "postgres"

# (id, v, s): v missing on row 2 and a stored null on row 4.
ROWS = [(1, 30, "a"), (2, None, "b"), (3, 10, "a"), (4, None, "c"), (5, 20, "b"), (6, 10, "c")]


def column(name, type_, pk=False):
    return {"name": name, "type": type_, "field": "_id" if pk else name, "pk": pk,
            "nullable": not pk, "has_default": False, "default": None, "sequence": None,
            "typmod": -1}


def seed(path):
    """The table t(id int4 primary key, v int4, s text) and its rows."""
    storage = pytest.importorskip("_morvalen_storage")
    path.mkdir(parents=True, exist_ok=True)
    store = storage.CoreStorage(str(path))
    store.insert_one(DB, "__sql_catalog__", bson.encode({
        "_id": "t", "table": "t", "collection": "t", "temp": False,
        "columns": [column("id", "int4", pk=True), column("v", "int4"), column("s", "text")],
        "foreign_keys": [], "check_constraints": [], "unique_constraints": []}))
    for i, v, s in ROWS:
        doc = {"_id": i, "s": s}
        if v is not None:
            doc["v"] = v
        elif i == 4:
            doc["v"] = None
        store.insert_one(DB, "t", bson.encode(doc))
    del store


class Ours(PgOracle):
    """PgServer through the oracle's own psql runner and error reader."""

    def __init__(self, server):
        super().__init__()
        self.server = server

    def dsn(self, dbname=DB):
        return self.server.dsn.replace(f"dbname={DB}", f"dbname={dbname}")


@pytest.fixture(scope="module")
def ours(tmp_path_factory):
    path = tmp_path_factory.mktemp("pgselect") / "pgdata"
    seed(path)
    server = start_pg_server(path)
    yield Ours(server)
    server.stop()


@pytest.fixture(scope="module")
def oracle():
    if not available():
        pytest.skip("PostgreSQL 15 is not installed")
    with without_preload(), PgOracle() as pg:
        values = ", ".join(f"({i}, {'NULL' if v is None else v}, '{s}')" for i, v, s in ROWS)
        pg.query(f"CREATE TABLE t (id int4 PRIMARY KEY, v int4, s text); "
                 f"INSERT INTO t VALUES {values}")
        yield pg


SERIES = [
    ("SELECT g FROM generate_series(1,10,4) g", "1\n5\n9\n"),
    ("SELECT g FROM generate_series(1,5) g ORDER BY g DESC LIMIT 2 OFFSET 1", "4\n3\n"),
    ("SELECT g FROM generate_series(1,5) g LIMIT 0", ""),
    ("SELECT g FROM generate_series(1,5) g OFFSET 5", ""),
    ("SELECT g FROM generate_series(1,5) g LIMIT NULL OFFSET 3", "4\n5\n"),
    ("SELECT g FROM generate_series(5,1) g", ""),
    ("SELECT g FROM generate_series(10,1,-3) g", "10\n7\n4\n1\n"),
    ("SELECT g FROM generate_series(1,10) g WHERE g > 7", "8\n9\n10\n"),
    ("SELECT * FROM generate_series(1,3)", "1\n2\n3\n"),
    ("SELECT generate_series(1,3) AS x ORDER BY x DESC", "3\n2\n1\n"),
    ("SELECT g, g * 2 AS d FROM generate_series(1,3) g ORDER BY 1 DESC", "3\t6\n2\t4\n1\t2\n"),
]


@pytest.mark.parametrize("sql,text", SERIES)
def test_series_rows(ours, oracle, sql, text):
    assert same(ours, oracle, sql) == text


TABLE = [
    ("SELECT id, v, s FROM t ORDER BY id", None),
    ("SELECT id FROM t ORDER BY v, id", "3\n6\n5\n1\n2\n4\n"),
    ("SELECT id FROM t ORDER BY v NULLS FIRST, id", "2\n4\n3\n6\n5\n1\n"),
    ("SELECT id FROM t ORDER BY v DESC, id", "2\n4\n1\n5\n3\n6\n"),
    ("SELECT id FROM t ORDER BY v DESC NULLS LAST, id DESC", "1\n5\n6\n3\n4\n2\n"),
    ("SELECT id FROM t ORDER BY s DESC, v NULLS FIRST", None),
    ("SELECT id, v FROM t WHERE v >= 20 ORDER BY v DESC", None),
    ("SELECT id FROM t WHERE v IS NULL ORDER BY id", "2\n4\n"),
    ("SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 2", "3\n4\n"),
    ("SELECT DISTINCT s FROM t ORDER BY s", "a\nb\nc\n"),
    ("SELECT DISTINCT v FROM t ORDER BY v NULLS FIRST", "\n10\n20\n30\n"),
    ("SELECT DISTINCT ON (s) s, id FROM t ORDER BY s, v DESC NULLS LAST", None),
    ("SELECT v + 1, s FROM t ORDER BY id", None),
    ("SELECT id FROM t WHERE s = 'none'", ""),
]


@pytest.mark.parametrize("sql,text", TABLE)
def test_table_rows(ours, oracle, sql, text):
    out = same(ours, oracle, sql)
    if text is not None:
        assert out == text


ERRORS = [
    ("SELECT id FROM t LIMIT -1", "2201W"),
    ("SELECT id FROM t OFFSET -1", "2201X"),
    ("SELECT g FROM generate_series(1,5) g LIMIT -1 OFFSET -1", "2201X"),
    ("SELECT 60 / (v - 10) FROM t ORDER BY id", "22012"),
    ("SELECT g FROM generate_series(1,3,0) g", "22023"),
    # Negative counts on a SELECT without FROM and a one-row VALUES too.
    ("SELECT 1 LIMIT -1", "2201W"),
    ("SELECT 1 OFFSET -1", "2201X"),
    ("SELECT 1 WHERE false LIMIT -1", "2201W"),
    ("VALUES (1) LIMIT -1", "2201W"),
    # DISTINCT keeps one row of several: its sort keys must be among the
    # output columns, and DISTINCT ON keys must lead the ORDER BY.
    ("SELECT DISTINCT v FROM t ORDER BY s", "42P10"),
    ("SELECT DISTINCT v AS w FROM t ORDER BY v, id", "42P10"),
    ("SELECT DISTINCT ON (v) v, s FROM t ORDER BY s", "42P10"),
    ("SELECT DISTINCT ON (v) v, s FROM t ORDER BY s, v", "42P10"),
    ("SELECT DISTINCT v FROM t ORDER BY nosuch", "42703"),
    # A typed constant of another type family than the column has no
    # operator (an untyped literal takes the column's type instead).
    ("SELECT id FROM t WHERE s = 1", "42883"),
    ("SELECT id FROM t WHERE v = '1'::text", "42883"),
    ("SELECT id FROM t WHERE v IN ('1'::text)", "42883"),
    ("SELECT id FROM t WHERE s > 0", "42883"),
    ("SELECT id FROM t WHERE s BETWEEN 1 AND 2", "42883"),
    # A qualifier that names no table of the FROM list.
    ("SELECT zz.v FROM t", "42P01"),
    ("SELECT id FROM t WHERE zz.v = 10", "42P01"),
    ("SELECT id FROM t ORDER BY zz.v", "42P01"),
    ("SELECT count(*) FROM t WHERE zz.v = 1", "42P01"),
    ("SELECT t.v FROM t AS q", "42P01"),
]


@pytest.mark.parametrize("sql,state", ERRORS)
def test_errors(ours, oracle, sql, state):
    same(ours, oracle, sql)
    assert ours.error(sql)[0] == state


# An aggregate that is not computed here is refused over no rows as over
# many (PostgreSQL answers one row either way), and so are FILTER on a call
# that does not aggregate and a function that does not exist; none answers
# an empty result.
@pytest.mark.parametrize("sql", [
    "SELECT every(v > 0) FROM t",
    "SELECT every(v > 0) FROM t WHERE v > 100",
    "SELECT stddev(v) FROM t WHERE v > 100",
    "SELECT upper(s) FILTER (WHERE v > 1) FROM t WHERE v > 100",
    "SELECT no_such_function(s) FROM t WHERE v > 100",
    # A window call, wherever it stands among the targets.
    "SELECT id, sum(v) OVER () FROM t",
    "SELECT id, 1 + count(*) OVER (ORDER BY id) FROM t",
    "SELECT s, row_number() OVER () FROM t",
])
def test_refused_aggregating_calls(ours, sql):
    assert ours.error(sql)[0] == "0A000"


# A parameter number beyond what the protocol can bind is named as the
# client wrote it (PostgreSQL 15 shows it wrapped to 32 bits).
@pytest.mark.parametrize("sql,number", [
    ("SELECT $9000000000000000000", "9000000000000000000"),
    ("SELECT id FROM t WHERE id = $4294967297", "4294967297"),
])
def test_huge_parameter_numbers(ours, sql, number):
    assert ours.error(sql) == ("42P02", "there is no parameter $" + number)


def test_description_and_empty_result(ours, oracle):
    sql = "SELECT id, s AS label, v FROM t WHERE v > 100"
    described = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn, conn.cursor() as cur:
            cur.execute(sql)
            assert cur.fetchall() == []
            assert cur.statusmessage == "SELECT 0"
            described.append([(d.name, d.type_code) for d in cur.description])
    assert described[0] == described[1] == [("id", 23), ("label", 25), ("v", 23)]


@pytest.mark.parametrize("sql,described", [
    ("SELECT * FROM generate_series(1,2)", [("generate_series", 23)]),
    ("SELECT g AS n FROM generate_series(1,2) g", [("n", 23)]),
    ("SELECT g FROM generate_series(1,3000000000,1000000000) g", [("g", 20)]),
])
def test_series_description(ours, oracle, sql, described):
    got = described_rows(ours, oracle, sql)
    assert got[0] == got[1]
    assert got[0][0] == described


# An integer literal is int4 where it fits, int8 beyond, numeric beyond
# that, and a minus sign belongs to it: -2147483648 is int4.
@pytest.mark.parametrize("sql,types", [
    ("SELECT 2147483647, -2147483648", [23, 23]),
    ("SELECT 2147483648, -2147483649", [20, 20]),
    ("SELECT 9223372036854775807, -9223372036854775808", [20, 20]),
    ("SELECT 9223372036854775808, -9223372036854775809", [1700, 1700]),
    ("SELECT 3000000000 * 2, 3000000000 + 1.5, 1.0, 1e3", [20, 1700, 1700, 1700]),
    ("SELECT pg_typeof(3000000000)::text, pg_typeof(-2147483648)::text", [25, 25]),
    ("SELECT id FROM t WHERE v < 3000000000 AND id > -2147483648 ORDER BY id", [23]),
])
def test_integer_literal_types(ours, oracle, sql, types):
    got = described_rows(ours, oracle, sql)
    assert got[0] == got[1]
    assert [t for _, t in got[0][0]] == types


# Arithmetic on those literals keeps their types' limits.
@pytest.mark.parametrize("sql", [
    "SELECT abs(-2147483648)",
    "SELECT 9223372036854775807 + 1",
    "SELECT -9223372036854775808 - 1",
])
def test_integer_literal_limits(ours, oracle, sql):
    assert ours.error(sql) == oracle.error(sql)
    assert ours.error(sql)[0] == "22003"


def test_psycopg_values(ours, oracle):
    sql = "SELECT id, v, s FROM t ORDER BY v DESC NULLS LAST, id LIMIT 4"
    got = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            got.append(conn.execute(sql).fetchall())
    assert got[0] == got[1] == [(1, 30, "a"), (5, 20, "b"), (3, 10, "a"), (6, 10, "c")]


# A quoted literal beside a typed value in COALESCE reads as that type, in
# text and binary results alike: ' 7 ' is the integer 7, not that text.
@pytest.mark.parametrize("sql,rows", [
    ("SELECT id, coalesce(v, ' 7 ') FROM t ORDER BY id",
     [(1, 30), (2, 7), (3, 10), (4, 7), (5, 20), (6, 10)]),
    ("SELECT coalesce(NULL::int, '7'), coalesce(NULL::numeric, '1.50')", [(7, Decimal("1.50"))]),
])
def test_coalesce_literals(ours, oracle, sql, rows):
    for binary in (False, True):
        got = []
        for dsn in (ours.dsn(), oracle.dsn()):
            with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
                got.append(conn.cursor(binary=binary).execute(sql).fetchall())
        assert got[0] == got[1] == rows, binary


# A table written through SQL on both servers, for WHERE clauses whose
# constant is of another type than the column: dates against timestamps,
# float NaN against ordering operators, quoted literals inside ARRAY[...].
FILTER_ROWS = ("(1, '2024-01-01', '2024-01-01 10:00', 1.5, 3, 1.5), "
               "(2, '2023-12-31', '2024-01-01 00:00', 'NaN', 10, 0), "
               "(3, NULL, NULL, NULL, NULL, NULL), "
               "(4, '2024-01-02', '2023-12-31 23:59:59.5', 'Infinity', 7, 2), "
               "(5, '2023-06-01', '2023-06-01 00:00', '-Infinity', -1, -3)")


@pytest.fixture(scope="module")
def filtered(ours, oracle):
    sql = ("CREATE TABLE f (id int PRIMARY KEY, d date, ts timestamp, x float8, a int, "
           f"n numeric); INSERT INTO f VALUES {FILTER_ROWS}")
    assert ours.psql(sql)[0] == 0
    with without_preload():
        assert oracle.psql(sql)[0] == 0
    return ours, oracle


FILTERS = [
    # A date column against a timestamp: the date counts as its midnight.
    ("d > TIMESTAMP '2024-01-01 00:00:00'", "4\n"),
    ("d >= TIMESTAMP '2024-01-01 00:00:00'", "1\n4\n"),
    ("d = TIMESTAMP '2024-01-01 00:00:00'", "1\n"),
    ("d = TIMESTAMP '2024-01-01 00:00:01'", ""),
    ("d <> TIMESTAMP '2024-01-01 00:00:01'", "1\n2\n4\n5\n"),
    ("d < TIMESTAMP '2024-01-01 00:00:01'", "1\n2\n5\n"),
    ("d >= TIMESTAMP '2024-01-01 00:00:01'", "4\n"),
    ("d IN (TIMESTAMP '2024-01-01 00:00', TIMESTAMP '2023-12-31 12:00')", "1\n"),
    ("d BETWEEN TIMESTAMP '2023-12-31 00:00:01' AND TIMESTAMP '2024-01-01 23:00'", "1\n"),
    ("d NOT BETWEEN TIMESTAMP '2023-12-31 00:00:01' AND TIMESTAMP '2024-01-01 23:00'",
     "2\n4\n5\n"),
    ("d < ALL (ARRAY[TIMESTAMP '2024-01-02 00:00', TIMESTAMP '2024-01-01 00:00:00.5'])",
     "1\n2\n5\n"),
    # A timestamp column against a date.
    ("ts < DATE '2024-01-01'", "4\n5\n"),
    ("ts = DATE '2024-01-01'", "2\n"),
    ("ts >= DATE '2024-01-01'", "1\n2\n"),
    ("ts BETWEEN '2023-01-01' AND DATE '2024-01-01'", "2\n4\n5\n"),
    ("ts IN (DATE '2024-01-01', '2023-06-01')", "2\n5\n"),
    # NaN is above every other float, Infinity included, and equal to itself.
    ("x > -1", "1\n2\n4\n"),
    ("x >= 'Infinity'", "2\n4\n"),
    ("x < 'NaN'", "1\n4\n5\n"),
    ("x <= 'NaN'", "1\n2\n4\n5\n"),
    ("x > 'NaN'", ""),
    ("x >= 'NaN'", "2\n"),
    ("NOT (x < 2)", "2\n4\n"),
    ("x BETWEEN 1 AND 'NaN'", "1\n2\n4\n"),
    ("x NOT BETWEEN 'NaN' AND 1e10", "1\n2\n4\n5\n"),
    ("x > ANY (ARRAY[1.0, 2.0])", "1\n2\n4\n"),
    # A quoted literal inside ARRAY[...] takes the column's type.
    ("a = ANY (ARRAY['3', 10])", "1\n2\n"),
    ("a <> ALL (ARRAY['3', 10])", "4\n5\n"),
    ("n = ANY (ARRAY[0.0, '1.5'])", "1\n2\n"),
    ("ts = ANY (ARRAY['2024-01-01 10:00:00', TIMESTAMP '2023-06-01 00:00'])", "1\n5\n"),
    # ... and the type of its typed elements first: here a date.
    ("ts = ANY (ARRAY[DATE '2024-01-01', '2023-06-01 12:00'])", "2\n5\n"),
]


@pytest.mark.parametrize("where,ids", FILTERS)
def test_where_across_types(filtered, where, ids):
    ours, oracle = filtered
    assert same(ours, oracle, f"SELECT id FROM f WHERE {where} ORDER BY id") == ids


# Timestamps that differ below the millisecond: the stored row keeps those
# digits beside the field, and every reader must see the whole instant.
@pytest.fixture(scope="module")
def micros(ours, oracle):
    sql = ("CREATE TABLE m (id int PRIMARY KEY, ts timestamp, tz timestamptz, a int); "
           "INSERT INTO m VALUES "
           "(1, '2000-02-29 12:30:00.123456', '2000-02-29 12:30:00.123456+00', 1), "
           "(2, '2000-02-29 12:30:00.123456', '2000-02-29 12:30:00.123457+00', 1), "
           "(3, '2000-02-29 12:30:00.123', NULL, 2), (4, NULL, '2000-02-29 12:30:00.123+00', 2)")
    assert ours.psql(sql)[0] == 0
    with without_preload():
        assert oracle.psql(sql)[0] == 0
    return ours, oracle


MICROS = [
    "SELECT ts FROM m ORDER BY ts, id",
    "SELECT ts FROM m ORDER BY ts DESC NULLS LAST, id",
    "SELECT DISTINCT ts FROM m ORDER BY ts",
    "SELECT DISTINCT ON (ts) ts, id FROM m ORDER BY ts, id",
    "SELECT ts, count(*) FROM m GROUP BY ts ORDER BY ts",
    "SELECT tz, count(*) FROM m GROUP BY tz ORDER BY tz",
    "SELECT a, min(ts), max(ts), max(tz) FROM m GROUP BY a ORDER BY a",
    "SELECT max(ts), max(tz) FROM m",
    "SELECT a, count(*) FILTER (WHERE ts > '2000-02-29 12:30:00.123'), "
    "max(ts) FILTER (WHERE ts <> '2000-02-29 12:30:00.123') FROM m GROUP BY a ORDER BY a",
    "SELECT array_agg(ts ORDER BY id), string_agg(ts::text, ',' ORDER BY id) FROM m",
    "SELECT ts + interval '1 second', count(*) FROM m GROUP BY 1 ORDER BY 1",
    "SELECT id, ts + interval '1 day', ts::text, ts = '2000-02-29 12:30:00.123456' FROM m ORDER BY id",
    "SELECT id, tz::text FROM m ORDER BY id",
]


@pytest.mark.parametrize("sql", MICROS)
def test_sub_millisecond_timestamps(micros, sql):
    ours, oracle = micros
    assert ".123456" in same(ours, oracle, sql)
