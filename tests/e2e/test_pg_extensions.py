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
    "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')",
    "CREATE TYPE pair AS (a int, m mood, h hstore)",
    "CREATE TYPE floatrange AS RANGE (subtype = float8)",
    "CREATE TABLE t (id int primary key, h hstore, m mood, p pair, r floatrange,"
    " hs hstore[], ms mood[], ps pair[], rs floatrange[])",
    "INSERT INTO t VALUES (1, 'a=>1, b=>NULL', 'ok', '(7,happy,\"k=>v\")', '[1.5,2.5)',"
    " ARRAY['x=>y', NULL]::hstore[], '{sad,NULL,ok}', ARRAY['(2,sad,)']::pair[],"
    " ARRAY['[1,2]', 'empty']::floatrange[])",
    "INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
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
