"""Timestamp and timestamptz primary keys through PgServer beside
PostgreSQL 15: keys that differ only in their microseconds are distinct
rows, found by equality and ranges, and a real duplicate is 23505 with the
key in PostgreSQL's text form. psql -X -At output is compared (errors by
SQLSTATE, message and detail)."""
import pytest

from conftest_pg import loaded_pair, without_preload
from conftest_pg import same_psql_output as same

SETUP = [
    "CREATE TABLE tk (ts timestamp PRIMARY KEY, v int)",
    "INSERT INTO tk VALUES ('2024-01-01 00:00:00.000001', 1), ('2024-01-01 00:00:00.000002', 2), "
    "('2024-01-01 00:00:00', 3), ('2024-01-01 00:00:00.001', 4), ('1969-12-31 23:59:59.999999', 5)",
    "CREATE TABLE tkz (ts timestamptz PRIMARY KEY, v int)",
    "INSERT INTO tkz VALUES ('2024-01-01 00:00:00.000001+00', 1), "
    "('2024-01-01 00:00:00.000002+00', 2), ('2024-01-01 01:00:00+01', 3)",
    # UNIQUE columns that are not the key tell microseconds apart as well.
    "CREATE TABLE tu (id int PRIMARY KEY, ts timestamp UNIQUE, tz timestamptz UNIQUE)",
    "INSERT INTO tu VALUES (1, '2024-01-01 00:00:00.000001', '2024-01-01 00:00:00.000001+00'), "
    "(2, '2024-01-01 00:00:00.000002', '2024-01-01 00:00:00.000002+00'), "
    "(3, '2024-01-01 00:00:00', '2024-01-01 00:00:00+00'), (4, NULL, NULL), (5, NULL, NULL)",
]

ours, oracle = loaded_pair(SETUP)

BERLIN = "SET TimeZone = 'Europe/Berlin'; "
KEY = "'2024-01-01 00:00:00.000001'"

QUERIES = [
    "SELECT ts, v FROM tk ORDER BY ts",
    "SELECT ts, v FROM tkz ORDER BY ts",
    "SELECT id, ts, tz FROM tu ORDER BY id",
    BERLIN + "SELECT ts, v FROM tkz ORDER BY v",
    # Equality, inequality and ranges on the key, against either form.
    f"SELECT v FROM tk WHERE ts = {KEY}",
    "SELECT v FROM tk WHERE ts = '2024-01-01 00:00:00'",
    f"SELECT v FROM tk WHERE ts <> {KEY} ORDER BY v",
    f"SELECT v FROM tk WHERE ts > {KEY} ORDER BY v",
    f"SELECT v FROM tk WHERE ts >= {KEY} ORDER BY v",
    f"SELECT v FROM tk WHERE ts < '2024-01-01 00:00:00.000002' ORDER BY v",
    f"SELECT v FROM tk WHERE ts <= {KEY} ORDER BY v",
    "SELECT v FROM tk WHERE ts < '2024-01-01' ORDER BY v",
    "SELECT v FROM tkz WHERE ts = '2024-01-01 00:00:00.000002+00'",
    f"SELECT v FROM tk WHERE ts IN ({KEY}, '2024-01-01 00:00:00.001') ORDER BY v",
    f"SELECT v FROM tk WHERE ts BETWEEN {KEY} AND '2024-01-01 00:00:00.000002' ORDER BY v",
    "SELECT min(ts), max(ts), count(*) FROM tk",
    # Writes by the key.
    f"UPDATE tk SET v = 10 WHERE ts = {KEY}",
    "DELETE FROM tk WHERE ts = '2024-01-01 00:00:00.000002'",
    "SELECT ts, v FROM tk ORDER BY ts",
    "INSERT INTO tk VALUES ('2024-01-01 00:00:00.000002', 2)",
    "SELECT ts, v FROM tk ORDER BY ts",
    "COPY (SELECT * FROM tk ORDER BY ts) TO STDOUT",
    "SELECT a.v, b.v FROM tk a JOIN tk b ON a.ts = b.ts ORDER BY a.v",
]

