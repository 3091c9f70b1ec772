"""Joins through PgServer: row order where PostgreSQL leaves it open (a
cross join is left-major, matches keep the right side's order), keys of
different integer and float kinds, NULL keys, unmatched LEFT JOIN rows,
the ordering key's NULL placement, duplicate output names and unknown
columns; ordered results are compared with PostgreSQL 15. A LIMIT stops a
large product once it has its rows."""

import os
import resource

import pytest

from conftest_pg import described_rows, loaded_pair, pg_server, same_psql_output  # noqa: F401


SETUP = [
    "CREATE TABLE ja (x int4, f float8, s text)",
    "INSERT INTO ja VALUES (1, 1.0, 'p'), (2, 2.5, 'q'), (3, NULL, 'r'), (NULL, 4, 's')",
    "CREATE TABLE jb (y int8, label text)",
    "INSERT INTO jb VALUES (2, 'two'), (1, 'one'), (NULL, 'none'), (1, 'uno'), (4, 'four')",
    "CREATE TABLE jt (k int4, ts timestamp)",
    "INSERT INTO jt VALUES (1, '2024-01-02 00:00:00.000001'), (2, '2024-01-01 00:00'), "
    "(3, '2024-01-02 00:00:00.000002')",
    "CREATE TABLE jd (name text, d date, ts timestamp)",
    "INSERT INTO jd VALUES ('a', '2024-01-01', '2024-01-02 00:00:00.000002'), "
    "('b', '2024-01-02', '2024-01-01 12:00')",
    "CREATE TABLE jz (k int4, tz timestamptz)",
    "INSERT INTO jz VALUES (1, '2024-01-02 10:00:00.000001+00'), (3, NULL)",
]


ours, oracle = loaded_pair(SETUP)


def rows(runner, sql):
    code, out, err = runner.psql(sql)
    assert code == 0, (sql, err)
    return out.replace("\t", "|")


# Orders PostgreSQL does not promise: ours are left-major, right order kept.
OWN_ORDER = [
    ("SELECT a.x, b.y FROM ja a, jb b WHERE a.x < 3 AND b.y > 1",
     "1|2\n1|4\n2|2\n2|4\n"),
    ("SELECT a.x, b.label FROM ja a JOIN jb b ON a.x = b.y",
     "1|one\n1|uno\n2|two\n"),
    ("SELECT a.s, b.label FROM ja a LEFT JOIN jb b ON a.x = b.y",
     "p|one\np|uno\nq|two\nr|\ns|\n"),
]


@pytest.mark.parametrize("sql,text", OWN_ORDER)
def test_join_order(ours, sql, text):
    assert rows(ours, sql) == text


SAME = [
    # int4 against int8, float8 against int8: equal numbers match.
    "SELECT a.s, b.label FROM ja a JOIN jb b ON a.f = b.y ORDER BY b.label",
    "SELECT a.s, b.label FROM jb b JOIN ja a ON b.y = a.x ORDER BY b.label DESC",
    # NULL keys match nothing; unmatched left rows get NULLs.
    "SELECT b.label, a.s FROM jb b LEFT JOIN ja a ON a.x = b.y ORDER BY b.label",
    "SELECT b.label FROM jb b LEFT JOIN ja a ON a.x = b.y WHERE a.s IS NULL ORDER BY b.label",
    # Descending order puts NULL first.
    "SELECT a.x, b.label FROM ja a LEFT JOIN jb b ON a.x = b.y WHERE a.s > 'p' ORDER BY a.x DESC",
    "SELECT a.x, a.s FROM ja a JOIN jb b ON a.x = b.y WHERE b.label = 'two' ORDER BY a.x",
    "SELECT a.nope FROM ja a JOIN jb b ON a.x = b.y",
]


@pytest.mark.parametrize("sql", SAME)
def test_same_as_postgres(ours, oracle, sql):
    same_psql_output(ours, oracle, sql, sqlstate_only=True)


# A qualifier that names no source of the FROM list, wherever it stands,
# is refused with PostgreSQL's text instead of reading or filtering a
# source it does not name.
UNKNOWN_QUALIFIERS = [
    "SELECT zz.s FROM ja a JOIN jb b ON a.x = b.y",
    "SELECT a.s FROM ja a JOIN jb b ON a.x = b.y WHERE zz.y = 1",
    "SELECT a.s FROM ja a JOIN jb b ON a.x = zz.y",
    "SELECT a.s FROM ja a JOIN jb b ON a.x = b.y ORDER BY zz.s",
    "SELECT a.s FROM ja a LEFT JOIN jb b ON a.x = b.y WHERE zz.label IS NULL",
    "SELECT ja.s FROM ja a JOIN jb b ON a.x = b.y",
]


