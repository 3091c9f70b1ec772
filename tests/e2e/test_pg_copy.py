"""COPY FROM STDIN, COPY TO STDOUT and CREATE TABLE AS through PgServer,
beside PostgreSQL 15: the same data loads the same rows (or fails with the
same SQLSTATE) on both, and psql's \\copy files written by one load on the
other and come back byte for byte."""
import contextlib
import datetime
import struct
import subprocess

import psycopg
import pytest
from psycopg import pq

from conftest_pg import (CLIENT_TIMEOUT, client_env, oracle, pg_server,  # noqa: F401
                         pg_server_module, without_preload)


def connect(dsn):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10)


def reset(dsn, ddl):
    with connect(dsn) as conn:
        conn.execute("DROP TABLE IF EXISTS t")
        conn.execute(ddl)


def copy_in(dsn, ddl, copy, data):
    """Runs COPY FROM STDIN of `data` into a fresh table made by `ddl`: the
    error it fails with, or None."""
    reset(dsn, ddl)
    with connect(dsn) as conn:
        try:
            with conn.cursor() as cur:
                with cur.copy(copy) as c:
                    c.write(data)
        except psycopg.Error as e:
            return e
    return None


def load(dsn, ddl, copy, data):
    """The table's rows after COPY FROM STDIN of `data` (as text, in column
    order), or the SQLSTATE of its failure."""
    error = copy_in(dsn, ddl, copy, data)
    if error is not None:
        return error.sqlstate
    with connect(dsn) as conn:
        return conn.execute("SELECT * FROM t").fetchall()


def count(conn):
    return len(conn.execute("SELECT * FROM t").fetchall())


def on_oracle(oracle, fn):  # noqa: F811
    with without_preload():
        return fn(oracle.dsn())


COPY_CASES = [
    # (table, COPY statement, data)
    ("a text, b text, c text", "COPY t FROM STDIN", b"a\t\\N\t\n"),
    ("a text", "COPY t FROM STDIN", b"\\x41\\x4\n\\xZ\nend\\\n"),
    ("a text", "COPY t FROM STDIN", b"\\\\N\n\\N\n\\101\\1010\n"),
    ("a text, b text", "COPY t FROM STDIN", b"a\tb\n\\.\nc\td\n"),
    ("a text", "COPY t FROM STDIN", b"x\r\ny\r\n"),
    ("a text", "COPY t FROM STDIN", b"x\n\ny\n"),
    ("a text, b text", "COPY t FROM STDIN", b"x\n"),
    ("a int, b int", "COPY t FROM STDIN", b"1\t2\t3\n"),
    ("a int", "COPY t FROM STDIN", b" 42 \n"),
    ("a int", "COPY t FROM STDIN", b"4.0\n"),
    ("a int", "COPY t FROM STDIN", b"\n"),
    ("a smallint", "COPY t FROM STDIN", b"40000\n"),
    ("a bigint", "COPY t FROM STDIN", b"-9223372036854775808\n"),
    ("a boolean", "COPY t FROM STDIN", b"TRUE\n f \nyes\nOFF\n"),
    ("a boolean", "COPY t FROM STDIN", b"maybe\n"),
    ("a real", "COPY t FROM STDIN", b"0.1\n1e39\n"),
    ("a float8", "COPY t FROM STDIN", b"1.5\n-Infinity\n 2e-3 \n"),
    ("a float8", "COPY t FROM STDIN",
     b"-0\n.5\n5.\n+2.5E+3\n0.1e-2\n1e-310\n0x1p3\n" + b"1" + b"0" * 300 + b".5\n"),
    ("a float8", "COPY t FROM STDIN", b"1e400\n"),
    ("a float8", "COPY t FROM STDIN", b"1e-400\n"),
    ("a float8", "COPY t FROM STDIN", b"1.5e\n"),
    ("a float8", "COPY t FROM STDIN", b"1_0\n"),
    ("a real", "COPY t FROM STDIN", b"1e-50\n"),
    ("a numeric", "COPY t FROM STDIN", b"1.50\n-0.001\n"),
    ("a text, b text, c text", "COPY t FROM STDIN (FORMAT csv)", b'"a""b",,""\n'),
    ("a text, b text", "COPY t FROM STDIN (FORMAT csv)", b'"x\ny",z\n'),
    ("a int, b int", "COPY t FROM STDIN (FORMAT csv)", b"1,2\r\n3,4\r\n"),
    ("a text, b text", "COPY t FROM STDIN (FORMAT csv)", b"\\N,\"\\N\"\n"),
    ("a text, b text", "COPY t FROM STDIN (FORMAT csv)", b"a,\n"),
    ("a text", "COPY t FROM STDIN (FORMAT csv)", b"a,b\n"),
    ("id int primary key, v text", "COPY t FROM STDIN", b"1\ta\n2\tb\n1\tc\n"),
    ("id serial, v text default 'd', w text", "COPY t (w) FROM STDIN", b"x\ny\n"),
    ("a int, b int", "COPY t (b, a) FROM STDIN", b"1\t2\n"),
    ("a int, b int", "COPY t (a, a) FROM STDIN", b"1\t2\n"),
    ("a int not null", "COPY t FROM STDIN", b"\\N\n"),
    # The key copied after other columns, NULLs in the others, every scalar kind.
    ("v text, id int primary key, b boolean, r real, n bigint",
     "COPY t (b, v, id, r, n) FROM STDIN",
     b"t\tx\t1\t1.5\t-7\n\\N\t\\N\t2\t\\N\t\\N\nf\t\t3\t-0\t9223372036854775807\n"),
    ("v text, id int primary key", "COPY t (v, id) FROM STDIN", b"a\t1\nb\t1\n"),
    # A serial key and a column with a default, both copied: nothing completes them.
    ("id serial primary key, v text default 'x', w int", "COPY t (w, v, id) FROM STDIN",
     b"1\t\\N\t5\n\\N\ty\t7\n"),
    ("id serial primary key, v text", "COPY t (v, id) FROM STDIN", b"a\t\\N\n"),
    # A NOT NULL column null in a later row, or left out of the column list.
    ("id int primary key, v text not null", "COPY t FROM STDIN", b"1\tx\n2\t\\N\n"),
    ("a int not null, b text", "COPY t (b) FROM STDIN", b"x\n"),
    ("a int not null, b text", "COPY t (b, a) FROM STDIN", b"x\t1\ny\tz\n"),
    ("a int check (a > 0)", "COPY t FROM STDIN", b"1\n-1\n"),
    ("a date, b timestamptz, c int4[]", "COPY t FROM STDIN",
     b"2024-02-29\t2024-01-01 12:00:00.123456+02\t{1,NULL,3}\n"),
    ("a text", "COPY t FROM STDIN (FORMAT binary)",
     b"PGCOPY\n\xff\r\n\x00" + b"\x00" * 8 + b"\xff\xff"),
    ("a text", "COPY t FROM STDIN (FORMAT binary)", b"NOTCOPY\n\xff\r\n\x00" + b"\x00" * 10),
]