DUPLICATES = [
    f"INSERT INTO tk VALUES ({KEY}, 9)",
    "INSERT INTO tk VALUES ('2024-01-01 00:00:00', 9)",
    "INSERT INTO tk VALUES ('2024-06-01 00:00:00.5', 1), ('2024-06-01 00:00:00.5', 2)",
    "INSERT INTO tkz VALUES ('2024-01-01 01:00:00.000001+01', 9)",
    BERLIN + "INSERT INTO tkz VALUES ('2024-01-01 00:00:00+00', 9)",
    "INSERT INTO tu VALUES (9, '2024-01-01 00:00:00.000002', NULL)",
    "INSERT INTO tu VALUES (9, '2024-01-01 00:00:00', NULL)",
    BERLIN + "INSERT INTO tu VALUES (9, NULL, '2024-01-01 00:00:00.000001+00')",
    "UPDATE tu SET ts = '2024-01-01 00:00:00.000001' WHERE id = 3",
]


@pytest.mark.parametrize("sql", QUERIES)
def test_timestamp_keys_match_postgres(ours, oracle, sql):
    same(ours, oracle, sql)


def detail(runner, sql):
    code, _, err = runner.psql(sql)
    assert code != 0, sql
    return [line for line in err.splitlines() if line.startswith(("ERROR:", "DETAIL:"))]


@pytest.mark.parametrize("sql", DUPLICATES)
def test_duplicate_keys_name_the_key_as_postgres_does(ours, oracle, sql):
    with without_preload():
        expected = detail(oracle, sql)
    assert detail(ours, sql) == expected


def test_keys_of_an_older_store_stay_readable_and_unique(tmp_path):
    """Stores written before kept a key's microseconds in a companion
    beside the millisecond date; such rows read back whole, are found by
    their key and still refuse an equal key."""
    import datetime

    import bson
    import _morvalen_storage

    from conftest_pg import psql, start_pg_server

    path = tmp_path / "pgdata"
    server = start_pg_server(path)
    try:
        assert psql(server.dsn, "-c", "CREATE TABLE tk (ts timestamp PRIMARY KEY, v int)").returncode == 0
    finally:
        server.stop()
    store = _morvalen_storage.CoreStorage.open_with_config(str(path), "cache_size=64M")
    (database,) = [d for d in store.list_databases() if "tk" in store.list_collections(d)]
    at = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    store.insert_one(database, "tk", bson.encode({"__us__id": 5, "_id": at, "v": 1}))
    store.insert_one(database, "tk", bson.encode({"_id": at + datetime.timedelta(seconds=1), "v": 2}))
    del store

    server = start_pg_server(path)
    try:
        def rows(sql):
            r = psql(server.dsn, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql)
            return r.returncode, r.stdout, r.stderr

        assert rows("SELECT ts, v FROM tk ORDER BY ts")[1] == (
            "2024-01-01 00:00:00.000005|1\n2024-01-01 00:00:01|2\n")
        assert rows("SELECT v FROM tk WHERE ts = '2024-01-01 00:00:00.000005'")[1] == "1\n"
        assert rows("SELECT v FROM tk WHERE ts > '2024-01-01' ORDER BY v")[1] == "1\n2\n"
        code, _, err = rows("INSERT INTO tk VALUES ('2024-01-01 00:00:00.000005', 3)")
        assert code != 0 and "Key (ts)=(2024-01-01 00:00:00.000005) already exists." in err
        assert rows("INSERT INTO tk VALUES ('2024-01-01 00:00:00.000006', 3)")[0] == 0
        assert rows("SELECT v FROM tk WHERE ts < '2024-01-01 00:00:00.000006' ORDER BY v")[1] == "1\n"
        assert rows("SELECT count(*) FROM tk")[1] == "3\n"
    finally:
        server.stop()
