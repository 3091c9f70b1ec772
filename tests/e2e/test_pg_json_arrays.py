"""json, jsonb and array values through PgServer, beside PostgreSQL 15:
each statement gives the same psql output, or the same error."""
import pytest

from conftest_pg import loaded_pair, same_psql_output

SETUP = [
    "CREATE TABLE jv (id int PRIMARY KEY, v json)",
    "INSERT INTO jv VALUES (1, '{\"a\\ud83d\": [1, \"\\u0000\"]}')",
]



# json keeps the text of escapes that jsonb cannot hold, but only in text
# that is JSON throughout; a syntax error after such an escape is an error.
JSON_ESCAPES = [
    "SELECT '\"\\ude00\"'::json",
    "SELECT '{\"a\\ud83d\":1}'::json",
    "SELECT '[\"\\u0000\", \"\\ud83dx\"]'::json",
    "SELECT '\"\\ude00'::json",
    "SELECT '\"\\ude00\" x'::json",
    "SELECT '[\"\\ude00\",]'::json",
    "SELECT '{\"a\\ud83d\":}'::json",
    "SELECT '[\"\\u0000\", 1'::json",
    "SELECT '[\"\\ud83d\", 1'::jsonb",
    "SELECT '[\"\\u0000\"]'::jsonb",
    "INSERT INTO jv VALUES (2, '[1,\"\\ud83d\"] trailing')",
    "INSERT INTO jv VALUES (3, '\"\\u0000')",
    "SELECT id, v FROM jv ORDER BY id",
]


SETUP_ARRAYS = [
    "CREATE TABLE ma (id int PRIMARY KEY, v int[], t text[])",
    "INSERT INTO ma VALUES (1, '{1,2}', '{a,b}'), (2, '{{1,2},{3,4}}', '{{a},{b}}'),"
    " (3, NULL, NULL), (4, '{}', '{}')",
]

# A quoted literal beside a multi-dimensional array reads as that array's
# type, with scalar elements.
NESTED_LITERALS = [
    "SELECT ARRAY[[1,2],[3,4]] = '{{1,2},{3,4}}', ARRAY[[1,2],[3,4]] <> '{{1,2},{3,5}}'",
    "SELECT ARRAY[[1,2],[3,4]] || '{5,6}', '{{0,0}}' || ARRAY[[1,2]]",
    "SELECT ARRAY[['a']] <> '{{a}}', ARRAY[[1.5]] = '{{1.50}}'",
    "SELECT ARRAY[[1,2]] = '{{1,x}}'",
    "SELECT id, v = '{{1,2},{3,4}}', v || '{{5,6}}', t || '{z}' FROM ma WHERE id = 2",
    "SELECT id, v = '{1,2}', t || '{z}' FROM ma WHERE id IN (1, 4) ORDER BY id",
]


SETUP_WHOLE = [
    "CREATE TABLE wa (id int PRIMARY KEY, v int[])",
    "INSERT INTO wa VALUES (1, '{{1,2},{3,4}}'), (2, '{1,2}'), (3, '{{1,2}}'), (4, '{}'),"
    " (5, NULL), (6, '{1,NULL}'), (7, '{2,1}'), (8, '{{{1,2}}}')",
]

# An array column compares as a whole: an array that holds the constant as
# one of its elements is not equal to it, in SELECT, UPDATE and DELETE.
def test_array_columns_compare_whole(ours, oracle):  # noqa: F811
    for sql in [
        "SELECT id FROM wa WHERE v = '{1,2}' ORDER BY id",
        "SELECT id FROM wa WHERE v <> '{1,2}' ORDER BY id",
        "SELECT id FROM wa WHERE NOT (v = '{1,2}') ORDER BY id",
        "SELECT id FROM wa WHERE v = '{{1,2}}' ORDER BY id",
        "SELECT id FROM wa WHERE v != '{{1,2}}' ORDER BY id",
        "SELECT id FROM wa WHERE v = '{}' ORDER BY id",
        "SELECT id FROM wa WHERE v <> '{}' ORDER BY id",
        "SELECT id FROM wa WHERE v = '{1,NULL}' ORDER BY id",
        "SELECT id FROM wa WHERE v = ARRAY[1,2] ORDER BY id",
        "SELECT id FROM wa WHERE v IN ('{1,2}', '{9}') ORDER BY id",
        "SELECT id FROM wa WHERE v NOT IN ('{1,2}', '{9}') ORDER BY id",
        "UPDATE wa SET v = '{9}' WHERE v = '{1,2}'",
        "DELETE FROM wa WHERE v = '{{1,2}}'",
        "SELECT id, v FROM wa ORDER BY id",
    ]:
        same_psql_output(ours, oracle, sql)


SETUP_NESTED = [
    "CREATE TABLE na (id int PRIMARY KEY, v int[], t text[], c varchar[], d date[],"
    " z timestamptz[], n inet[], ts timestamp[])",
    "INSERT INTO na VALUES (1, ARRAY[ARRAY[]::int[]], '{{\"a b\",NULL},{\"x,y\",\"q\\\"z\"}}',"
    " '{{a,b},{c,d}}', '{{2020-01-01},{2020-01-02}}', '{{2020-01-01 00:00:00+02},{NULL}}',"
    " '{{10.0.0.1/8},{::1}}', '{{2020-01-01 10:00:00.5}}')",
]

# Arrays of arrays keep their levels in text output and COPY TO, whatever
# the element type, and an array of empty arrays reads as {}.
NESTED_LEVELS = [
    "SELECT * FROM na",
    "COPY na TO STDOUT",
    "COPY na TO STDOUT (FORMAT csv)",
    "SELECT '{{a}}'::varchar[], '{{2020-01-01}}'::date[], ARRAY[ARRAY[]::int[], ARRAY[]::int[]]",
]


@pytest.mark.parametrize("sql", JSON_ESCAPES + NESTED_LITERALS + NESTED_LEVELS)
def test_same_as_postgres(ours, oracle, sql):  # noqa: F811
    same_psql_output(ours, oracle, sql)


# One pair of servers holds the tables of every test above.
ours, oracle = loaded_pair(SETUP + SETUP_ARRAYS + SETUP_WHOLE + SETUP_NESTED)