@pytest.mark.parametrize("ddl,copy,data", COPY_CASES)
def test_copy_from_matches_postgres(pg_server_module, oracle, ddl, copy, data):  # noqa: F811
    ddl = f"CREATE TABLE t ({ddl})"
    expected = on_oracle(oracle, lambda dsn: load(dsn, ddl, copy, data))
    got = load(pg_server_module.dsn, ddl, copy, data)
    assert got == expected


def failure(dsn, ddl, copy, data):
    """The SQLSTATE, message and context of a COPY FROM STDIN that fails."""
    e = copy_in(dsn, ddl, copy, data)
    return None if e is None else (e.sqlstate, e.diag.message_primary, e.diag.context)


# A value that does not convert names its line, its column (the primary key
# by its own name) and the value as the data gave it, cut after 100 bytes.
CONTEXT_CASES = [
    ("id int primary key, a int", "COPY t FROM STDIN", b"1\t1\n2\tbad\n"),
    ("id int primary key, a int", "COPY t FROM STDIN", b"x1\t1\n"),
    ("a text, d date", "COPY t (d, a) FROM STDIN", b"2024-13-01\tok\n"),
    ("a int", "COPY t FROM STDIN", b"1\n1\n1\n2147483648\n"),
    ("a int", "COPY t FROM STDIN", b"9" * 120 + b"\n"),
    ("a int", "COPY t FROM STDIN", b" 7 \n99999999999x\n"),
    ("a smallint, b bigint", "COPY t FROM STDIN", b" 1 \t 2 \n 40000 \t3\n"),
    ("a bigint", "COPY t FROM STDIN", b"0x10\n"),
    ("a int, b text", "COPY t FROM STDIN (FORMAT csv)", b"1,x\r\n2,y\r\nzz,w\r\n"),
]


@pytest.mark.parametrize("ddl,copy,data", CONTEXT_CASES)
def test_a_bad_value_names_its_place(pg_server_module, oracle, ddl, copy, data):  # noqa: F811
    ddl = f"CREATE TABLE t ({ddl})"
    expected = on_oracle(oracle, lambda dsn: failure(dsn, ddl, copy, data))
    assert expected is not None
    assert failure(pg_server_module.dsn, ddl, copy, data) == expected


BINARY_HEADER = b"PGCOPY\n\xff\r\n\x00" + b"\x00" * 8

# Where this server reads binary data its own way: a missing trailer is an
# error, any negative field length is NULL, the OID flag and a header
# extension are accepted and skipped, bytes after the trailer ignored.
OWN_BINARY_CASES = [
    (BINARY_HEADER + b"\x00\x01\x00\x00\x00\x01x", "22P04"),
    (BINARY_HEADER + b"\x00\x02\xff\xff\xff\xfe\x00\x00\x00\x04\x00\x00\x00\x07\xff\xff",
     [(None, 7)]),
    (b"PGCOPY\n\xff\r\n\x00\x00\x01\x00\x00\x00\x00\x00\x08" + b"12345678"
     + b"\x00\x02\x00\x00\x00\x01a\xff\xff\xff\xff\xff\xffjunk", [("a", None)]),
    (BINARY_HEADER + b"\x00\x01\x00\x00\x00\x01a\xff\xff", "22P04"),
    (BINARY_HEADER + b"\x00\x02\x00\x00\x00\x09a", "22P04"),
]


