"""SET, RESET and SHOW through PgServer beside PostgreSQL 15: the stored
forms, the errors, SET LOCAL and the transaction settings, and the
ParameterStatus reports a client sees."""
import psycopg
import pytest

from conftest_pg import pg_server_module, psql, oracle  # noqa: F401
from test_pg_transactions import connect
from test_pg_transactions import same_as_postgres as transaction_same_as_postgres
from test_pg_transactions import script as transaction_script


def script(dsn, statements):
    """As test_pg_transactions.script, with SHOW's column name."""
    return transaction_script(dsn, statements, show_column=True)


def same_as_postgres(server, oracle, statements):
    return transaction_same_as_postgres(server, oracle, statements, show_column=True)


VALUES = [
    "SHOW timezone", "SHOW TIME ZONE", "SHOW DateStyle", "SHOW transaction_isolation",
    "SHOW TRANSACTION ISOLATION LEVEL", "SHOW nope",
    "SET DateStyle = 'sql, dmy'", "SHOW datestyle", "SET datestyle TO DEFAULT", "SHOW datestyle",
    "SET standard_conforming_strings = 'TRUE'", "SHOW standard_conforming_strings",
    # psycopg refuses to go on with standard_conforming_strings off.
    "SET escape_string_warning = 'of'", "SHOW escape_string_warning",
    "SET escape_string_warning = 'ye'", "SET escape_string_warning = 'fal'",
    "SET standard_conforming_strings = '1'", "SET standard_conforming_strings = 'o'",
    "SHOW standard_conforming_strings", "SET escape_string_warning = 'no'",
    "SHOW escape_string_warning",
    "SET idle_session_timeout = '5 min'", "SHOW idle_session_timeout",
    "SET idle_session_timeout = '1.5min'", "SHOW idle_session_timeout",
    "SET idle_session_timeout = '60000'", "SHOW idle_session_timeout",
    "SET idle_session_timeout = '100us'", "SHOW idle_session_timeout",
    "SET idle_session_timeout = '2147483647'", "SHOW idle_session_timeout",
    "SET idle_session_timeout = '2147483648'", "SET idle_session_timeout = '-1'",
    "SET idle_session_timeout = 'soon'", "SHOW idle_session_timeout",
    "RESET idle_session_timeout", "SHOW idle_session_timeout",
    "SET idle_in_transaction_session_timeout = '2d'", "SHOW idle_in_transaction_session_timeout",
    "SET TimeZone = 'Mars/Olympus'", "SHOW TimeZone", "SET TimeZone = 'Europe/Paris'",
    "SHOW TimeZone", "SET TIME ZONE 'UTC'", "SHOW timezone",
    "SET client_encoding = 'nonsense'", "SET application_name = 'probe'",
    "SHOW application_name", "RESET application_name", "SHOW application_name",
    "SHOW synchronous_commit", "SET synchronous_commit = off", "SHOW synchronous_commit",
    "SET synchronous_commit = 'TRUE'", "SHOW synchronous_commit",
    "SET synchronous_commit = '0'", "SHOW synchronous_commit",
    "SET synchronous_commit = remote_apply", "SHOW synchronous_commit",
    "SET synchronous_commit = 't'", "SET synchronous_commit = 'sometimes'",
    "SHOW synchronous_commit", "RESET synchronous_commit", "SHOW synchronous_commit",
]


def test_values_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, VALUES)


