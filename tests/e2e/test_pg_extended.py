"""The extended query protocol of the SQL server: Parse, Bind, Describe,
Execute with row limits, Close and Sync as a raw protocol client sees
them, bound parameters in text and binary format, and psycopg 3's
server-side parameters side by side with PostgreSQL 15."""
import datetime
import decimal
import struct
import threading
import uuid

import psycopg
import pytest

from conftest_pg import pg_server_module, oracle  # noqa: F401 (fixture)
from test_pgserver_query import WireClient, fields, types

INT2, INT4, TEXT, FLOAT8, NUMERIC, UNKNOWN, JSONB = 21, 23, 25, 701, 1700, 705, 3802


def cstr(s):
    return s.encode() + b"\0"


def frame(kind, body):
    return kind.encode() + struct.pack("!i", len(body) + 4) + body


def parse(text, name="", oids=()):
    return frame("P", cstr(name) + cstr(text) + struct.pack("!h", len(oids)) +
                 b"".join(struct.pack("!I", o) for o in oids))


def bind(params=(), portal="", statement="", param_formats=(), result_formats=()):
    body = cstr(portal) + cstr(statement)
    body += struct.pack("!h", len(param_formats)) + b"".join(struct.pack("!h", f) for f in param_formats)
    body += struct.pack("!h", len(params))
    for p in params:
        if p is None:
            body += struct.pack("!i", -1)
        else:
            raw = p if isinstance(p, bytes) else p.encode()
            body += struct.pack("!i", len(raw)) + raw
    body += struct.pack("!h", len(result_formats)) + b"".join(struct.pack("!h", f) for f in result_formats)
    return frame("B", body)


def describe(target, name=""):
    return frame("D", target.encode() + cstr(name))


def execute(portal="", limit=0):
    return frame("E", cstr(portal) + struct.pack("!i", limit))


def close(target, name=""):
    return frame("C", target.encode() + cstr(name))


SYNC = frame("S", b"")


def exchange(wire, *messages):
    """Sends the messages and a Sync; every answer up to ReadyForQuery."""
    wire.sock.sendall(b"".join(messages) + SYNC)
    return wire.until_ready()


def error_of(replies):
    return next(fields(body) for kind, body in replies if kind == "E")


def tags(replies):
    return [body.rstrip(b"\0").decode() for kind, body in replies if kind == "C"]


def data_values(replies):
    """The first column of each DataRow, as bytes (None for NULL)."""
    out = []
    for kind, body in replies:
        if kind == "D":
            (length,) = struct.unpack("!i", body[2:6])
            out.append(None if length < 0 else body[6:6 + length])
    return out


def parameter_oids(replies):
    body = next(body for kind, body in replies if kind == "t")
    (count,) = struct.unpack("!h", body[:2])
    return list(struct.unpack(f"!{count}I", body[2:2 + 4 * count]))


@pytest.fixture
def wire(pg_server_module):
    client = WireClient(pg_server_module.address)
    yield client
    client.close()


@pytest.fixture
def conn(pg_server_module):
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        yield c


@pytest.fixture(scope="module")
def five(pg_server_module):
    """A table of five rows."""
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        c.execute("CREATE TABLE five (n int4 PRIMARY KEY, s text)")
        for n in range(1, 6):
            c.execute(f"INSERT INTO five VALUES ({n}, 's{n}')")
    return "five"


@pytest.fixture(scope="module")
def narrow(pg_server_module):
    """A smallint and a float8 column, for the types a parameter takes from them."""
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        c.execute("CREATE TABLE narrow (id int4 PRIMARY KEY, v int2, f float8)")
        c.execute("INSERT INTO narrow VALUES (1, 1, 1.5)")
    return "narrow"


@pytest.mark.parametrize("source", ["SELECT n FROM five ORDER BY n",
                                    "SELECT g FROM generate_series(1, 5) g"])
def test_row_limit_suspends_and_resumes(wire, five, source):
    first = exchange(wire, parse(source), bind(), execute(limit=2), execute(limit=2),
                     execute(limit=2), execute(limit=2))
    assert types(first) == "12DDsDDsDCCZ"
    assert tags(first) == ["SELECT 1", "SELECT 0"]
    assert data_values(first) == [b"1", b"2", b"3", b"4", b"5"]
    # A limit equal to the rows left still suspends; the next Execute ends it.
    exact = exchange(wire, parse(source), bind(), execute(limit=5), execute(limit=5))
    assert types(exact) == "12DDDDDsCZ"
    assert tags(exact) == ["SELECT 0"]
    everything = exchange(wire, bind(), execute())
    assert types(everything) == "2DDDDDCZ" and tags(everything) == ["SELECT 5"]


def test_portal_rows_keep_their_types_across_a_create_type(wire):
    """A portal's rows are cast with the types it was planned with, across a
    type created between two of its Executes, and the session sees that
    type afterwards."""
    setup = exchange(wire, parse("DROP TYPE IF EXISTS portal_mood"), bind(), execute(),
                     parse("DROP TYPE IF EXISTS portal_later"), bind(), execute(),
                     parse("CREATE TYPE portal_mood AS ENUM ('0', '1')"), bind(), execute(),
                     parse("BEGIN"), bind(), execute())
    assert "E" not in types(setup)
    source = "SELECT (g % 2)::text::portal_mood::text FROM generate_series(1, 3000) g"
    first = exchange(wire, parse(source, name="moods"), bind(portal="mp", statement="moods"),
                     execute("mp", 1500))
    assert types(first) == "12" + "D" * 1500 + "sZ"
    made = exchange(wire, parse("CREATE TYPE portal_later AS ENUM ('x')"), bind(), execute())
    assert "E" not in types(made)
    rest = exchange(wire, execute("mp", 0), parse("SELECT 'x'::portal_later::text"), bind(),
                    execute())
    values = data_values(first) + data_values(rest)
    assert values == [b"1", b"0"] * 1500 + [b"x"]
    assert tags(rest) == ["SELECT 1500", "SELECT 1"]
    exchange(wire, parse("ROLLBACK"), bind(), execute())


