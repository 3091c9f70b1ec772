"""morvald restore: its own argument parser, and a restore from a stopped
server's oplog into a fresh directory that a new server then serves."""
import subprocess

import pytest

from conftest import Daemon, morvald_path

USAGE_FIRST = "Usage: morvald restore --source PATH --target-dir PATH [--to-timestamp SECS[,ORD]]\n"


def restore(*args):
    return subprocess.run(
        [morvald_path(), "restore", *args], capture_output=True, text=True, timeout=120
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