LOCAL = [
    "SET LOCAL TimeZone = 'Europe/Paris'", "SHOW TimeZone",
    "BEGIN", "SET LOCAL TimeZone = 'Europe/Paris'", "SHOW TimeZone", "COMMIT", "SHOW TimeZone",
    "BEGIN", "SET LOCAL TimeZone = 'Asia/Tokyo'", "SELECT 1/0", "ROLLBACK", "SHOW TimeZone",
    "BEGIN", "SET LOCAL application_name = 'a'", "SET application_name = 'b'", "COMMIT",
    "SHOW application_name",
    "BEGIN", "SET application_name = 'c'", "SET LOCAL application_name = 'd'",
    "SHOW application_name", "COMMIT", "SHOW application_name",
    "BEGIN", "SET LOCAL idle_session_timeout = '-1'", "ROLLBACK",
    "BEGIN", "SET LOCAL DateStyle TO DEFAULT", "SET LOCAL DateStyle = 'postgres'",
    "SHOW DateStyle", "RESET DateStyle", "COMMIT", "SHOW DateStyle",
    "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "SHOW transaction_isolation",
    "BEGIN", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "SHOW transaction_isolation",
    "SET TRANSACTION READ ONLY", "SHOW transaction_read_only", "COMMIT",
    "SHOW transaction_isolation", "SHOW transaction_read_only",
    "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL REPEATABLE READ",
    "SHOW transaction_isolation", "SHOW default_transaction_isolation",
    "BEGIN", "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
    "SHOW transaction_isolation", "COMMIT", "SHOW transaction_isolation",
    "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED",
    # A query string of several statements is one transaction.
    "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; SHOW transaction_isolation",
    "SHOW transaction_isolation",
    "SET LOCAL TimeZone = 'Asia/Tokyo'; SHOW TimeZone", "SHOW TimeZone",
    "BEGIN", "SET LOCAL synchronous_commit = off", "SHOW synchronous_commit", "COMMIT",
    "SHOW synchronous_commit",
]


def test_set_local_and_transaction_settings_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, LOCAL)


# A block's settings go back with it: ROLLBACK undoes its SETs (a failed
# block's COMMIT too), ROLLBACK TO those made after the savepoint, and
# set_config(..., true) lasts to the end of the transaction.
ROLLED_BACK = [
    "BEGIN", "SET TimeZone = 'Asia/Tokyo'", "ROLLBACK", "SHOW TimeZone",
    "BEGIN", "SET application_name = 'x'", "SELECT 1/0", "ROLLBACK", "SHOW application_name",
    "BEGIN", "SET application_name = 'y'", "SELECT 1/0", "COMMIT", "SHOW application_name",
    "BEGIN", "SET TimeZone = 'Asia/Tokyo'", "SAVEPOINT a", "SET TimeZone = 'Europe/Paris'",
    "SET LOCAL DateStyle = 'German'", "ROLLBACK TO a", "SHOW TimeZone", "SHOW DateStyle",
    "COMMIT", "SHOW TimeZone",
    "BEGIN", "SAVEPOINT b", "SET LOCAL DateStyle = 'SQL'", "RELEASE b", "SHOW DateStyle",
    "ROLLBACK", "SHOW DateStyle",
    "BEGIN", "SELECT set_config('application_name', 'in_block', true)",
    "SHOW application_name", "COMMIT", "SHOW application_name",
    "SELECT set_config('application_name', 'alone', true)", "SHOW application_name",
    "BEGIN", "SELECT set_config('application_name', 'kept', false)", "COMMIT",
    "SHOW application_name",
    # A query string of several statements is one implicit transaction:
    # its failure takes back the SETs made before it, a block the string
    # opened takes them with it, and what a COMMIT in the string ended stays.
    "SET TimeZone = 'Asia/Tokyo'; SELECT 1/0", "SHOW TimeZone",
    "SET application_name = 'm'; SELECT set_config('DateStyle', 'German', false); SELECT 1/0",
    "SHOW application_name", "SHOW DateStyle",
    "SET TimeZone = 'Asia/Tokyo'; BEGIN; SET TimeZone = 'Europe/Paris'; ROLLBACK",
    "SHOW TimeZone",
    "BEGIN; SET TimeZone = 'Asia/Tokyo'; COMMIT; SET DateStyle = 'SQL'; SELECT 1/0",
    "SHOW TimeZone", "SHOW DateStyle",
    "SET TimeZone = 'Europe/Paris'; SELECT 1", "SHOW TimeZone", "SET TimeZone = 'UTC'",
    # A SET between two blocks is what the second block's ROLLBACK returns
    # to, not what the first one began with; the zone a statement reads
    # follows every change, the ones taken back included.
    "BEGIN", "COMMIT", "SET application_name = 'between'", "BEGIN",
    "SET TimeZone = 'Asia/Tokyo'", "SELECT '2024-01-01 00:00+00'::timestamptz::text", "ROLLBACK",
    "SHOW application_name", "SELECT '2024-01-01 00:00+00'::timestamptz::text",
    "BEGIN", "SAVEPOINT z", "SET TimeZone = 'Asia/Tokyo'",
    "SELECT '2024-01-01 00:00+00'::timestamptz::text", "ROLLBACK TO z",
    "SELECT '2024-01-01 00:00+00'::timestamptz::text", "COMMIT",
    "SET TimeZone = 'Asia/Tokyo'; SELECT '2024-01-01 00:00+00'::timestamptz::text",
    "SET TimeZone = 'UTC'", "RESET application_name",
]


