"""What an acknowledgement promises across a crash of morvald: every write
acknowledged with a journaled write concern is in the data and in the oplog
after SIGKILL and a restart, in each durability mode. Also what the store
leaves on disk: owner-only files, no log file allocated at its maximum
size, and an exit with a failure status when the engine panics (a full
disk). Servers are killed only through their own PIDs."""
import os
import resource
import signal
import stat
import subprocess
import time

import pytest

from conftest import SMALL_STORE, START_TIMEOUT, STOP_TIMEOUT, Daemon, morvald_path

pymongo = pytest.importorskip("pymongo")
from bson import Timestamp  # noqa: E402
from pymongo.write_concern import WriteConcern  # noqa: E402

# A few rounds per mode keep the suite fast; bench/durability.py repeats
# the same round many times by hand.
ROUNDS = 2
WRITES = 150


def _acknowledged_writes(daemon, write_concern):
    """Inserts WRITES documents one at a time; the _ids acknowledged."""
    client = daemon.client()
    try:
        coll = client.dur.get_collection("c", write_concern=write_concern)
        acked = []
        for i in range(WRITES):
            coll.insert_one({"_id": i, "pad": "x" * 200})
            acked.append(i)
        return acked
    finally:
        client.close()


def _oplog_inserts(client, expected):
    """The _ids of the inserts into dur.c that the oplog holds, read through
    a change stream from its beginning; stops at the first empty batch once
    `expected` are seen, or after a few empty batches."""
    found = set()
    empty = 0
    with client.dur.c.watch(start_at_operation_time=Timestamp(1, 0),
                            max_await_time_ms=100) as stream:
        for _ in range(10 * WRITES):
            change = stream.try_next()
            if change is None:
                empty += 1
                if len(found) >= expected or empty >= 5:
                    break
                continue
            if change["operationType"] == "insert":
                found.add(change["documentKey"]["_id"])
    return found


def _surviving(daemon, expected):
    """The _ids in the data, and the _ids whose insert is in the oplog."""
    client = daemon.client()
    try:
        data = {d["_id"] for d in client.dur.c.find({}, {"_id": 1})}
        return data, _oplog_inserts(client, expected)
    finally:
        client.close()


def _kill_round(data_dir, flags, write_concern):
    """One crash: acknowledged writes, SIGKILL, restart. Returns the
    acknowledged _ids missing from the data and from the oplog."""
    daemon = Daemon(data_dir, *flags)
    try:
        acked = _acknowledged_writes(daemon, write_concern)
    finally:
        daemon.stop(signal.SIGKILL)
    again = Daemon(data_dir, *flags)
    try:
        data, oplog = _surviving(again, len(acked))
        client = again.client()
        client.drop_database("dur")
        client.close()
    finally:
        assert again.stop() == 0
    return sorted(set(acked) - data), sorted(set(acked) - oplog)


JOURNALED = WriteConcern(j=True)
MAJORITY = WriteConcern(w="majority")
DEFAULT = WriteConcern()

# (flags, write concern): every mode whose help promises that these
# acknowledged writes survive a crash, in the data and in the oplog.
CASES = [
    pytest.param([], JOURNALED, id="j-true"),
    pytest.param([], MAJORITY, id="w-majority"),
    pytest.param(["--oplog-async"], JOURNALED, id="oplog-async-j-true"),
    pytest.param(["--data-nonlogged", "--oplog-async"], JOURNALED, id="data-nonlogged-async-j"),
    pytest.param(["--data-nonlogged", "--oplog-async", "--sync-on-commit"], DEFAULT,
                 id="data-nonlogged-async-sync"),
    pytest.param(["--sync-on-commit", "--oplog-async"], JOURNALED, id="sync-async-j-true"),
]


@pytest.mark.parametrize("flags,write_concern", CASES)
def test_acknowledged_writes_survive_sigkill(tmp_path, flags, write_concern):
    for round_no in range(ROUNDS):
        lost_data, lost_oplog = _kill_round(tmp_path / "data", flags, write_concern)
        assert (lost_data, lost_oplog) == ([], []), "round %d" % round_no


@pytest.mark.parametrize("flags", [[], ["--data-nonlogged"]], ids=["logged", "data-nonlogged"])
def test_a_journaled_delete_many_survives_sigkill(tmp_path, flags):
    """A delete of many chunks, acknowledged with j: true, stays done after
    SIGKILL and a restart, whether the engine's log or the oplog brings it
    back: the records, index entries and natural-order rows it removed in
    ranges stay removed, and every other document keeps all three. A small
    oplog cap has the pruner remove its ranges meanwhile too."""
    docs = 5000
    daemon = Daemon(tmp_path / "data", "--oplog-max-entries", "1000", *flags)
    try:
        client = daemon.client()
        coll = client.dur.get_collection("c", write_concern=JOURNALED)
        coll.create_index("k")
        coll.insert_many([{"_id": i, "k": i % 10, "pad": "x" * 100} for i in range(docs)])
        assert coll.delete_many({"k": {"$lt": 3}}).deleted_count == docs * 3 // 10
        client.close()
    finally:
        daemon.stop(signal.SIGKILL)
    again = Daemon(tmp_path / "data", *flags)
    try:
        client = again.client()
        coll = client.dur.c
        kept = [i for i in range(docs) if i % 10 >= 3]
        assert sorted(d["_id"] for d in coll.find({}, {"_id": 1})) == kept
        via_index = coll.find({"k": {"$gte": 0}}, {"_id": 1}).hint("k_1")
        assert sorted(d["_id"] for d in via_index) == kept
        assert coll.find_one({"_id": 10}) is None
        assert coll.find_one({"_id": 13}, {"_id": 1, "k": 1}) == {"_id": 13, "k": 3}
        # The removed _ids are free again: their natural-order rows are gone.
        coll.insert_many([{"_id": i, "k": i % 10} for i in range(0, docs, 10)])
        assert coll.count_documents({}) == len(kept) + docs // 10
        client.close()
    finally:
        assert again.stop() == 0