def test_prepared_transaction_control_runs_as_its_state_says(wire, five):
    """Named BEGIN, SAVEPOINT, ROLLBACK TO and COMMIT executed again and
    again act on the session's state each time: a BEGIN inside the block
    leaves it open, a rollback to the savepoint undoes what came after it,
    the statuses follow, and outside a block there is no savepoint."""
    texts = {"b": "BEGIN", "sp": "SAVEPOINT sp", "back": "ROLLBACK TO SAVEPOINT sp",
             "c": "COMMIT", "w": "UPDATE five SET s = 'x' WHERE n = 1",
             "r": "SELECT s FROM five WHERE n = 1"}
    made = exchange(wire, *(parse(text, name=name) for name, text in texts.items()))
    assert types(made) == "1" * len(texts) + "Z"

    def run(name):
        return exchange(wire, bind(statement=name), execute())

    for _ in range(2):
        begun = run("b")
        assert types(begun) == "2CZ" and begun[-1][1] == b"T"
        again = run("b")
        assert tags(again) == ["BEGIN"] and again[-1][1] == b"T"
        assert tags(run("sp")) == ["SAVEPOINT"]
        assert tags(run("w")) == ["UPDATE 1"]
        assert tags(run("back")) == ["ROLLBACK"]
        assert data_values(run("r")) == [b"s1"]
        committed = run("c")
        assert tags(committed) == ["COMMIT"] and committed[-1][1] == b"I"
        outside = run("back")
        assert error_of(outside)["C"] == b"25P01"


def test_named_portal_survives_sync_and_unnamed_does_not(wire, five):
    exchange(wire, parse("SELECT n FROM five ORDER BY n", name="st"), bind(portal="p", statement="st"),
             bind(statement="st"))
    later = exchange(wire, execute("p", 3))
    assert types(later) == "DDDsZ"
    gone = exchange(wire, execute(""))
    assert error_of(gone)["C"] == b"34000"
    assert error_of(gone)["M"] == b'portal "POSTGRESQL_DEFAULT_NAME" does not exist'
    closed = exchange(wire, close("P", "p"), execute("p"))
    assert types(closed) == "3EZ" and error_of(closed)["C"] == b"34000"


def test_bind_to_a_never_parsed_statement_skips_to_sync(pg_server_module):
    wire = WireClient(pg_server_module.address)
    try:
        replies = exchange(wire, bind(), execute(), parse("SELECT 1"))
        assert types(replies) == "EZ"
        err = error_of(replies)
        assert err["C"] == b"26000"
        assert b"POSTGRESQL_DEFAULT_NAME" in err["M"]
        # The connection serves the next group.
        assert types(exchange(wire, parse("SELECT 1"), bind(), execute())) == "12DCZ"
    finally:
        wire.close()


@pytest.mark.parametrize("sql, oids, expected_params, row_kind", [
    ("SELECT n, s FROM five", (), [], "T"),
    ("CREATE TABLE never_made (a int4)", (), [], "n"),
    ("INSERT INTO five VALUES ($1, $2)", (), [INT4, TEXT], "n"),
    ("SELECT n FROM five WHERE n = $1", (INT4,), [INT4], "T"),
    ("SELECT $1", (), [UNKNOWN], "T"),
    ("INSERT INTO five VALUES ($1, $2) RETURNING n", (INT4, TEXT), [INT4, TEXT], "T"),
    # An assigned value takes the column's type; an arithmetic operand a
    # number column's, where the type has the operator.
    ("UPDATE narrow SET v = $1 WHERE id = $2", (), [INT2, INT4], "n"),
    ("UPDATE five SET n = n + $1 WHERE s = $2", (), [INT4, TEXT], "n"),
    ("SELECT v * $1, $2 - f, id % $3 FROM narrow", (), [INT2, FLOAT8, INT4], "T"),
    ("SELECT s || $1 FROM five", (), [UNKNOWN], "T"),
])
def test_describe_statement(wire, five, narrow, sql, oids, expected_params, row_kind):
    replies = exchange(wire, parse(sql, oids=oids), describe("S"))
    assert types(replies) == "1t" + row_kind + "Z"
    assert parameter_oids(replies) == expected_params


def test_describe_portal(wire, five):
    replies = exchange(wire, parse("SELECT n FROM five"), bind(result_formats=(1,)), describe("P"))
    assert types(replies) == "12TZ"
    unknown = exchange(wire, describe("P", "nowhere"))
    assert error_of(unknown)["C"] == b"34000"
    missing = exchange(wire, describe("S", "nowhere"))
    assert error_of(missing)["C"] == b"26000"
    no_table = exchange(wire, parse("SELECT a FROM no_such_table"), describe("S"))
    assert error_of(no_table)["C"] == b"42P01"


@pytest.mark.parametrize("oid, value, binary, expected", [
    (NUMERIC, struct.pack("!HhHH", 0, 0, 0, 2), 1, b"0.00"),
    (NUMERIC, struct.pack("!HhHHH", 1, -1, 0x4000, 1, 5000), 1, b"-0.5"),
    (INT4, struct.pack("!i", -7), 1, b"-7"),
    (16, "T", 0, b"t"),
    (16, " True ", 0, b"t"),
    (16, "of", 0, b"f"),
    (21, "-32768", 0, b"-32768"),
    (700, "1e38", 0, b"1e+38"),
    (700, struct.pack("!f", 0.1), 1, b"0.1"),
    (700, struct.pack("!f", 3.4e38), 1, b"3.4e+38"),
    (700, struct.pack("!f", -1.5e-7), 1, b"-1.5e-07"),
    (25, None, 0, None),
])
def test_parameter_decoding(wire, oid, value, binary, expected):
    replies = exchange(wire, parse("SELECT $1", oids=(oid,)), bind([value], param_formats=(binary,)),
                       execute())
    assert types(replies) == "12DCZ", replies
    assert data_values(replies) == [expected]


@pytest.mark.parametrize("oid, value, binary, state, message", [
    (INT4, b"123", 1, "22P03", "incorrect binary data format in bind parameter 1"),
    (20, b"\0\0\0\1", 1, "22P03", "incorrect binary data format in bind parameter 1"),
    (2950, b"\0" * 15, 1, "22P03", "incorrect binary data format in bind parameter 1"),
    (2950, b"\0" * 17, 1, "22P03", "incorrect binary data format in bind parameter 1"),
    (16, "x", 0, "22P02", 'invalid input syntax for type boolean: "x"'),
    (21, "70000", 0, "22003", 'value "70000" is out of range for type smallint'),
    (700, "1e40", 0, "22003", '"1e40" is out of range for type real'),
    (INT4, "2147483648", 0, "22003", 'value "2147483648" is out of range for type integer'),
    (INT4, "5 5", 0, "22P02", 'invalid input syntax for type integer: "5 5"'),
    (25, b"a\0b", 1, "22021", 'invalid byte sequence for encoding "UTF8": 0x00'),
    (1007, struct.pack("!iiI", 7, 0, INT4) + b"\0" * 56, 1, "54000",
     "number of array dimensions (7) exceeds the maximum allowed (6)"),
    (1007, struct.pack("!iiIii", 1, 0, INT4, 1 << 30, 1), 1, "22P03",
     "incorrect binary data format in bind parameter 1"),
    (1007, struct.pack("!ii", 1, 0), 1, "22P03", "incorrect binary data format in bind parameter 1"),
    (0, b"\xff\xfe", 1, "22021", 'invalid byte sequence for encoding "UTF8": 0xff'),
])
def test_parameter_refused(wire, oid, value, binary, state, message):
    replies = exchange(wire, parse("SELECT $1", oids=(oid,)), bind([value], param_formats=(binary,)),
                       execute())
    assert types(replies) == "12EZ"
    err = error_of(replies)
    assert (err["C"].decode(), err["M"].decode()) == (state, message)


