"""morvald restore: its own argument parser, and a restore from a stopped
server's oplog into a fresh directory that a new server then serves."""
import os
import re
import subprocess

import pytest

from conftest import Daemon, morvald_path

USAGE_FIRST = "Usage: morvald restore --source PATH --target-dir PATH [--to-timestamp SECS[,ORD]]\n"


def restore(*args, env=None):
    return subprocess.run(
        [morvald_path(), "restore", *args], capture_output=True, text=True, timeout=120, env=env
    )


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "--source is required"),
        (["--source", "/x"], "--target-dir is required"),
        (["--source"], "--source requires a value"),
        (["--to-timestamp"], "--to-timestamp requires a value"),
        (["bare"], "unknown restore option: bare"),
        (["--sauce=1"], "unknown restore option: --sauce"),
        (["=x"], "unknown restore option: "),
        (["--preserve-oplog=no"], "--preserve-oplog does not take a value"),
        (["--to-timestamp", "12,"], "--to-timestamp must be SECS[,ORD]"),
        (["--to-timestamp", "-1"], "--to-timestamp must be SECS[,ORD]"),
        (["--to-timestamp", "4294967296"], "--to-timestamp must be SECS[,ORD]"),
        (["--to-timestamp", "1,2,3"], "--to-timestamp must be SECS[,ORD]"),
        (["--to-timestamp", "12a"], "--to-timestamp must be SECS[,ORD]"),
        # Errors before --help win over it.
        (["--nope", "--help"], "unknown restore option: --nope"),
    ],
)
def test_argument_errors(args, message):
    done = restore(*args)
    assert done.returncode == 2
    assert done.stderr == "morvald restore: " + message + "\n"
    assert done.stdout == ""


def test_help_prints_usage_after_valid_options():
    done = restore("--source", "/x", "--help=ignored")
    assert done.returncode == 0
    assert done.stdout.startswith(USAGE_FIRST)
    assert done.stdout.endswith("  --help                Show this help.\n")
    assert len(done.stdout.splitlines()) == 16


@pytest.mark.parametrize("when", ["+7", " 12 , 3 ", "4294967295,4294967295", "12"])
def test_target_time_forms_are_accepted(tmp_path, when):
    # A source that is no store fails in the restore itself, after parsing.
    done = restore("--source=" + str(tmp_path / "missing"), "--target-dir", str(tmp_path / "t"),
                   "--to-timestamp", when)
    assert "must be SECS" not in done.stderr
    assert done.returncode == 2
    # The engine may report first; the subcommand's own line comes last.
    assert done.stderr.splitlines()[-1].startswith("morvald restore: ")


def test_restore_replays_a_stopped_servers_oplog(tmp_path):
    pymongo = pytest.importorskip("pymongo")
    source = Daemon(tmp_path / "src")
    client = source.client()
    try:
        coll = client.shop.items
        coll.insert_many([{"_id": i, "n": i} for i in range(5)])
        coll.update_one({"_id": 1}, {"$set": {"n": 10, "added": True}})
        coll.delete_one({"_id": 4})
        coll.create_index("n")
        expected = list(coll.find().sort("_id", 1))
    finally:
        client.close()
    assert source.stop() == 0

    target = tmp_path / "restored" / "deep"
    done = restore("--source", str(tmp_path / "src"), "--target-dir", str(target))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Restored ") and lines[0].endswith(" into %s." % target)
    assert lines[1] == "Start a server on it: morvald --storage-path %s" % target

    restored = Daemon(target)
    client = restored.client()
    try:
        assert list(client.shop.items.find().sort("_id", 1)) == expected
        assert "n_1" in client.shop.items.index_information()
    finally:
        client.close()
    assert restored.stop() == 0


def stopped_source(tmp_path):
    """A stopped server's data directory holding shop.items 0..4."""
    source = Daemon(tmp_path / "src")
    client = source.client()
    try:
        client.shop.items.insert_many([{"_id": i} for i in range(5)])
    finally:
        client.close()
    assert source.stop() == 0
    return tmp_path / "src"


def listing(root):
    return sorted((str(p.relative_to(root)), p.stat().st_size) for p in root.rglob("*"))


def test_restore_refuses_a_used_target_before_writing(tmp_path):
    pytest.importorskip("pymongo")
    src = stopped_source(tmp_path)
    # A target that already holds a store: the source's own directory.
    other = Daemon(tmp_path / "other")
    client = other.client()
    try:
        client.shop.items.insert_many([{"_id": 0}, {"_id": 9}])
    finally:
        client.close()
    assert other.stop() == 0
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "note.txt").write_text("keep")
    (tmp_path / "file").write_text("x")
    cases = [
        (tmp_path / "other",
         "target directory %s is not empty: restore rebuilds into a new or empty directory"),
        (tmp_path / "plain",
         "target directory %s is not empty: restore rebuilds into a new or empty directory"),
        (tmp_path / "file", "target %s exists and is not a directory"),
    ]
    for target, message in cases:
        before = listing(target) if target.is_dir() else target.read_text()
        done = restore("--source", str(src), "--target-dir", str(target))
        assert done.returncode == 2
        # The refusal is the only line: no engine was opened to print one.
        assert done.stderr == "morvald restore: " + message % target + "\n"
        assert done.stdout == ""
        assert (listing(target) if target.is_dir() else target.read_text()) == before
    # An empty directory is a fresh target.
    (tmp_path / "empty").mkdir()
    done = restore("--source", str(src), "--target-dir", str(tmp_path / "empty"))
    assert done.returncode == 0, done.stderr


