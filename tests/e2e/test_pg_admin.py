"""Roles, databases, schemas and the catalog rows of roles, tables,
databases and sessions, through PgServer with Debian's psql (and psycopg 3
in autocommit without parameters for connections held open). The refusals
of the privilege rules are compared with PostgreSQL 15 side by side."""
import re

import psycopg
import pytest

from conftest_pg import oracle, pg_server, psql  # noqa: F401

# Start-up refusals carry no SQLSTATE in psql's message.
WRONG_PASSWORD = 'FATAL:  Password authentication failed for user "{user}"'
ERROR_LINE = re.compile(r"(?:ERROR|FATAL):  ([0-9A-Z]{5}): (.*)")


def dsn_for(dsn, user=None, dbname=None):
    if user:
        dsn = dsn.replace("user=postgres", f"user={user}")
    if dbname:
        dsn = dsn.replace("dbname=postgres", f"dbname={dbname}")
    return dsn


def run(dsn, sql, password=None):
    """(returncode, stdout rows as lists, first (SQLSTATE, message) or None, stderr)."""
    r = psql(dsn, "-w", "-q", "-At", "-F", "|", "-v", "VERBOSITY=verbose", "-c", sql,
             password=password)
    rows = [line.split("|") for line in r.stdout.splitlines()]
    m = ERROR_LINE.search(r.stderr)
    return r.returncode, rows, (m.group(1), m.group(2)) if m else None, r.stderr


def ok(dsn, sql, password=None):
    code, rows, err, stderr = run(dsn, sql, password)
    assert code == 0 and err is None, (sql, stderr)
    return rows


def error(dsn, sql, password=None):
    code, _, err, stderr = run(dsn, sql, password)
    assert err is not None, (sql, stderr)
    return err


def oracle_dsn(oracle, user="postgres"):
    return dsn_for(oracle.dsn(), user=user)


def test_alice_logs_in_with_her_password_and_is_refused_what_she_may_not_do(pg_server, oracle):
    setup = ["CREATE ROLE alice LOGIN PASSWORD 'secret'", "CREATE ROLE bob LOGIN",
             "CREATE ROLE rep REPLICATION"]
    for sql in setup:
        ok(pg_server.dsn, sql)
        ok(oracle_dsn(oracle), sql)

    rows = ok(pg_server.dsn, "SELECT rolname, rolpassword FROM pg_authid")
    verifier = dict(rows)["alice"]
    assert verifier.startswith("SCRAM-SHA-256$4096:"), verifier
    assert dict(rows)["postgres"] == ""  # NULL: no password

    alice = dsn_for(pg_server.dsn, user="alice")
    assert ok(alice, "SELECT current_user", password="secret") == [["alice"]]
    code, _, _, stderr = run(alice, "SELECT 1", password="wrong")
    assert code != 0 and WRONG_PASSWORD.format(user="alice") in stderr, stderr

    # A postgres backend for alice to try to cancel.
    with psycopg.connect(pg_server.dsn, autocommit=True) as held, \
            psycopg.connect(oracle.dsn(), autocommit=True) as held_oracle:
        pid = held.execute("SELECT pg_backend_pid()").fetchone()[0]
        oracle_pid = held_oracle.execute("SELECT pg_backend_pid()").fetchone()[0]
        refusals = [
            "CREATE ROLE x", "CREATE ROLE x SUPERUSER", "CREATE ROLE x REPLICATION",
            "CREATE ROLE x BYPASSRLS", "CREATE ROLE postgres",
            "ALTER ROLE alice CREATEDB", "ALTER ROLE bob PASSWORD 'z'",
            "ALTER ROLE postgres PASSWORD 'z'", "ALTER ROLE alice SUPERUSER",
            "ALTER ROLE alice BYPASSRLS", "ALTER ROLE rep LOGIN",
            "DROP ROLE bob", "DROP ROLE IF EXISTS nobody",
            "SELECT * FROM pg_authid", "CREATE DATABASE d", "DROP DATABASE template1",
            "SELECT pg_cancel_backend({pid})", "SELECT pg_terminate_backend({pid})",
        ]
        for sql in refusals:
            ours = error(alice, sql.format(pid=pid), password="secret")
            theirs = error(oracle_dsn(oracle, "alice"), sql.format(pid=oracle_pid),
                           password="secret")
            assert ours == theirs, sql
            assert ours[0] == "42501", sql
        # Nothing was signalled.
        assert held.execute("SELECT 1").fetchone() == (1,)

    # Her own password she may change; then only the new one logs in.
    ok(alice, "ALTER ROLE alice PASSWORD 'fresh'", password="secret")
    assert ok(alice, "SELECT 1", password="fresh") == [["1"]]
    assert WRONG_PASSWORD.format(user="alice") in run(alice, "SELECT 1", password="secret")[3]