BAD_UTF8 = 'invalid byte sequence for encoding "UTF8": 0xff'


def test_invalid_bytes_for_the_client_encoding_run_nothing(wire, conn):
    """Bytes that are no UTF-8 fail with 22021 wherever the client sends
    text, and nothing runs: no row is stored with altered text."""
    conn.execute("CREATE TABLE bytes_in (k int4 PRIMARY KEY, s text)")
    parse_raw = frame("P", b"\0INSERT INTO bytes_in VALUES (2, 'a\xffb')\0\0\0")
    insert = parse("INSERT INTO bytes_in VALUES (3, $1)", oids=(TEXT,))
    cases = {
        "query text": lambda: wire.query(b"INSERT INTO bytes_in VALUES (1, 'a\xffb')"),
        "identifier": lambda: wire.query(b'SELECT 1 AS "c\xff"'),
        "parse text": lambda: exchange(wire, parse_raw, bind(), execute()),
        "text parameter": lambda: exchange(wire, insert, bind([b"a\xffb"]), execute()),
        "binary text parameter":
            lambda: exchange(wire, insert, bind([b"a\xffb"], param_formats=(1,)), execute()),
        "untyped parameter":
            lambda: exchange(wire, parse("SELECT $1"), bind([b"\xff"]), execute()),
    }
    for name, run in cases.items():
        err = error_of(run())
        assert (err["C"], err["M"].decode()) == (b"22021", BAD_UTF8), name
    assert conn.execute("SELECT count(*) FROM bytes_in").fetchone() == (0,)
    # Inside a block the failure aborts the transaction, as a failing
    # statement does.
    wire.query("BEGIN")
    assert wire.query(b"SELECT 'a\xffb'")[-1] == ("Z", b"E")
    assert error_of(wire.query("SELECT 1"))["C"] == b"25P02"
    wire.query("ROLLBACK")
    # Every byte is a LATIN1 character.
    wire.query("SET client_encoding = 'LATIN1'")
    assert data_values(wire.query(b"SELECT 'a\xffb'")) == [b"a\xffb"]


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT $1", ["a", "b"], 'bind message supplies 2 parameters, but prepared statement "" requires 1'),
    ("SELECT $1, $2", ["a"], 'bind message supplies 1 parameters, but prepared statement "" requires 2'),
    ("SELECT 1", ["a"], 'bind message supplies 1 parameters, but prepared statement "" requires 0'),
])
def test_bind_must_supply_every_parameter(wire, sql, params, message):
    replies = exchange(wire, parse(sql), bind(params), execute())
    assert types(replies) == "1EZ"
    err = error_of(replies)
    assert (err["S"], err["C"], err["M"].decode()) == (b"ERROR", b"08P01", message)
    assert data_values(exchange(wire, parse("SELECT $1"), bind(["ok"]), execute())) == [b"ok"]


def test_untyped_binary_parameter_takes_the_column_type(wire, five):
    """OID 0 with a binary value: the column compared with gives the type."""
    replies = exchange(wire, parse("SELECT s FROM five WHERE n = $1"),
                       bind([struct.pack("!i", 3)], param_formats=(1,)), execute())
    assert data_values(replies) == [b"s3"], replies
    # The statement's parameter is described as the column's type too.
    described = exchange(wire, parse("SELECT s FROM five WHERE n = $1"), describe("S"))
    assert parameter_oids(described) == [INT4]


@pytest.fixture(scope="module")
def jsonb_rows(pg_server_module):
    """jsonb values, two of them equal by value (1.0 and 1)."""
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as c:
        c.execute("CREATE TABLE jrows (id int4 PRIMARY KEY, j jsonb)")
        c.execute("""INSERT INTO jrows VALUES (1, '1.0'), (2, '1'), (3, '2'), (4, '"2"'), (5, '[2]')""")
    return "jrows"


# (statement, its Parse OIDs, the text bound, the ids PostgreSQL 15 returns)
UNTYPED_AGAINST_JSONB = [
    ("SELECT id FROM jrows WHERE j = $1 ORDER BY id", (), "2", [b"3"]),
    ("SELECT id FROM jrows WHERE j = $1 ORDER BY id", (0,), "1", [b"1", b"2"]),
    ("SELECT id FROM jrows WHERE j = $1 ORDER BY id", (0,), '"2"', [b"4"]),
    ("SELECT id FROM jrows WHERE j < $1 ORDER BY id", (), "2", [b"1", b"2", b"4"]),
    ("SELECT id FROM jrows WHERE j >= $1 ORDER BY id", (), "[2]", [b"5"]),
]


@pytest.mark.parametrize("sql, oids, value, ids", UNTYPED_AGAINST_JSONB)
def test_untyped_text_parameter_takes_the_column_type(wire, jsonb_rows, sql, oids, value, ids):
    """An untyped text parameter compared with a jsonb column is read as
    jsonb, not as the number its text looks like; the statement is
    described with the same type."""
    replies = exchange(wire, parse(sql, oids=oids), bind([value]), execute())
    assert data_values(replies) == ids, replies
    described = exchange(wire, parse(sql, oids=oids), describe("S"))
    assert parameter_oids(described) == [JSONB]


@pytest.mark.parametrize("sql, value, type_name", [
    ("SELECT id FROM jrows WHERE j = $1", "abc", "json"),
    ("SELECT id FROM five WHERE n = $1", "x1", "integer"),
    ("SELECT n + $1 FROM five", "x", "integer"),
    ("UPDATE five SET n = n + $1 WHERE n = 0", "x", "integer"),
])
def test_untyped_text_parameter_fails_as_its_type_input(wire, jsonb_rows, five, sql, value,
                                                        type_name):
    err = error_of(exchange(wire, parse(sql), bind([value]), execute()))
    assert err["C"] == b"22P02", err
    assert err["M"].decode().startswith(f"invalid input syntax for type {type_name}"), err


