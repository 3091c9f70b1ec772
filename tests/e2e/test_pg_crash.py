"""The SQL server through a crash: it runs in a child process over a store
in a temporary directory and is killed with SIGKILL; a new one on the same
directory must hold every commit it acknowledged and every prepared
transaction, and COMMIT PREPARED must apply its rows exactly once, in each
logging mode of the store. With synchronous_commit off a crash may lose the
last commits, but only whole ones and only the newest."""
import os
import select
import signal
import subprocess
import sys
import threading
import time

import psycopg
import pytest

from conftest_pg import pgserver_class, temporary_leftovers

# Bounds of the child's start and exit.
START_SECONDS = 60
EXIT_SECONDS = 30

CHILD = r"""
import signal, sys
import _morvalen_server
server = _morvalen_server.PgServer(sys.argv[1])
print(server.port, flush=True)
signal.signal(signal.SIGTERM, lambda *_: (server.stop(), sys.exit(0)))
while True:
    signal.pause()
"""

# The store's logging modes a prepared transaction must survive.
MODES = [
    pytest.param({}, id="logged"),
    pytest.param({"MORVALEN_OPLOG_ASYNC": "1"}, id="oplog-async"),
    pytest.param({"MORVALEN_DATA_NONLOGGED": "1", "MORVALEN_OPLOG_ASYNC": "1"},
                 id="data-nonlogged"),
]


class Child:
    """A PgServer in a process of its own, durable whatever the test
    environment asks of the store."""

    def __init__(self, path, mode, kill_at=None):
        env = {k: v for k, v in os.environ.items() if k != "MORVALEN_TEST_FAST_STORAGE"}
        env.update(mode)
        env["MORVALEN_FORCE_DURABLE"] = "1"
        if kill_at:
            env["MORVALEN_TEST_KILL_AT_PREPARED_STEP"] = kill_at
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], env=env,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_SECONDS)
        line = self.proc.stdout.readline() if ready else ""
        if not line.strip():
            self.kill()
            pytest.fail("the SQL server did not start")
        self.dsn = f"host=127.0.0.1 port={int(line)} user=postgres dbname=postgres"

    def connect(self):
        return psycopg.connect(self.dsn, connect_timeout=10, autocommit=True)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        self.wait()

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        self.wait()

    def wait(self):
        try:
            self.proc.wait(timeout=EXIT_SECONDS)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=EXIT_SECONDS)
        self.proc.stdout.close()


@pytest.fixture(autouse=True)
def module_loads():
    pgserver_class()


def sqlstate_of(conn, sql):
    with pytest.raises(psycopg.Error) as e:
        conn.execute(sql)
    return e.value.sqlstate


def prepare(conn, gid, *statements):
    conn.execute("BEGIN")
    for sql in statements:
        conn.execute(sql)
    conn.execute(f"PREPARE TRANSACTION '{gid}'")


def prepared_gids(conn):
    return [r[0] for r in conn.execute("SELECT gid FROM pg_prepared_xacts").fetchall()]


def ids(conn):
    return sorted(r[0] for r in conn.execute("SELECT id FROM crash_t").fetchall())


@pytest.mark.parametrize("mode", MODES)
def test_prepared_transaction_survives_a_kill_and_commits_once(tmp_path, mode):
    server = Child(tmp_path / "pgdata", mode)
    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
            prepare(conn, "g1", "INSERT INTO crash_t VALUES (1), (2)")
    finally:
        server.kill()

    server = Child(tmp_path / "pgdata", mode)
    try:
        with server.connect() as conn:
            assert ids(conn) == []
            assert prepared_gids(conn) == ["g1"]
            assert conn.execute("COMMIT PREPARED 'g1'").statusmessage == "COMMIT PREPARED"
            assert prepared_gids(conn) == []
            assert ids(conn) == [1, 2]
            assert sqlstate_of(conn, "COMMIT PREPARED 'g1'") == "42704"
            assert ids(conn) == [1, 2]
    finally:
        server.stop()


