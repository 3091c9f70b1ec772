"""The oplog as local.oplog.rs, and the archive and pruning commands, seen
through pymongo against a running morvald."""
import os
import subprocess

import pymongo
import pytest
from pymongo.errors import OperationFailure

from conftest import Daemon, morvald_path

SERVER_DIR = "archives"
DB_PREFIX = "arch_"


@pytest.fixture(scope="module")
def archive_server(tmp_path_factory):
    base = tmp_path_factory.mktemp(SERVER_DIR)
    archive_dir = base / "archive"
    archive_dir.mkdir()
    daemon = Daemon(base / "data", "--oplog-archive-dir", str(archive_dir))
    client = daemon.client()
    yield daemon, client, archive_dir
    client.close()
    assert daemon.stop() == 0


@pytest.fixture
def adb(archive_server, request):
    name = DB_PREFIX + request.node.name[:40].replace("[", "_").replace("]", "_")
    return archive_server[1][name]


def inserted_ids(entries):
    return [e["o"]["_id"] for e in entries]


@pytest.mark.parametrize(
    "sort, want",
    [
        (None, [1, 2, 3]),
        ({"$natural": -1}, [3, 2, 1]),
        ({"$natural": 1.5}, [1, 2, 3]),
        ({"ts": 2}, [1, 2, 3]),
        ({"ts": -1}, [3, 2, 1]),
    ],
)
def test_oplog_rs_find_orders(adb, sort, want):
    adb.c.insert_many([{"_id": 1}, {"_id": 2}])
    adb.c.insert_one({"_id": 3})
    query = {"op": "i", "ns": adb.name + ".c"}
    # The raw command: the driver refuses sort directions such as 1.5.
    body = {"find": "oplog.rs", "filter": query}
    if sort is not None:
        body["sort"] = sort
    reply = adb.client.local.command(body)
    assert inserted_ids(reply["cursor"]["firstBatch"]) == want
    assert adb.client.local["oplog.rs"].count_documents(query) == 3


def test_oplog_rs_shows_every_kind_of_write(adb):
    adb.c.insert_one({"_id": 1, "a": 1})
    adb.c.update_one({"_id": 1}, {"$set": {"a": 2}})
    adb.c.delete_one({"_id": 1})
    entries = list(adb.client.local["oplog.rs"].find({"ns": adb.name + ".c"}))
    assert [e["op"] for e in entries] == ["i", "u", "d"]
    stamps = [e["ts"] for e in entries]
    assert stamps == sorted(stamps)


def test_prune_commands(adb):
    admin = adb.client.admin
    reply = admin.command("morvalenAdmin.pruneOplog")
    assert (reply["pruned"], reply["ok"]) == (0, 1.0)
    adb.t.create_index("at", expireAfterSeconds=0)
    import datetime

    adb.t.insert_many(
        [
            {"_id": 1, "at": datetime.datetime(2000, 1, 1)},
            {"_id": 2, "at": datetime.datetime(2999, 1, 1)},
        ]
    )
    reply = admin.command("morvalenAdmin.pruneTtl", 0)
    assert reply["pruned"] >= 1
    assert [d["_id"] for d in adb.t.find()] == [2]


@pytest.mark.parametrize(
    "body, message",
    [
        ({"morvalenAdmin.backupArchive": 1}, "morvalenAdmin.backupArchive requires outputPath: <string>"),
        (
            {"morvalenAdmin.restoreArchive": 1, "targetDir": "x"},
            "morvalenAdmin.restoreArchive requires archivePath: <string>",
        ),
        (
            {"morvalenAdmin.archiveBaseSnapshot": 1, "archiveDir": ""},
            "morvalenAdmin.archiveBaseSnapshot requires archiveDir: <string>",
        ),
    ],
)
def test_archive_argument_errors(archive_server, body, message):
    with pytest.raises(OperationFailure) as err:
        archive_server[1].admin.command(body)
    assert err.value.code == 14
    assert err.value.details["errmsg"] == message


def test_paths_outside_the_archive_dir_are_refused(archive_server, tmp_path):
    client, archive_dir = archive_server[1], archive_server[2]
    os.symlink(tmp_path, archive_dir / "leads-out")
    for path in [str(tmp_path / "x.tar.gz"), str(archive_dir / "leads-out" / "x.tar.gz")]:
        with pytest.raises(OperationFailure) as err:
            client.admin.command({"morvalenAdmin.backupArchive": 1, "outputPath": path})
        assert err.value.details["errmsg"] == "path is not under --oplog-archive-dir: " + path
    assert os.listdir(tmp_path) == []