@pytest.mark.parametrize("sql, value, state, message", [
    ("SELECT $1::int2", "70000", "22003", 'value "70000" is out of range for type smallint'),
    ("SELECT $1::float4", "1e39", "22003", '"1e39" is out of range for type real'),
    ("SELECT $1::int4", "1.5", "22P02", 'invalid input syntax for type integer: "1.5"'),
    ("UPDATE narrow SET v = $1 WHERE id = 0", "40000", "22003",
     'value "40000" is out of range for type smallint'),
    ("UPDATE narrow SET v = $1 WHERE id = 0", "1.5", "22P02",
     'invalid input syntax for type smallint: "1.5"'),
    ("SELECT v * $1 FROM narrow", "70000", "22003",
     'value "70000" is out of range for type smallint'),
])
def test_inferred_parameter_types_check_ranges(wire, five, narrow, sql, value, state, message):
    """An untyped text parameter that the statement makes a number is read
    as that number type, with its range check, as a declared one is."""
    err = error_of(exchange(wire, parse(sql), bind([value]), execute()))
    assert (err["C"].decode(), err["M"].decode()) == (state, message)


def test_assigned_and_arithmetic_parameters_run_with_their_types(wire, narrow):
    replies = exchange(wire, parse("UPDATE narrow SET v = v + $1, f = $2 WHERE id = $3 RETURNING v, f"),
                       bind(["5", "2.25", "1"]), execute())
    assert data_values(replies) == [b"6"], replies
    assert tags(replies) == ["UPDATE 1"]


def test_binary_real_is_stored_as_its_decimal(conn):
    """A real sent as binary float4 prints as PostgreSQL prints it."""
    from psycopg.types.numeric import Float4
    conn.execute("CREATE TABLE reals (k int4 PRIMARY KEY, r real)")
    with conn.cursor(binary=True) as cur:
        cur.execute("INSERT INTO reals VALUES (1, %b), (2, %b)", [Float4(0.1), Float4(3.4e38)])
    assert conn.execute("SELECT r::text FROM reals ORDER BY k").fetchall() == [
        ("0.1",), ("3.4e+38",)]
    assert conn.execute("SELECT r FROM reals WHERE k = 1").fetchone() == (0.1,)


def test_binary_int4_array(wire):
    array = struct.pack("!iiIii", 2, 0, INT4, 2, 1) + struct.pack("!ii", 2, 1)
    array += b"".join(struct.pack("!ii", 4, v) for v in (1, 2, 3, 4))
    replies = exchange(wire, parse("SELECT $1", oids=(1007,)), bind([array], param_formats=(1,)),
                       execute())
    assert data_values(replies) == [b"{{1,2},{3,4}}"]


def test_enum_label_is_checked(conn, wire):
    try:
        conn.execute("CREATE TYPE mood AS ENUM ('happy', 'sad')")
    except psycopg.errors.FeatureNotSupported:
        pytest.skip("CREATE TYPE AS ENUM is not built yet")
    enum_oid = conn.execute("SELECT 'happy'::mood").description[0].type_code
    good = exchange(wire, parse("SELECT $1", oids=(enum_oid,)), bind(["happy"]), execute())
    assert data_values(good) == [b"happy"]
    bad = exchange(wire, parse("SELECT $1", oids=(enum_oid,)), bind(["angry"]), execute())
    err = error_of(bad)
    assert err["C"] == b"22P02"
    assert err["M"] == b'invalid input value for enum mood: "angry"'
    assert err["W"] == b"unnamed portal parameter $1 = '...'"


def test_transaction_status_follows_execute(wire, five):
    begun = exchange(wire, parse("BEGIN"), bind(), execute())
    assert begun[-1] == ("Z", b"T")
    failed = exchange(wire, parse("SELECT * FROM no_such_table"), bind(), execute())
    assert failed[-1] == ("Z", b"E")
    ended = exchange(wire, parse("ROLLBACK"), bind(), execute())
    assert ended[-1] == ("Z", b"I")


def test_failed_group_is_rolled_back_at_sync(wire, conn):
    conn.execute("CREATE TABLE grouped (a int4)")
    replies = exchange(wire, parse("INSERT INTO grouped VALUES (1)"), bind(), execute(),
                       parse("SELECT * FROM no_such_table"), bind(), execute())
    assert types(replies) == "12C12EZ"
    assert conn.execute("SELECT a FROM grouped").fetchall() == []
    exchange(wire, parse("INSERT INTO grouped VALUES (2)"), bind(), execute())
    assert conn.execute("SELECT a FROM grouped").fetchall() == [(2,)]


def test_cancel_during_execute(conn):
    timer = threading.Timer(0.3, conn.cancel)
    timer.start()
    try:
        with pytest.raises(psycopg.errors.QueryCanceled) as e:
            conn.execute("SELECT g FROM generate_series(1, %s) g", (3000000,)).fetchall()
    finally:
        timer.join()
    assert str(e.value) == "canceling statement due to user request"
    assert conn.execute("SELECT g FROM generate_series(1, %s) g", (2,)).fetchall() == [(1,), (2,)]


ROUND_TRIP = [
    7, -(2 ** 40), 1.25, decimal.Decimal("3.140"), decimal.Decimal("-0.5"), "héllo", True, False,
    b"\x00\xff", datetime.date(2024, 2, 29),
    datetime.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=datetime.timezone.utc),
    uuid.UUID("12345678-1234-5678-1234-567812345678"), [1, 2, 3], None,
]


@pytest.mark.parametrize("placeholder", ["%s", "%b", "%t"])
def test_psycopg_values_round_trip_like_postgresql(conn, oracle, placeholder):  # noqa: F811
    with psycopg.connect(oracle.dsn(), connect_timeout=10, autocommit=True) as theirs:
        for value in ROUND_TRIP:
            sql = f"SELECT {placeholder} AS v"
            ours = conn.execute(sql, (value,)).fetchone()
            expected = theirs.execute(sql, (value,)).fetchone()
            assert ours == expected, value


