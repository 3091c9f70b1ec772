import gc
import socket
import subprocess
import threading

import pymongo
import pytest

import _morvalen_server
from _morvalen_server import CoreServer
from conftest import SMALL, client, reopen, start, thread_ids

SIGNATURE = (
    "(storage_path, port=0, host=..., replica_set_name=None, enable_oplog=True, "
    "require_auth=False, tls_cert_file=None, tls_key_file=None, tls_ca_file=None, "
    "tls_require_client_cert=False, cache_size=..., session_max=1000, sync_on_commit=False, "
    "oplog_async=None, oplog_nonlogged=None, data_nonlogged=None, checkpoint_seconds=None)")


def test_module_attributes():
    m = _morvalen_server
    assert m.__all__ == ["__doc__", "__version__", "CoreServer", "PgServer", "HAS_PGSERVER"]
    assert m.HAS_PGSERVER is True
    assert isinstance(m.PgServer, type)
    assert "in-process, WiredTiger-backed" in m.__doc__
    assert m.__version__ and m.__version__[0].isdigit()


def test_class_signature_and_docstrings():
    assert CoreServer.__text_signature__ == SIGNATURE
    assert CoreServer.__doc__ == (
        "An in-process handle to a running Core MorvalenDB server. Constructing it\n"
        "binds a socket and starts the accept loop; `stop()` (or `__exit__` / drop)\n"
        "shuts it down.")
    assert CoreServer.stop.__doc__ == (
        "Stop the server (idempotent). The GIL is released while the accept loop\n"
        "is joined.")
    assert CoreServer.address.__doc__ == "The bound `(host, port)`."
    assert CoreServer.uri.__doc__ == "A `mongodb://host:port` connection URI."
    assert CoreServer.__exit__.__text_signature__ == (
        "($self, /, _exc_type, _exc_value, _traceback)")
    assert CoreServer.__enter__.__doc__ is None


@pytest.mark.parametrize("kwargs, error", [
    ({"host": None}, TypeError),
    ({"cache_size": None}, TypeError),
    ({"enable_oplog": None}, TypeError),
    ({"enable_oplog": 1}, TypeError),               # an int is no flag
    ({"require_auth": "yes"}, TypeError),
    ({"oplog_async": 0}, TypeError),
    ({"replica_set_name": b"rs"}, TypeError),
    ({"tls_cert_file": 1}, TypeError),
    ({"port": "27017"}, TypeError),
    ({"port": 1.0}, TypeError),
    ({"checkpoint_seconds": 1.5}, TypeError),
    ({"bogus": 1}, TypeError),
    ({"port": 70000}, OverflowError),
    ({"port": -1}, OverflowError),
    ({"session_max": 2**32}, OverflowError),
    ({"session_max": -1}, OverflowError),
    ({"checkpoint_seconds": 2**64}, OverflowError),
    ({"checkpoint_seconds": -1}, OverflowError),
])
def test_argument_errors_come_before_any_side_effect(tmp_path, kwargs, error):
    path = tmp_path / "never"
    with pytest.raises(error) as info:
        CoreServer(str(path), **kwargs)
    name = next(iter(kwargs))
    assert name in str(info.value)
    assert not path.exists()


@pytest.mark.parametrize("name", ["storage_path", "host", "tls_cert_file", "cache_size"])
def test_nul_in_text_is_refused(tmp_path, name):
    # Cut at the NUL, the text would name another directory, host or file.
    kwargs = {"storage_path": str(tmp_path / "d"), name: str(tmp_path / "d") + "\0x"}
    with pytest.raises(ValueError, match=f"argument '{name}': embedded null character"):
        CoreServer(**kwargs)
    assert not (tmp_path / "d").exists()


def test_missing_or_misplaced_storage_path(tmp_path):
    with pytest.raises(TypeError, match="storage_path"):
        CoreServer()
    with pytest.raises(TypeError, match="storage_path"):
        CoreServer(None)
    with pytest.raises(TypeError):
        CoreServer(str(tmp_path), storage_path=str(tmp_path))


def test_missing_directory_is_created_and_served(tmp_path):
    path = tmp_path / "a" / "b" / "c"
    # Every default: 127.0.0.1, a kernel-chosen port, a 4G cache limit.
    s = CoreServer(str(path))
    try:
        assert path.is_dir()
        host, port = s.address
        assert host == "127.0.0.1" and 0 < port < 65536
        assert s.uri == f"mongodb://127.0.0.1:{port}"
        assert s.version == _morvalen_server.__version__
        with client(s) as c:
            c.db.items.insert_many([{"_id": i, "n": i * i} for i in range(5)])
            assert [d["n"] for d in c.db.items.find({"n": {"$gt": 3}}).sort("_id", 1)] == [4, 9, 16]
    finally:
        s.stop()
    # The properties keep answering the address the server had.
    assert s.address == (host, port)
    assert s.uri == f"mongodb://127.0.0.1:{port}"
    # The writes were acknowledged, so they are in the closed store.
    assert reopen(path).count_matching("db", "items", b"\x05\x00\x00\x00\x00") == 5