def test_createrole_holders_manage_ordinary_roles_only(pg_server, oracle):
    for dsn in (pg_server.dsn, oracle_dsn(oracle)):
        ok(dsn, "CREATE ROLE cr CREATEROLE LOGIN PASSWORD 'cr'")
        ok(dsn, "CREATE ROLE plain LOGIN")
    ours, theirs = dsn_for(pg_server.dsn, user="cr"), oracle_dsn(oracle, "cr")
    for sql in ["CREATE ROLE y", "ALTER ROLE plain CREATEDB", "DROP ROLE y"]:
        assert ok(ours, sql, password="cr") == ok(theirs, sql, password="cr"), sql
    for sql in ["CREATE ROLE z SUPERUSER", "ALTER ROLE postgres PASSWORD 'z'",
                "CREATE DATABASE nope", "DROP DATABASE postgres"]:
        mine = error(ours, sql, password="cr")
        assert mine[0] == "42501", (sql, mine)
        assert mine == error(theirs, sql, password="cr"), sql
    flags = dict(ok(pg_server.dsn, "SELECT rolname, rolcreatedb FROM pg_roles"))
    assert flags["plain"] == "t" and "y" not in flags


def test_built_in_role_gets_a_password(pg_server):
    ok(pg_server.dsn, "ALTER ROLE postgres PASSWORD 'x' CONNECTION LIMIT 0")
    code, _, _, stderr = run(pg_server.dsn, "SELECT 1")
    assert code != 0 and "password" in stderr, stderr
    # A superuser is not held back by its connection limit.
    assert ok(pg_server.dsn, "SELECT rolname, rolsuper, rolconnlimit FROM pg_authid",
              password="x") == [["postgres", "t", "0"]]
    # Its attributes stay.
    for sql in ["ALTER ROLE postgres NOSUPERUSER", "ALTER ROLE postgres NOLOGIN"]:
        assert error(pg_server.dsn, sql, password="x")[0] == "42501"
    ok(pg_server.dsn, "ALTER ROLE postgres PASSWORD NULL", password="x")
    assert ok(pg_server.dsn, "SELECT 1") == [["1"]]


@pytest.mark.parametrize("valid_until, logs_in", [
    ("2000-01-01", False),
    ("-infinity", False),
    ("4713-01-01 BC", False),
    ("infinity", True),
    ("12000-01-01", True),
])
def test_valid_until_that_is_no_ordinary_instant(pg_server, valid_until, logs_in):
    """An expiry that no ordinary timestamp stands for is read as what it
    means: -infinity and dates BC have passed, infinity and far years have
    not. None of them leaves the role without an expiry by mistake."""
    name = "vu_" + re.sub(r"[^a-z0-9]", "_", valid_until.lower())
    ok(pg_server.dsn, f"CREATE ROLE {name} LOGIN PASSWORD 'v' VALID UNTIL '{valid_until}'")
    code, _, _, stderr = run(dsn_for(pg_server.dsn, user=name), "SELECT 1", password="v")
    if logs_in:
        assert code == 0, stderr
    else:
        assert code != 0 and WRONG_PASSWORD.format(user=name) in stderr, stderr


