"""Who may log in and what a login may reach, through PgServer with Debian's
psql and psycopg 3: table ownership between two ordinary roles, the names
the document store keeps for itself, names of other databases, SET ROLE,
and start-up answers that tell a peer nothing of which roles exist. Where
PostgreSQL 15 answers the same statement, its answer is compared."""
import time

import bson
import psycopg
import pytest

from conftest_pg import (oracle, pg_server_module, psql, start_pg_server,  # noqa: F401
                         temporary_leftovers)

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
        # The name is not taken from another session: it makes a temporary
        # table and a permanent one of that name, as on PostgreSQL, and the
        # holder's rows stay where they were.
        for sql in ["CREATE TEMP TABLE tmp_secret (a int)", "CREATE TABLE tmp_secret (a int)"]:
            got = outcome(b, sql)
            assert got == outcome(pb, sql) == "CREATE TABLE", (sql, got)
        assert a.execute("SELECT id, v FROM tmp_secret").fetchall() == [(1, "x")]
        for conn in (b, pb):
            conn.execute("DROP TABLE tmp_secret")  # the temporary one, then
            conn.execute("DROP TABLE tmp_secret")  # the permanent one
    with connect(server.dsn) as c:
        assert outcome(c, "SELECT * FROM tmp_secret")[0] == "42P01"


def test_temporary_tables_left_at_a_stop_are_dropped_at_the_next_start(tmp_path):
    s = start_pg_server(tmp_path / "pgdata")
    conn = connect(s.dsn)
    conn.execute("CREATE TEMP TABLE tmp_kept (id int PRIMARY KEY)")
    conn.execute("INSERT INTO tmp_kept VALUES (1)")
    s.stop()
    conn.close()
    colls, entries, types = temporary_leftovers(tmp_path / "pgdata")
    assert len(colls) == len(entries) == len(types) == 1
    s = start_pg_server(tmp_path / "pgdata")
    try:
        with connect(s.dsn) as c:
            assert outcome(c, "CREATE TABLE tmp_kept (id int PRIMARY KEY)") == "CREATE TABLE"
            assert c.execute("SELECT count(*) FROM tmp_kept").fetchone() == (0,)
    finally:
        s.stop()
    assert temporary_leftovers(tmp_path / "pgdata") == ([], [], [])


def test_temporary_tables_of_an_older_store_are_dropped_at_the_start(tmp_path):
    """Stores written before temporary tables had names of their own keep
    them under the table's name; the start drops those too."""
    storage = pytest.importorskip("_morvalen_storage")
    path = tmp_path / "old"
    s = start_pg_server(path)
    with connect(s.dsn) as conn:
        conn.execute("CREATE TABLE old_tmp (id int PRIMARY KEY, v text)")
        conn.execute("INSERT INTO old_tmp VALUES (1, 'left')")
        conn.execute("CREATE TABLE old_kept (id int PRIMARY KEY)")
    s.stop()
    store = storage.CoreStorage(str(path))
    id_bytes = bson.encode({"v": "old_tmp"})
    doc = bson.decode(store.find_by_id("postgres", "__sql_catalog__", id_bytes))
    doc["temp"] = True
    assert store.replace_by_id("postgres", "__sql_catalog__", id_bytes, bson.encode(doc))
    del store
    s = start_pg_server(path)
    try:
        with connect(s.dsn) as conn:
            assert outcome(conn, "SELECT * FROM old_tmp")[0] == "42P01"
            assert outcome(conn, "CREATE TABLE old_tmp (id int PRIMARY KEY)") == "CREATE TABLE"
            assert conn.execute("SELECT count(*) FROM old_tmp").fetchone() == (0,)
            assert conn.execute("SELECT count(*) FROM old_kept").fetchone() == (0,)
    finally:
        s.stop()


def results(conn, sql):
    """The command tag and rows, or (SQLSTATE, message)."""
    try:
        cur = conn.execute(sql)
    except psycopg.Error as e:
        return (e.sqlstate, e.diag.message_primary)
    return (cur.statusmessage, cur.fetchall() if cur.description else None)


def run_on_both(steps, ours, theirs):
    """Runs each (session, statement) step on this server and on
    PostgreSQL, and returns the steps whose answers differ."""
    differ = []
    for who, sql in steps:
        got, want = results(ours[who], sql), results(theirs[who], sql)
        if got != want:
            differ.append((who, sql, got, want))
    return differ