def test_insert_returning_and_prepared_reuse(conn, oracle):  # noqa: F811
    create = "CREATE TABLE items (id serial PRIMARY KEY, name text, qty int4)"
    with psycopg.connect(oracle.dsn(), connect_timeout=10, autocommit=True) as theirs:
        for c in (conn, theirs):
            c.execute(create)
        for c in (conn, theirs):
            ids = [c.execute("INSERT INTO items (name, qty) VALUES (%s, %s) RETURNING id",
                             (f"n{i}", i), prepare=True).fetchone()[0] for i in range(6)]
            assert ids == list(range(1, 7))
        query = "SELECT id, name, qty FROM items WHERE qty >= %s ORDER BY id"
        for _ in range(3):
            assert conn.execute(query, (3,), prepare=True).fetchall() == \
                theirs.execute(query, (3,), prepare=True).fetchall()


def test_describe_through_psycopg_cursor(conn, five):
    cur = conn.cursor()
    cur.execute("SELECT n, s FROM five WHERE n = %s", (2,))
    assert [d.name for d in cur.description] == ["n", "s"]
    assert cur.fetchall() == [(2, "s2")]


def test_parse_checks_nothing_until_used(wire):
    """A named statement that does not plan is stored all the same, and
    leaves the open block as it was; the error shows at Describe."""
    replies = exchange(wire, parse("BEGIN"), bind(), execute(), parse("SELEC nonsense", name="bad"),
                       parse("SELECT 1"), bind(), execute())
    assert types(replies) == "12C112DCZ" and replies[-1] == ("Z", b"T")
    described = exchange(wire, describe("S", "bad"))
    assert error_of(described)["C"] == b"42601" and described[-1] == ("Z", b"E")
    assert exchange(wire, parse("ROLLBACK"), bind(), execute())[-1] == ("Z", b"I")


def copy_data(text):
    return frame("d", text.encode())


COPY_DONE = frame("c", b"")


@pytest.mark.parametrize("finish,expected_rows", [("done", ["1", "2"]), ("fail", [])])
def test_copy_from_stdin_through_the_extended_protocol(wire, conn, finish, expected_rows):
    conn.execute("DROP TABLE IF EXISTS ext_copy")
    conn.execute("CREATE TABLE ext_copy (a int)")
    wire.sock.sendall(parse("COPY ext_copy FROM STDIN") + bind() + execute() + frame("H", b""))
    end = COPY_DONE if finish == "done" else frame("f", cstr("client gave up"))
    wire.sock.sendall(copy_data("1\n") + copy_data("2\n") + end + SYNC)
    replies = wire.until_ready()
    kinds = [kind for kind, _ in replies]
    assert kinds[0] == "1" and kinds[1] == "2" and "G" in kinds
    if finish == "done":
        assert tags(replies) == ["COPY 2"]
    else:
        assert error_of(replies)["C"] == b"57014"
    rows = conn.execute("SELECT a FROM ext_copy ORDER BY a").fetchall()
    assert [str(r[0]) for r in rows] == expected_rows


def test_deallocate_removes_the_protocol_statement(wire):
    assert [k for k, _ in exchange(wire, parse("SELECT 1", name="dealloc_me"))] == ["1", "Z"]
    assert tags(wire.query("DEALLOCATE dealloc_me")) == ["DEALLOCATE"]
    replies = exchange(wire, bind(statement="dealloc_me"), execute())
    assert error_of(replies)["C"] == b"26000"
    # The name can be prepared again.
    replies = exchange(wire, parse("SELECT 2", name="dealloc_me"),
                       bind(statement="dealloc_me"), execute())
    assert data_values(replies) == [b"2"]


# Timestamps bound as parameters arrive as text; the filters must read them
# as timestamps (and a date as its midnight), in text and binary format.
STAMPS = datetime.datetime(2024, 1, 1, 0, 0, 0, 1)
BOUND_FILTERS = [
    ("SELECT id FROM bt WHERE ts = %s ORDER BY id", (STAMPS,)),
    ("SELECT id FROM bt WHERE ts > %s ORDER BY id", (STAMPS,)),
    ("SELECT id FROM bt WHERE ts = %s ORDER BY id", (datetime.datetime(2024, 1, 1),)),
    ("SELECT id FROM bt WHERE ts IN (%s, %s) ORDER BY id",
     (STAMPS, datetime.datetime(2024, 1, 1, 0, 0, 0, 500000))),
    ("SELECT id FROM bt WHERE ts BETWEEN %s AND %s ORDER BY id", (datetime.date(2024, 1, 1), STAMPS)),
    ("SELECT id FROM bt WHERE ts = ANY(%s) ORDER BY id", ([STAMPS, datetime.datetime(2024, 1, 1)],)),
    ("SELECT id FROM bt WHERE ts = ANY(%s) ORDER BY id", ([datetime.date(2024, 1, 1)],)),
    ("SELECT id FROM bt WHERE ts < ALL(%s) ORDER BY id", ([datetime.date(2024, 1, 2)],)),
    ("SELECT id FROM bt WHERE d > %s ORDER BY id", (datetime.datetime(2024, 1, 1, 12),)),
]


def on_both(server, oracle, *statements):
    """Runs the statements on the SQL server and on PostgreSQL; the two dsns."""
    dsns = (server.dsn, oracle.dsn())
    for dsn in dsns:
        with psycopg.connect(dsn, autocommit=True) as c:
            for statement in statements:
                c.execute(statement)
    return dsns


def assert_same_rows(dsns, sql, params, binary, session=()):
    """The query's rows agree on both servers, and there are some."""
    got = []
    for dsn in dsns:
        with psycopg.connect(dsn, autocommit=True) as c:
            for statement in session:
                c.execute(statement)
            got.append(c.cursor(binary=binary).execute(sql, params).fetchall())
    assert got[0] == got[1]
    assert got[0]


@pytest.fixture(scope="module")
def bound_table(pg_server_module, oracle):  # noqa: F811
    return on_both(
        pg_server_module, oracle, "CREATE TABLE bt (id int PRIMARY KEY, ts timestamp, d date)",
        "INSERT INTO bt VALUES (1, '2024-01-01 00:00:00.000001', '2024-01-01'), "
        "(2, '2024-01-01 00:00:00', '2024-01-02'), (3, '2024-01-01 00:00:00.5', NULL)")


@pytest.mark.parametrize("sql, params", BOUND_FILTERS)
@pytest.mark.parametrize("binary", [False, True])
def test_bound_timestamps_filter(bound_table, sql, params, binary):
    assert_same_rows(bound_table, sql, params, binary)


