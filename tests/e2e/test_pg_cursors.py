"""FETCH, MOVE, CLOSE and DEALLOCATE through PgServer beside PostgreSQL 15,
the moves where this server's cursors answer on their own, and NOTIFY's
queue inside a block."""
import psycopg

from conftest_pg import pg_server_module, psql, oracle  # noqa: F401
from test_pg_savepoints import same_as_postgres, script

TABLE = ["CREATE TABLE IF NOT EXISTS cur_t (a int)", "DELETE FROM cur_t"]
ROWS = "INSERT INTO cur_t VALUES (1), (2), (3)"


def fresh_table(server):
    script(server.dsn, ["DROP TABLE IF EXISTS cur_t", "CREATE TABLE cur_t (a int)", ROWS])


MOVES = [
    "BEGIN", "DECLARE c NO SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
    "FETCH 2 FROM c", "FETCH ALL FROM c", "FETCH NEXT FROM c", "MOVE ALL IN c", "CLOSE c",
    "FETCH c", "ROLLBACK",
    "BEGIN", "DECLARE c NO SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
    "FETCH PRIOR FROM c", "ROLLBACK",
    "BEGIN", "DECLARE c NO SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
    "FETCH 2 FROM c", "FETCH ABSOLUTE 1 FROM c", "ROLLBACK",
    "BEGIN", "DECLARE s SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
    "FETCH ABSOLUTE -1 FROM s", "FETCH ABSOLUTE 0 FROM s", "FETCH ABSOLUTE 10 FROM s",
    "FETCH PRIOR FROM s", "FETCH BACKWARD ALL FROM s", "FETCH ABSOLUTE -10 FROM s",
    "FETCH RELATIVE 2 FROM s", "FETCH RELATIVE 0 FROM s", "FETCH RELATIVE -10 FROM s",
    "MOVE 5 IN s", "MOVE ALL IN s", "MOVE BACKWARD 2 IN s", "FETCH s", "FETCH -1 FROM s",
    "FETCH LAST FROM s", "FETCH FIRST FROM s",
    "CLOSE s", "FETCH s", "ROLLBACK",
    "BEGIN", "DECLARE h CURSOR WITH HOLD FOR SELECT a FROM cur_t ORDER BY a",
    "DECLARE g CURSOR FOR SELECT a FROM cur_t ORDER BY a", "COMMIT",
    "FETCH 1 FROM h", "FETCH g", "CLOSE h", "CLOSE h",
    "BEGIN", "DECLARE r CURSOR FOR SELECT a FROM cur_t ORDER BY a", "ROLLBACK", "FETCH r",
    "DEALLOCATE nope", "DEALLOCATE ALL", "DEALLOCATE PREPARE ALL",
]


# Cursors over more rows than DECLARE reads at once (the rest are read as
# the cursor moves): moves that cross that point, reach the end, count from
# it and go back over it.
SERIES = "SELECT g FROM generate_series(1, 10000) g"
LONG_MOVES = [
    "BEGIN", f"DECLARE c NO SCROLL CURSOR FOR {SERIES}",
    "MOVE 4090 IN c", "FETCH 10 FROM c", "FETCH ABSOLUTE 4102 FROM c",
    "MOVE FORWARD 5000 IN c", "FETCH 2 FROM c", "MOVE ALL IN c", "FETCH c",
    "FETCH ABSOLUTE 4101 FROM c", "ROLLBACK",
    "BEGIN", f"DECLARE c NO SCROLL CURSOR FOR {SERIES}", "FETCH ABSOLUTE 9999 FROM c",
    "FETCH FORWARD 5 FROM c", "ROLLBACK",
    "BEGIN", f"DECLARE s SCROLL CURSOR FOR {SERIES}",
    "FETCH ABSOLUTE 5000 FROM s", "FETCH BACKWARD 3 FROM s", "FETCH ABSOLUTE -2 FROM s",
    "FETCH RELATIVE -5995 FROM s", "FETCH FIRST FROM s", "MOVE FORWARD ALL IN s",
    "FETCH PRIOR FROM s", "FETCH ABSOLUTE 4097 FROM s", "ROLLBACK",
    "BEGIN", f"DECLARE h CURSOR WITH HOLD FOR {SERIES}", "MOVE 4095 IN h", "COMMIT",
    "FETCH 3 FROM h", "MOVE ALL IN h", "FETCH h", "CLOSE h",
]

# A cursor's rows read after DECLARE (past the rows it reads at once) are
# cast with the types it was planned with, across a type created between
# two FETCHes, and the session sees that type afterwards.
TYPED_MOVES = [
    "DROP TYPE IF EXISTS cur_mood", "DROP TYPE IF EXISTS cur_later",
    "CREATE TYPE cur_mood AS ENUM ('0', '1')",
    "BEGIN",
    "DECLARE m NO SCROLL CURSOR FOR SELECT g, (g % 2)::text::cur_mood::text"
    " FROM generate_series(1, 6000) g",
    "MOVE 4094 IN m", "FETCH 3 FROM m", "CREATE TYPE cur_later AS ENUM ('x')",
    "FETCH 3 FROM m", "SELECT 'x'::cur_later", "MOVE 1800 IN m", "FETCH ALL FROM m",
    "ROLLBACK",
]


def test_long_moves_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, LONG_MOVES)