# Two sessions, a and b, of the same role; every answer is PostgreSQL's.
SHARED_NAME_STEPS = [
    # Both take the same temporary name; each reads and writes its own.
    ("a", "CREATE TEMP TABLE twin (id int PRIMARY KEY, v text)"),
    ("b", "CREATE TEMP TABLE twin (id int PRIMARY KEY, v text, w int)"),
    ("a", "INSERT INTO twin VALUES (1, 'a')"),
    ("b", "INSERT INTO twin VALUES (1, 'b', 2)"),
    ("a", "SELECT * FROM twin"),
    ("b", "SELECT * FROM twin"),
    ("a", "UPDATE twin SET v = 'a2'"),
    ("b", "SELECT v FROM twin"),
    ("a", "UPDATE twin SET id = 2 WHERE id = 1"),
    ("a", "UPDATE twin SET id = 1 WHERE id = 2 RETURNING *"),
    ("b", "SELECT v, count(*) FROM twin GROUP BY v"),
    ("a", "BEGIN"),
    ("a", "SAVEPOINT s"),
    ("a", "INSERT INTO twin VALUES (3, 'sp')"),
    ("a", "ROLLBACK TO SAVEPOINT s"),
    ("a", "COMMIT"),
    ("a", "SELECT * FROM twin"),
    ("a", "CREATE TEMP TABLE made AS SELECT 1 AS a, 'x'::text AS b"),
    ("b", "CREATE TEMP TABLE made AS SELECT 1 AS a, 'y'::text AS b"),
    ("a", "SELECT t.v, m.b FROM twin t JOIN made m ON t.id = m.a"),
    ("b", "SELECT t.v, m.b FROM twin t JOIN made m ON t.id = m.a"),
    ("a", "DELETE FROM made"),
    ("b", "SELECT * FROM made"),
    ("b", "TRUNCATE made"),
    ("a", "INSERT INTO made VALUES (2, 'z')"),
    ("a", "SELECT * FROM made"),
    ("a", "DROP TABLE made"),
    ("b", "DROP TABLE made"),
    ("a", "CREATE TEMP TABLE uniq (a int UNIQUE, b int)"),
    ("b", "CREATE TEMP TABLE uniq (a int UNIQUE, b int)"),
    ("a", "INSERT INTO uniq VALUES (1, 1)"),
    ("b", "INSERT INTO uniq VALUES (1, 2)"),
    ("a", "INSERT INTO uniq VALUES (1, 3)"),
    ("b", "SELECT * FROM uniq"),
    ("a", "DROP TABLE uniq"),
    ("b", "DROP TABLE uniq"),
    ("a", "CREATE TEMP TABLE twin (id int)"),
    ("a", "CREATE TEMP TABLE IF NOT EXISTS twin (id int)"),
    # A permanent table beside them: its owner session's own temporary
    # table comes first, the other sessions see the permanent one.
    ("b", "CREATE TABLE twin (id int PRIMARY KEY, v text)"),
    ("b", "CREATE TABLE twin (id int)"),
    ("b", "SELECT * FROM twin"),
    ("a", "SELECT * FROM twin"),
    ("a", "SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename = 'twin'"),
    ("a", "DROP TABLE twin"),
    ("a", "SELECT * FROM twin"),
    ("a", "INSERT INTO twin VALUES (5, 'perm')"),
    ("b", "SELECT * FROM twin"),
    ("b", "DROP TABLE twin"),
    ("b", "SELECT * FROM twin"),
    # A temporary table made and rolled back leaves the permanent one in view.
    ("a", "BEGIN"),
    ("a", "CREATE TEMP TABLE twin (x int)"),
    ("a", "INSERT INTO twin VALUES (9)"),
    ("a", "SELECT * FROM twin"),
    ("a", "ROLLBACK"),
    ("a", "SELECT * FROM twin"),
    ("b", "DROP TABLE twin"),
    # Savepoints put a temporary table back as it was, keys and all, or
    # take it away with nothing left to stand in the name's way.
    ("a", "BEGIN"),
    ("a", "SAVEPOINT s"),
    ("a", "CREATE TEMP TABLE kept_back (id int PRIMARY KEY)"),
    ("a", "ROLLBACK TO SAVEPOINT s"),
    ("a", "CREATE TEMP TABLE kept_back (id int PRIMARY KEY, u int UNIQUE)"),
    ("a", "INSERT INTO kept_back VALUES (1, 1)"),
    ("a", "SAVEPOINT t"),
    ("a", "DROP TABLE kept_back"),
    ("a", "ROLLBACK TO SAVEPOINT t"),
    ("a", "INSERT INTO kept_back VALUES (2, 1)"),
    ("a", "ROLLBACK TO SAVEPOINT t"),
    ("a", "SELECT * FROM kept_back"),
    ("a", "COMMIT"),
    ("a", "SELECT * FROM kept_back"),
    ("a", "DROP TABLE kept_back"),
    # Serial columns: the temporary table's sequence is its own.
    ("b", "CREATE TABLE counted (id serial PRIMARY KEY, v text)"),
    ("b", "INSERT INTO counted (v) VALUES ('p1'), ('p2')"),
    ("a", "CREATE TEMP TABLE counted (id serial PRIMARY KEY, v text)"),
    ("a", "INSERT INTO counted (v) VALUES ('t1')"),
    ("b", "INSERT INTO counted (v) VALUES ('p3')"),
    ("a", "SELECT * FROM counted"),
    ("a", "SELECT v FROM counted ORDER BY id DESC"),
    ("b", "SELECT v FROM counted ORDER BY id DESC"),
    ("b", "SELECT * FROM counted ORDER BY id"),
    ("a", "DROP TABLE counted"),
    ("a", "DROP TABLE counted"),
    # Its row type is the session's alone, as its name is.
    ("a", "CREATE TEMP TABLE only_a (id int PRIMARY KEY)"),
    ("a", "SELECT 'only_a'::regclass::text"),
    ("a", "SELECT NULL::only_a IS NULL"),
    ("b", "SELECT 'only_a'::regclass"),
    ("b", "SELECT NULL::only_a"),
    ("b", "CREATE TYPE only_a AS ENUM ('x')"),
    ("b", "DROP TYPE only_a"),
    # Keys between a temporary and a permanent table are refused.
    ("b", "CREATE TABLE lasting (id int PRIMARY KEY)"),
    ("a", "CREATE TEMP TABLE points_out (id int REFERENCES lasting)"),
    ("a", "CREATE TABLE points_in (id int REFERENCES only_a)"),
    ("a", "CREATE TEMP TABLE points_along (id int REFERENCES only_a)"),
    ("a", "INSERT INTO points_along VALUES (1)"),
    ("a", "INSERT INTO only_a VALUES (1)"),
    ("a", "INSERT INTO points_along VALUES (1)"),
    ("a", "DELETE FROM only_a"),
    ("a", "DROP TABLE points_along"),
    ("b", "DROP TABLE lasting"),
    # A permanent table's key names the permanent table even where the
    # session's temporary one hides it, and the temporary one's rows are
    # no permanent table's business.
    ("b", "CREATE TABLE fp (id int PRIMARY KEY)"),
    ("b", "CREATE TABLE fc (id int PRIMARY KEY, p int REFERENCES fp ON DELETE CASCADE)"),
    ("b", "INSERT INTO fp VALUES (1)"),
    ("b", "INSERT INTO fc VALUES (1, 1)"),
    ("a", "CREATE TEMP TABLE fp (id int PRIMARY KEY)"),
    ("a", "INSERT INTO fp VALUES (1), (2)"),
    ("a", "DELETE FROM fp WHERE id = 1"),
    ("a", "INSERT INTO fc VALUES (2, 1)"),
    ("a", "INSERT INTO fc VALUES (3, 2)"),
    ("a", "TRUNCATE fp"),
    ("a", "INSERT INTO fp VALUES (1)"),
    ("a", "TRUNCATE fp CASCADE"),
    ("b", "SELECT * FROM fc ORDER BY id"),
    ("a", "DROP TABLE fp"),
    ("a", "DELETE FROM fp WHERE id = 1"),
    ("b", "SELECT * FROM fc ORDER BY id"),
    ("b", "DROP TABLE fc, fp"),
]