@pytest.mark.parametrize("data,expected", OWN_BINARY_CASES)
def test_binary_copy_edges(pg_server_module, data, expected):  # noqa: F811
    got = load(pg_server_module.dsn, "CREATE TABLE t (a text, b int)",
               "COPY t FROM STDIN (FORMAT binary)", data)
    assert got == expected


def test_failed_copy_stores_nothing(pg_server):  # noqa: F811
    """A failure after earlier batches were written, outside any block,
    leaves the table empty; inside a block it fails the block."""
    reset(pg_server.dsn, "CREATE TABLE t (id int primary key, v text)")
    rows = b"".join(b"%d\t%s\n" % (i, b"x" * 1000) for i in range(1500))
    with connect(pg_server.dsn) as conn:
        with pytest.raises(psycopg.errors.UniqueViolation):
            with conn.cursor().copy("COPY t FROM STDIN") as c:
                c.write(rows + b"5\tdup\n")
        assert count(conn) == 0
        with conn.cursor().copy("COPY t FROM STDIN") as c:
            c.write(rows)
        assert count(conn) == 1500


@pytest.mark.parametrize("ddl, copy, bad, error", [
    ("CREATE TABLE t (id int, v text)", "COPY t FROM STDIN", b"x\tbad\n",
     psycopg.errors.InvalidTextRepresentation),
    ("CREATE TABLE t (id int, v text NOT NULL)", "COPY t FROM STDIN", b"7\t\\N\n",
     psycopg.errors.NotNullViolation),
    ("CREATE TABLE t (n serial PRIMARY KEY, id int, v text)", "COPY t (id, v) FROM STDIN",
     b"1\t2\t3\n", psycopg.errors.BadCopyFileFormat),
    ("CREATE TABLE t (n serial PRIMARY KEY, id int, v text CHECK (v <> 'no'))",
     "COPY t (id, v) FROM STDIN", b"8\tno\n", psycopg.errors.CheckViolation),
])
def test_a_late_failure_of_copy_stores_nothing(pg_server, ddl, copy, bad, error):  # noqa: F811
    """Tables without a primary key and with serial keys alike: a failure
    after batches were written leaves the table empty, and the rows of the
    next COPY are all there, each once."""
    reset(pg_server.dsn, ddl)
    rows = b"".join(b"%d\t%s\n" % (i, b"x" * 1000) for i in range(2500))
    with connect(pg_server.dsn) as conn:
        with pytest.raises(error):
            with conn.cursor().copy(copy) as c:
                c.write(rows + bad)
        assert count(conn) == 0
        with conn.cursor().copy(copy) as c:
            c.write(rows)
        assert count(conn) == 2500
        assert conn.execute("SELECT count(DISTINCT id) FROM t").fetchone()[0] == 2500
        if "serial" in ddl:
            n = [r[0] for r in conn.execute("SELECT n FROM t").fetchall()]
            assert len(set(n)) == 2500


# More than one batch of data: the rows are read and written a batch at a
# time.
BATCH_OF_ROWS = b"".join(b"%d\t%s\n" % (i, b"x" * 1000) for i in range(1, 1200))


@pytest.mark.parametrize("data", [
    # A NULL in a NOT NULL column in the first batch and a value that does
    # not convert in a later one: the NULL, the earlier row, is the failure.
    b"0\t\\N\n" + BATCH_OF_ROWS + BATCH_OF_ROWS + b"x\tbad\n",
    # The first batch's failure with the rest of the data good.
    b"0\t\\N\n" + BATCH_OF_ROWS + b"1\tok\n",
    # A value that does not convert after batches went in names its place.
    BATCH_OF_ROWS + BATCH_OF_ROWS + b"x\tbad\n",
])
def test_the_earliest_failing_row_of_batches_is_reported(pg_server_module, oracle,  # noqa: F811
                                                         data):
    ddl = "CREATE TABLE t (id int, v text NOT NULL)"
    copy = "COPY t FROM STDIN"
    expected = on_oracle(oracle, lambda dsn: failure(dsn, ddl, copy, data))
    got = failure(pg_server_module.dsn, ddl, copy, data)
    assert got[0] == expected[0]
    if got[0] == "22P02":
        assert got == expected
    with connect(pg_server_module.dsn) as conn:
        assert count(conn) == 0


def varied_rows(n):
    """Rows of changing shapes, so that a batch's rows take the room of
    earlier rows unlike them: NULLs where values were and the reverse,
    text inline and long, timestamps with and without microseconds."""
    for i in range(n):
        a = None if i % 3 == 0 else i
        b = None if i % 5 == 0 else "x" * (i % 900)
        c = None if i % 7 == 0 else ("2024-01-01 00:00:%02d.123456" % (i % 60) if i % 2
                                     else "2024-01-01 00:00:%02d" % (i % 60))
        yield a, b, c, i * 0.5