@pytest.mark.parametrize("sql", UNKNOWN_QUALIFIERS)
def test_unknown_qualifiers(ours, oracle, sql):
    same_psql_output(ours, oracle, sql)


def test_duplicate_output_names(ours, oracle):
    sql = "SELECT a.x, b.y AS x FROM ja a JOIN jb b ON a.x = b.y ORDER BY b.label"
    got = described_rows(ours, oracle, sql)
    assert got[0] == got[1]
    assert got[0][0] == [("x", 23), ("x", 20)]


# Timestamp keys differ below the millisecond; a date key meets the
# timestamps of its midnight.
INSTANT_KEYS = [
    ("SELECT t.k, d.name FROM jt t JOIN jd d ON t.ts = d.ts ORDER BY t.k", "3\ta\n"),
    ("SELECT t.k, d.name FROM jt t JOIN jd d ON t.ts = d.d ORDER BY t.k", "2\ta\n"),
    ("SELECT d.name, t.k FROM jd d LEFT JOIN jt t ON d.d = t.ts ORDER BY d.name", "a\t2\nb\t\n"),
]


# The join's ordering key orders timestamps below the millisecond too.
INSTANT_ORDER = [
    ("SELECT a.k, b.name FROM jt a, jd b WHERE b.name = 'a' ORDER BY a.ts", "2\ta\n1\ta\n3\ta\n"),
    ("SELECT a.k, b.name FROM jt a, jd b WHERE b.name = 'b' ORDER BY a.ts DESC",
     "3\tb\n1\tb\n2\tb\n"),
    ("SELECT DISTINCT a.ts FROM jt a, jd b ORDER BY a.ts DESC",
     "2024-01-02 00:00:00.000002\n2024-01-02 00:00:00.000001\n2024-01-01 00:00:00\n"),
]


# Casts of a joined timestamp see its microseconds, and a timestamptz cast
# to text shows its offset.
INSTANT_CASTS = [
    ("SELECT t.k, t.ts::text, z.tz::text FROM jt t JOIN jz z ON t.k = z.k ORDER BY t.k",
     "1\t2024-01-02 00:00:00.000001\t2024-01-02 10:00:00.000001+00\n"
     "3\t2024-01-02 00:00:00.000002\t\n"),
    ("SELECT t.k, z.tz::timestamp, coalesce(t.ts, '2000-01-01') FROM jt t JOIN jz z "
     "ON t.k = z.k ORDER BY t.k",
     "1\t2024-01-02 10:00:00.000001\t2024-01-02 00:00:00.000001\n"
     "3\t\t2024-01-02 00:00:00.000002\n"),
]


# A quoted literal among COALESCE's arguments reads as the joined column's
# type: unmatched rows show the integer 0 and the float 2.5.
COALESCE_LITERALS = [
    ("SELECT b.label, coalesce(a.x, ' 0 '), coalesce(a.f, '2.5') FROM jb b LEFT JOIN ja a "
     "ON a.x = b.y ORDER BY b.label", "four\t0\t2.5\nnone\t0\t2.5\none\t1\t1\n"
     "two\t2\t2.5\nuno\t1\t1\n"),
    ("SELECT b.label, coalesce(a.x, 'zero') FROM jb b LEFT JOIN ja a ON a.x = b.y", None),
]


@pytest.mark.parametrize("sql,text", COALESCE_LITERALS)
def test_coalesce_literals(ours, oracle, sql, text):
    out = same_psql_output(ours, oracle, sql, sqlstate_only=True)
    if text is not None:
        assert out == text


@pytest.mark.parametrize("sql,text", INSTANT_CASTS)
def test_instant_casts(ours, oracle, sql, text):
    assert same_psql_output(ours, oracle, sql) == text


@pytest.mark.parametrize("sql,text", INSTANT_ORDER)
def test_instant_order(ours, oracle, sql, text):
    assert same_psql_output(ours, oracle, sql) == text


