"""The statement memory limit through PgServer: what a statement holds for
a sort, grouping, a set operation or a join that cannot stream is bounded
by morvalen.statement_memory_limit, and one statement past it fails alone."""
import psycopg
import pytest

from conftest_pg import pg_server_module  # noqa: F401
from test_pg_transactions import connect

SETTING = "morvalen.statement_memory_limit"


def fails_past_the_limit(conn, sql, grew):
    """`sql` fails with 53200, naming `grew` as what passed the 1MB limit."""
    with pytest.raises(psycopg.Error) as e:
        conn.execute(sql).fetchall()
    assert e.value.sqlstate == "53200", sql
    assert e.value.diag.message_primary == "out of memory"
    assert e.value.diag.message_detail == f"The {grew} grew past {SETTING} (1MB).", sql


def test_statement_memory_limit(pg_server_module):
    """morvalen.statement_memory_limit bounds what a statement holds for a
    sort, grouping, a set operation or a join that cannot stream: past it
    the statement fails with 53200 and names what grew, the block it ran in
    is failed, and the session and every other one go on."""
    with connect(pg_server_module.dsn) as conn, connect(pg_server_module.dsn) as other:
        conn.execute("DROP TABLE IF EXISTS mem_t")
        conn.execute("CREATE TABLE mem_t (id int4, pad text)")
        conn.execute("INSERT INTO mem_t SELECT g, repeat('m', 200) FROM generate_series(1, 5000) g")
        assert conn.execute(f"SHOW {SETTING}").fetchone() == ("256MB",)
        conn.execute(f"SET {SETTING} = '1024kB'")
        assert conn.execute(f"SHOW {SETTING}").fetchone() == ("1MB",)
        with pytest.raises(psycopg.Error) as e:
            conn.execute(f"SET {SETTING} = '10 parsecs'")
        assert e.value.sqlstate == "22023"
        cases = [
            ("SELECT id, pad FROM mem_t ORDER BY pad, id", "rows to sort"),
            ("SELECT DISTINCT pad, id FROM mem_t", "rows compared for DISTINCT"),
            ("SELECT pad FROM mem_t UNION SELECT pad FROM mem_t", "rows of a set operation"),
            ("SELECT pad || id, count(*) FROM mem_t GROUP BY pad || id", "groups"),
            ("SELECT a.id, b.pad FROM mem_t a, mem_t b WHERE b.id <= 10 ORDER BY b.pad",
             "rows of a join held whole"),
        ]
        for sql, grew in cases:
            fails_past_the_limit(conn, sql, grew)
            # Another session, at the default, runs the same statement.
            assert len(other.execute(sql).fetchall()) > 0, sql
        # Rows that stream are not held: a join without an order answers.
        assert len(conn.execute(
            "SELECT a.pad, b.pad FROM mem_t a, mem_t b LIMIT 20000").fetchall()) == 20000
        conn.execute("BEGIN")
        with pytest.raises(psycopg.Error) as e:
            conn.execute("SELECT id, pad FROM mem_t ORDER BY pad").fetchall()
        assert e.value.sqlstate == "53200"
        with pytest.raises(psycopg.Error) as e:
            conn.execute("SELECT 1")
        assert e.value.sqlstate == "25P02"
        conn.execute("ROLLBACK")
        conn.execute(f"RESET {SETTING}")
        assert conn.execute(f"SHOW {SETTING}").fetchone() == ("256MB",)
        assert len(conn.execute("SELECT id, pad FROM mem_t ORDER BY pad").fetchall()) == 5000