VARIED_DDL = "CREATE TABLE t (n serial PRIMARY KEY, a int, b text, c timestamp, d float8)"


@pytest.mark.parametrize("form", ["text", "csv", "binary"])
def test_rows_of_many_batches_match_postgres(pg_server_module, oracle, form):  # noqa: F811
    """Several batches of rows of changing shapes in each form: every row
    lands as PostgreSQL stores it, nothing of an earlier row in a later."""
    rows = list(varied_rows(6000))
    copy = {"text": "COPY t (a, b, c, d) FROM STDIN",
            "csv": "COPY t (a, b, c, d) FROM STDIN (FORMAT csv)",
            "binary": "COPY t (a, b, c, d) FROM STDIN (FORMAT binary)"}[form]

    def run(dsn):
        reset(dsn, VARIED_DDL)
        with connect(dsn) as conn:
            with conn.cursor().copy(copy) as c:
                if form == "binary":
                    c.set_types(["int4", "text", "timestamp", "float8"])
                    for a, b, ts, d in rows:
                        when = None if ts is None else datetime.datetime.fromisoformat(ts)
                        c.write_row((a, b, when, d))
                elif form == "csv":
                    c.write(b"".join(b",".join(b"" if v is None else str(v).encode()
                                               for v in row) + b"\n" for row in rows))
                else:
                    c.write(b"".join(b"\t".join(b"\\N" if v is None else str(v).encode()
                                                for v in row) + b"\n" for row in rows))
            return conn.execute("SELECT * FROM t ORDER BY n").fetchall()

    expected = on_oracle(oracle, run)
    got = run(pg_server_module.dsn)
    assert len(got) == len(rows)
    assert got == expected


def test_copy_inside_rolled_back_block(pg_server):  # noqa: F811
    reset(pg_server.dsn, "CREATE TABLE t (a int, b text)")
    with connect(pg_server.dsn) as conn:
        conn.execute("BEGIN")
        with conn.cursor().copy("COPY t FROM STDIN") as c:
            c.write(b"1\tx\n2\ty\n")
        assert count(conn) == 2
        conn.execute("ROLLBACK")
        assert count(conn) == 0
        # A failed COPY fails the block around it.
        conn.execute("BEGIN")
        with pytest.raises(psycopg.errors.InvalidTextRepresentation):
            with conn.cursor().copy("COPY t FROM STDIN") as c:
                c.write(b"x\ty\n")
        with pytest.raises(psycopg.errors.InFailedSqlTransaction):
            conn.execute("SELECT 1")
        conn.execute("ROLLBACK")


def test_copy_fail_and_cancelled_copy_out(pg_server):  # noqa: F811
    reset(pg_server.dsn, "CREATE TABLE t (a int, b text)")
    with connect(pg_server.dsn) as conn:
        # An empty table in binary: the header, then the trailer, no row.
        cur = conn.cursor()
        with cur.copy("COPY t TO STDOUT (FORMAT BINARY)") as c:
            assert b"".join(bytes(b) for b in c) == BINARY_HEADER + b"\xff\xff"
        assert cur.rowcount == 0
        with pytest.raises(psycopg.errors.QueryCanceled):
            with conn.cursor().copy("COPY t FROM STDIN") as c:
                c.write(b"1\tx\n")
                raise psycopg.errors.QueryCanceled("client gave up")
        assert count(conn) == 0
        with conn.cursor().copy("COPY t FROM STDIN") as c:
            c.write(b"".join(b"%d\t%s\n" % (i, b"y" * 500) for i in range(20000)))
        got = 0
        with pytest.raises(psycopg.errors.QueryCanceled):
            with conn.cursor().copy("COPY t TO STDOUT") as c:
                for _ in c:
                    got += 1
                    if got == 1:
                        conn.cancel()
        assert 0 < got < 20000
        assert conn.execute("SELECT 1").fetchone() == (1,)


def copied_out(conn, sql, stop_after=None, meanwhile=None):
    """The bytes of a COPY TO STDOUT; with `stop_after`, `meanwhile` runs
    once that many bytes have arrived and the rest are read after it."""
    out = bytearray()
    ran = False
    with conn.cursor().copy(sql) as copy:
        for data in copy:
            out += data
            if stop_after is not None and not ran and len(out) >= stop_after:
                meanwhile()
                ran = True
    return bytes(out)


