"""PgServer as a Python class: its signature, arguments, failures and
life cycle. What clients see of the server is in tests/e2e/test_pgserver*.py."""
import socket
import threading
import time

import psycopg
import pytest

import _morvalen_server
from conftest import reopen, thread_ids

PgServer = _morvalen_server.PgServer
# Rows whose sort takes a test build a few seconds.
SORTED_ROWS = 400000


def connect(server, **kwargs):
    return psycopg.connect(server.dsn, connect_timeout=10, **kwargs)


def test_class_signature_and_docstrings():
    assert PgServer.__text_signature__ == "(storage_path, port=0, host=..., databases=None)"
    doc = PgServer.__doc__
    assert doc.startswith(
        "An in-process handle to a running Core MorvalenDB **PostgreSQL**-wire server\n"
        "(`morvald-pg`'s engine). Constructing it opens the store and binds a\n"
        "socket; `stop()` (or `__exit__` / drop) shuts it down.\n\n"
        "The handle OWNS the `Storage` it opens")
    assert doc.endswith("`stop()` is the only thing that ends its life, and it always\ncheckpoints.")
    assert PgServer.stop.__doc__ == (
        "Stop the server and close the store, checkpointing WiredTiger\n"
        "(idempotent). The GIL is released while connections drain.")
    assert PgServer.address.__doc__ == "The bound `(host, port)`."
    assert PgServer.port.__doc__ == (
        "The bound port (kernel-assigned when the server was started on `0`).")
    assert "libpq keyword/value connection string" in PgServer.dsn.__doc__
    assert "CoreServer" in PgServer.version.__doc__
    assert PgServer.__exit__.__text_signature__ == "($self, /, _exc_type, _exc_value, _traceback)"


@pytest.mark.parametrize("kwargs, error", [
    ({"host": None}, TypeError),
    ({"host": b"127.0.0.1"}, TypeError),
    ({"port": "5432"}, TypeError),
    ({"port": 70000}, OverflowError),
    ({"port": -1}, OverflowError),
    ({"databases": "ab"}, TypeError),          # a str is no list of names
    ({"databases": b"ab"}, TypeError),
    ({"databases": 5}, TypeError),
    ({"databases": {"a"}}, TypeError),          # a set has no order
    ({"databases": ["a", 1]}, TypeError),
    ({"databases": ["a", None]}, TypeError),
    ({"databases": ["a\0b"]}, ValueError),
    ({"bogus": 1}, TypeError),
])
def test_argument_errors_come_before_any_side_effect(tmp_path, kwargs, error):
    path = tmp_path / "never"
    with pytest.raises(error):
        PgServer(str(path), **kwargs)
    assert not path.exists()


def test_missing_storage_path_is_a_type_error():
    with pytest.raises(TypeError, match="storage_path"):
        PgServer()
    with pytest.raises(TypeError):
        PgServer(None)


def test_properties_before_and_after_stop(tmp_path):
    path = tmp_path / "a" / "b"
    s = PgServer(str(path), databases=None)
    assert path.is_dir()
    host, port = s.address
    assert host == "127.0.0.1" and port != 0 and s.port == port
    assert s.dsn == f"host=127.0.0.1 port={port} dbname=postgres user=postgres"
    assert s.version == _morvalen_server.__version__
    with connect(s) as c:
        assert c.info.backend_pid >= 100000
    assert s.stop() is None
    assert s.stop() is None  # a second stop finds nothing to do
    assert s.address == (host, port) and s.port == port
    assert s.dsn.startswith("host=127.0.0.1 port=")
    with pytest.raises(psycopg.OperationalError):
        connect(s)


def test_stop_closes_idle_connections_and_checkpoints_the_store(tmp_path):
    s = PgServer(str(tmp_path))
    clients = [connect(s) for _ in range(3)]
    s.stop()
    for c in clients:
        # The server told each client why before it closed.
        with pytest.raises(psycopg.OperationalError,
                           match="terminating connection due to administrator command"):
            c.execute("SELECT 1")
        c.close()
    # The store was closed with its final checkpoint: it opens again here.
    store = reopen(tmp_path)
    del store


def test_stop_ends_a_running_statement(tmp_path):
    """stop() with a statement under way: the statement's client is told
    57P01, the store closes with its checkpoint and a new server opens it."""
    s = PgServer(str(tmp_path))
    c = connect(s, autocommit=True)
    c.execute("CREATE TABLE kept (k int4 PRIMARY KEY)")
    c.execute("INSERT INTO kept VALUES (1)")
    started = threading.Event()
    outcome = []

    def sleep():
        started.set()
        try:
            c.execute("SELECT pg_sleep(60)")
            outcome.append("returned")
        except psycopg.OperationalError as e:
            outcome.append(str(e))

    t = threading.Thread(target=sleep)
    t.start()
    started.wait(10)
    # The statement is running once the server lists it as active.
    with connect(s, autocommit=True) as watcher:
        for _ in range(500):
            rows = watcher.execute("SELECT query, state FROM pg_stat_activity").fetchall()
            if ("SELECT pg_sleep(60)", "active") in rows:
                break
            time.sleep(0.01)
        assert ("SELECT pg_sleep(60)", "active") in rows
    assert s.stop() is None
    t.join(60)
    assert len(outcome) == 1
    assert "terminating connection due to administrator command" in outcome[0]
    c.close()
    with PgServer(str(tmp_path)) as again:
        with connect(again) as c2:
            assert c2.execute("SELECT k FROM kept").fetchall() == [(1,)]