def test_drop_database_while_another_session_is_connected(pg_server, oracle):
    ok(pg_server.dsn, "CREATE DATABASE d")
    d = dsn_for(pg_server.dsn, dbname="d")
    ok(d, "CREATE TABLE t (id int PRIMARY KEY)")
    with psycopg.connect(d, autocommit=True) as held:
        held.execute("SELECT 1")
        code, _, err, stderr = run(pg_server.dsn, "DROP DATABASE d")
        assert err == ("55006", 'database "d" is being accessed by other users'), stderr
        assert "There is 1 other session using the database." in stderr
        # The connected session's own database cannot be dropped either.
        assert error(d, "DROP DATABASE d") == ("55006", "cannot drop the currently open database")
    ok(pg_server.dsn, "DROP DATABASE d")
    code, _, _, stderr = run(d, "SELECT 1")
    assert code != 0 and 'FATAL:  database "d" does not exist' in stderr, stderr
    # A new database of the same name is empty.
    ok(pg_server.dsn, "CREATE DATABASE d")
    assert ok(d, "SELECT tablename FROM pg_tables")[0] == ["pg_type"]


# Statements on a fresh server, in order, each with its SQLSTATE (None: it
# succeeds) or its rows.
EDGE_STATEMENTS = [
    ("CREATE ROLE postgres", ("42710", 'role "postgres" already exists')),
    ("CREATE ROLE a", None),
    ("CREATE DATABASE d", None),
    ("SELECT oid, rolname FROM pg_roles", [["10", "postgres"], ["16385", "a"]]),
    ("SELECT oid, datname, datistemplate FROM pg_database",
     [["1", "template1", "t"], ["4", "template0", "t"], ["5", "postgres", "f"],
      ["16385", "d", "f"]]),
    ("CREATE ROLE b NOLOGIN", None),
    ("SELECT oid FROM pg_roles ORDER BY oid DESC", [["16386"], ["16385"], ["10"]]),
    ("SELECT usename FROM pg_user", [["postgres"]]),
    ("DROP ROLE a, postgres",
     ("2BP01", "cannot drop role postgres because it is required by the database system")),
    ("DROP ROLE IF EXISTS x, a", None),
    ("SELECT rolname FROM pg_roles", [["postgres"], ["b"]]),
    ("DROP ROLE a", ("42704", 'role "a" does not exist')),
    ("ALTER ROLE nobody LOGIN", ("42704", 'role "nobody" does not exist')),
    ("ALTER ROLE b CONNECTION LIMIT 5", None),
    ("SELECT rolname, rolconnlimit, rolcanlogin FROM pg_roles ORDER BY oid DESC LIMIT 1",
     [["b", "5", "f"]]),
    ("CREATE DATABASE template1", ("42P04", 'database "template1" already exists')),
    ("BEGIN; CREATE DATABASE e", ("25001", "CREATE DATABASE cannot run inside a transaction block")),
    ("BEGIN; DROP DATABASE d", ("25001", "DROP DATABASE cannot run inside a transaction block")),
    ("DROP DATABASE template1", ("42809", "cannot drop a template database")),
    ("DROP DATABASE nodb", ("3D000", 'database "nodb" does not exist')),
    ("DROP DATABASE IF EXISTS nodb", None),
    ("CREATE DATABASE __morvalen_pg__", ("42939", 'database name "__morvalen_pg__" is reserved')),
    ("DROP DATABASE __morvalen_pg__", ("42939", 'database name "__morvalen_pg__" is reserved')),
    ("CREATE SCHEMA s", None),
    ("CREATE SCHEMA s", ("42P06", 'schema "s" already exists')),
    ("CREATE SCHEMA IF NOT EXISTS s", None),
    # The failed statement's deletion of s is rolled back with it.
    ("DROP SCHEMA s, t", ("3F000", 'schema "t" does not exist')),
    ("DROP SCHEMA s", None),
    ("DROP SCHEMA s", ("3F000", 'schema "s" does not exist')),
    ("DROP SCHEMA IF EXISTS s, t", None),
    ("SELECT rolname, rolsuper, rolinherit, rolcreaterole, rolcreatedb, rolcanlogin, "
     "rolreplication, rolconnlimit, rolpassword, rolbypassrls FROM pg_roles LIMIT 1",
     [["postgres", "t", "t", "t", "t", "t", "t", "-1", "********", "t"]]),
    ("SELECT oid, rolpassword IS NULL FROM pg_authid LIMIT 1", [["10", "t"]]),
    ("SELECT schemaname, tablename, tableowner, hasindexes FROM pg_tables",
     [["pg_catalog", n, "postgres", "t"] for n in
      ["pg_type", "pg_attribute", "pg_range", "pg_enum", "pg_extension", "pg_database",
       "pg_class", "pg_namespace", "pg_authid"]]),
    ("CREATE TABLE keyed (id int PRIMARY KEY); CREATE TABLE loose (v int)", None),
    ("SELECT schemaname, tablename, hasindexes FROM pg_tables LIMIT 2",
     [["public", "keyed", "t"], ["public", "loose", "f"]]),
    ("SELECT encoding, datcollate, datlocprovider FROM pg_database LIMIT 1", [["6", "C", "c"]]),
    ("SELECT gid FROM pg_prepared_xacts", []),
    ("BEGIN; INSERT INTO loose VALUES (1); PREPARE TRANSACTION 'g1'", None),
    ("SELECT gid, owner, database FROM pg_prepared_xacts", [["g1", "postgres", "postgres"]]),
    ("COMMIT PREPARED 'g1'", None),
    ("SELECT gid FROM pg_prepared_xacts", []),
    ("SELECT name FROM pg_cursors", []),
    ("BEGIN; DECLARE c CURSOR WITH HOLD FOR SELECT 1; "
     "SELECT name, is_holdable, is_binary, is_scrollable FROM pg_cursors; COMMIT",
     [["c", "t", "f", "t"]]),
]


