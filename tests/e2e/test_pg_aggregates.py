"""Grouping, aggregate functions, HAVING, DISTINCT ON, joins and set
operations through PgServer, beside PostgreSQL 15: every query of
data/pg_evaluation.sql over the data set of data/pg_evaluation_setup.sql
gives the same psql -X -At output (errors compared by SQLSTATE and
message), and the result columns of set operations get the same types."""
import os

import psycopg
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same


DATA = os.path.join(os.path.dirname(__file__), "data")


def statements(name):
    """The statements of a data file: one per line, comments skipped."""
    with open(os.path.join(DATA, name)) as f:
        lines = [line.strip() for line in f]
    return [line.rstrip(";") for line in lines if line and not line.startswith("--")]


SETUP = statements("pg_evaluation_setup.sql")
QUERIES = statements("pg_evaluation.sql")


ours, oracle = loaded_pair(SETUP)


@pytest.mark.parametrize("sql", QUERIES)
def test_query_matches_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


# Edge cases with the output they must give (beside the oracle's).
EDGES = [
    ("SELECT 1 UNION SELECT 1", "1\n"),
    ("SELECT 1 UNION ALL SELECT 1", "1\n1\n"),
    ("SELECT 1 UNION SELECT NULL UNION SELECT 2 ORDER BY 1 DESC", "\n2\n1\n"),
    ("SELECT count(*), sum(x) FROM empty_t", "0|\n"),
    ("SELECT count(*), sum(x) FROM empty_t GROUP BY y", ""),
    ("SELECT sum(i) FROM nums", "2147483648\n"),
    ("SELECT sum(salary) FROM emp WHERE id IN (5, 7)", "18446744073709551614\n"),
    ("SELECT count(*) FROM empty_t HAVING NOT (count(*) > 1)", "0\n"),
    ("SELECT dept FROM emp GROUP BY dept HAVING count(*) > 1 ORDER BY dept", "10\n20\n30\n"),
    # A quoted literal in HAVING reads as the type of the value it meets.
    ("SELECT dept FROM emp GROUP BY dept HAVING count(*) > '1' ORDER BY dept", "10\n20\n30\n"),
    ("SELECT dept FROM emp GROUP BY dept HAVING dept = '20'", "20\n"),
    ("SELECT string_agg(DISTINCT tag, ',') FROM tag", "x,y,z\n"),
    ("SELECT array_agg(DISTINCT dept) FROM emp", "{10,20,30,40,NULL}\n"),
    ("SELECT bool_and(active) FROM emp WHERE id IN (1, 4)", "t\n"),
    ("SELECT e.id, d.dname FROM emp e LEFT JOIN dept d ON e.dept = d.did WHERE e.id > 5 "
     "ORDER BY e.id", "6|\n7|law\n8|\n"),
    # A sum over bigint is numeric even while its total fits an integer, so
    # arithmetic on it divides exactly; a sum over int4 is a bigint.
    ("SELECT sum(big) / 7 FROM nums", "0.85714285714285714286\n"),
    ("SELECT dept, sum(salary) / 3 FROM emp WHERE dept < 30 GROUP BY dept ORDER BY dept",
     "10|3000.0000000000000000\n20|4000.0000000000000000\n"),
    ("SELECT sum(id) / 7 FROM emp", "5\n"),
]


@pytest.mark.parametrize("sql,text", EDGES)
def test_edge_cases(ours, oracle, sql, text):
    out = same(ours, oracle, sql)
    if text is not None:
        assert out.replace("\t", "|") == text


@pytest.mark.parametrize("sql,types", [
    ("SELECT 1::int2 UNION SELECT 2::int8", [20]),
    ("SELECT 1::float4 UNION SELECT 2::numeric", [700]),
    ("SELECT 'a'::varchar UNION SELECT 'b'::text", [1043]),
    ("SELECT NULL UNION SELECT 'a'::text", [25]),
    ("SELECT i, v FROM nums UNION SELECT e.id, e.name FROM emp e JOIN nums n ON e.id = n.i", None),
    ("SELECT dept, count(*), sum(salary), avg(dept), min(name), sum(bonus), bool_or(active), "
     "array_agg(id) FROM emp GROUP BY dept", None),
    ("SELECT sum(i), avg(r), sum(r), string_agg(v, ',') FROM nums", None),
])
def test_result_types(ours, oracle, sql, types):
    described = []
    for dsn in (ours.dsn(), oracle.dsn()):
        try:
            with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as conn:
                cur = conn.execute(sql)
                described.append([d.type_code for d in cur.description])
        except psycopg.Error as e:
            described.append(type(e).__name__)
    if types is not None:
        assert described[0] == types
    assert described[0] == described[1]
