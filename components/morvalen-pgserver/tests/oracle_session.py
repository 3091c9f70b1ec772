#!/usr/bin/python3
"""By-hand re-check of the session messages against PostgreSQL 15.

Starts the oracle (tests/oracle/pg_oracle.py), sends each case through
psycopg and prints the SQLSTATE and message PostgreSQL answers, beside the
text that session_messages_test.cpp expects. Exits 1 on any difference.

    /usr/bin/python3 components/morvalen-pgserver/tests/oracle_session.py
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

import psycopg  # noqa: E402
from pg_oracle import PgOracle, available  # noqa: E402

# (client_encoding or None, query bytes, expected SQLSTATE, expected message)
CASES = [
    (None, b"SELECT '\xff'", "22021", 'invalid byte sequence for encoding "UTF8": 0xff'),
    # A cut sequence shows as many bytes as its first byte announces.
    (None, b"SELECT 'a\xe2\x82'", "22021",
     'invalid byte sequence for encoding "UTF8": 0xe2 0x82 0x27'),
    (None, b"SELECT 'a\xe2", "22021", 'invalid byte sequence for encoding "UTF8": 0xe2'),
    (None, b"SELECT '\xc0\xaf'", "22021", 'invalid byte sequence for encoding "UTF8": 0xc0 0xaf'),
    (None, b"SELECT '\xed\xa0\x80'", "22021",
     'invalid byte sequence for encoding "UTF8": 0xed 0xa0 0x80'),
    (None, b"SELECT '\xf4\x90\x80\x80'", "22021",
     'invalid byte sequence for encoding "UTF8": 0xf4 0x90 0x80 0x80'),
    (None, b"SELECT '\x80'", "22021", 'invalid byte sequence for encoding "UTF8": 0x80'),
    ("SQL_ASCII", b"SELECT '\xff'", "22021", 'invalid byte sequence for encoding "UTF8": 0xff'),
    ("LATIN1", b"SELECT chr(8364)", "22P05",
     'character with byte sequence 0xe2 0x82 0xac in encoding "UTF8" has no equivalent '
     'in encoding "LATIN1"'),
    ("LATIN9", b"SELECT chr(164)", "22P05",
     'character with byte sequence 0xc2 0xa4 in encoding "UTF8" has no equivalent '
     'in encoding "LATIN9"'),
    (None, b"SET client_encoding = 'klingon'", "22023",
     'invalid value for parameter "client_encoding": "klingon"'),
    (None, b"SET escape_string_warning = 'o'", "22023",
     'parameter "escape_string_warning" requires a Boolean value'),
    (None, b"SET idle_session_timeout = '2147483648'", "22023",
     'invalid value for parameter "idle_session_timeout": "2147483648"'),
    (None, b"SET idle_session_timeout = '-1'", "22023",
     '-1 ms is outside the valid range for parameter "idle_session_timeout" (0 .. 2147483647)'),
    (None, b"SET idle_session_timeout = 'soon'", "22023",
     'invalid value for parameter "idle_session_timeout": "soon"'),
]

STARTUP_REFUSALS = [
    ("MULE_INTERNAL", "conversion between MULE_INTERNAL and UTF8 is not supported"),
    ("klingon", 'invalid value for parameter "client_encoding": "klingon"'),
]

# LATIN1 text decodes byte for byte; the returned row shows the server saw U+00A4.
ROUNDTRIPS = [
    ("LATIN1", b"SELECT '\xa4'::text, ascii('\xa4')", ["\u00a4", 164]),
    ("LATIN9", b"SELECT ascii('\xa4')", [8364]),
]


def run_case(conn, encoding, query):
    with conn.cursor() as cur:
        if encoding:
            cur.execute(f"SET client_encoding = '{encoding}'".encode())
        try:
            cur.execute(query)
            return None, None
        except psycopg.Error as e:
            return e.sqlstate, e.diag.message_primary
        finally:
            conn.rollback()


def main():
    if not available():
        print("PostgreSQL 15 is not installed")
        return 2
    bad = 0
    with PgOracle() as pg:
        for encoding, query, code, message in CASES:
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                got_code, got_message = run_case(conn, encoding, query)
            ok = (got_code, got_message) == (code, message)
            bad += not ok
            print("ok " if ok else "BAD", encoding or "UTF8", query, got_code, got_message)
        for encoding, query, expected in ROUNDTRIPS:
            with psycopg.connect(pg.dsn(), autocommit=True) as conn:
                conn.execute(f"SET client_encoding = '{encoding}'".encode())
                row = list(conn.execute(query).fetchone())
            ok = row == expected
            bad += not ok
            print("ok " if ok else "BAD", encoding, query, row)
        # Start-up refusals: the form the session gives for every encoding
        # it does not convert.
        for name, message in STARTUP_REFUSALS:
            try:
                psycopg.connect(pg.dsn(), client_encoding=name).close()
                got = None
            except psycopg.OperationalError as e:
                got = str(e).split("FATAL:  ", 1)[-1].strip()
            ok = got == message
            bad += not ok
            print("ok " if ok else "BAD", "start-up", name, got)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