def test_restart_on_the_same_directory_keeps_the_data(tmp_path):
    with start(tmp_path) as s:
        with client(s) as c:
            c.db.c.insert_one({"_id": "kept"})
    with start(tmp_path) as s:
        with client(s) as c:
            assert c.db.c.find_one() == {"_id": "kept"}


def test_storage_path_naming_a_file(tmp_path):
    path = tmp_path / "file"
    path.write_text("not a directory")
    with pytest.raises(RuntimeError) as info:
        start(path)
    assert str(info.value) == f"failed to create storage dir {path}: Not a directory"
    assert path.read_text() == "not a directory"


def test_taken_port_fails_and_closes_the_store(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            start(tmp_path, port=port)
    assert str(info.value).startswith(f"failed to bind 127.0.0.1:{port}: ")
    assert "in use" in str(info.value)
    reopen(tmp_path)


def test_unresolvable_host(tmp_path):
    with pytest.raises(RuntimeError, match=r"^failed to bind no-such-host\.invalid:0: "):
        start(tmp_path, host="no-such-host.invalid")
    reopen(tmp_path)


def test_store_that_cannot_open(tmp_path):
    # A cache size that is no size never reaches the engine's configuration.
    with pytest.raises(RuntimeError, match=r"^failed to open storage: "):
        start(tmp_path, cache_size="64M,in_memory=true")
    assert tmp_path.is_dir()


@pytest.mark.parametrize("kwargs, message", [
    ({"tls_key_file": "k.pem"},
     "tls_cert_file and tls_key_file must both be set or both be None"),
    ({"tls_cert_file": "c.pem", "tls_ca_file": "ca.pem"},
     "tls_cert_file and tls_key_file must both be set or both be None"),
    # A CA file or a client-certificate requirement that TLS could not
    # honour is refused rather than ignored.
    ({"tls_ca_file": "ca.pem"},
     "failed to bind 127.0.0.1:0: a TLS CA file needs a certificate and key file"),
    ({"tls_ca_file": "ca.pem", "tls_require_client_cert": True},
     "failed to bind 127.0.0.1:0: a TLS CA file needs a certificate and key file"),
    ({"tls_cert_file": "c.pem", "tls_key_file": "k.pem", "tls_require_client_cert": True},
     "failed to bind 127.0.0.1:0: requiring client certificates needs a TLS CA file"),
    ({"tls_cert_file": "missing.pem", "tls_key_file": "missing.pem"},
     "failed to bind 127.0.0.1:0: "),
])
def test_tls_settings_refused(tmp_path, kwargs, message):
    path = tmp_path / "data"
    with pytest.raises(RuntimeError) as info:
        start(path, **kwargs)
    assert str(info.value).startswith(message)
    # The store was opened and closed again.
    assert path.is_dir()
    reopen(path)


def test_tls_with_certificate_and_key(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-days", "1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    with start(tmp_path / "data", tls_cert_file=str(cert), tls_key_file=str(key)) as s:
        with client(s, tls=True, tlsCAFile=str(cert), tlsAllowInvalidHostnames=True) as c:
            c.db.c.insert_one({"_id": 1})
            assert c.db.c.count_documents({}) == 1
        with client(s, serverSelectionTimeoutMS=1000) as plain:
            with pytest.raises(pymongo.errors.PyMongoError):
                plain.admin.command("ping")


def test_server_settings_reach_the_server(tmp_path):
    with start(tmp_path, replica_set_name="rs0") as s:
        with client(s, directConnection=True) as c:
            assert c.admin.command("hello")["setName"] == "rs0"
    with start(tmp_path, require_auth=True) as s:
        with client(s) as c:
            with pytest.raises(pymongo.errors.OperationFailure) as info:
                c.db.c.find_one()
            assert info.value.code == 13


@pytest.mark.parametrize("enable_oplog, logged", [(True, True), (False, False)])
def test_enable_oplog(tmp_path, enable_oplog, logged):
    with start(tmp_path, enable_oplog=enable_oplog) as s:
        with client(s) as c:
            c.db.c.insert_many([{"_id": 1}, {"_id": 2}])
    assert (reopen(tmp_path).oplog_tail_seq() > 0) == logged


# The drainer threads of an asynchronous oplog exist from open to close:
# None leaves the choice to MORVALEN_OPLOG_ASYNC, a flag overrides it.
@pytest.mark.parametrize("env_async, oplog_async, drainers", [
    (False, None, 0),
    (False, True, 3),
    (True, None, 3),
    (True, False, 0),
])
def test_oplog_async_none_and_false_differ(tmp_path, monkeypatch, env_async, oplog_async,
                                           drainers):
    monkeypatch.setenv("MORVALEN_OPLOG_ASYNC_DRAINERS", "3")
    if env_async:
        monkeypatch.setenv("MORVALEN_OPLOG_ASYNC", "1")
    else:
        monkeypatch.delenv("MORVALEN_OPLOG_ASYNC", raising=False)

    def new_threads(**kwargs):
        before = thread_ids()
        with start(tmp_path / str(len(kwargs)), **kwargs):
            return len(thread_ids() - before)

    # A thread the engine starts on demand may come and go while a server
    # is open: the fewest of three starts counts only the threads that live
    # as long as the server does.
    def fewest_new_threads(**kwargs):
        return min(new_threads(**kwargs) for _ in range(3))

    # A first server may start process-wide threads that later servers
    # reuse (pools that keep their threads between uses): the baseline is
    # a second start, so that only the drainers tell the two counts apart.
    new_threads(oplog_async=False, port=0)
    synchronous = fewest_new_threads(oplog_async=False, port=0)
    assert fewest_new_threads(oplog_async=oplog_async) - synchronous == drainers


def test_with_block_stops_and_lets_the_exception_through(tmp_path):
    with pytest.raises(ZeroDivisionError):
        with start(tmp_path) as s:
            assert isinstance(s, CoreServer)
            port = s.address[1]
            1 / 0
    reopen(tmp_path)
    assert s.address[1] == port
    assert s.__exit__(None, None, None) is False
    assert s.stop() is None


def test_stop_is_idempotent(server):
    assert server.stop() is None
    assert server.stop() is None
    with pytest.raises(TypeError):
        server.stop(1)
    with pytest.raises(TypeError):
        server.__exit__(None, None)


def test_release_of_the_object_stops_the_server(tmp_path):
    s = start(tmp_path)
    with client(s) as c:
        c.db.c.insert_one({"_id": 1})
    del s
    gc.collect()
    assert reopen(tmp_path).count_matching("db", "c", b"\x05\x00\x00\x00\x00") == 1


def test_stop_lets_other_threads_run(tmp_path):
    # While one thread stops the server, others keep the interpreter.
    s = start(tmp_path)
    done = []
    t = threading.Thread(target=lambda: done.append(s.stop()))
    t.start()
    t.join(timeout=60)
    assert done == [None]
    reopen(tmp_path)


def test_ipv6_host(tmp_path):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    with start(tmp_path, host="::1") as s:
        host, port = s.address
        assert host == "::1"
        assert s.uri == f"mongodb://[::1]:{port}"
        with client(s) as c:
            assert c.admin.command("ping")["ok"] == 1


def test_calls_during_a_draining_stop_are_refused(tmp_path):
    # An awaiting getMore keeps its connection busy, so the stop started in
    # another thread drains with the interpreter lock released; calls on the
    # object meanwhile meet the borrow flag.
    s = start(tmp_path)
    c = client(s)
    c.db.create_collection("cap", capped=True, size=4096)
    c.db.cap.insert_one({"x": 1})
    cursor = c.db.cap.find(cursor_type=pymongo.CursorType.TAILABLE_AWAIT).max_await_time_ms(2000)
    next(cursor)

    def await_more():
        try:
            next(cursor, None)
        except pymongo.errors.PyMongoError:
            pass  # the server went away first

    waiter = threading.Thread(target=await_more)
    waiter.start()
    stopped = []
    stopper = threading.Thread(target=lambda: stopped.append(s.stop()))
    stopper.start()
    seen = []
    for _ in range(1_000_000):
        try:
            s.address
        except RuntimeError as e:
            seen.append(str(e))
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                s.stop()
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                s.__exit__(None, None, None)
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                s.__enter__()
            break
        if stopped:
            break
    stopper.join(timeout=60)
    waiter.join(timeout=60)
    c.close()
    assert seen == ["Already mutably borrowed"]
    assert stopped == [None]
    assert s.stop() is None
    assert s.address[0] == "127.0.0.1"


def test_host_name_reports_the_resolved_address(tmp_path):
    with start(tmp_path, host="localhost") as s:
        host, port = s.address
        assert host in ("127.0.0.1", "::1")
        assert s.uri.endswith(f":{port}") and "localhost" not in s.uri