def test_copy_to_reads_one_snapshot_as_it_sends(pg_server):  # noqa: F811
    """COPY TO reads a table as it sends it, page after page, all from the
    moment it began: rows another session commits meanwhile are not sent,
    every row is sent once, in order; inside a block the block's own
    uncommitted rows are sent."""
    pad = "p" * 200
    rows = 40000
    expected = b"".join(b"%d\t%s\n" % (i, pad.encode()) for i in range(rows))
    with connect(pg_server.dsn) as conn, connect(pg_server.dsn) as other:
        conn.execute("CREATE TABLE big (id int4, pad text)")
        with conn.cursor().copy("COPY big FROM STDIN") as copy:
            for i in range(rows):
                copy.write_row((i, pad))

        def insert_meanwhile():
            other.execute("INSERT INTO big VALUES (-1, 'late')")
            other.execute("DELETE FROM big WHERE id = 39999")

        for sql in ("COPY big TO STDOUT", "COPY (SELECT id, pad FROM big) TO STDOUT"):
            assert copied_out(conn, sql, 64 * 1024, insert_meanwhile) == expected, sql
            other.execute("DELETE FROM big WHERE id = -1")
            other.execute(f"INSERT INTO big VALUES (39999, '{pad}')")
        assert copied_out(conn, "COPY (SELECT id FROM big WHERE id >= 39990) TO STDOUT") == (
            b"".join(b"%d\n" % i for i in range(39990, 40000)))
        with conn.transaction():
            conn.execute("INSERT INTO big VALUES (40000, 'mine')")
            assert copied_out(conn, "COPY big TO STDOUT").endswith(b"40000\tmine\n")
            assert copied_out(conn, "COPY (SELECT id FROM big WHERE id > 39998) TO STDOUT") == (
                b"39999\n40000\n")


def test_copy_to_inside_a_block_streams_the_blocks_own_rows(pg_server):  # noqa: F811
    """Inside a block COPY TO reads as it sends, in the block's transaction:
    over many pages it sends the rows the block inserted, updated and kept,
    not those it deleted nor those another session commits meanwhile; the
    block goes on afterwards, and its rollback takes its rows away."""
    pad = "q" * 300
    rows = 30000
    with connect(pg_server.dsn) as conn, connect(pg_server.dsn) as other:
        conn.execute("CREATE TABLE big (id int4, pad text)")
        conn.execute("CREATE TABLE tag (id int4, label text)")
        with conn.cursor().copy("COPY big FROM STDIN") as copy:
            for i in range(rows):
                copy.write_row((i, pad))
        conn.execute("INSERT INTO tag VALUES (1, 'one')")
        # What the block sees: ids 10 to 59 deleted, id 5 updated, 30000
        # and 30001 added (after the rest, in store order).
        kept = [i for i in range(rows) if not 10 <= i < 60] + [30000, 30001]
        pads = {i: pad for i in kept}
        pads[5] = "five"
        pads[30000] = pads[30001] = "mine"
        whole = b"".join(b"%d\t%s\n" % (i, pads[i].encode()) for i in kept)
        # (statement, expected bytes, whether the rows' order is the store's)
        cases = [
            ("COPY big TO STDOUT", whole, True),
            ("COPY (SELECT id, pad FROM big) TO STDOUT", whole, True),
            ("COPY big (id) TO STDOUT (FORMAT csv)", b"".join(b"%d\n" % i for i in kept), True),
            ("COPY (SELECT id FROM big WHERE id < 12 OR id > 29998) TO STDOUT",
             b"".join(b"%d\n" % i for i in list(range(10)) + [29999, 30000, 30001]), True),
            ("COPY (SELECT t.id, t.label, b.pad FROM tag t JOIN big b ON b.id = t.id) TO STDOUT",
             b"1\tone\t" + pad.encode() + b"\n30000\ttwo\tmine\n", False),
        ]

        def commit_meanwhile():
            other.execute("INSERT INTO big VALUES (-1, 'late')")
            other.execute("INSERT INTO tag VALUES (-1, 'late')")

        conn.execute("BEGIN")
        conn.execute("DELETE FROM big WHERE id >= 10 AND id < 60")
        conn.execute("UPDATE big SET pad = 'five' WHERE id = 5")
        conn.execute("INSERT INTO big VALUES (30000, 'mine'), (30001, 'mine')")
        conn.execute("INSERT INTO tag VALUES (30000, 'two')")
        for sql, expected, ordered in cases:
            got = copied_out(conn, sql, 64 * 1024, commit_meanwhile)
            if not ordered:
                got, expected = sorted(got.splitlines()), sorted(expected.splitlines())
            assert got == expected, sql
            other.execute("DELETE FROM big WHERE id = -1")
            other.execute("DELETE FROM tag WHERE id = -1")
        # The block is whole after its COPYs.
        assert conn.execute("SELECT count(*) FROM big").fetchone() == (len(kept),)
        conn.execute("ROLLBACK")
        assert copied_out(conn, "COPY (SELECT id FROM big WHERE id > 29998) TO STDOUT") == (
            b"29999\n")


