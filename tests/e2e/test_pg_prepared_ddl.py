"""Prepared statements across definition changes, beside PostgreSQL 15: a
statement prepared once and executed again after DDL (a table dropped and
made again with other columns, a type replaced, search_path changed) gives
the rows of the new definitions, or PostgreSQL's own error when its result
columns changed ("cached plan must not change result type") or its table
is gone."""
import psycopg
import pytest
from psycopg import pq

from conftest_pg import oracle, pg_server  # noqa: F401 (fixtures)


FIRST_USER_OID = 16384


def outcome(result):
    """A libpq result as (column names and types, rows as text), the
    affected count, or the SQLSTATE and message of its error."""
    status = result.status
    if status == pq.ExecStatus.TUPLES_OK:
        # User types' OIDs differ between servers: only their kind is compared.
        columns = [(result.fname(i).decode(),
                    "user" if result.ftype(i) >= FIRST_USER_OID else result.ftype(i))
                   for i in range(result.nfields)]
        rows = [tuple(None if result.get_value(r, c) is None else result.get_value(r, c).decode()
                      for c in range(result.nfields)) for r in range(result.ntuples)]
        return ("rows", columns, rows)
    if status == pq.ExecStatus.COMMAND_OK:
        return ("count", result.command_tuples)
    return ("error", result.error_field(pq.DiagnosticField.SQLSTATE).decode(),
            result.error_field(pq.DiagnosticField.MESSAGE_PRIMARY).decode())


def run_script(dsn, steps):
    """Each step is ("ddl", sql), run as a simple query, or ("run", sql,
    params): the statement prepared (once, under its own name) and
    executed. libpq's calls are used directly, as a driver's statement
    cache would forget its statements after DDL. The outcomes of the runs
    in order."""
    got = []
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        pgconn = conn.pgconn
        names = {}
        for step in steps:
            if step[0] == "ddl":
                result = pgconn.exec_(step[1].encode())
                assert result.status == pq.ExecStatus.COMMAND_OK, (step, outcome(result))
                continue
            sql, params = step[1], step[2] if len(step) > 2 else ()
            if sql not in names:
                names[sql] = f"s{len(names)}".encode()
                prepared = pgconn.prepare(names[sql], sql.encode())
                assert prepared.status == pq.ExecStatus.COMMAND_OK, (step, outcome(prepared))
            got.append(outcome(pgconn.exec_prepared(names[sql],
                                                    [str(p).encode() for p in params])))
    return got


SELECT_ALL = "SELECT * FROM pt ORDER BY a"
SELECT_B = "SELECT b FROM pt WHERE a = $1"
INSERT = "INSERT INTO pt (a, b) VALUES ($1, $2)"

