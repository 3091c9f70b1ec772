"""Who may log in and what a login may reach, through PgServer with Debian's
psql and psycopg 3: table ownership between two ordinary roles, the names
the document store keeps for itself, names of other databases, SET ROLE,
and start-up answers that tell a peer nothing of which roles exist. Where
PostgreSQL 15 answers the same statement, its answer is compared."""
import time

import bson
import psycopg
import pytest

from conftest_pg import oracle, pg_server_module, psql, start_pg_server  # noqa: F401

WRONG_PASSWORD = 'FATAL:  Password authentication failed for user "{user}"'
ROLES = ["CREATE ROLE alice LOGIN PASSWORD 'a-pw'", "CREATE ROLE bob LOGIN PASSWORD 'b-pw'",
         "CREATE ROLE nopw LOGIN", "CREATE ROLE emptypw LOGIN PASSWORD ''",
         "CREATE ROLE maker LOGIN CREATEDB PASSWORD 'm-pw'"]


def dsn_for(dsn, user, dbname=None):
    dsn = dsn.replace("user=postgres", f"user={user}")
    if dbname:
        dsn = dsn.replace("dbname=postgres", f"dbname={dbname}")
    return dsn


def connect(dsn, **kwargs):
    return psycopg.connect(dsn, connect_timeout=10, autocommit=True, **kwargs)


def outcome(conn, sql):
    """The command tag, or (SQLSTATE, message)."""
    try:
        return conn.execute(sql).statusmessage
    except psycopg.Error as e:
        return (e.sqlstate, e.diag.message_primary)


# alice and bob work in a database that alice owns, on both servers.
SHARED = "CREATE DATABASE shared OWNER alice"


@pytest.fixture(scope="module")
def server(pg_server_module):
    with connect(pg_server_module.dsn) as conn:
        for sql in [*ROLES, SHARED]:
            conn.execute(sql)
    return pg_server_module


@pytest.fixture(scope="module")
def peer(oracle):
    with connect(oracle.dsn()) as conn:
        for sql in [*ROLES, SHARED]:
            conn.execute(sql)
    return oracle


def test_another_roles_table_is_out_of_reach(server, peer):
    ours = {u: connect(dsn_for(server.dsn, u, "shared"), password=p)
            for u, p in (("alice", "a-pw"), ("bob", "b-pw"))}
    theirs = {u: connect(dsn_for(peer.dsn(), u, "shared"), password=p)
              for u, p in (("alice", "a-pw"), ("bob", "b-pw"))}
    try:
        for side in (ours, theirs):
            side["alice"].execute("CREATE TABLE secret (id int PRIMARY KEY, v text)")
            side["alice"].execute("INSERT INTO secret VALUES (1, 'x')")
        for sql in ["SELECT * FROM secret", "INSERT INTO secret VALUES (2, 'y')",
                    "UPDATE secret SET v = 'z'", "DELETE FROM secret", "TRUNCATE secret",
                    "DROP TABLE secret", "COPY secret TO STDOUT",
                    # Only the database's owner creates lasting things in it.
                    "CREATE TABLE mine (id int PRIMARY KEY)", "CREATE TYPE bm AS ENUM ('x')",
                    "CREATE SCHEMA bobs"]:
            got = outcome(ours["bob"], sql)
            assert got == outcome(theirs["bob"], sql), sql
            assert got[0] == "42501", (sql, got)
        assert outcome(ours["bob"], "CREATE TEMP TABLE scratch (a int)") == "CREATE TABLE"
        assert ours["alice"].execute("SELECT v FROM secret").fetchall() == [("x",)]
        # The superuser still reaches every table.
        with connect(dsn_for(server.dsn, "postgres", "shared")) as admin:
            assert admin.execute("SELECT v FROM secret").fetchall() == [("x",)]
            admin.execute("DROP TABLE secret")
    finally:
        for conn in [*ours.values(), *theirs.values()]:
            conn.close()