def test_psycopg_binary_write_row_round_trip(pg_server):  # noqa: F811
    import datetime
    import decimal
    reset(pg_server.dsn, "CREATE TABLE t (i int, s text, n numeric, ts timestamptz, b bytea,"
                         " a int4[])")
    utc = datetime.timezone.utc
    rows = [
        (1, "one\ttab", decimal.Decimal("12345.678900"),
         datetime.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=utc), b"\x00\xff", [1, None, 3]),
        (-7, "", decimal.Decimal("-0.0001"), datetime.datetime(1999, 12, 31, tzinfo=utc), b"",
         []),
        (None, None, None, None, None, None),
    ]
    with connect(pg_server.dsn) as conn:
        with conn.cursor().copy("COPY t FROM STDIN (FORMAT BINARY)") as c:
            c.set_types(["int4", "text", "numeric", "timestamptz", "bytea", "int4[]"])
            for row in rows:
                c.write_row(row)
        back = []
        with conn.cursor().copy("COPY t TO STDOUT (FORMAT BINARY)") as c:
            c.set_types(["int4", "text", "numeric", "timestamptz", "bytea", "int4[]"])
            back = list(c.rows())
        assert back == rows
        got = conn.execute("SELECT i, s, n, ts, b, a FROM t").fetchall()
        assert got == rows


ROUND_TRIP_DDL = ("CREATE TABLE t (id int primary key, s text, n numeric, f float8, b boolean,"
                  " d date, ts timestamptz, bin bytea, arr int4[], ip inet, r real)")
ROUND_TRIP_ROWS = [
    "(1, 'plain', 1.50, 0.1, true, '2024-02-29', '2024-01-01 12:00:00.5+00', '\\x00ff',"
    " '{1,2}', '10.1.2.3/32', 1.5)",
    "(2, E'tab\\there\\\\back\\nline', -0.001, -1e300, false, '1999-01-01',"
    " '2000-01-01 00:00:00+00', '\\x', '{}', '10.0.0.0/8', 3.25)",
    "(3, 'comma, \"quote\"', 0, 'Infinity', NULL, NULL, NULL, NULL, '{NULL,3}', NULL, NULL)",
    "(4, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, '::1', NULL)",
    "(5, NULL, 12345678901234567890.123, 1e-5, true, '0044-03-15', '2024-06-30 23:59:59.999999+00',"
    " '\\x414243', '{{1,2},{3,4}}', '192.168.0.1/24', -0.5)",
]