CASES = {
    "recreated with the same columns": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one')"),
        ("run", SELECT_ALL),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (2, 'two')"),
        ("run", SELECT_ALL),
    ],
    "a column added changes the result": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one')"),
        ("run", SELECT_ALL),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text, c int)"),
        ("run", SELECT_ALL),
        ("run", SELECT_ALL),
        # Back to the prepared shape: the statement works again.
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("run", SELECT_ALL),
    ],
    "a column dropped from the result": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text, c int)"),
        ("run", SELECT_ALL),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("run", SELECT_ALL),
    ],
    "a column not in the result changes": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text, c int)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one', 1)"),
        ("run", SELECT_B, (1,)),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'uno')"),
        ("run", SELECT_B, (1,)),
    ],
    "a result column changes type": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one')"),
        ("run", SELECT_B, (1,)),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b int)"),
        ("ddl", "INSERT INTO pt VALUES (1, 10)"),
        ("run", SELECT_B, (1,)),
    ],
    "a joined result column changes type": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "CREATE TABLE pu (a int PRIMARY KEY, c text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one')"),
        ("ddl", "INSERT INTO pu VALUES (1, 'uno')"),
        ("run", "SELECT pt.b, pu.c FROM pt JOIN pu ON pt.a = pu.a"),
        ("ddl", "DROP TABLE pu"),
        ("ddl", "CREATE TABLE pu (a int PRIMARY KEY, c int)"),
        ("ddl", "INSERT INTO pu VALUES (1, 10)"),
        ("run", "SELECT pt.b, pu.c FROM pt JOIN pu ON pt.a = pu.a"),
    ],
    "a grouped or combined result column changes type": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one'), (2, 'one')"),
        ("run", "SELECT b, count(*) FROM pt GROUP BY b"),
        ("run", "SELECT b FROM pt UNION SELECT b FROM pt"),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b int)"),
        ("ddl", "INSERT INTO pt VALUES (1, 5)"),
        ("run", "SELECT b, count(*) FROM pt GROUP BY b"),
        ("run", "SELECT b FROM pt UNION SELECT b FROM pt"),
    ],
    "the table dropped": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("run", INSERT, (1, "x")),
        ("run", SELECT_ALL),
        ("ddl", "DROP TABLE pt"),
        ("run", SELECT_ALL),
        ("run", INSERT, (2, "y")),
    ],
    "an enum type replaced": [
        ("ddl", "CREATE TYPE pmood AS ENUM ('sad', 'ok')"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, m pmood)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'ok')"),
        ("run", "SELECT a FROM pt WHERE m = 'ok'"),
        ("run", "SELECT a, m FROM pt ORDER BY a"),
        ("ddl", "DROP TABLE pt"),
        ("ddl", "DROP TYPE pmood"),
        ("ddl", "CREATE TYPE pmood AS ENUM ('ok', 'happy')"),
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, m pmood)"),
        ("ddl", "INSERT INTO pt VALUES (2, 'ok')"),
        ("run", "SELECT a FROM pt WHERE m = 'ok'"),
        ("run", "SELECT a, m FROM pt ORDER BY a"),
    ],
    "search_path changed": [
        ("ddl", "CREATE TABLE pt (a int PRIMARY KEY, b text)"),
        ("ddl", "INSERT INTO pt VALUES (1, 'one')"),
        ("run", SELECT_ALL),
        ("ddl", "CREATE SCHEMA other"),
        ("ddl", "SET search_path TO other, public"),
        ("run", SELECT_ALL),
        ("ddl", "RESET search_path"),
        ("run", SELECT_ALL),
    ],
}


@pytest.mark.parametrize("case", list(CASES))
def test_prepared_statement_across_ddl(pg_server, oracle, case):  # noqa: F811
    oracle.psql("DROP TABLE IF EXISTS pt; DROP TABLE IF EXISTS pu; DROP TYPE IF EXISTS pmood; "
                "DROP SCHEMA IF EXISTS other CASCADE")
    expected = run_script(oracle.dsn(), CASES[case])
    assert run_script(pg_server.dsn, CASES[case]) == expected


def test_ddl_from_another_session_between_executions(pg_server):  # noqa: F811
    with psycopg.connect(pg_server.dsn, autocommit=True, connect_timeout=10) as other:
        other.execute("CREATE TABLE pt (a int PRIMARY KEY, b text)")
        other.execute("INSERT INTO pt VALUES (1, 'one')")
        with psycopg.connect(pg_server.dsn, autocommit=True, connect_timeout=10) as conn:
            pgconn = conn.pgconn
            assert pgconn.prepare(b"s", SELECT_B.encode()).status == pq.ExecStatus.COMMAND_OK
            first = outcome(pgconn.exec_prepared(b"s", [b"1"]))
            assert first == ("rows", [("b", 25)], [("one",)])
            other.execute("DROP TABLE pt")
            other.execute("CREATE TABLE pt (a int PRIMARY KEY, b text)")
            other.execute("INSERT INTO pt VALUES (1, 'uno')")
            assert outcome(pgconn.exec_prepared(b"s", [b"1"])) == \
                ("rows", [("b", 25)], [("uno",)])
            other.execute("DROP TABLE pt")
            other.execute("CREATE TABLE pt (a int PRIMARY KEY, b int)")
            assert outcome(pgconn.exec_prepared(b"s", [b"1"])) == \
                ("error", "0A000", "cached plan must not change result type")
