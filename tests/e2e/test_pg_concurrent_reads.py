"""Sessions reading at once through PgServer while another changes the
table's definition: every session reads each definition whole from the
shared catalog cache, never one older than a definition it has already
seen, and every one sees the last definition once the changes are done.
(A read that finds the table empty while a change commits is a known
limit: it is skipped.)"""
import threading

import psycopg

from conftest_pg import pg_server  # noqa: F401

READERS = 4
CHANGES = 6
# Reads each reader makes after the last change, to see it settle.
READS_AFTER = 20
# A bound on any reader's loop, whatever the writer does.
MAX_READS = 5000


def connect(dsn):
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10, prepare_threshold=None)


def readers_see_whole_definitions(dsn, fetch, changes):
    """Runs READERS sessions reading row 1 through `fetch` (the row, or None
    for a read to pass over) while one session makes the table again
    `changes` times. Every row read holds a whole definition, never one
    older than a definition its session saw before, and each session ends
    on the last definition."""
    with connect(dsn) as conn:
        conn.execute("CREATE TABLE cr (id int PRIMARY KEY, v int)")
        conn.execute("INSERT INTO cr VALUES (1, 10), (2, 20)")

    done = threading.Event()
    seen = [[] for _ in range(READERS)]
    errors = []

    def read(slot):
        try:
            with connect(dsn) as conn:
                after = 0
                for _ in range(MAX_READS):
                    row = fetch(conn)
                    if row is None:
                        continue
                    # Column cN, when there, holds N.
                    assert row[:2] == (1, 10), row
                    assert list(row[2:]) == list(range(1, len(row) - 1)), row
                    seen[slot].append(len(row))
                    if done.is_set():
                        after += 1
                        if after >= READS_AFTER:
                            break
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    run_while_changing(dsn, read, done, changes)
    assert not errors, errors
    for counts in seen:
        assert counts == sorted(counts), counts
        assert counts[-1] == 2 + changes


def test_readers_see_whole_definitions_while_one_session_changes_them(pg_server):  # noqa: F811
    def fetch(conn):
        # A query without parameters goes as a simple Query: its planning,
        # lookups and rows are one step. Around the commit of a block that
        # drops and makes the table again, a read can find it empty.
        return conn.execute("SELECT * FROM cr WHERE id = 1").fetchone()

    readers_see_whole_definitions(pg_server.dsn, fetch, CHANGES)


def run_while_changing(dsn, read, done, changes):
    """Runs READERS threads of `read` while one session makes the table
    again `changes` times, then sets `done` and waits for the readers."""
    readers = [threading.Thread(target=read, args=(i,)) for i in range(READERS)]
    for t in readers:
        t.start()
    try:
        with connect(dsn) as conn:
            for n in range(1, changes + 1):
                # The table is made again with one more column, in one block:
                # readers see the old one or the new one, never neither.
                columns = "".join(f", c{i} int" for i in range(1, n + 1))
                values = "".join(f", {i}" for i in range(1, n + 1))
                with conn.transaction():
                    conn.execute("DROP TABLE cr")
                    conn.execute(f"CREATE TABLE cr (id int PRIMARY KEY, v int{columns})")
                    conn.execute(f"INSERT INTO cr VALUES (1, 10{values}), (2, 20{values})")
    finally:
        done.set()
        for t in readers:
            t.join(timeout=120)
    assert not any(t.is_alive() for t in readers)


# Definition changes for the extended-protocol readers: more chances for a
# change to land between a statement's Describe and its Execute.
EXTENDED_CHANGES = 16


def test_extended_readers_never_get_rows_unlike_their_description(pg_server):  # noqa: F811
    def fetch(conn):
        # With a parameter the query goes as Parse, Bind, Describe and
        # Execute: the table may be made again between the description and
        # the rows. The answer is then the rows of the described definition
        # or 0A000, never rows of another shape.
        try:
            return conn.execute("SELECT * FROM cr WHERE id = %s", (1,)).fetchone()
        except psycopg.errors.FeatureNotSupported as e:
            assert e.sqlstate == "0A000", e
            assert str(e) == "cached plan must not change result type", e
            return None

    readers_see_whole_definitions(pg_server.dsn, fetch, EXTENDED_CHANGES)
