"""Enum types through PgServer beside PostgreSQL 15: enum values order by
the label's position in CREATE TYPE, not by the label's text, wherever
values are compared (WHERE, ORDER BY, GROUP BY, DISTINCT, min and max,
comparisons of constants), and a label can appear only once in a type."""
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
]


@pytest.mark.parametrize("sql", QUERIES)
def test_enum_order_matches_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


@pytest.mark.parametrize("labels", ["'a', 'a'", "'a', 'b', 'a'", "'x', 'y', 'z', 'y'"])
def test_repeated_label_refused(ours, oracle, labels):
    # The detail names the new type's OID, which differs between servers;
    # the SQLSTATE and the message are the same.
    same(ours, oracle, f"CREATE TYPE twice AS ENUM ({labels})")