def test_store_names_and_other_databases_are_refused(server, peer):
    with connect(dsn_for(server.dsn, "maker"), password="m-pw") as maker:
        for name in ["local", "admin", "config"]:
            assert outcome(maker, f"CREATE DATABASE {name}") == (
                "42939", f'database name "{name}" is reserved')
        assert outcome(maker, 'CREATE TABLE "oplog.rs" (a int)') == (
            "42602", 'table name "oplog.rs" is reserved for system collections')
        # A database of its own it may drop; another role's it may not.
        assert outcome(maker, "CREATE DATABASE makers") == "CREATE DATABASE"
        assert outcome(maker, "DROP DATABASE makers") == "DROP DATABASE"
    with connect(server.dsn) as admin:
        admin.execute("CREATE DATABASE others")
    with connect(dsn_for(server.dsn, "maker"), password="m-pw") as maker, \
            connect(dsn_for(peer.dsn(), "maker"), password="m-pw") as theirs:
        assert outcome(maker, "DROP DATABASE others") == (
            "42501", "must be owner of database others")
        for sql in ["SELECT * FROM other.public.t", "SELECT * FROM nosuchdb.nosuchschema.t"]:
            got = outcome(maker, sql)
            assert got == outcome(theirs, sql), sql
            assert got[0] == "0A000", got


def test_set_role_is_refused_rather_than_ignored(server):
    with connect(server.dsn) as admin:
        assert outcome(admin, "SET ROLE alice") == ("0A000", "SET ROLE is not supported yet")
        # Still the superuser, so nothing pretends otherwise.
        assert admin.execute("SELECT current_user").fetchone() == ("postgres",)
        assert outcome(admin, "SET ROLE NONE") == "SET"
        assert outcome(admin, "RESET ROLE") == "RESET"


@pytest.mark.parametrize("user, password", [
    ("ghost", "whatever"),   # no such role
    ("nopw", "whatever"),    # created without a password
    ("emptypw", ""),         # created with an empty one
    ("alice", "wrong"),      # a wrong password, for comparison
])
def test_logins_that_fail_all_fail_alike(server, user, password):
    r = psql(dsn_for(server.dsn, user), "-w", "-c", "SELECT 1", password=password or "x")
    assert r.returncode != 0
    assert WRONG_PASSWORD.format(user=user) in r.stderr, r.stderr


def test_the_database_is_checked_after_authentication(server):
    r = psql(dsn_for(server.dsn, "ghost", "nosuchdb"), "-w", "-c", "SELECT 1", password="x")
    assert WRONG_PASSWORD.format(user="ghost") in r.stderr, r.stderr
    r = psql(dsn_for(server.dsn, "alice", "nosuchdb"), "-w", "-c", "SELECT 1", password="a-pw")
    assert 'FATAL:  database "nosuchdb" does not exist' in r.stderr, r.stderr


def test_a_store_written_before_owners_keeps_its_tables_usable(tmp_path):
    """Catalog records without an owner, as stores made before owners were
    recorded hold them, belong to the built-in superuser."""
    storage = pytest.importorskip("_morvalen_storage")
    path = tmp_path / "old"
    s = start_pg_server(path)
    with connect(s.dsn) as conn:
        conn.execute("CREATE ROLE carol LOGIN PASSWORD 'c-pw'")
        conn.execute("CREATE TABLE kept (id int PRIMARY KEY, v text)")
        conn.execute("INSERT INTO kept VALUES (1, 'old')")
        conn.execute("CREATE TYPE oldmood AS ENUM ('x')")
    s.stop()
    store = storage.CoreStorage(str(path))
    for coll, key in (("__sql_catalog__", "kept"), ("__sql_enums__", "oldmood")):
        id_bytes = bson.encode({"v": key})
        doc = bson.decode(store.find_by_id("postgres", coll, id_bytes))
        assert doc.pop("owner") == "postgres"
        assert store.replace_by_id("postgres", coll, id_bytes, bson.encode(doc))
    del store  # closed: the server opens the store itself
    s = start_pg_server(path)
    try:
        with connect(s.dsn) as conn:
            conn.execute("INSERT INTO kept VALUES (2, 'new')")
            assert conn.execute("SELECT v FROM kept ORDER BY id").fetchall() == [
                ("old",), ("new",)]
        with connect(dsn_for(s.dsn, "carol"), password="c-pw") as carol:
            assert outcome(carol, "SELECT * FROM kept") == (
                "42501", "permission denied for table kept")
            assert outcome(carol, "DROP TYPE oldmood") == (
                "42501", "must be owner of type oldmood")
    finally:
        s.stop()