def test_archive_commands_need_the_archive_dir_setting(daemon):
    with daemon.client() as client:
        with pytest.raises(OperationFailure) as err:
            client.admin.command({"morvalenAdmin.backupArchive": 1, "outputPath": "/tmp/x"})
        assert "--oplog-archive-dir" in err.value.details["errmsg"]


def test_backup_archive_and_base_snapshot(adb, archive_server):
    import stat
    import tarfile

    client, archive_dir = archive_server[1], archive_server[2]
    adb.c.insert_many([{"_id": i} for i in range(50)])
    out = str(archive_dir / "backup.tar.gz")
    reply = client.admin.command({"morvalenAdmin.backupArchive": 1, "outputPath": out})
    assert list(reply)[:3] == ["path", "sizeBytes", "ok"]
    assert reply["path"] == out and reply["sizeBytes"] == os.path.getsize(out)
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    with tarfile.open(out, "r:gz") as tar:
        members = tar.getmembers()
    assert members[-1].name == "pitr-manifest.json"
    assert all(m.isfile() and "/" not in m.name for m in members)

    snap = client.admin.command(
        {"morvalenAdmin.archiveBaseSnapshot": 1, "archiveDir": str(archive_dir / "pitr")}
    )
    name = os.path.basename(snap["path"])
    assert name.startswith("base-") and name.endswith(".tar.gz") and len(name) == 32
    assert snap["sizeBytes"] == os.path.getsize(snap["path"])


def _docs(coll):
    return list(coll.find({}).sort("_id", 1))


def test_restore_archive_serves_the_same_documents(adb, archive_server, tmp_path):
    client, archive_dir = archive_server[1], archive_server[2]
    adb.c.insert_many([{"_id": i, "v": "x" * i} for i in range(100)])
    adb.c.update_one({"_id": 5}, {"$set": {"v": "changed"}})
    want = _docs(adb.c)
    out = str(archive_dir / "serve.tar.gz")
    client.admin.command({"morvalenAdmin.backupArchive": 1, "outputPath": out})
    target = archive_dir / "served"
    reply = client.admin.command(
        {"morvalenAdmin.restoreArchive": 1, "archivePath": out, "targetDir": str(target)}
    )
    assert list(reply)[:4] == ["targetDir", "fileCount", "archive", "ok"]
    assert reply["targetDir"] == str(target) and reply["archive"] == out
    assert reply["fileCount"] == len(os.listdir(target))

    # A second request finds the target full; allowExisting: 1 is no permission.
    for allow in [None, 1]:
        body = {"morvalenAdmin.restoreArchive": 1, "archivePath": out, "targetDir": str(target)}
        if allow is not None:
            body["allowExisting"] = allow
        with pytest.raises(OperationFailure) as err:
            client.admin.command(body)
        assert err.value.code == 20
        assert err.value.details["errmsg"].startswith(
            "restoreArchive: target directory is not empty (pass allowExisting=true to overlay): "
        )

    second = Daemon(target)
    try:
        with second.client() as other:
            assert _docs(other[adb.name].c) == want
    finally:
        assert second.stop() == 0


def test_restore_archive_refuses_hostile_archives(archive_server):
    import io
    import tarfile

    client, archive_dir = archive_server[1], archive_server[2]
    cases = [
        ("../escape", tarfile.REGTYPE, "unsafe path in backup archive: ../escape"),
        ("link", tarfile.SYMTYPE, "unsupported entry in backup archive: link"),
    ]
    for i, (name, kind, message) in enumerate(cases):
        path = archive_dir / f"hostile{i}.tar.gz"
        with tarfile.open(path, "w:gz") as tar:
            meta = tarfile.TarInfo("WiredTiger")
            meta.size = 4
            tar.addfile(meta, io.BytesIO(b"meta"))
            bad = tarfile.TarInfo(name)
            bad.type = kind
            bad.linkname = "/etc/passwd"
            tar.addfile(bad, io.BytesIO(b""))
        target = archive_dir / f"hostile-target{i}"
        with pytest.raises(OperationFailure) as err:
            client.admin.command(
                {
                    "morvalenAdmin.restoreArchive": 1,
                    "archivePath": str(path),
                    "targetDir": str(target),
                }
            )
        assert err.value.code == 20
        assert err.value.details["errmsg"] == "restoreArchive: " + message
        assert sorted(os.listdir(target)) == ["WiredTiger"]
    assert not (archive_dir.parent / "escape").exists()


