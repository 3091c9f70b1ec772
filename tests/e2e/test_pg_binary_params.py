"""Binary bound parameters of ranges, multiranges, hstore and the geometric
types through PgServer, beside PostgreSQL 15: the same bytes, bound with
format code 1 under the type's OID, give the same value or the same error
on both servers."""
import struct

import psycopg
import pytest
from psycopg import pq
from psycopg.types.range import Range
from psycopg.types.multirange import Multirange

from conftest_pg import oracle, pg_server_module, without_preload  # noqa: F401

SETUP = [
    "CREATE EXTENSION IF NOT EXISTS hstore",
    "CREATE TYPE floatrange AS RANGE (subtype = float8)",
    "CREATE TYPE textrange AS RANGE (subtype = text)",
]


def i4(v):
    return struct.pack(">i", v)


def i8(v):
    return struct.pack(">q", v)


def f8(*values):
    return b"".join(struct.pack(">d", v) for v in values)


def sized(data):
    return i4(len(data)) + data


def rng(flags, lower=None, upper=None):
    """A binary range: the flags byte, then the bounds given."""
    return (bytes([flags]) + (sized(lower) if lower is not None else b"")
            + (sized(upper) if upper is not None else b""))


def multi(*ranges):
    return i4(len(ranges)) + b"".join(sized(r) for r in ranges)


def hstore(*pairs):
    return i4(len(pairs)) + b"".join(
        sized(k) + (sized(v) if v is not None else i4(-1)) for k, v in pairs)


def numeric(ndigits, weight, sign, dscale, *digits):
    return struct.pack(">hhHH", ndigits, weight, sign, dscale) + b"".join(
        struct.pack(">h", d) for d in digits)


def array(element_oid, *elements):
    return (i4(1) + i4(0) + i4(element_oid) + i4(len(elements)) + i4(1)
            + b"".join(sized(e) if e is not None else i4(-1) for e in elements))


EMPTY, LOWER_INC, UPPER_INC, LOWER_INF, UPPER_INF = 0x01, 0x02, 0x04, 0x08, 0x10
DAY = 86400 * 10**6
AS_TEXT = "SELECT $1::text"
# Ranges of timestamps with a zone are compared in the output form.
AS_VALUE = "SELECT $1"