@pytest.mark.parametrize("mode", MODES)
def test_a_kill_between_commit_and_record_removal_applies_rows_once(tmp_path, mode):
    server = Child(tmp_path / "pgdata", mode, kill_at="committed")
    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
            prepare(conn, "g2", "INSERT INTO crash_t VALUES (7)")
            # The server dies inside COMMIT PREPARED, after its writes
            # committed and before the record went.
            with pytest.raises(psycopg.OperationalError):
                conn.execute("COMMIT PREPARED 'g2'")
        deadline = time.monotonic() + EXIT_SECONDS
        while server.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.proc.poll() == -signal.SIGKILL
    finally:
        server.kill()

    server = Child(tmp_path / "pgdata", mode)
    try:
        with server.connect() as conn:
            # Either the commit reached the log before the kill and the
            # leftover record finishes without applying anything again, or
            # it did not and the record is whole: COMMIT PREPARED applies
            # the rows now. Never twice, never lost.
            before = ids(conn)
            assert before in ([], [7])
            try:
                conn.execute("COMMIT PREPARED 'g2'")
            except psycopg.Error as e:
                assert (e.sqlstate, before) == ("42704", [7])
            assert ids(conn) == [7]
            assert sqlstate_of(conn, "COMMIT PREPARED 'g2'") == "42704"
    finally:
        server.stop()


def test_commit_prepared_after_restart_keeps_the_record_on_a_key_clash(tmp_path):
    mode = {}
    server = Child(tmp_path / "pgdata", mode)
    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
            prepare(conn, "g3", "INSERT INTO crash_t VALUES (5)")
    finally:
        server.kill()

    server = Child(tmp_path / "pgdata", mode)
    try:
        with server.connect() as conn:
            conn.execute("INSERT INTO crash_t VALUES (5)")
            assert sqlstate_of(conn, "COMMIT PREPARED 'g3'") == "23505"
            # The record stays: the clash is reported again, and the
            # transaction can still be rolled back.
            assert sqlstate_of(conn, "COMMIT PREPARED 'g3'") == "23505"
            assert conn.execute("ROLLBACK PREPARED 'g3'").statusmessage == "ROLLBACK PREPARED"
            assert ids(conn) == [5]
    finally:
        server.stop()


def stored_ids(conn, table="crash_t"):
    return {r[0] for r in conn.execute(f"SELECT id FROM {table}").fetchall()}


def stored_ids_after_restart(path):
    server = Child(path, {})
    try:
        with server.connect() as conn:
            return stored_ids(conn)
    finally:
        server.stop()


# Each way a client commits, as a function of the connection and the ids
# it writes; every one is acknowledged before the next starts.
def commit_autocommit(conn, a, b):
    conn.execute(f"INSERT INTO crash_t VALUES ({a})")
    conn.execute(f"INSERT INTO crash_t VALUES ({b})")


def commit_block(conn, a, b):
    conn.execute("BEGIN")
    conn.execute(f"INSERT INTO crash_t VALUES ({a})")
    conn.execute(f"INSERT INTO crash_t VALUES ({b})")
    conn.execute("COMMIT")


def commit_query_string(conn, a, b):
    conn.execute(f"INSERT INTO crash_t VALUES ({a}); INSERT INTO crash_t VALUES ({b})")


def commit_extended(conn, a, b):
    # Parameters send Parse/Bind/Execute; Sync commits.
    conn.execute("INSERT INTO crash_t VALUES (%s), (%s)", (a, b))


def commit_extended_after_reads(conn, a, b):
    # One group (a single Sync) that reads before and after it writes: the
    # reads must not make its commit skip the wait for the log.
    with conn.pipeline():
        conn.execute("SELECT count(*) FROM crash_t WHERE id = %s", (a,))
        conn.execute("INSERT INTO crash_t VALUES (%s), (%s)", (a, b))
        conn.execute("SELECT count(*) FROM crash_t")


def commit_prepared(conn, a, b):
    prepare(conn, f"p{a}", f"INSERT INTO crash_t VALUES ({a}), ({b})")
    conn.execute(f"COMMIT PREPARED 'p{a}'")


COMMIT_FORMS = [commit_autocommit, commit_block, commit_query_string, commit_extended,
                commit_extended_after_reads, commit_prepared]


@pytest.mark.parametrize("mode", MODES)
def test_acknowledged_commits_survive_a_kill(tmp_path, mode):
    path = tmp_path / "pgdata"
    expected = set()
    tables = []
    for round_no in range(3):
        server = Child(path, mode)
        try:
            with server.connect() as conn:
                if round_no == 0:
                    conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
                for i, form in enumerate(COMMIT_FORMS):
                    a = 100 * round_no + 2 * i
                    form(conn, a, a + 1)
                    expected |= {a, a + 1}
                # The last acknowledgement before the kill is DDL.
                tables.append(f"crash_new_{round_no}")
                conn.execute(f"CREATE TABLE {tables[-1]} (id int)")
        finally:
            server.kill()

        server = Child(path, mode)
        try:
            with server.connect() as conn:
                assert stored_ids(conn) == expected
                for table in tables:
                    assert stored_ids(conn, table) == set()
                assert prepared_gids(conn) == []
        finally:
            server.kill()


