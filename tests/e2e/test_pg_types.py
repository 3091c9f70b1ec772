"""User types, functions and extensions through PgServer, beside PostgreSQL 15.

The shared cases are scripts that psql runs statement by statement on both
servers; their transcripts (command tags, rows, errors with SQLSTATE,
message, detail and hint, notices) must be the same. The catalog rows
carry this server's own OIDs and are checked against fixed values."""
import subprocess

import psycopg

from conftest_pg import client_env, pg_server, without_preload, oracle  # noqa: F401
from conftest_pg import transcript as shared_transcript

def transcript(dsn, script, tmp_path):
    """The shared transcript without the statement position PostgreSQL adds
    to some errors."""
    return [line for line in shared_transcript(dsn, script, tmp_path)
            if not line.startswith("LINE ") and line.strip() != "^"]


def same(pg_server, oracle, script, tmp_path):  # noqa: F811
    with without_preload():
        subprocess.run(["psql", "-X", "-q", "-c",
                        "DROP SCHEMA public CASCADE; CREATE SCHEMA public; "
                        "DROP EXTENSION IF EXISTS hstore", oracle.dsn()],
                       check=True, capture_output=True, env=client_env())
        expected = transcript(oracle.dsn(), script, tmp_path)
    got = transcript(pg_server.dsn, script, tmp_path)
    assert got == expected
    return got


def connect(dsn):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10,
                           cursor_factory=psycopg.ClientCursor)


def test_enum_column_labels_and_drop_type_in_use(pg_server, oracle, tmp_path):  # noqa: F811
    out = same(pg_server, oracle, """
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TYPE mood AS ENUM ('x');
CREATE TABLE t (id int primary key, m mood);
INSERT INTO t VALUES (1, 'ok'), (2, 'happy'), (3, NULL);
INSERT INTO t VALUES (4, 'angry');
SELECT id, m FROM t ORDER BY id;
SELECT id FROM t WHERE m = 'happy';
DROP TYPE mood;
DROP TABLE t;
DROP TYPE mood;
DROP TYPE mood;
DROP TYPE IF EXISTS mood;
""", tmp_path)
    assert any("22P02" in line for line in out)
    assert any("2BP01" in line for line in out)


def test_composite_and_range_types(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TYPE pair AS (a int, b text);
CREATE TYPE pair AS (x int);
CREATE TYPE floatrange AS RANGE (subtype = float8);
CREATE TABLE t (id int);
DROP TYPE t;
DROP TYPE pair, floatrange;
DROP TYPE pair;
""", tmp_path)


def test_hstore_text_output(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE EXTENSION hstore;
CREATE EXTENSION IF NOT EXISTS hstore;
CREATE EXTENSION hstore;
SELECT 'a=>1, b=>NULL'::hstore;
SELECT 'b=>2,a=>"x y", c=>""'::hstore;
CREATE TABLE h (id int primary key, tags hstore);
INSERT INTO h VALUES (1, 'k=>v, n=>NULL'), (2, NULL);
SELECT id, tags FROM h ORDER BY id;
DROP EXTENSION hstore;
DROP TABLE h;
DROP EXTENSION hstore;
DROP EXTENSION IF EXISTS hstore;
""", tmp_path)


