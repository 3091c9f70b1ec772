"""Enum types through PgServer beside PostgreSQL 15: enum values order by
the label's position in CREATE TYPE, not by the label's text, wherever
values are compared (WHERE, ORDER BY, GROUP BY, DISTINCT, HAVING, min
and max, ORDER BY inside array_agg, joins, arrays of an enum, set operations, GREATEST and
LEAST, comparisons of constants), and a label can appear only once in a
type."""
import psycopg
import pytest

from conftest_pg import loaded_pair
from conftest_pg import same_psql_output as same


# Labels whose text order is the reverse of their declared order, so that
# a text comparison gives the wrong answer everywhere.
SETUP = [
    "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')",
    "CREATE TABLE moods (id int PRIMARY KEY, m mood, n int)",
    "INSERT INTO moods VALUES (1, 'happy', 1), (2, 'sad', 1), (3, 'ok', 2), (4, NULL, 2),"
    " (5, 'sad', 3), (6, 'happy', 3)",
    "CREATE TABLE keyed (m mood PRIMARY KEY, v text)",
    "CREATE TABLE lists (id int, ms mood[])",
    "INSERT INTO lists VALUES (1, '{sad,happy}'), (2, '{ok}'), (3, NULL), (4, '{sad}'),"
    " (5, '{sad,NULL}'), (6, '{happy,sad}')",
    "CREATE TABLE other (id int, w text)",
    "INSERT INTO other VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')",
    "INSERT INTO keyed VALUES ('happy', 'h'), ('ok', 'o'), ('sad', 's')",
]

ours, oracle = loaded_pair(SETUP)

QUERIES = [
    # ORDER BY in both directions, with NULL placement and a second key.
    "SELECT id, m FROM moods ORDER BY m, id",
    "SELECT id, m FROM moods ORDER BY m DESC, id",
    "SELECT id, m FROM moods ORDER BY m NULLS FIRST, id",
    "SELECT id, m FROM moods ORDER BY m DESC NULLS LAST, id DESC",
    "SELECT m FROM keyed ORDER BY m",
    "SELECT m FROM keyed ORDER BY m DESC LIMIT 2",
    # Range comparisons with a column, under NOT and BETWEEN.
    "SELECT id FROM moods WHERE m > 'sad' ORDER BY id",
    "SELECT id FROM moods WHERE m >= 'ok' ORDER BY id",
    "SELECT id FROM moods WHERE m < 'happy' ORDER BY id",
    "SELECT id FROM moods WHERE m <= 'sad' ORDER BY id",
    "SELECT id FROM moods WHERE m < 'sad' ORDER BY id",
    "SELECT id FROM moods WHERE m > 'happy' ORDER BY id",
    "SELECT id FROM moods WHERE NOT (m > 'ok') ORDER BY id",
    "SELECT id FROM moods WHERE m BETWEEN 'sad' AND 'ok' ORDER BY id",
    "SELECT id FROM moods WHERE m NOT BETWEEN 'sad' AND 'ok' ORDER BY id",
    "SELECT id FROM moods WHERE m > 'ok' OR n = 2 ORDER BY id",
    "SELECT v FROM keyed WHERE m > 'sad' ORDER BY v",
    # A text that is no label of the type is an error, not an empty match.
    "SELECT id FROM moods WHERE m > 'angry'",
    # min and max, over the table and per group.
    "SELECT min(m), max(m) FROM moods",
    "SELECT n, min(m), max(m) FROM moods GROUP BY n ORDER BY n",
    # GROUP BY and DISTINCT output ordered by the enum.
    "SELECT m, count(*) FROM moods GROUP BY m ORDER BY m",
    "SELECT m, count(*) FROM moods GROUP BY m ORDER BY m DESC",
    "SELECT DISTINCT m FROM moods ORDER BY m",
    # Constants.
    "SELECT 'ok'::mood < 'happy'::mood, 'sad'::mood > 'ok'::mood, 'ok'::mood = 'ok'",
    "SELECT 'happy'::mood >= 'sad', 'sad' <= 'sad'::mood, 'ok'::mood <> 'happy'",
    "SELECT 'ok'::mood < 'angry'",
    # HAVING over a group key or min/max of an enum.
    "SELECT n, max(m) FROM moods GROUP BY n HAVING max(m) > 'sad' ORDER BY n",
    "SELECT n FROM moods GROUP BY n HAVING min(m) < 'ok' ORDER BY n",
    "SELECT m FROM moods GROUP BY m HAVING m >= 'ok' ORDER BY m",
    # Ordering inside aggregate calls.
    "SELECT array_agg(m ORDER BY m) FROM moods",
    "SELECT array_agg(m ORDER BY m DESC) FROM moods",
    "SELECT array_agg(DISTINCT m) FROM moods",
    # Joins: a filter on the enum side and ORDER BY an enum column.
    "SELECT moods.id FROM moods JOIN other ON moods.id = other.id WHERE moods.m > 'sad'"
    " ORDER BY moods.id",
    "SELECT moods.id FROM moods JOIN other ON moods.id = other.id WHERE moods.m <= 'ok'"
    " ORDER BY moods.id",
    "SELECT other.w FROM other LEFT JOIN moods ON moods.id = other.id ORDER BY moods.m",
    # Set operations, with an enum constant arm too.
    "SELECT m FROM moods UNION SELECT m FROM keyed ORDER BY 1",
    "SELECT m FROM moods UNION ALL SELECT 'ok'::mood ORDER BY 1 DESC",
    "SELECT m FROM keyed EXCEPT SELECT 'happy'::mood ORDER BY 1",
    # Arrays of an enum order element by element.
    "SELECT id FROM lists ORDER BY ms, id",
    "SELECT id FROM lists ORDER BY ms DESC, id",
    "SELECT min(ms), max(ms) FROM lists",
    # GREATEST and LEAST (the values; the result type is not compared).
    "SELECT greatest('ok'::mood, 'sad'::mood), least('ok'::mood, 'happy'::mood)",
    "SELECT greatest('sad'::mood, NULL, 'happy'), least(NULL::mood, 'ok')",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_enum_order_matches_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


@pytest.mark.parametrize("labels", ["'a', 'a'", "'a', 'b', 'a'", "'x', 'y', 'z', 'y'"])
def test_repeated_label_refused(ours, oracle, labels):
    # The detail names the new type's OID, which differs between servers;
    # the SQLSTATE and the message are the same.
    same(ours, oracle, f"CREATE TYPE twice AS ENUM ({labels})")


# A label cast to the enum is described by the enum's own OID, in a VALUES
# list as in a SELECT without FROM, so a client can tell its type.
@pytest.mark.parametrize("sql", ["VALUES ('sad'::mood)", "SELECT 'sad'::mood",
                                 "VALUES ('ok'::mood) LIMIT 1"])
def test_enum_constants_are_described_as_the_enum(ours, sql):
    with psycopg.connect(ours.dsn(), autocommit=True, connect_timeout=10) as conn:
        oid = conn.execute("SELECT oid FROM pg_type WHERE typname = 'mood'").fetchone()[0]
        cur = conn.execute(sql)
        assert cur.description[0].type_code == oid
        assert len(cur.fetchall()) == 1