def test_data_nonlogged_says_the_oplog_is_synchronous(tmp_path):
    daemon = Daemon(tmp_path / "data", "--data-nonlogged", "--oplog-async")
    assert daemon.stop() == 0
    err = daemon.proc.stderr.read()
    assert "--oplog-async is ignored" in err
    helped = subprocess.run([morvald_path(), "--help"], capture_output=True, text=True, timeout=60)
    text = " ".join(helped.stdout.split())
    assert "(--oplog-async is ignored)" in text
    assert "A crash can lose the newest oplog entries while keeping their writes' data" in text


def _modes_under(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return out


def test_store_files_are_the_owners_alone(tmp_path):
    data = tmp_path / "data"
    data.mkdir(mode=0o755)  # a directory that already existed, open to all
    os.chmod(data, 0o755)
    old_umask = os.umask(0o022)
    try:
        daemon = Daemon(data)
    finally:
        os.umask(old_umask)
    client = daemon.client()
    try:
        client.admin.command("createUser", "alice", pwd="secret", roles=[])
        client.perm.c.insert_one({"x": 1})
        client.perm.c.create_index("x")
    finally:
        client.close()
    assert daemon.stop() == 0
    modes = _modes_under(data)
    assert "morvalen_users.wt" in modes
    exposed = {name: oct(mode) for name, mode in modes.items() if mode & 0o077}
    assert exposed == {}

    # A store whose files were left readable by all gets them back.
    for name in modes:
        os.chmod(data / name, 0o644)
    again = Daemon(data)
    assert again.stop() == 0
    exposed = {name: oct(mode) for name, mode in _modes_under(data).items() if mode & 0o077}
    assert exposed == {}


def test_a_fresh_store_takes_tens_of_megabytes(tmp_path):
    # The default log maximum (2GB), not the suite's small one.
    data = tmp_path / "data"
    proc = subprocess.Popen(
        [morvald_path(), "--port", "0", "--storage-path", str(data), "--cache-size", "256MB"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("morvald listening on 127.0.0.1:"), line
        port = int(line.strip().rsplit(":", 1)[1])
        client = pymongo.MongoClient("127.0.0.1", port, directConnection=True,
                                     serverSelectionTimeoutMS=10000)
        try:
            client.disk.c.insert_many([{"i": i} for i in range(10)])
        finally:
            client.close()
        used = subprocess.run(["du", "-sk", str(data)], capture_output=True, text=True,
                              check=True, timeout=60)
        kib = int(used.stdout.split()[0])
        assert kib < 64 * 1024, "a fresh store takes %d KiB" % kib
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=STOP_TIMEOUT) == 0


ENGINE_PANIC_STATUS = 70
# Files may not grow beyond this: the engine's log reaches it first.
FILE_SIZE_LIMIT = 6 * 1024 * 1024


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


@pytest.mark.parametrize("stderr_to", ["pipe", "/dev/full"])
def test_a_full_disk_ends_the_server_with_a_failure_status(tmp_path, stderr_to):
    """A file that cannot grow stands in for a full disk: the engine's log
    write fails and the engine panics. The server must end with a failure
    status a supervisor sees, also when standard error cannot be written."""
    err = subprocess.PIPE if stderr_to == "pipe" else open(stderr_to, "w")
    proc = subprocess.Popen(
        [morvald_path(), "--port", "0", "--storage-path", str(tmp_path / "data"), *SMALL_STORE],
        stdout=subprocess.PIPE, stderr=err, text=True, preexec_fn=_limit_file_size)
    if err is not subprocess.PIPE:
        err.close()
    try:
        line = proc.stdout.readline()
        assert line.startswith("morvald listening on 127.0.0.1:"), line
        port = int(line.strip().rsplit(":", 1)[1])
        client = pymongo.MongoClient("127.0.0.1", port, directConnection=True,
                                     serverSelectionTimeoutMS=2000, socketTimeoutMS=10000)
        coll = client.full.get_collection("c", write_concern=JOURNALED)
        deadline = time.monotonic() + START_TIMEOUT
        with pytest.raises(pymongo.errors.PyMongoError):
            while time.monotonic() < deadline:
                coll.insert_many([{"pad": os.urandom(512).hex()} for _ in range(100)])
        client.close()
        status = proc.wait(timeout=STOP_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)
    assert status == ENGINE_PANIC_STATUS
    if stderr_to == "pipe":
        assert "the storage engine panicked" in proc.stderr.read()
    # Room again: the restart recovers and serves.
    again = Daemon(tmp_path / "data")
    client = again.client()
    try:
        assert client.full.c.count_documents({}) > 0
    finally:
        client.close()
    assert again.stop() == 0