def test_commits_of_four_writers_survive_a_kill(tmp_path):
    path = tmp_path / "pgdata"
    server = Child(path, {})
    acknowledged = []  # (ids of one commit), appended by the writers
    lock = threading.Lock()
    stop = threading.Event()

    def writer(no):
        try:
            with server.connect() as conn:
                for n in range(10_000):
                    if stop.is_set():
                        return
                    a = 1_000_000 * (no + 1) + 2 * n
                    form = commit_autocommit if n % 2 == 0 else commit_block
                    if form is commit_autocommit:
                        conn.execute(f"INSERT INTO crash_t VALUES ({a})")
                        ids_ = (a,)
                    else:
                        commit_block(conn, a, a + 1)
                        ids_ = (a, a + 1)
                    with lock:
                        acknowledged.append(ids_)
        except psycopg.Error:
            return  # the kill

    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
        threads = [threading.Thread(target=writer, args=(no,)) for no in range(4)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with lock:
                if len(acknowledged) >= 400:
                    break
            time.sleep(0.01)
        server.kill()  # while the writers are busy
    finally:
        stop.set()
        server.kill()
    for t in threads:
        t.join(timeout=EXIT_SECONDS)

    stored = stored_ids_after_restart(path)
    assert len(acknowledged) >= 400
    missing = [ids_ for ids_ in acknowledged if not set(ids_) <= stored]
    assert missing == []
    # A block the kill cut short is there whole or not at all.
    for a in stored:
        if a % 4 == 2:
            assert a + 1 in stored


def test_asynchronous_commits_lose_only_the_newest_whole_transactions(tmp_path):
    path = tmp_path / "pgdata"
    server = Child(path, {})
    sent = []
    try:
        with server.connect() as conn:
            conn.execute("CREATE TABLE crash_t (id int PRIMARY KEY)")
            conn.execute("SET synchronous_commit = off")
            for n in range(300):
                commit_block(conn, 2 * n, 2 * n + 1)
                sent.append(n)
    finally:
        server.kill()

    stored = stored_ids_after_restart(path)
    # One writer commits in order: what is left is a prefix of its blocks.
    kept = len(stored) // 2
    assert stored == set(range(2 * kept))


def test_temporary_tables_a_crash_left_are_dropped_at_the_next_start(tmp_path):
    child = Child(tmp_path / "pgdata", {})
    try:
        conn = child.connect()
        conn.execute("CREATE TEMP TABLE tmp_left (id int PRIMARY KEY, v text)")
        conn.execute("INSERT INTO tmp_left VALUES (1, 'old')")
    finally:
        child.kill()
    colls, entries, types = temporary_leftovers(tmp_path / "pgdata")
    assert len(colls) == len(entries) == len(types) == 1
    child = Child(tmp_path / "pgdata", {})
    try:
        with child.connect() as conn:
            # The name is free again and nothing of the old rows is left.
            conn.execute("CREATE TABLE tmp_left (id int PRIMARY KEY, v text)")
            assert conn.execute("SELECT count(*) FROM tmp_left").fetchone() == (0,)
    finally:
        child.stop()
    assert temporary_leftovers(tmp_path / "pgdata") == ([], [], [])


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("end", ["kill", "stop"])
def test_serial_values_never_repeat_across_restarts(tmp_path, mode, end):
    # Serial values come from a block written ahead of them: a kill may
    # skip the rest of a block, but no restart hands a value out again,
    # and a clean stop skips nothing.
    path = tmp_path / "pgdata"
    given = []
    for round_no in range(3):
        server = Child(path, mode)
        try:
            with server.connect() as conn:
                if round_no == 0:
                    conn.execute("CREATE TABLE crash_seq (id serial, v int)")
                for i in range(5):
                    given.append(conn.execute(
                        "INSERT INTO crash_seq (v) VALUES (%s) RETURNING id", (i,)).fetchone()[0])
                given += [r[0] for r in conn.execute(
                    "INSERT INTO crash_seq (v) SELECT g FROM generate_series(1, 40) g "
                    "RETURNING id").fetchall()]
        finally:
            getattr(server, end)()
    assert len(given) == 3 * 45
    assert len(set(given)) == len(given)
    assert given[:45] == list(range(1, 46))
    if end == "stop":
        # A clean stop writes back where each block stood: nothing skipped.
        assert given == list(range(1, 3 * 45 + 1))
    server = Child(path, mode)
    try:
        with server.connect() as conn:
            assert stored_ids(conn, "crash_seq") == set(given)
    finally:
        server.kill()