@pytest.mark.parametrize("sql,text", INSTANT_KEYS)
def test_instant_keys(ours, oracle, sql, text):
    assert same_psql_output(ours, oracle, sql) == text


# A quoted literal in a join's WHERE reads as the type of the column it is
# compared with (numbers, dates, timestamps to the microsecond), on a table
# side and on a grouped subquery side; text that is no such value fails.
QUOTED_LITERALS = [
    ("SELECT a.s, b.label FROM ja a JOIN jb b ON a.x = b.y WHERE a.x > '1' ORDER BY a.s",
     "q\ttwo\n"),
    ("SELECT a.s, b.label FROM ja a JOIN jb b ON a.x = b.y WHERE b.y = '1' ORDER BY b.label",
     "p\tone\np\tuno\n"),
    ("SELECT a.s, b.label FROM ja a, jb b WHERE a.f >= '2.5' AND b.label = 'two' ORDER BY a.s",
     "q\ttwo\ns\ttwo\n"),
    ("SELECT d.name, t.k FROM jd d JOIN jt t ON d.d = t.ts WHERE d.d = '2024-01-01'", "a\t2\n"),
    ("SELECT t.k, d.name FROM jt t, jd d WHERE t.ts = '2024-01-02 00:00:00.000001' "
     "AND d.name = 'a'", "1\ta\n"),
    ("SELECT t.k, d.name FROM jt t, jd d WHERE t.ts > '2024-01-02 00:00:00.000001' "
     "AND d.name = 'a'", "3\ta\n"),
    ("SELECT t.k, d.name FROM jt t, jd d WHERE t.ts <= '2024-01-02' AND d.name = 'b' "
     "ORDER BY t.k", "2\tb\n"),
    ("SELECT s.x, s.c FROM (SELECT x, count(*) AS c FROM ja GROUP BY x) AS s "
     "JOIN jb b ON s.x = b.y WHERE s.c = '1' ORDER BY s.x", "1\t1\n1\t1\n2\t1\n"),
    ("SELECT a.s FROM ja a JOIN jb b ON a.x = b.y WHERE a.x = 'one'", None),
]


@pytest.mark.parametrize("sql,text", QUOTED_LITERALS)
def test_quoted_literals(ours, oracle, sql, text):
    out = same_psql_output(ours, oracle, sql)
    if text is not None:
        assert out == text


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_cursor_reads_a_large_product_as_it_goes(pg_server):
    # The server runs in this process: its peak memory is this process's.
    import psycopg
    with psycopg.connect(pg_server.dsn) as conn:
        for table in ("j1", "j2"):
            conn.execute(f"CREATE TABLE {table} (id int4, pad text)")
            with conn.cursor().copy(f"COPY {table} FROM STDIN") as copy:
                for i in range(3000):
                    copy.write_row((i, "x" * 40))
        conn.commit()
        before = _rss_bytes()
        cur = conn.cursor("pairs")
        cur.itersize = 2000
        cur.execute("SELECT j1.id, j2.id FROM j1, j2")
        read = []
        for row in cur:
            read.append(row)
            if len(read) == 50000:
                break
        assert read == [(i // 3000, i % 3000) for i in range(50000)]
        cur.close()
        conn.rollback()
        # The 9,000,000 pairs read whole at DECLARE would take gigabytes.
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        assert peak - before < 256 * 1024 * 1024


def test_a_limit_stops_a_large_product(pg_server):
    # The server runs in this process: its peak memory is this process's.
    import psycopg
    with psycopg.connect(pg_server.dsn, autocommit=True) as conn:
        for table in ("j1", "j2"):
            conn.execute(f"CREATE TABLE {table} (id int4, pad text)")
            with conn.cursor().copy(f"COPY {table} FROM STDIN") as copy:
                for i in range(3000):
                    copy.write_row((i, "x" * 40))
        before = _rss_bytes()
        rows_ = conn.execute("SELECT j1.id, j2.id FROM j1, j2 LIMIT 5").fetchall()
        assert rows_ == [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4)]
        assert conn.execute(
            "SELECT j1.id, j2.id FROM j1, j2 WHERE j2.id > 2990 LIMIT 3 OFFSET 8").fetchall() == [
                (0, 2999), (1, 2991), (1, 2992)]
        # 9,000,000 pairs held at once would take gigabytes.
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        assert peak - before < 256 * 1024 * 1024