def test_rollback_undoes_settings_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, ROLLED_BACK)


# A read-only transaction refuses every write and DDL statement, however it
# became read-only; AND CHAIN keeps the block's modes.
READ_ONLY = [
    "CREATE TABLE ro_t (a int)", "INSERT INTO ro_t VALUES (1)",
    "BEGIN READ ONLY", "INSERT INTO ro_t VALUES (2)", "ROLLBACK",
    "BEGIN", "SET TRANSACTION READ ONLY", "UPDATE ro_t SET a = 2", "ROLLBACK",
    "BEGIN READ ONLY", "CREATE TABLE ro_u (a int)", "ROLLBACK",
    "BEGIN READ ONLY", "SELECT a FROM ro_t", "COMMIT AND CHAIN", "SHOW transaction_read_only",
    "DELETE FROM ro_t", "ROLLBACK",
    "BEGIN ISOLATION LEVEL SERIALIZABLE", "COMMIT AND CHAIN", "SHOW transaction_isolation",
    "ROLLBACK AND CHAIN", "SHOW transaction_isolation", "COMMIT",
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "INSERT INTO ro_t VALUES (3)",
    "CREATE TYPE ro_e AS ENUM ('x')", "SELECT a FROM ro_t",
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
    "SET default_transaction_read_only = on", "TRUNCATE ro_t", "DROP TABLE ro_t",
    "SET default_transaction_read_only = off", "DROP TABLE ro_t",
]


def test_read_only_transactions_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, READ_ONLY)


def test_this_servers_own_forms(pg_server_module):
    """Where this server answers otherwise than PostgreSQL: DateStyle keeps
    the field order it was given (MDY by default), a boolean may carry
    blanks, and RESET removes a setting nothing uses."""
    steps = script(pg_server_module.dsn, [
        "SET DATESTYLE = 'german'", "SHOW DateStyle", "SET DateStyle = 'nonsense'",
        "SHOW DateStyle", "SET escape_string_warning = ' TRUE '", "SHOW escape_string_warning",
        "SET my.flag = 'x'", "SHOW my.flag", "RESET my.flag", "SHOW my.flag",
    ])
    assert [r for _sql, r, _n, _s in steps] == [
        ("SET", None), ("SHOW", [("German, MDY",)], "DateStyle"),
        ("SET", None), ("SHOW", [("ISO, MDY",)], "DateStyle"),
        ("SET", None), ("SHOW", [("on",)], "escape_string_warning"),
        ("SET", None), ("SHOW", [("x",)], "my.flag"),
        ("RESET", None), ("42704", 'unrecognized configuration parameter "my.flag"'),
    ]


