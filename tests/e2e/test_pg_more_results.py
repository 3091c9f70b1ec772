"""Result values that PgServer builds across rows, beside PostgreSQL 15:
array_agg over array values (stacked into one more dimension, or refused
with PostgreSQL's errors), set operations whose arms differ in their
date and time types (the values are read as the wider type, in the
session's time zone), and COALESCE of a joined json column with '{}' in
binary results."""
import psycopg
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same


SETUP = [
    "CREATE TABLE arrs (id int, g int, a int[])",
    "INSERT INTO arrs VALUES (1, 1, ARRAY[1,2]), (2, 1, ARRAY[3,4]),"
    " (3, 2, ARRAY[5,6]), (4, 2, ARRAY[7]),"
    " (5, 3, ARRAY[1,2]), (6, 3, NULL),"
    " (7, 4, '{}'), (8, 4, '{}'),"
    " (9, 5, '{{1,2}}'), (10, 5, '{3,4}'),"
    " (11, 6, ARRAY[NULL,1]::int[]), (12, 6, ARRAY[2,NULL]::int[]),"
    " (13, 7, '{{1,2},{3,4}}'), (14, 7, '{{5,6},{7,8}}')",
    "CREATE TABLE docs (id int, j jsonb, js json)",
    "CREATE TABLE refs (id int, w text)",
    "INSERT INTO docs VALUES (1, '{\"k\": 1}', '[1]'), (2, NULL, NULL)",
    "INSERT INTO refs VALUES (1, 'a'), (2, 'b'), (3, 'c')",
    "CREATE TABLE times (id int, tz timestamptz, ts timestamp, d date)",
    "INSERT INTO times VALUES"
    " (1, '2024-01-01 00:00:00+00', '2024-01-02 03:00:00', '2024-03-03'),"
    " (2, '2024-01-02 03:00:00+00', '2024-01-01 00:00:00.25', '2024-01-01'),"
    " (3, NULL, NULL, NULL)",
]

ours, oracle = loaded_pair(SETUP)

ARRAY_AGG = [
    # Well-formed: stacked, NULL elements inside the arrays kept.
    "SELECT array_agg(a ORDER BY id) FROM arrs WHERE g = 1",
    "SELECT array_agg(a ORDER BY id) FROM arrs WHERE g = 6",
    "SELECT array_agg(a ORDER BY id) FROM arrs WHERE g = 7",
    "SELECT g, array_agg(a ORDER BY id) FROM arrs WHERE g IN (1, 6, 7) GROUP BY g ORDER BY g",
    # Refused: uneven lengths, a NULL array, empty arrays, mixed dimensions.
    "SELECT array_agg(a) FROM arrs WHERE g = 2",
    "SELECT array_agg(a ORDER BY id) FROM arrs WHERE g = 3",
    "SELECT array_agg(a) FROM arrs WHERE g = 4",
    "SELECT array_agg(a) FROM arrs WHERE g = 5",
    "SELECT g, array_agg(a) FROM arrs GROUP BY g ORDER BY g",
    # Scalars are not affected: NULLs are elements.
    "SELECT array_agg(g ORDER BY id) FROM arrs WHERE id < 4",
]


@pytest.mark.parametrize("sql", ARRAY_AGG)
def test_array_agg_of_arrays_matches_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


SET_OPS = [
    "SELECT tz FROM times UNION ALL SELECT ts FROM times",
    "SELECT ts FROM times UNION ALL SELECT tz FROM times",
    "SELECT d FROM times UNION ALL SELECT ts FROM times",
    "SELECT ts FROM times UNION ALL SELECT d FROM times",
    "SELECT d FROM times UNION ALL SELECT tz FROM times",
    "SELECT tz FROM times UNION SELECT ts FROM times ORDER BY 1",
    "SELECT ts FROM times UNION SELECT tz FROM times ORDER BY 1 DESC",
    "SELECT d FROM times UNION SELECT ts FROM times ORDER BY 1",
    "SELECT tz FROM times INTERSECT SELECT ts FROM times ORDER BY 1",
    "SELECT tz FROM times EXCEPT SELECT ts FROM times ORDER BY 1",
    "SELECT id, ts FROM times UNION ALL SELECT id, '2024-05-05 10:00:00+02'::timestamptz"
    " FROM times ORDER BY 1, 2",
    "SELECT '2024-02-02'::date UNION ALL SELECT ts FROM times WHERE id = 1",
]


@pytest.mark.parametrize("zone", ["UTC", "Asia/Tokyo", "America/New_York"])
@pytest.mark.parametrize("sql", SET_OPS)
def test_set_op_date_time_arms_match_postgres(ours, oracle, sql, zone):
    same(ours, oracle, f"SET TimeZone = '{zone}'; {sql}")


@pytest.mark.parametrize("binary", [False, True])
def test_set_op_date_time_arms_parse(ours, oracle, binary):
    # psycopg reads every value by the column's type, in both formats.
    sql = "SELECT tz FROM times UNION ALL SELECT ts FROM times UNION ALL SELECT d FROM times"
    got = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            conn.execute("SET TimeZone = 'Asia/Tokyo'")
            cur = conn.cursor(binary=binary)
            got.append(cur.execute(sql).fetchall())
    assert got[0] == got[1]


JOINED_JSON = [
    "SELECT coalesce(docs.j, '{}') FROM docs JOIN refs ON docs.id = refs.id ORDER BY refs.id",
    "SELECT refs.id, coalesce(docs.js, '{}') FROM refs LEFT JOIN docs ON docs.id = refs.id"
    " ORDER BY refs.id",
    "SELECT refs.w, coalesce(docs.j, '[]'::jsonb) FROM refs LEFT JOIN docs ON docs.id = refs.id"
    " ORDER BY refs.id",
]


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("sql", JOINED_JSON)
def test_joined_json_coalesce_matches_postgres(ours, oracle, sql, binary):
    got = []
    for dsn in (ours.dsn(), oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
            got.append(conn.cursor(binary=binary).execute(sql).fetchall())
    assert got[0] == got[1]