def test_sessions_share_temporary_names(server, peer):
    with connect(server.dsn) as a, connect(server.dsn) as b, \
            connect(peer.dsn()) as pa, connect(peer.dsn()) as pb:
        assert run_on_both(SHARED_NAME_STEPS, {"a": a, "b": b}, {"a": pa, "b": pb}) == []


def test_copy_reaches_the_sessions_own_temporary_table(server):
    """COPY in both directions goes to the session's temporary table, not
    to the permanent one of the same name."""
    with connect(server.dsn) as a, connect(server.dsn) as b:
        b.execute("CREATE TABLE copied (id int PRIMARY KEY, v text)")
        b.execute("INSERT INTO copied VALUES (1, 'perm')")
        a.execute("CREATE TEMP TABLE copied (id int PRIMARY KEY, v text)")
        with a.cursor().copy("COPY copied FROM STDIN") as copy:
            copy.write_row((7, "temp"))
        with a.cursor().copy("COPY copied TO STDOUT") as copy:
            assert [bytes(row) for row in copy] == [b"7\ttemp\n"]
        assert b.execute("SELECT * FROM copied").fetchall() == [(1, "perm")]
        # The session lists both, each under its own schema.
        listed = "SELECT schemaname FROM pg_tables WHERE tablename = 'copied' ORDER BY 1"
        assert a.execute(listed).fetchall() == [("pg_temp_1",), ("public",)]
        assert b.execute(listed).fetchall() == [("public",)]
        a.execute("DROP TABLE copied")
        b.execute("DROP TABLE copied")


def test_temporary_tables_go_when_their_session_ends(tmp_path):
    s = start_pg_server(tmp_path / "pgdata")
    try:
        with connect(s.dsn) as c:
            conn = connect(s.dsn)
            pid = conn.info.backend_pid
            conn.execute("CREATE TEMP TABLE tmp_gone (id serial PRIMARY KEY, v text)")
            conn.execute("INSERT INTO tmp_gone (v) VALUES ('x')")
            conn.close()
            # The session is listed until it has dropped its tables (a
            # bounded wait for that, nothing timed).
            listed = "SELECT count(*) FROM pg_stat_activity WHERE pid = %s"
            for _ in range(200):
                if c.execute(listed, (pid,)).fetchone() == (0,):
                    break
                time.sleep(0.05)
            assert c.execute(listed, (pid,)).fetchone() == (0,)
    finally:
        s.stop()
    assert temporary_leftovers(tmp_path / "pgdata") == ([], [], [])