def test_catalog_names_honour_their_schema(server, peer):
    """A user table named like a catalog relation never answers for it, nor
    the other way round; information_schema holds no relations here."""
    setup = ["CREATE TABLE columns (a int)", "INSERT INTO columns VALUES (7)",
             "CREATE SCHEMA other_schema"]
    with connect(server.dsn) as ours, connect(peer.dsn()) as theirs:
        for conn in (ours, theirs):
            for sql in setup:
                conn.execute(sql)
        # Both servers answer these alike.
        for sql in ["SELECT a FROM columns", "SELECT a FROM public.columns",
                    "SELECT typname FROM pg_catalog.pg_type WHERE typname = 'int4'",
                    "SELECT * FROM other_schema.pg_type", "SELECT * FROM public.pg_roles",
                    "SELECT * FROM pg_catalog.columns", "SELECT a FROM pg_catalog.columns"]:
            got = outcome(ours, sql)
            if not isinstance(got, tuple):
                got = ours.execute(sql).fetchall()
                assert got == theirs.execute(sql).fetchall(), sql
            else:
                assert got == outcome(theirs, sql), sql
        for sql in ["SELECT * FROM other_schema.pg_type", "SELECT a FROM pg_catalog.columns"]:
            assert outcome(ours, sql)[0] == "42P01", sql
        # PostgreSQL has information_schema.columns; this server has none,
        # and must not read the user table in its place.
        assert outcome(ours, "SELECT * FROM information_schema.columns") == (
            "42P01", 'relation "information_schema.columns" does not exist')
        for conn in (ours, theirs):
            conn.execute("DROP TABLE columns")
            conn.execute("DROP SCHEMA other_schema")


def test_temporary_tables_are_private_to_their_session(server, peer):
    setup = ["CREATE TEMP TABLE tmp_secret (id int PRIMARY KEY, v text)",
             "INSERT INTO tmp_secret VALUES (1, 'x')"]
    listed = "SELECT tablename FROM pg_tables WHERE tablename = 'tmp_secret'"
    with connect(server.dsn) as a, connect(server.dsn) as b, \
            connect(peer.dsn()) as pa, connect(peer.dsn()) as pb:
        for conn in (a, pa):
            for sql in setup:
                conn.execute(sql)
        # Another session of the same role neither reads, writes, empties,
        # copies nor drops it, as on PostgreSQL.
        for sql in ["SELECT * FROM tmp_secret", "INSERT INTO tmp_secret VALUES (2, 'y')",
                    "UPDATE tmp_secret SET v = 'z'", "DELETE FROM tmp_secret",
                    "TRUNCATE tmp_secret", "COPY tmp_secret TO STDOUT", "DROP TABLE tmp_secret"]:
            got = outcome(b, sql)
            assert got == outcome(pb, sql), sql
            assert got[0] == "42P01", (sql, got)
        assert b.execute(listed).fetchall() == []
        assert a.execute(listed).fetchall() == [("tmp_secret",)]
        # The collection keeps the name while the session lives: another
        # session cannot take it (PostgreSQL would let it), nor reach the rows.
        for sql in ["CREATE TEMP TABLE tmp_secret (a int)", "CREATE TABLE tmp_secret (a int)"]:
            assert outcome(b, sql) == ("42P07", 'relation "tmp_secret" already exists'), sql
        assert a.execute("SELECT id, v FROM tmp_secret").fetchall() == [(1, "x")]
    # The table went with its session: the name comes free once the closed
    # session has dropped it (a bounded wait for that, nothing timed).
    with connect(server.dsn) as c:
        for _ in range(200):
            got = outcome(c, "CREATE TABLE tmp_secret (id int PRIMARY KEY, v text)")
            if got == "CREATE TABLE":
                break
            assert got == ("42P07", 'relation "tmp_secret" already exists'), got
            time.sleep(0.05)
        assert got == "CREATE TABLE"
        assert c.execute("SELECT count(*) FROM tmp_secret").fetchone() == (0,)
        c.execute("DROP TABLE tmp_secret")


def test_temporary_tables_left_at_a_stop_are_dropped_at_the_next_start(tmp_path):
    s = start_pg_server(tmp_path / "pgdata")
    conn = connect(s.dsn)
    conn.execute("CREATE TEMP TABLE tmp_kept (id int PRIMARY KEY)")
    conn.execute("INSERT INTO tmp_kept VALUES (1)")
    s.stop()
    conn.close()
    s = start_pg_server(tmp_path / "pgdata")
    try:
        with connect(s.dsn) as c:
            assert outcome(c, "CREATE TABLE tmp_kept (id int PRIMARY KEY)") == "CREATE TABLE"
            assert c.execute("SELECT count(*) FROM tmp_kept").fetchone() == (0,)
    finally:
        s.stop()
