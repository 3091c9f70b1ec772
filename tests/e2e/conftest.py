"""Starts morvald on a free port of 127.0.0.1 for the end-to-end tests.

The binary comes from the MORVALD environment variable (set by ctest).
Every wait is bounded, and a server is stopped only through its own PID.
"""
import os
import re
import signal
import subprocess
import time

import pytest

START_TIMEOUT = 60.0
STOP_TIMEOUT = 60.0
# A small engine: recovery at reopen scans the whole preallocated log file.
SMALL_STORE = ["--cache-size", "256MB", "--log-file-max", "16MB"]


def next_events(stream, count, wait_seconds=20.0):
    """The next `count` events of a change stream, waiting a bounded time."""
    events = []
    deadline = time.monotonic() + wait_seconds
    while len(events) < count and time.monotonic() < deadline:
        event = stream.try_next()
        if event is not None:
            events.append(event)
    assert len(events) == count, events
    return events


def morvald_path():
    path = os.environ.get("MORVALD")
    if not path or not os.path.exists(path):
        pytest.skip("MORVALD does not name a built morvald")
    return path


class Daemon:
    """One running morvald with its data directory."""

    def __init__(self, data_dir, *extra):
        self.data_dir = str(data_dir)
        self.proc = subprocess.Popen(
            [morvald_path(), "--port", "0", "--storage-path", self.data_dir, *SMALL_STORE, *extra],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self._read_listening_line()
        self.port = int(line.rsplit(":", 1)[1])

    def _read_listening_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        os.set_blocking(self.proc.stdout.fileno(), False)
        buf = ""
        while time.monotonic() < deadline:
            chunk = self.proc.stdout.readline()
            if chunk:
                buf += chunk
                if buf.endswith("\n"):
                    line = buf.strip()
                    assert line.startswith("morvald listening on 127.0.0.1:"), line
                    return line
            elif self.proc.poll() is not None:
                raise AssertionError("morvald exited: " + self.proc.stderr.read())
            else:
                time.sleep(0.05)
        self.proc.kill()
        raise AssertionError("morvald did not start in time")

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` to this server's PID and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)
            raise

    def client(self):
        import pymongo

        return pymongo.MongoClient(
            "127.0.0.1", self.port, directConnection=True, serverSelectionTimeoutMS=10000
        )


@pytest.fixture
def daemon(tmp_path):
    server = Daemon(tmp_path / "data")
    yield server
    assert server.stop() == 0


@pytest.fixture(scope="module")
def server(tmp_path_factory, request):
    """One morvald for a whole test module, with a client connected to it.

    The module names its data directory in SERVER_DIR."""
    daemon = Daemon(tmp_path_factory.mktemp(request.module.SERVER_DIR) / "data")
    client = daemon.client()
    yield daemon, client
    client.close()
    assert daemon.stop() == 0


@pytest.fixture
def client(server):
    return server[1]


@pytest.fixture
def db(client, request):
    """A database of each test's own on the module's server, named after
    the test with the module's DB_PREFIX in front."""
    name = request.module.DB_PREFIX + re.sub(r"\W", "_", request.node.name)[:50]
    return client[name]
