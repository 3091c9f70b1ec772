"""Bulk writes through PgServer beside PostgreSQL 15: COPY FROM STDIN over
many batches into a table whose rows go to the store as bytes built
straight from their fields, and INSERT ... SELECT of more rows than the
store writes at once, with and without RETURNING. Each batch and each
statement reuses room that earlier ones held: no row may carry anything
of an earlier one, and a failure late in the data stores nothing."""
import psycopg
import pytest

from conftest_pg import oracle, pg_server_module, without_preload  # noqa: F401

# Every column is copied as it stands: no sequence, default or check.
DIRECT_DDL = "CREATE TABLE t (id int, name text, score float8, created bigint NOT NULL)"


def connect(dsn):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10)


def on_oracle(oracle, fn):  # noqa: F811
    with without_preload():
        return fn(oracle.dsn())


def line(i, width):
    return b"%d\t%s\t%s\t%d\n" % (i, b"n%d-" % i + b"x" * width, str(i * 0.5).encode(), i * 1000)


def lines(start, count, width):
    return b"".join(line(i, width) for i in range(start, start + count))


# Each part is well over one batch of data; rows shrink, grow and shrink
# again, so a batch's bytes land in room a batch of other rows left.
SHAPES = {
    "long, then short": [(0, 2500, 900), (2500, 40000, 3)],
    "short, long, short": [(0, 40000, 3), (40000, 2500, 900), (42500, 40000, 0)],
    "one long row between": [(0, 30000, 5), (30000, 1, 3_000_000), (30001, 30000, 5)],
}


def copy_rows(dsn, data, ddl=DIRECT_DDL):
    """The table's rows after COPY FROM STDIN of `data` into a fresh table,
    or the SQLSTATE the COPY failed with and how many rows it left."""
    with connect(dsn) as conn:
        conn.execute("DROP TABLE IF EXISTS t")
        conn.execute(ddl)
        try:
            with conn.cursor().copy("COPY t FROM STDIN") as c:
                c.write(data)
        except psycopg.Error as e:
            return e.sqlstate, conn.execute("SELECT count(*) FROM t").fetchone()[0]
        return conn.execute("SELECT * FROM t ORDER BY id").fetchall()


@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_copy_batches_of_changing_rows_match_postgres(pg_server_module, oracle, shape):  # noqa: F811
    data = b"".join(lines(*part) for part in SHAPES[shape])
    expected = on_oracle(oracle, lambda dsn: copy_rows(dsn, data))
    got = copy_rows(pg_server_module.dsn, data)
    assert len(got) == len(expected)
    assert got == expected


@pytest.mark.parametrize("bad", [
    # A NULL in the NOT NULL column: that batch goes the general way, after
    # batches written straight from their fields.
    b"1\tn\t1\t\\N\n",
    # A value that does not convert.
    b"1\tn\tnot a number\t1\n",
], ids=["null in not null", "bad float"])
def test_a_late_bad_row_after_batches_stores_nothing(pg_server_module, oracle, bad):  # noqa: F811
    data = lines(0, 40000, 20) + bad + lines(40000, 100, 20)
    expected = on_oracle(oracle, lambda dsn: copy_rows(dsn, data))
    got = copy_rows(pg_server_module.dsn, data)
    assert got == expected
    assert got[1] == 0


SERIAL_DDL = "CREATE TABLE s (id serial PRIMARY KEY, a int NOT NULL, b text)"


def insert_select(dsn, sql):
    """What `sql` returns (its rows, or its row count) and the table's rows
    after it, or the SQLSTATE it failed with and how many rows it left."""
    with connect(dsn) as conn:
        conn.execute("DROP TABLE IF EXISTS s")
        conn.execute(SERIAL_DDL)
        conn.execute("INSERT INTO s (a, b) VALUES (0, 'first')")
        try:
            cur = conn.execute(sql)
            answer = cur.fetchall() if cur.description else cur.rowcount
        except psycopg.Error as e:
            return e.sqlstate, conn.execute("SELECT count(*) FROM s").fetchone()[0]
        return answer, conn.execute("SELECT * FROM s ORDER BY id").fetchall()


@pytest.mark.parametrize("sql", [
    "INSERT INTO s (a, b) SELECT g, 'row' || g FROM generate_series(1, 4500) g",
    "INSERT INTO s (a, b) SELECT g, repeat('y', g % 300) FROM generate_series(1, 4500) g "
    "RETURNING id, a, length(b)",
    # A key taken by the first row, met after thousands of new ones.
    "INSERT INTO s (id, a) SELECT g, g FROM generate_series(4500, 1, -1) g",
], ids=["no returning", "returning", "late duplicate key"])
def test_insert_select_over_many_chunks_matches_postgres(pg_server_module, oracle, sql):  # noqa: F811
    expected = on_oracle(oracle, lambda dsn: insert_select(dsn, sql))
    got = insert_select(pg_server_module.dsn, sql)
    assert got == expected
