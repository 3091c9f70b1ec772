"""morvald's start-up failures with their messages and exit statuses, the
configuration file against the command line, and the restore subcommand's
argument errors. Servers are stopped only through their own PIDs."""
import os
import resource
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import SMALL_STORE, Daemon, morvald_path

sys.path.insert(0, os.path.dirname(__file__))
from raw_wire import op_msg, read_reply  # noqa: E402

RUN_TIMEOUT = 60


def run(*args, cwd=None):
    return subprocess.run(
        [morvald_path(), *args], capture_output=True, text=True, timeout=RUN_TIMEOUT, cwd=cwd
    )


def test_port_in_use_and_a_second_server_on_the_same_data_fail_with_status_1(tmp_path):
    first = Daemon(tmp_path / "data")
    try:
        taken = run("--port", str(first.port), "--storage-path", str(tmp_path / "other"),
                    *SMALL_STORE)
        assert taken.returncode == 1
        assert taken.stderr.endswith(
            f"morvald: failed to bind 127.0.0.1:{first.port}: Address already in use\n"
        )
        same = run("--port", "0", "--storage-path", str(tmp_path / "data"), *SMALL_STORE)
        assert same.returncode == 1
        assert f"morvald: failed to open storage at {tmp_path / 'data'}: " in same.stderr
        # The running server is untouched by both attempts.
        client = first.client()
        assert client.admin.command("ping")["ok"] == 1.0
        client.close()
    finally:
        assert first.stop() == 0


@pytest.mark.parametrize(
    "text, message",
    [
        ("[server]\nport = 70000\n", "[server].port out of range for a port (0..=65535)"),
        ('[server]\nport = "1"\n', "[server].port must be an integer"),
        ("[server]\nhots = 1\nauth = 1\n", "[server].auth must be a boolean"),
        ("[server]\nhots = 1\n", 'unknown key [server]."hots"'),
        ("[oplog]\nmax_entries = -1\n", "[oplog].max_entries must be a non-negative integer"),
        ('tls = "x"\n', "[tls] must be a table, not string"),
        (
            "mode = 1\n[net]\n",
            'unknown top-level table(s): ["mode", "net"] (valid: ["oplog", "server", "storage", '
            '"tls"])',
        ),
        (
            '[server]\nlog_level = "debug"\n',
            'invalid log_level "debug" (valid: ["DEBUG", "INFO", "WARNING", "ERROR"])',
        ),
    ],
    ids=["port_range", "port_string", "sorted_keys", "stray_key", "negative", "not_table",
         "top_level", "log_level"],
)
def test_configuration_errors_print_one_line_and_exit_2(tmp_path, text, message):
    path = tmp_path / "morvald.toml"
    path.write_text(text)
    done = run("--config", str(path), "--storage-path", str(tmp_path / "data"))
    assert done.returncode == 2
    assert done.stderr == f"morvald: {path}: {message}\n"
    assert not (tmp_path / "data").exists()


def test_flags_override_the_file_and_the_file_the_defaults(tmp_path):
    # The flags (port 0, a storage path) win over the file's port and path.
    (tmp_path / "morvald.toml").write_text(
        f'[server]\nport = 1\nstorage_path = "{tmp_path / "from_file"}"\n'
    )
    server = Daemon(tmp_path / "from_flag", "--config", str(tmp_path / "morvald.toml"))
    try:
        assert server.port != 1
    finally:
        assert server.stop() == 0
    assert (tmp_path / "from_flag").is_dir()
    assert not (tmp_path / "from_file").exists()


def test_tls_ca_in_the_file_without_a_certificate_is_refused_after_resolution(tmp_path):
    path = tmp_path / "morvald.toml"
    path.write_text('[tls]\nca_file = "ca.pem"\n')
    done = run("--config", str(path))
    assert done.returncode == 2
    assert done.stderr == "morvald: --tls-ca-file requires --tls-cert-file and --tls-key-file\n"


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--source is required"),
        (["--source=a"], "--target-dir is required"),
        (["--source"], "--source requires a value"),
        (["data"], "unknown restore option: data"),
        (["--bogus=1", "--help"], "unknown restore option: --bogus"),
        (["--source", "a", "--target-dir", "b", "--to-timestamp", "1,2,3"],
         "--to-timestamp must be SECS[,ORD]"),
        (["--source", "a", "--target-dir", "b", "--to-timestamp=4294967296"],
         "--to-timestamp must be SECS[,ORD]"),
        (["--source", "a", "--target-dir", "b", "--to-timestamp", "12,"],
         "--to-timestamp must be SECS[,ORD]"),
    ],
)
def test_restore_argument_errors(args, message):
    done = run("restore", *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"morvald restore: {message}\n"


def test_restore_help_after_a_valid_option_prints_the_usage(tmp_path):
    done = run("restore", "--source=x", "--help", "--bogus")
    assert done.returncode == 0
    assert done.stdout.startswith(
        "Usage: morvald restore --source PATH --target-dir PATH [--to-timestamp SECS[,ORD]]\n\n"
    )
    assert done.stdout.endswith("  --help                Show this help.\n")


def test_connections_beyond_the_descriptor_limit_are_refused_and_the_server_lives(tmp_path):
    # Each connection holds two descriptors; once clients used them all up,
    # the storage engine could not open its files, panicked and ended the
    # process.
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    data = tmp_path / "data"
    proc = subprocess.Popen(
        [morvald_path(), "--port", "0", "--storage-path", str(data), *SMALL_STORE],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=low_limit,
    )
    try:
        line = proc.stdout.readline()
        assert line.startswith("morvald listening on 127.0.0.1:"), line
        port = int(line.strip().rsplit(":", 1)[1])
        socks = [socket.create_connection(("127.0.0.1", port), timeout=RUN_TIMEOUT)
                 for _ in range(300)]
        first = socks[0]
        first.sendall(op_msg(1, {"insert": "c", "$db": "t", "documents": [{"_id": 1}]}))
        assert read_reply(first)[1]["n"] == 1
        for sock in socks:
            sock.close()
        assert proc.poll() is None
        # The server sees the closes in its own time: until it has, a new
        # client is still one too many and is refused.
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            reply = None
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=RUN_TIMEOUT) as sock:
                    sock.sendall(op_msg(2, {"getLog": "global", "$db": "admin"}))
                    reply = read_reply(sock)
            except ConnectionError:
                pass
            # A refused client is closed before any reply.
            if reply is not None:
                log = reply[1]["log"]
                break
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert any("connection refused because too many open connections: " in entry
                   for entry in log)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=RUN_TIMEOUT) == 0


def test_a_waiting_tailable_get_more_does_not_hold_the_stop(tmp_path):
    """SIGTERM while a getMore waits on a tailable cursor for new documents
    (with a long maxTimeMS): the cursor ends, the wait wakes and the server
    stops cleanly at once."""
    import threading
    import time

    server = Daemon(tmp_path / "data")
    client = server.client()
    db = client.shop
    db.create_collection("feed", capped=True, size=4096)
    db.feed.insert_one({"_id": 1})
    reply = db.command("find", "feed", tailable=True, awaitData=True, batchSize=10)
    cursor_id = reply["cursor"]["id"]
    assert cursor_id != 0
    outcome = []

    def wait():
        try:
            outcome.append(db.command("getMore", cursor_id, collection="feed", maxTimeMS=600_000))
        except Exception as e:  # the stop ends the cursor or the connection
            outcome.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(1.0)
    started = time.monotonic()
    assert server.stop() == 0
    assert time.monotonic() - started < 8
    waiter.join(timeout=30)
    assert outcome
    client.close()