def run_psql(dsn, *commands):
    args = ["psql", "-X", "-v", "ON_ERROR_STOP=1"]
    for c in commands:
        args += ["-c", c]
    r = subprocess.run(args + [dsn], capture_output=True, text=True, timeout=CLIENT_TIMEOUT,
                       env=client_env(), stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return r.stdout


# Query strings of several statements, each run as one Query message: a
# COPY among them answers as PostgreSQL's does, inside a block and in the
# string's own implicit transaction, seeing the writes before it only.
COPY_STRINGS = [
    "BEGIN; INSERT INTO m VALUES (5000, 'mine'); COPY m TO STDOUT; ROLLBACK",
    "BEGIN; DELETE FROM m WHERE id < 10; COPY (SELECT id FROM m WHERE id < 20) TO STDOUT; COMMIT",
    "COPY (SELECT id, pad FROM m WHERE id < 30) TO STDOUT; DELETE FROM m WHERE id < 25",
    "INSERT INTO m VALUES (6000, 'x'); COPY m (id) TO STDOUT (FORMAT csv); DELETE FROM m",
    "BEGIN; INSERT INTO m VALUES (1, 'y'); COPY m TO STDOUT; COMMIT; COPY m TO STDOUT",
]


def test_copy_to_among_several_statements(pg_server_module, oracle):  # noqa: F811
    outputs = []
    for dsn in (pg_server_module.dsn, oracle.dsn()):
        run_psql(dsn, "DROP TABLE IF EXISTS m", "CREATE TABLE m (id int4, pad text)",
                 "INSERT INTO m SELECT g, repeat('m', 50) FROM generate_series(0, 2999) g")
        outputs.append([sorted(run_psql(dsn, sql).splitlines()) for sql in COPY_STRINGS])
        run_psql(dsn, "DROP TABLE m")
    for sql, ours, theirs in zip(COPY_STRINGS, *outputs):
        assert ours == theirs, sql


@pytest.mark.parametrize("options", ["", "(FORMAT csv)", "(FORMAT binary)"])
def test_psql_copy_round_trip(pg_server_module, oracle, tmp_path, options):  # noqa: F811
    """PostgreSQL's \\copy TO file loads here, and our \\copy TO of the
    loaded table is byte for byte PostgreSQL's file."""
    theirs, ours = tmp_path / "theirs", tmp_path / "ours"
    insert = "INSERT INTO t VALUES " + ", ".join(ROUND_TRIP_ROWS)
    with without_preload():
        run_psql(oracle.dsn(), "DROP TABLE IF EXISTS t", ROUND_TRIP_DDL, insert,
                 f"\\copy t TO '{theirs}' {options}")
    run_psql(pg_server_module.dsn, "DROP TABLE IF EXISTS t", ROUND_TRIP_DDL,
             f"\\copy t FROM '{theirs}' {options}", f"\\copy t TO '{ours}' {options}")
    assert ours.read_bytes() == theirs.read_bytes()
    # Rows written through INSERT come out the same way too.
    run_psql(pg_server_module.dsn, "DROP TABLE t", ROUND_TRIP_DDL, insert,
             f"\\copy t TO '{ours}' {options}")
    assert ours.read_bytes() == theirs.read_bytes()


def transcript(dsn, script, tmp_path):
    path = tmp_path / "script.sql"
    path.write_text(script)
    r = subprocess.run(["psql", "-X", "-At", "-f", str(path), dsn], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=CLIENT_TIMEOUT,
                       env=client_env(), stdin=subprocess.DEVNULL)
    return [line.split(":", 3)[-1] for line in r.stdout.splitlines()]


def test_copy_to_and_create_table_as_match_postgres(pg_server, oracle, tmp_path):  # noqa: F811
    script = """
CREATE TABLE t (id int primary key, a text, ip inet, c cidr);
INSERT INTO t VALUES (1, E'a\\tb\\\\c', '10.1.2.3/32', '10.0.0.0/8'), (2, 'a,b "q"', NULL, NULL);
COPY t TO STDOUT;
COPY t TO STDOUT (FORMAT csv);
COPY t (ip, id) TO STDOUT;
COPY (SELECT id, a FROM t WHERE id = 2) TO STDOUT (FORMAT csv);
COPY (SELECT 1 AS x, 'y' AS z) TO STDOUT;
INSERT INTO t (id, a) VALUES (3, E'\\\\.');
COPY (SELECT id, a FROM t WHERE id = 3) TO STDOUT (FORMAT csv);
COPY (SELECT a FROM t WHERE id = 3) TO STDOUT (FORMAT csv);
CREATE TABLE x AS SELECT 1 AS a, 2 AS a;
CREATE TABLE x (p, q, r) AS SELECT 1, 2;
CREATE TABLE x (p) AS SELECT id, a FROM t;
SELECT * FROM x ORDER BY p;
CREATE TABLE x AS SELECT 1 AS a;
CREATE TABLE y AS SELECT id / 0 AS q FROM t WITH NO DATA;
SELECT * FROM y;
CREATE TABLE z AS SELECT id FROM t WHERE id > 5;
SELECT * FROM z;
"""
    with without_preload():
        subprocess.run(["psql", "-X", "-q", "-c",
                        "DROP SCHEMA public CASCADE; CREATE SCHEMA public", oracle.dsn()],
                       check=True, capture_output=True, env=client_env())
        expected = transcript(oracle.dsn(), script, tmp_path)
    assert transcript(pg_server.dsn, script, tmp_path) == expected
    with connect(pg_server.dsn) as conn:
        # An existing table with IF NOT EXISTS: nothing is read or written.
        cur = conn.execute("CREATE TABLE IF NOT EXISTS x AS SELECT 1 AS a")
        assert cur.statusmessage == "CREATE TABLE AS"
        for statement in ["COPY missing TO STDOUT", "COPY missing FROM STDIN"]:
            with pytest.raises(psycopg.errors.UndefinedTable):
                with conn.cursor().copy(statement):
                    pass


def binary_copy(*rows):
    """A binary COPY stream of rows of field bytes (None for NULL)."""
    def field(value):
        return b"\xff\xff\xff\xff" if value is None else struct.pack(">i", len(value)) + value
    body = b"".join(struct.pack(">h", len(row)) + b"".join(field(v) for v in row) for row in rows)
    return BINARY_HEADER + body + b"\xff\xff"


def rng(flags, *bounds):
    return bytes([flags]) + b"".join(struct.pack(">i", len(b)) + b for b in bounds)


def f8(*values):
    return b"".join(struct.pack(">d", v) for v in values)


def i4(value):
    return struct.pack(">i", value)


def timetz(seconds, zone_west):
    """A binary timetz: microseconds since midnight, then the zone's
    offset in seconds west of UTC."""
    return struct.pack(">qi", seconds * 1000000, zone_west)


STRUCTURED_COPY_CASES = [
    # (columns, rows of binary fields)
    ("a int4range, b int8multirange, c daterange",
     [[rng(0x02, i4(1), i4(5)),
       i4(2) + i4(13) + rng(0x08, b"\0" * 7 + b"\x07") + i4(1) + rng(0x01),
       rng(0x18)],
      [rng(0x01), None, rng(0x06, i4(0), i4(30))]]),
    ("a numrange, b floatrange",
     [[rng(0x04, b"\0\x01\0\0\0\0\0\0\0\x05", b"\0\x01\0\0\0\0\0\0\0\x09"),
       rng(0x02, f8(1.5), f8(2.5))]]),
    ("h hstore", [[i4(2) + i4(1) + b"b" + i4(-1) + i4(1) + b"a" + i4(1) + b"1"]]),
    ("p point, b box", [[f8(1, 2), f8(1, 2, 3, 4)], [f8(-0.5, 1e300), f8(5, 5, 0, 0)]]),
    # Malformed fields: bytes left over, bytes missing, a range's own check.
    ("a int4range", [[rng(0x02, i4(1), i4(5)) + b"x"]]),
    ("a int4range", [[rng(0x02, i4(5), i4(1))]]),
    ("p point", [[f8(1, 2) + b"x"]]),
    ("p point", [[f8(1)]]),
    # Types that bind as binary parameters load the same way.
    ("a timetz, b oid, c timetz[]",
     [[timetz(12 * 3600, -7200), struct.pack(">I", 4000000000),
       i4(1) + i4(0) + i4(1266) + i4(2) + i4(1) + i4(12) + timetz(0, 0) + i4(12)
       + timetz(3600, 18000)]]),
    ("a int4[], b oid[]", [[i4(1) + i4(1) + i4(23) + i4(2) + i4(1) + i4(4) + i4(7) + i4(-1),
                            i4(1) + i4(0) + i4(26) + i4(1) + i4(1) + i4(4) + i4(42)]]),
]


def load_structured(dsn, columns, rows):
    with connect(dsn) as conn:
        conn.execute("CREATE EXTENSION IF NOT EXISTS hstore")
        with contextlib.suppress(psycopg.errors.DuplicateObject):
            conn.execute("CREATE TYPE floatrange AS RANGE (subtype = float8)")
    return load(dsn, f"CREATE TABLE t ({columns})", "COPY t FROM STDIN (FORMAT binary)",
                binary_copy(*rows))


@pytest.mark.parametrize("columns,rows", STRUCTURED_COPY_CASES)
def test_binary_copy_of_structured_types_matches_postgres(pg_server_module, oracle,  # noqa: F811
                                                          columns, rows):
    expected = on_oracle(oracle, lambda dsn: load_structured(dsn, columns, rows))
    assert load_structured(pg_server_module.dsn, columns, rows) == expected


def test_binary_copy_of_malformed_hstore_is_refused_by_its_reader(pg_server_module):
    """A binary hstore field is read as a bound parameter is, by the type's
    own reader, whose refusals are 22P02 (PostgreSQL: 22004 for this NULL
    key, 08P01 for bytes missing)."""
    for field in (i4(1) + i4(-1), i4(1) + i4(-1) + i4(1) + b"1"):
        assert load_structured(pg_server_module.dsn, "h hstore", [[field]]) == "22P02"


def test_array_header_beyond_its_bytes_fails_and_the_session_goes_on(pg_server):  # noqa: F811
    """A binary array whose header claims 2^31-1 elements in a few bytes is
    refused with 22P03 before anything is reserved for them."""
    claim = i4(1) + i4(0) + i4(23) + i4(2 ** 31 - 1) + i4(1) + i4(4) + i4(1)
    good = i4(1) + i4(0) + i4(23) + i4(1) + i4(1) + i4(4) + i4(5)
    copy = "COPY t FROM STDIN (FORMAT binary)"
    reset(pg_server.dsn, "CREATE TABLE t (a int4[])")
    with connect(pg_server.dsn) as conn:
        with pytest.raises(psycopg.errors.InvalidBinaryRepresentation):
            with conn.cursor().copy(copy) as c:
                c.write(binary_copy([claim]))
        with conn.cursor().copy(copy) as c:
            c.write(binary_copy([good]))
        assert conn.execute("SELECT a FROM t").fetchall() == [([5],)]


def copy_in_block(conn, data, end_error=None):
    """`BEGIN; COPY t FROM STDIN` sent as one query string, the data and its
    end, then a query in the block: each step's result statuses and the
    transaction status the server reported after it."""
    pgconn = conn.pgconn

    def results():
        out = []
        while (r := pgconn.get_result()) is not None:
            out.append(pq.ExecStatus(r.status).name)
            if r.status == pq.ExecStatus.COPY_IN:
                break
        return out, pq.TransactionStatus(pgconn.transaction_status).name

    steps = []
    pgconn.send_query(b"BEGIN; COPY t FROM STDIN")
    steps.append(results())
    pgconn.put_copy_data(data)
    pgconn.put_copy_end(end_error)
    steps.append(results())
    pgconn.send_query(b"SELECT count(*) FROM t")
    steps.append(results())
    pgconn.send_query(b"ROLLBACK")
    steps.append(results())
    return steps


@pytest.mark.parametrize("data,end_error", [(b"1\n2\n", None), (b"x\n", None),
                                            (b"1\n", b"client gave up")])
def test_copy_begun_in_a_block_reports_the_block(pg_server_module, oracle,  # noqa: F811
                                                 data, end_error):
    """The ReadyForQuery after the COPY says in a block (or a failed one),
    as the BEGIN before it in the same query string left it."""
    def run(dsn):
        reset(dsn, "CREATE TABLE t (a int)")
        with connect(dsn) as conn:
            return copy_in_block(conn, data, end_error)

    expected = on_oracle(oracle, run)
    assert expected[1][1] in ("INTRANS", "INERROR")
    assert run(pg_server_module.dsn) == expected
