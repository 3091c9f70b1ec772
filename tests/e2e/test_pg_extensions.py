"""User types and extensions through the extended protocol, beside
PostgreSQL 15: result values in text and binary format, with and without
prepared statements; parameters cast to a user type; and what a role
without SUPERUSER may not create.

User types get different OIDs on the two servers, so every OID in a
description or inside a binary value is read back as its type name
through the server's own pg_type before the two are compared."""
import struct

import psycopg
import pytest

from conftest_pg import pg_server_module, without_preload, oracle  # noqa: F401

SETUP = [
    "CREATE EXTENSION hstore",
    "CREATE TYPE \"Mood\" AS ENUM ('X')",
    "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')",
    "CREATE TYPE pair AS (a int, m mood, h hstore)",
    "CREATE TYPE floatrange AS RANGE (subtype = float8)",
    "CREATE TABLE t (id int primary key, h hstore, m mood, p pair, r floatrange,"
    " hs hstore[], ms mood[], ps pair[], rs floatrange[])",
    "INSERT INTO t VALUES (1, 'a=>1, b=>NULL', 'ok', '(7,happy,\"k=>v\")', '[1.5,2.5)',"
    " ARRAY['x=>y', NULL]::hstore[], '{sad,NULL,ok}', ARRAY['(2,sad,)']::pair[],"
    " ARRAY['[1,2]', 'empty']::floatrange[])",
    "INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
    "CREATE TABLE many (id int primary key, m mood, h hstore, p pair)",
    "INSERT INTO many SELECT i, 'happy', ('n=>' || i)::hstore, '(1,sad,)' FROM generate_series(1, 3000) i",
]
USER_TYPES = ["hstore", "mood", "pair", "floatrange", "floatmultirange"]


def connect(dsn):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10)


class Server:
    """One server loaded with SETUP, and its user types' OIDs by name."""

    def __init__(self, dsn, reset):
        self.dsn = dsn
        with connect(dsn) as conn:
            if reset:
                conn.execute("DROP SCHEMA public CASCADE")
                conn.execute("CREATE SCHEMA public")
                conn.execute("DROP EXTENSION IF EXISTS hstore")
            for sql in SETUP:
                conn.execute(sql)
            self.names = {}
            for name in USER_TYPES:
                oid, array = conn.execute(
                    "SELECT oid, typarray FROM pg_type WHERE typname = %s", (name,)).fetchone()
                self.names[oid] = name
                self.names[array] = "_" + name
            self.names[conn.execute("SELECT 't'::regclass::oid").fetchone()[0]] = "t"

    def type_name(self, oid):
        return self.names.get(oid, oid)

    def readable(self, value):
        """A binary value with every user-type OID in it replaced by the
        type's name."""
        if isinstance(value, (tuple, list)):
            return type(value)(self.readable(v) for v in value)
        if not isinstance(value, (bytes, bytearray, memoryview)):
            return value
        out = bytes(value)
        for oid, name in self.names.items():
            out = out.replace(struct.pack(">I", oid), b"<" + name.encode() + b">")
        return out


@pytest.fixture(scope="module")
def servers(pg_server_module, oracle):  # noqa: F811
    with without_preload():
        theirs = Server(oracle.dsn(), True)
    return Server(pg_server_module.dsn, False), theirs


def outcome(server, sql, params=None, binary=False, prepare=False):
    """The column types and rows of a query, or its SQLSTATE and message."""
    with connect(server.dsn) as conn:
        try:
            cur = conn.execute(sql, params, binary=binary, prepare=prepare)
        except psycopg.Error as e:
            return e.sqlstate, e.diag.message_primary
        types = [server.type_name(d.type_code) for d in cur.description]
        rows = [tuple(server.readable(v) for v in row) for row in cur.fetchall()]
        return types, rows


def both(servers, *args, **kwargs):
    ours, theirs = servers
    with without_preload():
        expected = outcome(theirs, *args, **kwargs)
    return outcome(ours, *args, **kwargs), expected


RESULT_CASES = [
    "SELECT h, m, p, r FROM t ORDER BY id",
    "SELECT hs, ms, ps, rs FROM t ORDER BY id",
    "SELECT 'a=>1'::hstore, 'ok'::mood, '(1,ok,)'::pair FROM t ORDER BY id",
    "SELECT '{[1,2), [3,4]}'::floatmultirange",
    "SELECT ROW(1, 'ok'::mood, 'a=>1'::hstore)",
    "SELECT ROW(id, m, h) FROM t ORDER BY id",
    "SELECT ROW(p, ms) FROM t ORDER BY id",
    "SELECT 'mood'::regtype, 'pair[]'::regtype, 't'::regclass FROM t ORDER BY id",
    "SELECT array_agg(m ORDER BY id), max(h::text) FROM t",
    # Enough rows that they are sent while the statement is still pulled.
    "SELECT id, m, h, p, 'mood'::regtype FROM many ORDER BY id",
    "SELECT 'a=>1, b=>NULL'::hstore, 'happy'::mood",
    "SELECT '(1,sad,\"a=>b\")'::pair, '(,1e300]'::floatrange",
    "SELECT ARRAY['a=>b']::hstore[], '{happy,sad}'::mood[]",
]


@pytest.mark.parametrize("sql", RESULT_CASES)
def test_user_type_results_in_both_formats(servers, sql):
    for binary in (False, True):
        for prepare in (False, True):
            got, expected = both(servers, sql, binary=binary, prepare=prepare)
            assert got == expected, (sql, binary, prepare)