# timestamp (or date) against timestamptz meets at the wall clock of the
# session's zone, for literals and bound parameters alike.
BERLIN_FILTERS = [
    ("SELECT id FROM zt WHERE tz = %s", (datetime.datetime(2024, 1, 1, 11, 0),)),
    ("SELECT id FROM zt WHERE ts = %s",
     (datetime.datetime(2024, 1, 1, 10, 0, tzinfo=datetime.timezone.utc),)),
    ("SELECT id FROM zt WHERE tz = TIMESTAMP '2024-01-01 11:00:00'", ()),
    ("SELECT id FROM zt WHERE ts = TIMESTAMPTZ '2024-01-01 10:00:00+00'", ()),
    ("SELECT id FROM zt WHERE tz = '2024-01-01 11:00:00'", ()),
    ("SELECT id FROM zt WHERE tz < DATE '2024-01-01' + 1", ()),
    ("SELECT id FROM zt WHERE d = TIMESTAMPTZ '2023-12-31 23:00:00+00'", ()),
    ("SELECT id FROM zt WHERE d < %s ORDER BY id",
     (datetime.datetime(2024, 1, 1, 23, 30, tzinfo=datetime.timezone.utc),)),
]


@pytest.fixture(scope="module")
def zoned_table(pg_server_module, oracle):  # noqa: F811
    return on_both(
        pg_server_module, oracle,
        "CREATE TABLE zt (id int PRIMARY KEY, tz timestamptz, ts timestamp, d date)",
        "INSERT INTO zt VALUES "
        "(1, '2024-01-01 10:00:00+00', '2024-01-01 10:00:00', '2024-01-01'), "
        "(2, '2024-01-01 11:00:00+00', '2024-01-01 11:00:00', '2024-01-02')")


@pytest.mark.parametrize("sql, params", BERLIN_FILTERS)
@pytest.mark.parametrize("binary", [False, True])
def test_timestamp_against_timestamptz_in_session_zone(zoned_table, sql, params, binary):
    assert_same_rows(zoned_table, sql, params, binary, ["SET TIME ZONE 'Europe/Berlin'"])


@pytest.mark.parametrize("sql", [
    "SELECT ARRAY['a', 'b c']::varchar[]",
    "SELECT ARRAY['a', NULL]::name[]",
    "SELECT ARRAY['x', 'yz']::char(2)[]",
    "SELECT ARRAY[['a'], ['b']]::varchar(3)[]",
])
def test_binary_cursor_reads_text_arrays(conn, sql):
    """A binary cursor reads what a text cursor reads."""
    expected = conn.execute(sql).fetchall()
    with conn.cursor(binary=True) as cur:
        assert cur.execute(sql).fetchall() == expected


def test_register_enum_and_composite(conn):
    from psycopg.types.composite import CompositeInfo, register_composite
    from psycopg.types.enum import EnumInfo, register_enum
    conn.execute("CREATE TYPE hue AS ENUM ('red', 'green')")
    conn.execute("CREATE TYPE pair AS (a int4, b text)")
    enum_info = EnumInfo.fetch(conn, "hue")
    assert enum_info is not None and enum_info.labels == ["red", "green"]
    register_enum(enum_info, conn)
    composite_info = CompositeInfo.fetch(conn, "pair")
    assert composite_info is not None and composite_info.field_names == ["a", "b"]
    register_composite(composite_info, conn)
    hue, pair = conn.execute("SELECT 'green'::hue, ROW(1, 'x')::pair").fetchone()
    assert (hue.name, pair.a, pair.b) == ("green", 1, "x")


def test_binary_box_matches_postgres(conn, oracle):  # noqa: F811
    """A box column in binary holds the bytes PostgreSQL sends for it."""
    setup = ["CREATE TABLE boxes (k int4 PRIMARY KEY, b box)",
             "INSERT INTO boxes VALUES (1, '(3,4),(1,2)'), (2, '((0,-1.5),(2,7))'), (3, NULL)"]
    sql = "SELECT b FROM boxes ORDER BY k"
    with psycopg.connect(oracle.dsn(), connect_timeout=10, autocommit=True) as theirs:
        for statement in setup:
            theirs.execute(statement)
        with theirs.cursor(binary=True) as cur:
            expected = cur.execute(sql).fetchall()
    for statement in setup:
        conn.execute(statement)
    with conn.cursor(binary=True) as cur:
        assert cur.execute(sql).fetchall() == expected
    assert conn.execute(sql).fetchall() == [("(3,4),(1,2)",), ("(2,7),(0,-1.5)",), (None,)]


# Statements whose columns a Describe reads off the plan. The first group
# fails only when its rows are computed: its Describe still answers the
# columns, and the error comes at Execute, as in PostgreSQL.
PLANNED_KINDS = ["CREATE TABLE dk_t (n int4 PRIMARY KEY, s text)",
                 "INSERT INTO dk_t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
                 "CREATE TABLE dk_u (n int4 PRIMARY KEY, v numeric)",
                 "INSERT INTO dk_u VALUES (1, 1.5), (2, 2.5)"]


@pytest.fixture(scope="module")
def planned_kinds(pg_server_module, oracle):  # noqa: F811
    for dsn in (pg_server_module.dsn, oracle.dsn()):
        with psycopg.connect(dsn, connect_timeout=10, autocommit=True) as c:
            for statement in PLANNED_KINDS:
                c.execute(statement)
    return pg_server_module.dsn, oracle.dsn()


def describe_then_execute(dsn, sql):
    """Parse, Describe of the statement and Execute, each with its Sync."""
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        pgc = conn.pgconn
        assert pgc.prepare(b"st", sql.encode()).status == psycopg.pq.ExecStatus.COMMAND_OK
        d = pgc.describe_prepared(b"st")
        described = (d.status, d.error_field(ord("C")),
                     [(d.fname(i), d.ftype(i)) for i in range(d.nfields)])
        e = pgc.exec_prepared(b"st", [])
        return described, (e.status, e.error_field(ord("C")), e.ntuples)


@pytest.mark.parametrize("sql", [
    "SELECT dk_t.n FROM dk_t JOIN dk_u ON dk_t.n = dk_u.n OFFSET -1",
    "SELECT dk_t.s, dk_u.v FROM dk_t LEFT JOIN dk_u ON dk_t.n = dk_u.n LIMIT -1",
    "SELECT n / (n - n) AS q FROM dk_t UNION SELECT n FROM dk_u",
    "SELECT s, sum(n / (n - n)) FROM dk_t GROUP BY s",
    "SELECT g / (g - g) AS q FROM generate_series(1, 3) g",
    "SELECT count(*) FROM dk_t LIMIT -1",
    "SELECT dk_t.n, dk_u.v FROM dk_t JOIN dk_u ON dk_t.n = dk_u.n",
    "SELECT n, s FROM dk_t UNION ALL SELECT n, 'z' FROM dk_u",
    "SELECT n FROM dk_u EXCEPT SELECT g FROM generate_series(2, 5) g",
    "SELECT s, count(*) FROM dk_t GROUP BY s INTERSECT SELECT 'a', 1",
    "SELECT count(*), sum(v), avg(n) FROM dk_u",
    "SELECT g, g * 2 AS twice FROM generate_series(1, 3) g",
])
def test_describe_reads_the_plan_beside_postgres(planned_kinds, sql):
    ours, theirs = planned_kinds
    assert describe_then_execute(ours, sql) == describe_then_execute(theirs, sql)