def test_restore_refuses_a_source_that_is_no_store(tmp_path):
    (tmp_path / "typo").mkdir()
    (tmp_path / "typo" / "readme").write_text("not a store")
    for source in (tmp_path / "typo", tmp_path / "missing"):
        before = listing(tmp_path)
        done = restore("--source", str(source), "--target-dir", str(tmp_path / "t"))
        assert done.returncode == 2
        # The refusal is the only line: no engine was opened to print one.
        assert done.stderr.startswith("morvald restore: ")
        assert done.stderr.count("\n") == 1, done.stderr
        assert "source %s is not a data directory: it holds no WiredTiger file" % source in (
            done.stderr)
        # Nothing was created, in the source or for the target.
        assert listing(tmp_path) == before


def test_restore_past_the_last_entry_says_where_it_stopped(tmp_path):
    pytest.importorskip("pymongo")
    source = Daemon(tmp_path / "src")
    client = source.client()
    try:
        client.shop.items.insert_many([{"_id": i} for i in range(3)])
        last = max(entry["ts"] for entry in client.local["oplog.rs"].find())
    finally:
        client.close()
    assert source.stop() == 0
    src = str(tmp_path / "src")

    done = restore("--source", src, "--target-dir", str(tmp_path / "far"),
                   "--to-timestamp", "4294967295")
    assert done.returncode == 0, done.stderr
    seq = done.stdout.split("(through oplog seq ")[1].split(")")[0]
    notice = re.fullmatch(
        r"morvalen-storage: the recovery time lies past the last oplog entry the source holds: "
        r"restored up to seq (\d+) \(ts Timestamp\((\d+), (\d+)\)\)",
        done.stderr.splitlines()[-1])
    assert notice, done.stderr
    assert notice.group(1) == seq
    # The server may have logged a heartbeat after the last read.
    assert (int(notice.group(2)), int(notice.group(3))) >= (last.time, last.inc)

    # A target at the last entry, or before it, is met: nothing to say.
    for n, when in enumerate(["%d,%d" % (last.time, last.inc), "1"]):
        done = restore("--source", src, "--target-dir", str(tmp_path / ("t%d" % n)),
                       "--to-timestamp", when)
        assert done.returncode == 0, done.stderr
        assert "past the last oplog entry" not in done.stderr


def _snapshot(root):
    """Every file of a directory with its size, mode, modification time and
    bytes: what a restore must leave exactly as it was."""
    out = {}
    for p in sorted(root.rglob("*")):
        st = p.stat()
        out[str(p.relative_to(root))] = (
            st.st_size, st.st_mode, st.st_mtime_ns, p.read_bytes() if p.is_file() else None)
    return out


@pytest.mark.parametrize("stop", ["clean", "killed"])
def test_restore_leaves_its_source_untouched(tmp_path, stop):
    """Whether the source was shut down cleanly or killed (its engine then
    needs a recovery, which is done on a copy), nothing in its directory
    changes, the engine's own files included, and the restore has every
    document."""
    pytest.importorskip("pymongo")
    import signal

    source = Daemon(tmp_path / "src")
    client = source.client()
    try:
        client.shop.items.insert_many([{"_id": i} for i in range(50)])
        client.shop.items.delete_one({"_id": 7})
        client.admin.command("fsync")
    finally:
        client.close()
    if stop == "clean":
        assert source.stop() == 0
    else:
        source.stop(signal.SIGKILL)
    before = _snapshot(tmp_path / "src")
    env = dict(os.environ)
    if stop == "clean":
        # A clean source is read in place: no copy is made, as there is
        # nowhere to make one.
        env["TMPDIR"] = str(tmp_path / "missing")
    done = restore("--source", str(tmp_path / "src"), "--target-dir", str(tmp_path / "t"),
                   env=env)
    assert done.returncode == 0, done.stderr
    # The engine's refusal of a read-only open is not shown.
    assert "WT_RUN_RECOVERY" not in done.stderr
    assert _snapshot(tmp_path / "src") == before
    restored = Daemon(tmp_path / "t")
    client = restored.client()
    try:
        assert sorted(d["_id"] for d in client.shop.items.find()) == [
            i for i in range(50) if i != 7]
    finally:
        client.close()
        assert restored.stop() == 0


def test_restore_refuses_a_source_a_server_holds(tmp_path):
    """A source that a running server holds is neither read while it
    changes nor copied: the restore fails, and no target is made."""
    pytest.importorskip("pymongo")
    source = Daemon(tmp_path / "src")
    try:
        client = source.client()
        client.shop.items.insert_many([{"_id": i} for i in range(5)])
        client.close()
        env = dict(os.environ)
        env["TMPDIR"] = str(tmp_path / "scratch")
        (tmp_path / "scratch").mkdir()
        done = restore("--source", str(tmp_path / "src"), "--target-dir", str(tmp_path / "t"),
                       env=env)
        assert done.returncode != 0
        assert "already being managed by another process" in done.stderr
        assert not (tmp_path / "t").exists()
        assert list((tmp_path / "scratch").iterdir()) == []
    finally:
        assert source.stop() == 0