def test_statement_memory_is_counted_per_statement(pg_server_module):
    """Everything one statement holds at once counts against one budget: a
    statement whose holders each stay under the limit but together pass it
    fails with 53200 naming the holder that grew past it, while each part
    alone, the next statement and every other session go on."""
    left = "SELECT pad, id::text FROM mem_s WHERE id <= 2000"
    cases = [
        # The left arm's rows are held while the right arm sorts.
        (f"{left} UNION ALL (SELECT pad, id::text FROM mem_s WHERE id <= 2000 "
         "ORDER BY pad LIMIT 1)",
         "SELECT pad, id FROM mem_s WHERE id <= 2000 ORDER BY pad LIMIT 1",
         "rows to sort"),
        # ... or builds its groups.
        (f"{left} UNION ALL SELECT pad || id, count(*)::text FROM mem_s WHERE id <= 1500 "
         "GROUP BY pad || id",
         "SELECT pad || id, count(*) FROM mem_s WHERE id <= 1500 GROUP BY pad || id",
         "groups"),
    ]
    with connect(pg_server_module.dsn) as conn, connect(pg_server_module.dsn) as other:
        conn.execute("DROP TABLE IF EXISTS mem_s")
        conn.execute("CREATE TABLE mem_s (id int4, pad text)")
        conn.execute("INSERT INTO mem_s SELECT g, repeat('s', 200) FROM generate_series(1, 5000) g")
        conn.execute(f"SET {SETTING} = '1MB'")
        for sql, part, grew in cases:
            # Each holder alone stays under the limit.
            for alone in (left, part):
                assert len(conn.execute(alone).fetchall()) > 0, alone
            fails_past_the_limit(conn, sql, grew)
            # The next statement starts from nothing held.
            assert len(conn.execute(part).fetchall()) > 0, part
            # Another session, at the default, runs the whole statement.
            assert len(other.execute(sql).fetchall()) > 1, sql
        # Two statements of one query string each have their own budget.
        cur = psycopg.ClientCursor(conn)
        sort = "SELECT pad, id FROM mem_s WHERE id <= 2000 ORDER BY pad"
        cur.execute(f"{sort}; {sort}")
        assert len(cur.fetchall()) == 2000
        conn.execute("SET morvalen.statement_memory_limit = '64MB'")
        for sql, _, _ in cases:
            assert len(conn.execute(sql).fetchall()) > 1, sql


def test_growing_aggregates_are_counted(pg_server_module):
    """An aggregate whose state grows with its input (array_agg, string_agg,
    and any call holding its rows for ORDER BY or DISTINCT) counts
    that growth: one group past the limit fails with 53200 naming the
    groups instead of growing without bound."""
    cases = [
        "SELECT array_agg(pad) FROM mem_a",
        "SELECT array_agg(pad || id) FROM mem_a",
        "SELECT string_agg(pad, ',') FROM mem_a",
        "SELECT string_agg(pad || id, ',') FROM mem_a WHERE id > 0",
        "SELECT array_agg(pad ORDER BY id DESC) FROM mem_a",
        "SELECT array_agg(DISTINCT pad || id) FROM mem_a",
        "SELECT count(DISTINCT pad || id) FROM mem_a",
        "SELECT id % 2, array_agg(pad) FROM mem_a GROUP BY id % 2",
    ]
    with connect(pg_server_module.dsn) as conn, connect(pg_server_module.dsn) as other:
        conn.execute("DROP TABLE IF EXISTS mem_a")
        conn.execute("CREATE TABLE mem_a (id int4, pad text)")
        conn.execute("INSERT INTO mem_a SELECT g, repeat('a', 300) FROM generate_series(1, 5000) g")
        conn.execute(f"SET {SETTING} = '1MB'")
        # Aggregates whose state stays small answer under the same limit.
        assert conn.execute(
            "SELECT count(pad), max(pad) = min(pad), sum(id) FROM mem_a").fetchone() == (
                5000, True, 12502500)
        for sql in cases:
            with pytest.raises(psycopg.Error) as e:
                conn.execute(sql).fetchall()
            assert e.value.sqlstate == "53200", sql
            assert e.value.diag.message_detail == (
                f"The groups grew past {SETTING} (1MB)."), sql
            assert len(other.execute(sql).fetchall()) > 0, sql
        conn.execute(f"SET {SETTING} = '64MB'")
        for sql in cases:
            assert len(conn.execute(sql).fetchall()) > 0, sql
        assert len(conn.execute("SELECT array_agg(pad) FROM mem_a").fetchone()[0]) == 5000