def test_functions_and_base_types(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal IMMUTABLE STRICT;
CREATE FUNCTION t_out(t) RETURNS cstring AS 'int4out' LANGUAGE internal IMMUTABLE STRICT;
CREATE TYPE t (INPUT = t_in, OUTPUT = t_out);
CREATE TYPE t (INPUT = t_in, OUTPUT = t_out);
DROP FUNCTION t_in(cstring);
DROP TYPE t;
DROP FUNCTION IF EXISTS nosuch;
DROP FUNCTION nosuch(int4);
DROP TYPE t CASCADE;
""", tmp_path)


def test_drop_type_used_by_functions(pg_server, oracle, tmp_path):  # noqa: F811
    # A function whose signature names an enum, composite or range type (or
    # its array) keeps the type from being dropped; CASCADE drops the
    # function with it.
    same(pg_server, oracle, """
CREATE TYPE mood AS ENUM ('sad', 'ok');
CREATE TYPE pair AS (a int, b text);
CREATE TYPE floatrange AS RANGE (subtype = float8);
CREATE FUNCTION m_out(mood) RETURNS cstring AS 'int4out' LANGUAGE internal IMMUTABLE STRICT;
CREATE FUNCTION p_in(cstring) RETURNS pair AS 'int4in' LANGUAGE internal IMMUTABLE STRICT;
CREATE FUNCTION r_out(floatrange[]) RETURNS cstring AS 'int4out' LANGUAGE internal IMMUTABLE STRICT;
DROP TYPE mood;
DROP TYPE pair;
DROP TYPE floatrange;
DROP TYPE mood CASCADE;
DROP FUNCTION m_out(mood);
DROP TYPE pair CASCADE;
DROP TYPE floatrange CASCADE;
DROP FUNCTION p_in(cstring);
DROP FUNCTION r_out(floatrange[]);
""", tmp_path)


def test_catalog_rows(pg_server):  # noqa: F811
    with connect(pg_server.dsn) as conn:
        conn.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
        conn.execute("CREATE TYPE floatrange AS RANGE (subtype = float8)")
        conn.execute("CREATE EXTENSION hstore")
        q = lambda sql: conn.execute(sql).fetchall()  # noqa: E731
        assert q("SELECT typname, typdelim FROM pg_type WHERE typname = 'box'") == [("box", ";")]
        assert q("SELECT oid, typarray FROM pg_type WHERE typname = 'mood'") == [(65000, 165000)]
        assert q("SELECT enumlabel, enumsortorder FROM pg_enum WHERE enumtypid = 65000") == [
            ("sad", 1.0), ("ok", 2.0), ("happy", 3.0)]
        assert q("SELECT rngsubtype, rngmultitypid FROM pg_range WHERE rngtypid = 69000") == [
            (701, 269000)]
        assert q("SELECT typname FROM pg_type WHERE oid = 269000") == [("floatmultirange",)]
        assert q("SELECT extname, oid, extversion FROM pg_extension") == [
            ("plpgsql", 13826, "1.0"), ("hstore", 13827, "1.8")]
        assert q("SELECT oid FROM pg_type WHERE typname = 'hstore'") == [(71000,)]
        # Reading an enum column back without parameters.
        conn.execute("CREATE TABLE t (id int primary key, m mood)")
        conn.execute("INSERT INTO t VALUES (1, 'sad'), (2, 'happy')")
        assert q("SELECT m FROM t ORDER BY id") == [("sad",), ("happy",)]


def test_parameters_beside_postgres(pg_server, oracle):  # noqa: F811
    """Enum and hstore values bound as parameters of the extended protocol,
    on both servers."""
    def session(dsn, reset):
        with connect_extended(dsn) as conn:
            if reset:
                conn.execute("DROP SCHEMA public CASCADE")
                conn.execute("CREATE SCHEMA public")
                conn.execute("DROP EXTENSION IF EXISTS hstore")
            conn.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
            conn.execute("CREATE EXTENSION hstore")
            conn.execute("CREATE TABLE t (id int primary key, m mood, h hstore)")
            conn.execute("INSERT INTO t VALUES (%s, %s, %s)", (1, "ok", "a=>1, b=>NULL"))
            conn.execute("INSERT INTO t VALUES (%s, %s, %s)", (2, "happy", None))
            try:
                conn.execute("INSERT INTO t VALUES (%s, %s, NULL)", (3, "angry"))
                bad = None
            except psycopg.Error as e:
                bad = (e.sqlstate, e.diag.message_primary)
            text = conn.execute("SELECT id, m, h FROM t WHERE m = %s", ("ok",)).fetchall()
            rows = conn.execute("SELECT id, m, h FROM t ORDER BY id").fetchall()
            refused = None
            try:
                conn.execute("DROP TYPE mood")
            except psycopg.Error as e:
                refused = (e.sqlstate, e.diag.message_primary, e.diag.message_detail)
            return bad, text, rows, refused

    with without_preload():
        expected = session(oracle.dsn(), True)
    got = session(pg_server.dsn, False)
    assert got == expected
    assert got[0][0] == "22P02"
    assert got[3][0] == "2BP01"


def connect_extended(dsn):
    """Autocommit, values bound as parameters of the extended protocol."""
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10)