CASES = [
    # (type name, query, bytes)
    ("int4range", AS_TEXT, rng(LOWER_INC, i4(1), i4(5))),
    ("int4range", AS_VALUE, rng(LOWER_INC | UPPER_INC, i4(1), i4(5))),
    ("int4range", AS_TEXT, rng(0, i4(1), i4(5))),
    ("int4range", AS_TEXT, rng(EMPTY)),
    ("int4range", AS_TEXT, rng(EMPTY | LOWER_INC)),
    ("int4range", AS_TEXT, rng(LOWER_INF | UPPER_INF)),
    ("int4range", AS_TEXT, rng(LOWER_INF | LOWER_INC, None, i4(9))),
    ("int4range", AS_TEXT, rng(UPPER_INF | UPPER_INC, i4(-3))),
    ("int8range", AS_TEXT, rng(UPPER_INC, i8(-10), i8(10))),
    ("numrange", AS_TEXT, rng(LOWER_INC, numeric(1, 0, 0, 2, 1), numeric(2, 0, 0, 4, 3, 1400))),
    ("numrange", AS_TEXT, rng(LOWER_INF, None, numeric(1, 0, 0x4000, 0, 7))),
    ("daterange", AS_TEXT, rng(LOWER_INC, i4(0), i4(366))),
    ("daterange", AS_TEXT, rng(LOWER_INC | UPPER_INC, i4(0), i4(6))),
    ("tsrange", AS_TEXT, rng(LOWER_INF, None, i8(DAY))),
    ("tsrange", AS_TEXT, rng(LOWER_INC, i8(-DAY), i8(DAY + 500000))),
    ("tstzrange", AS_VALUE, rng(LOWER_INC | UPPER_INF, i8(3600 * 10**6))),
    ("floatrange", AS_TEXT, rng(LOWER_INC, f8(1.5), f8(2.5))),
    ("floatrange", AS_TEXT, rng(UPPER_INC, f8(-1e300), f8(0.1))),
    ("textrange", AS_TEXT, rng(LOWER_INC, b"a", b"c d")),
    # A bound longer than its element reads only the element's bytes.
    ("int4range", AS_TEXT, rng(LOWER_INC, i4(1) + b"x", i4(5))),
    ("int4multirange", AS_TEXT,
     multi(rng(LOWER_INC, i4(1), i4(5)), rng(LOWER_INC, i4(3), i4(9)), rng(EMPTY))),
    ("int4multirange", AS_TEXT, multi()),
    ("int4multirange", AS_VALUE, multi(rng(LOWER_INC, i4(7), i4(9)), rng(LOWER_INC, i4(1), i4(2)))),
    ("int8multirange", AS_TEXT, multi(rng(LOWER_INF, None, i8(7)))),
    ("datemultirange", AS_TEXT, multi(rng(LOWER_INC, i4(0), i4(1)), rng(UPPER_INF, i4(9)))),
    ("nummultirange", AS_TEXT, multi(rng(UPPER_INC, numeric(0, 0, 0, 0), numeric(1, 0, 0, 0, 1)))),
    ("floatmultirange", AS_TEXT, multi(rng(LOWER_INC, f8(1.5), f8(2.5)))),
    ("_int4range", AS_TEXT, array(3904, rng(LOWER_INC, i4(1), i4(5)), None, rng(EMPTY))),
    ("hstore", AS_TEXT, hstore((b"a", b"1"), (b"b", None))),
    ("hstore", AS_VALUE, hstore((b"b", b"2"), (b"a", b"1"), (b"b", b"3"))),
    ("hstore", AS_TEXT, hstore()),
    ("hstore", AS_TEXT, hstore((b'k"q', b"v\\w"), (b"", b""))),
    ("hstore", AS_TEXT, hstore(("\u00e9".encode(), None))),
    ("point", AS_TEXT, f8(1, 2)),
    ("point", AS_VALUE, f8(1.5, -2e20)),
    ("point", AS_TEXT, f8(float("nan"), float("-inf"))),
    ("line", AS_TEXT, f8(1, -2, 3.25)),
    ("lseg", AS_TEXT, f8(1, 2, 3, 4)),
    ("box", AS_TEXT, f8(1, 2, 3, 4)),
    ("box", AS_VALUE, f8(5, 0, 0, 5)),
    ("box", AS_TEXT, f8(float("nan"), 2, float("inf"), -0.0)),
    ("path", AS_TEXT, b"\x01" + i4(2) + f8(1, 2, 3, 4)),
    ("path", AS_TEXT, b"\x00" + i4(3) + f8(1, 2, 3, 4, 5, 6)),
    ("polygon", AS_TEXT, i4(3) + f8(0, 0, 1, 1, 1, 0)),
    ("circle", AS_TEXT, f8(1, 2, 3)),
    ("circle", AS_TEXT, f8(1, 2, 0)),
    ("_point", AS_TEXT, array(600, f8(1, 2), None, f8(3, 4))),
]

MALFORMED = [
    ("int4range", b""),  # no flags byte
    ("int4range", rng(LOWER_INC, i4(1), i4(5)) + b"x"),  # bytes after the bounds
    ("int4range", rng(EMPTY) + b"x"),
    ("int4range", rng(LOWER_INC, b"\0\0\1", i4(5))),  # a bound shorter than int4
    ("int4range", b"\x02\xff\xff\xff\xff"),  # a negative bound length
    ("int4range", rng(LOWER_INC, i4(1))),  # the upper bound missing
    ("int4range", rng(LOWER_INC, i4(5), i4(1))),  # bounds out of order
    ("int8range", rng(LOWER_INC, i4(1), i4(5))),
    ("int4multirange", i4(2) + i4(1)),  # fewer members than counted
    ("int4multirange", multi(rng(LOWER_INC, i4(1), i4(5))) + b"x"),
    ("int4multirange", multi(rng(LOWER_INC, i4(1), i4(5)) + b"x")),
    ("int4multirange", b"\0\0"),
    ("hstore", hstore((b"a", b"1")) + b"x"),
    ("point", f8(1)),
    ("point", f8(1, 2) + b"x"),
    ("line", f8(0, 0, 3)),  # A and B both zero
    ("lseg", f8(1, 2, 3)),
    ("box", f8(1, 2, 3)),
    ("box", f8(1, 2, 3, 4, 5)),
    ("path", b""),
    ("path", b"\x00" + i4(0)),  # no points
    ("path", b"\x00" + i4(3) + f8(1, 2, 3, 4)),
    ("polygon", i4(-1)),
    ("polygon", i4(1) + f8(1, 2) + b"x"),
    ("circle", f8(1, 2, -3)),  # a negative radius
    ("circle", f8(1, 2)),
]