def test_edge_statements_on_a_fresh_server(pg_server):
    for sql, expected in EDGE_STATEMENTS:
        code, rows, err, stderr = run(pg_server.dsn, sql)
        if isinstance(expected, tuple):
            assert err == expected, (sql, stderr)
        elif expected is None:
            assert err is None and code == 0, (sql, stderr)
        else:
            assert err is None and rows == expected, (sql, rows, stderr)


def test_notices_of_if_exists(pg_server):
    _, _, _, stderr = run(pg_server.dsn, "DROP ROLE IF EXISTS x, y")
    assert 'role "x" does not exist, skipping' in stderr
    assert 'role "y" does not exist, skipping' in stderr
    _, _, _, stderr = run(pg_server.dsn, "DROP DATABASE IF EXISTS nodb")
    assert 'database "nodb" does not exist, skipping' in stderr


def test_stat_activity_rows(pg_server):
    with psycopg.connect(pg_server.dsn, autocommit=True) as only:
        pid = only.execute("SELECT pg_backend_pid()").fetchone()[0]
        rows = only.execute("SELECT pid, usename, state, backend_type, query "
                            "FROM pg_stat_activity").fetchall()
    assert rows == [(pid, "postgres", "active", "client backend",
                     "SELECT pid, usename, state, backend_type, query FROM pg_stat_activity")]
    ok(pg_server.dsn, "CREATE ROLE alice LOGIN PASSWORD 'secret'")
    with psycopg.connect(pg_server.dsn, autocommit=True) as held:
        held.execute("SELECT 'held secret'")
        alice = dsn_for(pg_server.dsn, user="alice")
        rows = ok(alice, "SELECT usename, query FROM pg_stat_activity", password="secret")
        by_user = {u: q for u, q in rows}
        assert by_user["postgres"] == "<insufficient privilege>"
        assert by_user["alice"].startswith("SELECT usename")
        # A superuser sees every text.
        rows = ok(pg_server.dsn, "SELECT usename, query FROM pg_stat_activity")
        assert ["postgres", "SELECT 'held secret'"] in rows