@pytest.mark.parametrize("sql", [
    "SELECT dk_t.s, dk_u.v FROM dk_t JOIN dk_u ON dk_t.n = dk_u.n WHERE dk_t.n >= %s",
    "SELECT n, s FROM dk_t WHERE n > %s UNION SELECT n, 'u' FROM dk_u ORDER BY 1, 2",
    "SELECT s, count(*), sum(n) FROM dk_t WHERE n >= %s GROUP BY s ORDER BY s",
    "SELECT g FROM generate_series(%s, 4) g",
])
@pytest.mark.parametrize("binary", [False, True])
def test_psycopg_parameters_over_planned_kinds_beside_postgres(planned_kinds, sql, binary):
    """psycopg describes the portal at every execute with parameters; each
    call answers the columns and rows PostgreSQL does, in text and binary."""
    def outcomes(dsn):
        with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
            out = []
            for value in (1, 2, 1):
                with conn.cursor(binary=binary) as cur:
                    cur.execute(sql, (value,))
                    out.append(([(d.name, d.type_code) for d in cur.description], cur.fetchall()))
            return out
    ours, theirs = planned_kinds
    assert outcomes(ours) == outcomes(theirs)


def column_formats(replies):
    """(type OID, format code) of each column of every RowDescription."""
    out = []
    for kind, body in replies:
        if kind != "T":
            continue
        (count,) = struct.unpack("!h", body[:2])
        at, columns = 2, []
        for _ in range(count):
            at = body.index(b"\0", at) + 1
            _, _, oid, _, _, fmt = struct.unpack("!ihihih", body[at:at + 18])
            columns.append((oid, fmt))
            at += 18
        out.append(columns)
    return out


@pytest.mark.parametrize("sql", [
    "SELECT n, s FROM five WHERE n = $1",
    "SELECT a.n, b.s FROM five a JOIN five b ON a.n = b.n WHERE a.n = $1",
    "SELECT g, g * 2 AS twice FROM generate_series(1, $1) g",
    "SELECT s, count(*) FROM five WHERE n >= $1 GROUP BY s",
    "SELECT n, s FROM five WHERE n = $1 UNION SELECT 9, 'x'",
])
def test_kept_description_follows_each_portal_format(wire, five, sql):
    """One statement described in turn for a binary portal, for itself and
    for a text portal: each answer has its own formats, the statement's
    always text."""
    replies = exchange(wire, parse(sql, name="fmt"),
                       bind(("1",), portal="b", statement="fmt", result_formats=(1,)),
                       describe("P", "b"), describe("S", "fmt"),
                       bind(("1",), portal="t", statement="fmt"), describe("P", "t"),
                       describe("P", "b"))
    binary, statement, text, binary_again = column_formats(replies)
    assert [oid for oid, _ in binary] == [oid for oid, _ in statement] == [oid for oid, _ in text]
    assert all(fmt == 1 for _, fmt in binary) and binary_again == binary
    assert all(fmt == 0 for _, fmt in statement + text)


@pytest.mark.parametrize("sql, oid, expected", [
    ("SELECT g, g AS h FROM generate_series(2147483646, 2147483647) g", 23,
     [(2147483646, 2147483646), (2147483647, 2147483647)]),
    ("SELECT g FROM generate_series(-2147483647, -2147483648, -1) g", 23,
     [(-2147483647,), (-2147483648,)]),
    ("SELECT g FROM generate_series(-9223372036854775807, -9223372036854775808, -1) g", 20,
     [(-9223372036854775807,), (-9223372036854775808,)]),
    ("SELECT g FROM generate_series(3, 1, -1) g ORDER BY g LIMIT 2 OFFSET 1", 23, [(2,), (3,)]),
    ("SELECT g FROM generate_series(1, 0) g", 23, []),
])
def test_series_rows_in_binary(conn, sql, oid, expected):
    """Series values in the binary result format keep their type's width
    up to its bounds."""
    cur = conn.cursor(binary=True)
    cur.execute(sql)
    assert cur.fetchall() == expected
    assert {d.type_code for d in cur.description} == {oid}


def test_each_bind_is_read_by_its_own_formats(wire, conn):
    """One named statement with an untyped parameter, bound in text, in
    binary and in text again: each value is read by the format its own
    Bind gave it, however the one before came."""
    conn.execute("DROP TABLE IF EXISTS bind_formats")
    conn.execute("CREATE TABLE bind_formats (id int4 PRIMARY KEY, v text)")
    conn.execute("INSERT INTO bind_formats VALUES (1, 'one'), (258, 'two five eight')")
    assert types(exchange(wire, parse("SELECT v FROM bind_formats WHERE id = $1",
                                      name="formats"))) == "1Z"
    binds = [(["1"], ()), ([struct.pack("!i", 258)], (1,)), (["258"], ()),
             ([struct.pack("!i", 1)], (1,)), (["1"], (0,))]
    got = [data_values(exchange(wire, bind(params, statement="formats", param_formats=formats),
                                execute()))
           for params, formats in binds]
    assert got == [[b"one"], [b"two five eight"], [b"two five eight"], [b"one"], [b"one"]]


# A named SELECT of plain columns by key, executed often enough that its
# kept plan is filled: such a read may start its group without a store
# transaction, which every other statement of the group must not notice.
READ_BY_KEY = "SELECT s FROM group_reads WHERE n = $1"


@pytest.fixture
def warm_read(wire, conn):
    conn.execute("DROP TABLE IF EXISTS group_reads")
    conn.execute("CREATE TABLE group_reads (n int4 PRIMARY KEY, s text)")
    conn.execute("INSERT INTO group_reads VALUES (1, 'one'), (2, 'two'), (3, 'three')")
    assert types(exchange(wire, parse(READ_BY_KEY, name="rk"))) == "1Z"
    for n in ["1", "2", "3", "1", "2"]:
        assert types(exchange(wire, bind([n], statement="rk"), execute())) == "2DCZ"
    return "rk"