def _restore_to(archive_dir, target, ts, want):
    """Runs `morvald restore` from the archive to `ts` and checks that a
    server on the result holds `want` in pitr.c."""
    done = subprocess.run(
        [
            morvald_path(),
            "restore",
            "--source",
            str(archive_dir),
            "--target-dir",
            str(target),
            "--to-timestamp",
            f"{ts.time},{ts.inc}",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "Restored " in done.stdout
    restored = Daemon(target)
    try:
        with restored.client() as client:
            assert _docs(client.pitr.c) == want
    finally:
        assert restored.stop() == 0


def test_restore_subcommand_from_a_base_and_segments(tmp_path):
    archive_dir = tmp_path / "pitr"
    archive_dir.mkdir()
    source = Daemon(
        tmp_path / "data", "--oplog-archive-dir", str(archive_dir), "--oplog-max-entries", "10"
    )
    try:
        with source.client() as client:
            coll = client.pitr.c
            coll.insert_many([{"_id": i} for i in range(20)])
            client.admin.command(
                {"morvalenAdmin.archiveBaseSnapshot": 1, "archiveDir": str(archive_dir)}
            )
            for i in range(20, 50):
                coll.insert_one({"_id": i})
            coll.update_one({"_id": 3}, {"$set": {"v": 1}})
            coll.delete_one({"_id": 4})
            last = client.local["oplog.rs"].find_one({}, sort=[("$natural", -1)])
            want = _docs(coll)
            # Writes after the target, then enough more that the pruner
            # archives the target's entries into segments.
            for i in range(50, 80):
                coll.insert_one({"_id": i})
            client.admin.command("morvalenAdmin.pruneOplog")
        assert any(n.endswith(".seg") for n in os.listdir(archive_dir))
    finally:
        assert source.stop() == 0
    _restore_to(archive_dir, tmp_path / "restored", last["ts"], want)


def test_restore_steps_over_rolled_back_transactions(tmp_path):
    """An aborted transaction's oplog numbers are never written; a restore
    past them, once they are archived, is no gap."""
    archive_dir = tmp_path / "pitr"
    archive_dir.mkdir()
    source = Daemon(
        tmp_path / "data", "--oplog-archive-dir", str(archive_dir), "--oplog-max-entries", "5"
    )
    try:
        with source.client() as client:
            coll = client.pitr.c
            client.admin.command(
                {"morvalenAdmin.archiveBaseSnapshot": 1, "archiveDir": str(archive_dir)}
            )
            for i in range(30):
                coll.insert_one({"_id": i})
                if i % 7 == 3:
                    with client.start_session() as s:
                        s.start_transaction()
                        coll.insert_one({"_id": 1000 + i}, session=s)
                        coll.update_many({}, {"$inc": {"n": 1}}, session=s)
                        s.abort_transaction()
                if i % 10 == 9:
                    client.admin.command("morvalenAdmin.pruneOplog")
            last = client.local["oplog.rs"].find_one({}, sort=[("$natural", -1)])
            want = _docs(coll)
            for i in range(50, 70):
                coll.insert_one({"_id": i})
            client.admin.command("morvalenAdmin.pruneOplog")
    finally:
        assert source.stop() == 0
    _restore_to(archive_dir, tmp_path / "restored", last["ts"], want)


def test_backup_waits_for_an_open_transaction_without_holding_writers(archive_server, adb):
    import threading

    _, client, archive_dir = archive_server
    adb.c.insert_one({"_id": "seed"})
    outcome = {}

    def backup():
        try:
            outcome["reply"] = client.admin.command(
                "morvalenAdmin.backupArchive", 1, outputPath=str(archive_dir / "during.tar.gz"))
        except OperationFailure as err:
            outcome["error"] = err

    with client.start_session() as session:
        session.start_transaction()
        adb.c.insert_one({"_id": "in-txn"}, session=session)
        worker = threading.Thread(target=backup)
        worker.start()
        try:
            # The backup waits for the open transaction; a write outside it
            # goes through meanwhile, not after the backup.
            import time
            time.sleep(0.5)  # lets the backup reach its wait
            adb.c.insert_one({"_id": "meanwhile"})
            assert worker.is_alive()
            assert "reply" not in outcome and "error" not in outcome
        finally:
            session.commit_transaction()
            worker.join(timeout=60)
    assert "error" not in outcome, outcome
    assert outcome["reply"]["ok"] == 1.0
    assert sorted(d["_id"] for d in adb.c.find()) == ["in-txn", "meanwhile", "seed"]


def test_oplog_read_answers_beside_an_open_transaction(archive_server, adb):
    _, client, _ = archive_server
    adb.c.insert_one({"_id": "before"})
    query = {"op": "i", "ns": adb.name + ".c"}
    with client.start_session() as session:
        session.start_transaction()
        adb.c.insert_one({"_id": "in-txn"}, session=session)
        try:
            # The entries before the open transaction's, at once.
            assert inserted_ids(client.local["oplog.rs"].find(query)) == ["before"]
        finally:
            session.commit_transaction()
    assert sorted(d["_id"] for d in adb.c.find()) == ["before", "in-txn"]