def test_copy_to_binary_of_user_types(servers):
    """COPY TO in binary carries the same values; the header's flags and
    the OIDs inside values are compared by name."""
    def copied(server):
        with connect(server.dsn) as conn:
            with conn.cursor().copy("COPY t (id, h, m, p, r, ms) TO STDOUT (FORMAT binary)") as cp:
                data = b"".join(bytes(block) for block in cp)
        return server.readable(data)

    ours, theirs = servers
    with without_preload():
        expected = copied(theirs)
    assert copied(ours) == expected


PARAM_CASES = [
    ("SELECT %s::mood", ("ok",)),
    ("SELECT %s::mood", ("x",)),
    ("SELECT %s::MOOD, %s::mood IS NULL", ("happy", None)),
    ("SELECT %b::mood", ("sad",)),
    ("SELECT %s::mood[]", (["ok", "sad"],)),
    ("SELECT %s::mood[]", (["ok", "nope"],)),
    ("SELECT %s::pair", ('(1,ok,"a=>1")',)),
    ("SELECT %s::pair", ("(1,x,)",)),
    ("SELECT %s::floatrange", ("[1.5,2)",)),
    ("SELECT %s::floatrange", ("[2,1]",)),
    ("SELECT %s::floatmultirange", ("{[1,2), [3,4]}",)),
    ("SELECT %s::hstore", ("a=>1, b=>NULL",)),
    ("SELECT %s::hstore[]", ('{"a=>1",NULL}',)),
    ("SELECT id FROM t WHERE m = %s::mood AND h = %s::hstore", ("ok", "b=>NULL, a=>1")),
]


@pytest.mark.parametrize("sql,params", PARAM_CASES)
def test_parameters_cast_to_user_types(servers, sql, params):
    """A parameter cast to a user type takes the type: its values in both
    result formats, and the type's own errors for values it refuses."""
    for binary in (False, True):
        for prepare in (False, True):
            got, expected = both(servers, sql, params, binary=binary, prepare=prepare)
            assert got == expected, (sql, params, binary, prepare)


def described_and_bound(server):
    """Parse and Describe of `$1::<type>` (the parameter's and the
    column's type by name), then Bind of a text value and of the server's
    own binary form of it, both read back in text."""
    out = []
    with connect(server.dsn) as conn:
        pg = conn.pgconn
        for i, (type_name, text) in enumerate([("mood", b"ok"), ("mood[]", b"{happy,NULL}"),
                                               ("pair", b"(3,sad,)"), ("mood", b"x")]):
            name = f"user_type_{i}".encode()
            assert pg.prepare(name, f"SELECT $1::{type_name}".encode()).error_message == b""
            d = pg.describe_prepared(name)
            types = ([server.type_name(d.param_type(0))], [server.type_name(d.ftype(0))])
            results = []
            as_text = pg.exec_prepared(name, [text], result_format=1)
            results.append(as_text.error_field(ord("C")) or server.readable(as_text.get_value(0, 0)))
            if not as_text.error_message:
                again = pg.exec_prepared(name, [as_text.get_value(0, 0)], param_formats=[1])
                results.append(again.error_field(ord("C")) or again.get_value(0, 0))
            out.append((type_name, types, results))
    return out


def test_parse_describe_and_bind_of_user_type_parameters(servers):
    ours, theirs = servers
    with without_preload():
        expected = described_and_bound(theirs)
    got = described_and_bound(ours)
    assert got == expected
    assert got[0][1] == (["mood"], ["mood"])
    assert got[3][2] == [b"22P02"]


ROLE_STATEMENTS = [
    "CREATE EXTENSION postgis",
    "CREATE FUNCTION t_in(cstring) RETURNS t AS 'int4in' LANGUAGE internal IMMUTABLE STRICT",
    "CREATE TYPE t",
    "CREATE TYPE t (INPUT = int4in, OUTPUT = int4out)",
    "CREATE EXTENSION hstore",
    "SELECT 'a=>1'::hstore",
    "CREATE TYPE mood AS ENUM ('a')",
    "CREATE TYPE r AS RANGE (subtype = float8)",
    "CREATE TYPE c AS (x int, m mood)",
    "DROP EXTENSION hstore",
    "DROP TYPE c, r, mood",
]


def as_plain_role(dsn):
    """A role without SUPERUSER, made through the server and owning a
    database of its own (so PostgreSQL 15 lets it create there), runs the
    statements: command tags or SQLSTATE, message, detail and hint."""
    with connect(dsn) as conn:
        conn.execute("CREATE ROLE plain_user LOGIN PASSWORD 'plain-pw'")
        conn.execute("CREATE DATABASE plain_db OWNER plain_user")
    parts = dict(p.split("=", 1) for p in dsn.split())
    parts.update(user="plain_user", password="plain-pw", dbname="plain_db")
    out = []
    with connect(" ".join(f"{k}={v}" for k, v in parts.items())) as conn:
        assert conn.execute("SELECT current_user").fetchone() == ("plain_user",)
        for sql in ROLE_STATEMENTS:
            try:
                out.append((sql, conn.execute(sql).statusmessage))
            except psycopg.Error as e:
                out.append((sql, e.sqlstate, e.diag.message_primary, e.diag.message_detail,
                            e.diag.message_hint))
    return out


def test_what_a_role_without_superuser_may_create(servers):
    ours, theirs = servers
    with without_preload():
        expected = as_plain_role(theirs.dsn)
    got = as_plain_role(ours.dsn)
    assert got == expected
    refused = [row[0] for row in got if row[1] == "42501"]
    assert refused == ROLE_STATEMENTS[:4]