def create_types(conn):
    for statement in SETUP:
        conn.execute(statement)


@pytest.fixture(scope="module")
def servers(pg_server_module, oracle):  # noqa: F811
    """Connections to PgServer and to PostgreSQL 15, both with the
    extension and the range types of SETUP."""
    with without_preload():
        theirs = psycopg.connect(oracle.dsn(), autocommit=True, connect_timeout=10)
    ours = psycopg.connect(pg_server_module.dsn, autocommit=True, connect_timeout=10)
    for conn in (ours, theirs):
        create_types(conn)
    yield ours, theirs
    ours.close()
    theirs.close()


# The built-in types by their fixed OIDs; the others are looked up.
BUILTIN_OIDS = {
    "point": 600, "lseg": 601, "path": 602, "box": 603, "polygon": 604, "line": 628,
    "circle": 718, "_point": 1017, "int4range": 3904, "_int4range": 3905, "numrange": 3906,
    "tsrange": 3908, "tstzrange": 3910, "daterange": 3912, "int8range": 3926,
    "int4multirange": 4451, "nummultirange": 4532, "tstzmultirange": 4534,
    "datemultirange": 4535, "int8multirange": 4536,
}


def type_oid(conn, type_name):
    if type_name in BUILTIN_OIDS:
        return BUILTIN_OIDS[type_name]
    (oid,) = conn.execute("SELECT oid FROM pg_type WHERE typname = %s", (type_name,)).fetchone()
    return int(oid)


def bind(conn, type_name, sql, data):
    """The rows of `sql` with `data` bound in binary as $1 of the type, or
    the error's SQLSTATE and message."""
    r = conn.pgconn.exec_params(sql.encode(), [data], [type_oid(conn, type_name)], [1], 0)
    if r.status == pq.ExecStatus.TUPLES_OK:
        return [[r.get_value(i, j) for j in range(r.nfields)] for i in range(r.ntuples)]
    return (r.error_field(pq.DiagnosticField.SQLSTATE),
            r.error_field(pq.DiagnosticField.MESSAGE_PRIMARY))


@pytest.mark.parametrize("type_name,sql,data", CASES)
def test_binary_parameter_matches_postgres(servers, type_name, sql, data):
    ours, theirs = servers
    expected = bind(theirs, type_name, sql, data)
    assert isinstance(expected, list), expected
    assert bind(ours, type_name, sql, data) == expected


@pytest.mark.parametrize("type_name,data", MALFORMED)
def test_malformed_binary_parameter_fails_as_postgres(servers, type_name, data):
    ours, theirs = servers
    expected = bind(theirs, type_name, AS_TEXT, data)
    assert isinstance(expected, tuple), expected
    assert bind(ours, type_name, AS_TEXT, data) == expected
    # The connection goes on serving.
    assert ours.execute("SELECT 1").fetchone() == (1,)


# Binary hstore refusals are the hstore reader's own 22P02 texts, where
# PostgreSQL answers 54000, 22004, 08P01 or 22021.
HSTORE_REFUSALS = [
    (i4(-1), "invalid number of pairs -1"),
    (i4(1) + i4(-1) + i4(1) + b"1", "null value not allowed for hstore key"),
    (i4(1) + sized(b"a"), "insufficient data left in message"),
    (i4(1000), "insufficient data left in message"),
    (i4(1) + sized(b"a") + i4(10) + b"123456789", "insufficient data left in message"),
    (hstore((b"\xff", b"1")), 'invalid byte sequence for encoding "UTF8"'),
]


@pytest.mark.parametrize("data,message", HSTORE_REFUSALS)
def test_malformed_binary_hstore_is_refused_by_its_reader(servers, data, message):
    ours, _ = servers
    assert bind(ours, "hstore", AS_TEXT, data) == (b"22P02", message.encode())
    assert ours.execute("SELECT 1").fetchone() == (1,)