def test_typed_moves_beside_postgres(pg_server_module, oracle):
    same_as_postgres(pg_server_module, oracle, TYPED_MOVES)


def test_moves_beside_postgres(pg_server_module, oracle):
    fresh_table(pg_server_module)
    script(oracle.dsn(), ["CREATE TABLE cur_t (a int)", ROWS])
    same_as_postgres(pg_server_module, oracle, MOVES)


def results(server, statements):
    return [r for _sql, r, _status in script(server.dsn, statements)]


def test_counts_of_zero_and_forward_only_rules(pg_server_module):
    """A count of 0 forward or backward sends no row; a forward-only cursor
    goes to a row before its position only by a move that is not
    backward; CLOSE ALL answers CLOSE CURSOR, open cursors or not."""
    fresh_table(pg_server_module)
    steps = results(pg_server_module, [
        "BEGIN", "DECLARE s SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
        "FETCH 2 FROM s", "FETCH FORWARD 0 FROM s", "FETCH BACKWARD 0 FROM s",
        "FETCH RELATIVE 0 FROM s", "ROLLBACK",
        "BEGIN", "DECLARE c NO SCROLL CURSOR FOR SELECT a FROM cur_t ORDER BY a",
        "FETCH ABSOLUTE 1 FROM c", "FETCH ABSOLUTE 1 FROM c", "FETCH BACKWARD 0 FROM c",
        "FETCH BACKWARD -2 FROM c", "FETCH -1 FROM c", "ROLLBACK",
        "BEGIN", "DECLARE c CURSOR FOR SELECT 1", "CLOSE ALL", "FETCH c", "ROLLBACK",
        "CLOSE ALL",
    ])
    assert steps == [
        ("BEGIN", None), ("DECLARE CURSOR", None),
        ("FETCH 2", [(1,), (2,)]), ("FETCH 0", []), ("FETCH 0", []), ("FETCH 1", [(2,)]),
        ("ROLLBACK", None),
        ("BEGIN", None), ("DECLARE CURSOR", None),
        ("FETCH 1", [(1,)]), ("FETCH 1", [(1,)]), ("FETCH 0", []),
        ("FETCH 2", [(2,), (3,)]), ("55000", "cursor can only scan forward"),
        ("ROLLBACK", None),
        ("BEGIN", None), ("DECLARE CURSOR", None), ("CLOSE CURSOR", None),
        ("34000", 'cursor "c" does not exist'), ("ROLLBACK", None), ("CLOSE CURSOR", None),
    ]


def test_psql_fetch_count(pg_server_module):
    """psql's FETCH_COUNT reads a query through a cursor of its own."""
    fresh_table(pg_server_module)
    r = psql(pg_server_module.dsn, "-At", "-v", "FETCH_COUNT=2", "-c",
             "SELECT a FROM cur_t ORDER BY a")
    assert r.stdout.split() == ["1", "2", "3"], r.stderr


def test_notify_twice_in_a_block_queues_one(pg_server_module):
    r = psql(pg_server_module.dsn, "-At", "-c", "LISTEN ch", "-c", "BEGIN",
             "-c", "NOTIFY ch, 'x'", "-c", "NOTIFY ch, 'x'", "-c", "NOTIFY ch, 'y'",
             "-c", "COMMIT")
    assert r.returncode == 0, r.stderr
    heard = [line for line in r.stdout.splitlines() if line.startswith("Asynchronous")]
    assert [h.split(" received")[0] for h in heard] == [
        'Asynchronous notification "ch" with payload "x"',
        'Asynchronous notification "ch" with payload "y"']


# Queries whose cursor rows are kept as text only: a binary server cursor
# still reads them as binary, with the values the text cursor reads.
BINARY_CURSOR_QUERIES = [
    "SELECT n, count(*) FROM bin_t GROUP BY n ORDER BY n",
    "SELECT min(n), max(d), max(ts), max(tz), bool_and(b), max(f), max(i) FROM bin_t",
    "SELECT n, d, ts, tz, b, f, i, j, arr, by FROM bin_t UNION ALL SELECT n, d, ts, tz, b, f, i, j,"
    " arr, by FROM bin_t",
    "SELECT 1.5::numeric, DATE '2020-01-02', TIMESTAMP '2020-01-02 03:04:05.123456', true",
    "VALUES (1, 'a'), (2, NULL)",
    "SELECT n, d FROM bin_t ORDER BY n",
]


def test_binary_server_cursors_over_every_query_kind(pg_server_module):
    with psycopg.connect(pg_server_module.dsn) as conn:
        conn.execute("DROP TABLE IF EXISTS bin_t")
        conn.execute("CREATE TABLE bin_t (n numeric(10,3), d date, ts timestamp, tz timestamptz,"
                     " b bool, f float8, i interval, j jsonb, arr int[], by bytea)")
        conn.execute("INSERT INTO bin_t VALUES (1.25, '2024-02-03', '2024-02-03 04:05:06.789012',"
                     " '2024-02-03 04:05:06+02', true, 1.5, '1 day 02:03:04', '{\"a\": [1, null]}',"
                     " '{1,NULL,3}', '\\x00ff'), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
                     " NULL, NULL)")
        conn.commit()
        for query in BINARY_CURSOR_QUERIES:
            read = {}
            for binary in (False, True):
                with conn.transaction():
                    read[binary] = conn.cursor("c", binary=binary).execute(query).fetchall()
            assert read[True] == read[False], query