def read(n):
    return [bind([n], statement="rk"), execute()]


def insert(n):
    return [parse(f"INSERT INTO group_reads VALUES ({n}, 'v{n}')"), bind(), execute()]


def stored(conn):
    return [n for (n,) in conn.execute("SELECT n FROM group_reads ORDER BY n").fetchall()]


@pytest.mark.parametrize("group, expected_types, expected_rows, committed", [
    # A write after the read shares the group's one transaction: the read
    # after it sees the row, and Sync commits it.
    (read("1") + insert(10) + read("10"), "2DC12C2DCZ", [b"one", b"v10"], [1, 2, 3, 10]),
    # A failure after the write undoes the write at Sync.
    (read("1") + insert(11) + [parse("SELECT * FROM no_such_table"), bind(), execute()],
     "2DC12C12EZ", [b"one"], [1, 2, 3]),
    # The read fails on its value: the rest of the group is skipped.
    (read("x") + insert(12), "2EZ", [], [1, 2, 3]),
    # Reads only, one after another, with a miss between them.
    (read("2") + read("99") + read("3"), "2DC2C2DCZ", [b"two", b"three"], [1, 2, 3]),
])
def test_group_starting_with_a_read(wire, conn, warm_read, group, expected_types,
                                    expected_rows, committed):
    replies = exchange(wire, *group)
    assert types(replies) == expected_types
    assert replies[-1] == ("Z", b"I")
    assert data_values(replies) == expected_rows
    assert stored(conn) == committed
    # The next group starts clean.
    again = exchange(wire, *read("1"), *insert(20))
    assert types(again) == "2DC12CZ" and again[-1] == ("Z", b"I")
    assert 20 in stored(conn)


def test_read_inside_a_block_runs_in_the_block(wire, conn, warm_read):
    assert exchange(wire, *read("1"), parse("BEGIN"), bind(), execute(), *insert(30))[-1] == \
        ("Z", b"T")
    seen = exchange(wire, *read("30"))
    assert data_values(seen) == [b"v30"] and seen[-1] == ("Z", b"T")
    failed = exchange(wire, parse("SELECT * FROM no_such_table"), bind(), execute())
    assert failed[-1] == ("Z", b"E")
    refused = exchange(wire, *read("1"))
    assert error_of(refused)["C"] == b"25P02" and refused[-1] == ("Z", b"E")
    assert exchange(wire, parse("ROLLBACK"), bind(), execute())[-1] == ("Z", b"I")
    assert stored(conn) == [1, 2, 3]


def test_group_clock_starts_with_its_first_read(wire, warm_read):
    """now() is the group's start for every statement of it, a read that
    needed no transaction being its first."""
    replies = exchange(wire, *read("1"),
                       parse("SELECT now()::text"), bind(), execute(),
                       parse("SELECT pg_sleep(0.01)"), bind(), execute(),
                       parse("SELECT now()::text"), bind(), execute())
    values = data_values(replies)
    assert values[0] == b"one" and values[1] == values[3]


def test_read_that_plans_anew_runs_in_the_group(wire, conn, warm_read):
    """A temporary table of the same name hides the one the read's kept
    plan was made for: planned again, the read runs in the group's
    transaction, which a failure later in the group rolls back."""
    made = exchange(wire, parse("CREATE TEMP TABLE group_reads (n int4 PRIMARY KEY, s text)"),
                    bind(), execute(), *insert(1))
    assert "E" not in types(made)
    replies = exchange(wire, *read("1"), *insert(50), *read("50"),
                       parse("SELECT * FROM no_such_table"), bind(), execute())
    assert types(replies) == "2DC12C2DC12EZ" and replies[-1] == ("Z", b"I")
    assert data_values(replies) == [b"v1", b"v50"]
    after = exchange(wire, *read("50"), *read("1"))
    assert data_values(after) == [b"v1"] and after[-1] == ("Z", b"I")
    assert stored(conn) == [1, 2, 3]


@pytest.mark.parametrize("setting", [
    "SET default_transaction_isolation = 'repeatable read'",
    "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
])
def test_group_under_snapshot_isolation_starts_with_its_transaction(wire, conn, warm_read,
                                                                    setting):
    """Under an isolation whose snapshot is the transaction's, a group's
    first read opens its transaction: a row committed by another session
    after it is not seen later in the group."""
    assert "E" not in types(exchange(wire, parse(setting), bind(), execute()))
    wire.sock.sendall(b"".join(read("1")) + frame("H", b""))
    assert types([wire.message() for _ in range(3)]) == "2DC"
    conn.execute("INSERT INTO group_reads VALUES (60, 'v60')")
    rest = exchange(wire, *read("60"))
    assert data_values(rest) == [] and rest[-1] == ("Z", b"I")
    assert data_values(exchange(wire, *read("60"))) == [b"v60"]


@pytest.mark.parametrize("setting", [None, "SET default_transaction_isolation = 'repeatable read'"])
def test_row_committed_during_a_group_of_reads_like_postgresql(pg_server_module, oracle,  # noqa: F811
                                                               setting):
    """A row another session commits between two reads of one group is
    seen by the second read as PostgreSQL sees it: under read committed
    each read has its own snapshot, under repeatable read the group's."""
    seen = []
    for address, dsn in [(pg_server_module.address, pg_server_module.dsn),
                         (("127.0.0.1", oracle.port), oracle.dsn())]:
        with psycopg.connect(dsn, autocommit=True) as other:
            other.execute("DROP TABLE IF EXISTS group_snap")
            other.execute("CREATE TABLE group_snap (n int4 PRIMARY KEY, s text)")
            other.execute("INSERT INTO group_snap VALUES (1, 'one')")
            client = WireClient(address)
            try:
                if setting:
                    assert "E" not in types(exchange(client, parse(setting), bind(), execute()))
                exchange(client, parse("SELECT s FROM group_snap WHERE n = $1", name="gs"))
                for n in ["1", "2", "1", "2", "1"]:
                    exchange(client, bind([n], statement="gs"), execute())
                client.sock.sendall(bind(["1"], statement="gs") + execute() + frame("H", b""))
                assert types([client.message() for _ in range(3)]) == "2DC"
                other.execute("INSERT INTO group_snap VALUES (2, 'two')")
                rest = exchange(client, bind(["2"], statement="gs"), execute())
                assert rest[-1] == ("Z", b"I")
                seen.append(data_values(rest))
            finally:
                client.close()
    assert seen[0] == seen[1]