ZONED_CASES = [
    ("tstzrange", rng(LOWER_INC, i8(3600 * 10**6), i8(30 * 3600 * 10**6))),
    ("tstzrange", rng(LOWER_INC, i8(-(2**63)), i8(2**63 - 1))),
    ("tstzmultirange", multi(rng(UPPER_INC | LOWER_INF, None, i8(-DAY)))),
    ("tsrange", rng(LOWER_INC, i8(3600 * 10**6), i8(DAY))),
]


@pytest.mark.parametrize("type_name,data", ZONED_CASES)
def test_binary_instants_keep_their_instant_in_any_zone(servers, type_name, data):
    """Bounds with a zone name an instant, shown in the session's zone."""
    try:
        for conn in servers:
            conn.execute("SET TimeZone = 'Europe/Paris'")
        expected = bind(servers[1], type_name, AS_VALUE, data)
        assert isinstance(expected, list), expected
        assert bind(servers[0], type_name, AS_VALUE, data) == expected
    finally:
        for conn in servers:
            conn.execute("RESET TimeZone")


USER_ARRAYS = [
    ("hstore", [hstore((b"a", b"1")), None, hstore((b"b", None))]),
    ("floatrange", [rng(LOWER_INC, f8(1), f8(2)), rng(EMPTY)]),
]


@pytest.mark.parametrize("type_name,elements", USER_ARRAYS)
def test_binary_array_of_session_type_matches_postgres(servers, type_name, elements):
    """Arrays whose elements are a session's own structured type: the
    element OID in the data is each server's own."""
    got = []
    for conn in servers:
        (element_oid, array_oid) = conn.execute(
            "SELECT oid, typarray FROM pg_type WHERE typname = %s", (type_name,)).fetchone()
        data = array(int(element_oid), *elements)
        r = conn.pgconn.exec_params(AS_TEXT.encode(), [data], [int(array_oid)], [1], 0)
        got.append(r.get_value(0, 0) if r.status == pq.ExecStatus.TUPLES_OK
                   else r.error_field(pq.DiagnosticField.SQLSTATE))
    assert got[0] == got[1]
    assert got[1].startswith(b"{")


def test_binary_value_equals_its_text_form(servers):
    """A value bound in binary compares equal to the same value written as
    text, and stores the same row."""
    ours, _ = servers
    ours.execute("DROP TABLE IF EXISTS bt")
    ours.execute("CREATE TABLE bt (r int4range, m int4multirange, h hstore, b box)")
    values = [rng(LOWER_INC | UPPER_INC, i4(1), i4(4)),
              multi(rng(LOWER_INC, i4(7), i4(9)), rng(LOWER_INC, i4(1), i4(3))),
              hstore((b"b", None), (b"a", b"x")), f8(0, 5, 5, 0)]
    oids = [type_oid(ours, t) for t in ("int4range", "int4multirange", "hstore", "box")]
    r = ours.pgconn.exec_params(b"INSERT INTO bt VALUES ($1, $2, $3, $4)", values, oids,
                                [1] * 4, 0)
    assert r.status == pq.ExecStatus.COMMAND_OK, r.error_message
    ours.execute("INSERT INTO bt VALUES ('[1,5)', '{[1,3),[7,9)}', 'a=>x, b=>NULL',"
                 " '(5,5),(0,0)')")
    rows = ours.execute("SELECT r::text, m::text, h::text, b::text FROM bt").fetchall()
    assert rows[0] == rows[1] == ("[1,5)", "{[1,3),[7,9)}", '"a"=>"x", "b"=>NULL', "(5,5),(0,0)")
    assert ours.execute("SELECT count(*) FROM bt WHERE r = '[1,5)'").fetchone() == (2,)


PSYCOPG_VALUES = [
    Range(1, 5),
    Range(10, None, "(]"),
    Range(empty=True),
    Range(-(2**40), 2**40),
    Multirange([Range(1, 3), Range(5, 8)]),
    Multirange(),
]


@pytest.mark.parametrize("value", PSYCOPG_VALUES, ids=repr)
def test_psycopg_binary_dumpers_match_postgres(servers, value):
    """psycopg's own binary dumpers (%b) give the same value on both."""
    got = []
    for conn in servers:
        try:
            got.append(conn.execute("SELECT %b::text", [value]).fetchone())
        except psycopg.Error as e:
            got.append(e.sqlstate)
    assert got[0] == got[1]
    assert isinstance(got[1], tuple)