def test_stop_ends_a_running_sort(tmp_path):
    """stop() while a sort is under way: the sort ends early, its client
    is told 57P01, and stop() returns well before the sort would have
    ended; the store closes with its checkpoint and opens again."""
    s = PgServer(str(tmp_path))
    c = connect(s, autocommit=True)
    c.execute("CREATE TABLE sorted (id int4, pad text)")
    c.execute("INSERT INTO sorted SELECT g, md5(g::text) FROM generate_series(1, %d) g"
              % SORTED_ROWS)
    sql = "SELECT id FROM sorted ORDER BY pad DESC, id"
    began = time.monotonic()
    assert len(c.execute(sql).fetchall()) == SORTED_ROWS
    whole = time.monotonic() - began
    outcome = []

    def sort():
        try:
            c.execute(sql).fetchall()
            outcome.append("returned")
        except psycopg.OperationalError as e:
            outcome.append(str(e))

    t = threading.Thread(target=sort)
    t.start()
    with connect(s, autocommit=True) as watcher:
        for _ in range(500):
            rows = watcher.execute("SELECT query, state FROM pg_stat_activity").fetchall()
            if (sql, "active") in rows:
                break
            time.sleep(0.01)
        assert (sql, "active") in rows
    # At once: on a loaded machine a wait sized by the first run could
    # outlast this one, and the stop is meant to find the statement running.
    began = time.monotonic()
    assert s.stop() is None
    stopped = time.monotonic() - began
    t.join(60)
    assert len(outcome) == 1
    assert "terminating connection due to administrator command" in outcome[0]
    # Reaching the sort at all is the point; the bound is generous.
    assert stopped < whole * 0.6, (stopped, whole)
    c.close()
    with PgServer(str(tmp_path)) as again:
        with connect(again) as c2:
            assert c2.execute("SELECT count(*) FROM sorted").fetchone() == (SORTED_ROWS,)


def test_with_block_stops_and_lets_the_exception_through(tmp_path):
    with pytest.raises(KeyError):
        with PgServer(str(tmp_path)) as s:
            assert s.stop is not None
            raise KeyError("inside")
    with pytest.raises(psycopg.OperationalError):
        connect(s)
    reopen(tmp_path)


def test_release_of_the_object_stops_the_server_and_closes_the_store(tmp_path):
    s = PgServer(str(tmp_path))
    # A connection made before the release sees the server end it. Probing
    # the port afterwards instead could reach another test's server that
    # has taken the port since.
    with socket.create_connection(("127.0.0.1", s.port), timeout=5) as idle:
        del s
        try:
            assert idle.recv(1) == b""
        except ConnectionResetError:
            pass
    reopen(tmp_path)


def test_storage_path_naming_a_file(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    with pytest.raises(RuntimeError, match=f"^failed to create storage dir {f}: "):
        PgServer(str(f))


def test_taken_port_fails_and_closes_the_store(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match=f"^failed to bind 127.0.0.1:{port}: "):
            PgServer(str(tmp_path), port=port)
    # Nothing holds the store any more.
    reopen(tmp_path)


def test_unresolvable_host(tmp_path):
    with pytest.raises(RuntimeError, match="^failed to bind no-such-host.invalid:0: "):
        PgServer(str(tmp_path), host="no-such-host.invalid")
    reopen(tmp_path)


def test_store_that_is_already_open(tmp_path):
    with PgServer(str(tmp_path / "held")):
        with pytest.raises(RuntimeError, match="^failed to open storage: "):
            PgServer(str(tmp_path / "held"))


def test_stop_leaves_no_thread_behind(tmp_path):
    before = thread_ids()
    s = PgServer(str(tmp_path))
    with connect(s):
        pass
    assert thread_ids() - before  # the runtime and the store run threads
    done = []
    t = threading.Thread(target=lambda: done.append(s.stop()))
    t.start()
    t.join(timeout=60)
    assert done == [None]
    # A joined thread can stay listed for a moment after it ended.
    for _ in range(500):
        if not thread_ids() - before:
            break
        time.sleep(0.01)
    assert thread_ids() - before == set()


def test_ipv6_host(tmp_path):
    try:
        s = PgServer(str(tmp_path), host="::1")
    except RuntimeError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    with s:
        host, port = s.address
        assert host == "::1"
        assert s.dsn == f"host=::1 port={port} dbname=postgres user=postgres"
        with connect(s) as c:
            assert c.info.backend_pid >= 100000


@pytest.mark.parametrize("ddl", ["CREATE ROLE r{i}", "CREATE TABLE t{i} (a int4)"])
def test_first_definitions_made_at_once_all_succeed(tmp_path, ddl):
    """Four sessions making the first roles (or tables) of a fresh server at
    the same moment: the catalog collections they need are made once, and
    none of them fails on the others' making them."""
    with PgServer(str(tmp_path)) as s:
        conns = [connect(s, autocommit=True) for _ in range(4)]
        barrier = threading.Barrier(len(conns))
        errors = []

        def run(i):
            barrier.wait()
            try:
                conns[i].execute(ddl.format(i=i))
            except psycopg.Error as e:
                errors.append(e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(conns))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for c in conns:
            c.close()
        assert errors == []
