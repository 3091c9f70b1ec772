"""WHERE comparisons that the store's order cannot answer (values held as
text: inet, jsonb, timetz, ranges, dates beyond years 1 to 9999), judged
on each row, as clients reach them beside PostgreSQL 15: bound parameters,
prepared statements run again with other values, COPY (query) TO, cursors,
and writes inside a block that is rolled back."""
import psycopg
import psycopg.types.string
import pytest

from conftest_pg import loaded_pair, without_preload

SETUP = [
    "CREATE TABLE rf (id int4 PRIMARY KEY, i inet, j jsonb, tt timetz, d date, r int4range)",
    "INSERT INTO rf VALUES "
    "(1, '10.0.0.1', '2', '10:00+02', '2024-01-01', '[10,20)'), "
    "(2, '9.255.255.255', '10', '09:00+00', '0010-01-01 BC', '[9,10)'), "
    "(3, '::1', '1.0', '08:00+00', '10000-01-01', 'empty'), "
    "(4, '10.0.0.0/8', '{\"a\": 1}', '23:00-05', '0001-01-01', '(,5)'), "
    "(5, NULL, NULL, NULL, NULL, NULL), "
    "(6, '192.168.1.5/24', '\"a\"', '00:30+01', 'infinity', '[1,)')",
]

ours, oracle = loaded_pair(SETUP)


def rows(dsn, sql, params=(), prepare=None):
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        return conn.execute(sql, params, prepare=prepare).fetchall()


def both(ours, oracle, run):
    """`run(dsn)` on PostgreSQL 15 and on our server: the same answer."""
    with without_preload():
        expected = run(oracle.dsn())
    assert run(ours.dsn()) == expected
    return expected


# Parameters come untyped (psycopg sends text as unknown) or cast; an
# untyped one takes the type of the column it meets, so '2' against a
# jsonb column is the jsonb 2 (and '1' equals the stored 1.0), not an int.
BOUND = [
    ("SELECT id FROM rf WHERE j = %s ORDER BY id", ("2",)),
    ("SELECT id FROM rf WHERE j = %s ORDER BY id", ("1",)),
    ("SELECT id FROM rf WHERE j < %s ORDER BY id", ("2",)),
    ("SELECT id FROM rf WHERE j >= %s ORDER BY id", ("[]",)),
    ("SELECT id FROM rf WHERE j <> %s AND id < %s ORDER BY id", ('"a"', 4)),
    ("SELECT id FROM rf WHERE d > %s ORDER BY id", ("0005-01-01 BC",)),
    ("SELECT id FROM rf WHERE r = %s ORDER BY id", ("[9,9]",)),
    ("SELECT id FROM rf WHERE j < %s::jsonb ORDER BY id", ("2",)),
    ("SELECT id FROM rf WHERE j >= %s::jsonb AND id > %s ORDER BY id", ("1", 1)),
    ("SELECT id FROM rf WHERE i BETWEEN %s AND %s ORDER BY id", ("10.0.0.0", "10.255.255.255")),
    ("SELECT id FROM rf WHERE tt > %s OR i IS NULL ORDER BY id", ("09:00+01",)),
    ("SELECT id FROM rf WHERE d < %s::date ORDER BY id", ("0005-01-01 BC",)),
    ("SELECT id FROM rf WHERE r < %s ORDER BY id", (None,)),
    ("SELECT count(*) FROM rf WHERE i > %s", ("10.0.0.0/8",)),
]


@pytest.mark.parametrize("sql,params", BOUND)
def test_bound_parameters(ours, oracle, sql, params):
    both(ours, oracle, lambda dsn: rows(dsn, sql, params))


@pytest.mark.parametrize("sql,params", [
    ("SELECT id FROM rf WHERE j = %s", ("abc",)),
    ("SELECT id FROM rf WHERE j > %s", ("{",)),
    ("SELECT id FROM rf WHERE id = %s", ("2.5",)),
    ("SELECT id FROM rf WHERE i = %s", ("10.0.0.300",)),
])
def test_bad_text_for_the_column_type(ours, oracle, sql, params):
    """An untyped text that is no value of the column's type fails as that
    type's input does."""
    def run(dsn):
        with pytest.raises(psycopg.Error) as caught:
            rows(dsn, sql, params)
        return caught.value.sqlstate

    assert both(ours, oracle, run) == "22P02"


@pytest.mark.parametrize("sql,params", [
    ("SELECT id FROM rf WHERE j = %s", ("2",)),
    ("SELECT id FROM rf WHERE j IN (%s, %s)", ("2", "3")),
    ("SELECT id FROM rf WHERE j = %s::text", ("2",)),
    ("SELECT id FROM rf WHERE j < %s::text", ("2",)),
])
def test_text_parameter_meets_no_jsonb_operator(ours, oracle, sql, params):
    """A parameter sent as text, not untyped, has no comparison with jsonb:
    an error, never rows compared as text."""
    def run(dsn):
        with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
            conn.adapters.register_dumper(str, psycopg.types.string.StrDumper)
            with pytest.raises(psycopg.Error) as caught:
                conn.execute(sql, params).fetchall()
            return caught.value.sqlstate

    assert both(ours, oracle, run) == "42883"


def test_prepared_statement_takes_each_execution_values(ours, oracle):
    sql = "SELECT id FROM rf WHERE j > %s::jsonb ORDER BY id"

    def run(dsn):
        with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
            return [conn.execute(sql, (v,), prepare=True).fetchall() for v in ("1", "2", "[]")]

    assert both(ours, oracle, run)[0] != []


def test_copy_of_a_query(ours, oracle):
    def run(dsn):
        with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
            with conn.cursor() as cur:
                with cur.copy("COPY (SELECT id, j FROM rf WHERE j < '10') TO STDOUT") as copy:
                    return b"".join(bytes(chunk) for chunk in copy)

    assert both(ours, oracle, run) != b""


def test_cursor_fetches_in_steps(ours, oracle):
    def run(dsn):
        with psycopg.connect(dsn, connect_timeout=10) as conn:
            cur = conn.cursor()
            cur.execute("DECLARE c CURSOR FOR SELECT id FROM rf WHERE tt < '12:00+00' ORDER BY id")
            first = conn.execute("FETCH 2 FROM c").fetchall()
            rest = conn.execute("FETCH ALL FROM c").fetchall()
            conn.rollback()
            return first, rest

    both(ours, oracle, run)


def test_writes_in_a_block_see_only_passing_rows(ours, oracle):
    def run(dsn):
        with psycopg.connect(dsn, connect_timeout=10) as conn:
            updated = conn.execute(
                "UPDATE rf SET j = '0' WHERE i < '10.0.0.0' RETURNING id").fetchall()
            # PostgreSQL returns the rows just updated after the others.
            deleted = sorted(conn.execute("DELETE FROM rf WHERE j < '1' RETURNING id").fetchall())
            left = conn.execute("SELECT id FROM rf ORDER BY id").fetchall()
            conn.rollback()
            return updated, deleted, left

    both(ours, oracle, run)
    assert rows(ours.dsn(), "SELECT count(*) FROM rf") == [(6,)]