def test_reports_to_the_client(pg_server_module):
    with connect(pg_server_module.dsn) as conn:
        def reported(name):
            return conn.info.parameter_status(name)

        conn.execute("SET DateStyle = 'german'")
        assert reported("DateStyle") == "German, MDY"
        conn.execute("SET TimeZone = 'Europe/Paris'")
        assert reported("TimeZone") == "Europe/Paris"
        with pytest.raises(psycopg.errors.InvalidParameterValue):
            conn.execute("SET TimeZone = 'Mars/Olympus'")
        assert reported("TimeZone") == "Europe/Paris"
        conn.execute("BEGIN")
        conn.execute("SET LOCAL TimeZone = 'Asia/Tokyo'")
        assert reported("TimeZone") == "Asia/Tokyo"
        conn.execute("COMMIT")
        assert reported("TimeZone") == "Europe/Paris"
        # A rolled-back SET is reported back as well.
        conn.execute("BEGIN")
        conn.execute("SET TimeZone = 'Asia/Tokyo'")
        assert reported("TimeZone") == "Asia/Tokyo"
        conn.execute("ROLLBACK")
        assert reported("TimeZone") == "Europe/Paris"
        # So is one that a failing query string of several statements took back.
        with pytest.raises(psycopg.errors.DivisionByZero):
            conn.execute("SET TimeZone = 'Asia/Tokyo'; SELECT 1/0")
        assert reported("TimeZone") == "Europe/Paris"
        assert conn.execute("SHOW TimeZone").fetchone() == ("Europe/Paris",)
        conn.execute("SET application_name = 'x'")
        # RESET ALL brings back the values the connection started with and
        # tells the client of each reported one that changed, the client
        # encoding included.
        conn.execute("SET client_encoding = 'LATIN1'")
        conn.execute("RESET ALL")
        assert reported("DateStyle") == "ISO, MDY"
        assert reported("TimeZone") == "UTC"
        assert reported("client_encoding") == "UTF8"
        assert conn.execute("SHOW client_encoding").fetchone() == ("UTF8",)
        assert conn.execute("SHOW application_name").fetchone() == ("",)
        conn.execute("SET client_encoding = 'LATIN1'")
        conn.execute("RESET client_encoding")
        assert reported("client_encoding") == "UTF8"
    # A connection that started in LATIN1 returns to it.
    with connect(pg_server_module.dsn, client_encoding="LATIN1") as conn:
        conn.execute("SET client_encoding = 'UTF8'")
        conn.execute("RESET ALL")
        assert conn.info.parameter_status("client_encoding") == "LATIN1"
        assert conn.execute("SELECT 'caf\u00e9'").fetchone() == ("caf\u00e9",)


def test_idle_timeout_set_by_sql(pg_server_module):
    r = psql(pg_server_module.dsn, "-At", "-c", "SET idle_session_timeout = '1.5min'",
             "-c", "SHOW idle_session_timeout")
    assert r.stdout.split() == ["SET", "90s"], r.stderr


def test_failed_pipeline_takes_back_its_sets(pg_server_module, oracle):
    # Statements sent without a Sync between them share one implicit
    # transaction: its failure undoes the SET before it, and the client is
    # told of the value put back.
    for dsn in (pg_server_module.dsn, oracle.dsn()):
        with connect(dsn) as conn:
            with pytest.raises(psycopg.errors.DivisionByZero):
                with conn.pipeline():
                    conn.execute("SET TimeZone = 'Asia/Tokyo'")
                    conn.execute("SELECT 1/0")
            assert conn.execute("SHOW TimeZone").fetchone() == ("UTC",), dsn
            assert conn.info.parameter_status("TimeZone") == "UTC", dsn


def test_a_failed_group_goes_back_to_the_settings_of_the_group_before(pg_server_module, oracle):
    # Each group starts from the settings the one before left, whether that
    # one changed nothing, or changed one and committed.
    for dsn in (pg_server_module.dsn, oracle.dsn()):
        with connect(dsn) as conn:
            with conn.pipeline():
                conn.execute("SELECT 1")
            with conn.pipeline():
                conn.execute("SET TimeZone = 'Asia/Tokyo'")
                conn.execute("SELECT 1")
            with pytest.raises(psycopg.errors.DivisionByZero):
                with conn.pipeline():
                    conn.execute("SET TimeZone = 'Europe/Paris'")
                    conn.execute("SELECT 1/0")
            assert conn.execute("SHOW TimeZone").fetchone() == ("Asia/Tokyo",), dsn
            with pytest.raises(psycopg.errors.DivisionByZero):
                with conn.pipeline():
                    conn.execute("SET TimeZone = 'Europe/Paris'")
                    conn.execute("SELECT 1/0")
            assert conn.execute("SHOW TimeZone").fetchone() == ("Asia/Tokyo",), dsn
            assert conn.info.parameter_status("TimeZone") == "Asia/Tokyo", dsn
