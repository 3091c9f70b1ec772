"""Faults that drivers' own test suites and restore checks met, through
pymongo (and raw OP_MSG where a driver would reshape the request) against
morvald: retried bulkWrite, fail-point names and error code names, capped
trimming inside one insert, index-ordered sorts over nested arrays, and
index options through restore."""
import datetime
import subprocess
import uuid

import pytest

from conftest import Daemon, morvald_path

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson.int64 import Int64  # noqa: E402
from pymongo.errors import DuplicateKeyError, OperationFailure  # noqa: E402

from raw_wire import command as raw_command  # noqa: E402

SERVER_DIR = "faults"
DB_PREFIX = "flt_"


def _session():
    return {"id": bson.Binary(uuid.uuid4().bytes, 4)}


def _outcome(reply):
    """A reply without the times every reply carries afresh."""
    return {k: v for k, v in reply.items() if k not in ("$clusterTime", "operationTime")}


def test_retried_bulk_write_returns_the_recorded_outcome(db):
    port = db.client.address[1]
    ns = db.name + ".c"
    db.c.insert_many([{"_id": 1, "x": 1}, {"_id": 2, "x": 0}])
    lsid = _session()

    def bulk(txn_number, **extra):
        return raw_command(port, {
            "bulkWrite": 1,
            "ops": [
                {"update": 0, "filter": {"_id": 1}, "updateMods": {"$inc": {"x": 1}}},
                {"insert": 0, "document": {"_id": 3}},
                {"delete": 0, "filter": {"_id": 2}},
                {"update": 0, "filter": {"_id": 9}, "updateMods": {"$set": {"y": 1}},
                 "upsert": True},
            ],
            "nsInfo": [{"ns": ns}],
            "lsid": lsid,
            "txnNumber": Int64(txn_number),
            "$db": "admin",
            **extra,
        })

    first = bulk(1)
    assert first["ok"] == 1.0, first
    assert (first["nErrors"], first["nInserted"], first["nMatched"], first["nModified"],
            first["nUpserted"], first["nDeleted"]) == (0, 1, 1, 1, 1, 1)
    after_first = sorted(db.c.find(), key=lambda d: d["_id"])
    # The same write again, as a driver retries it: nothing applies twice
    # and the reply is the first one's.
    for _ in range(2):
        again = bulk(1)
        assert _outcome(again) == _outcome(first)
        assert sorted(db.c.find(), key=lambda d: d["_id"]) == after_first
    assert db.c.find_one({"_id": 1})["x"] == 2

    # A retry whose results do not fit the first batch gets a cursor of its
    # own that still reads every recorded result.
    def all_results(reply):
        cursor_id, results = reply["cursor"]["id"], list(reply["cursor"]["firstBatch"])
        while cursor_id:
            more = db.client.admin.command("getMore", Int64(cursor_id),
                                           collection="$cmd.bulkWrite")
            cursor_id = more["cursor"]["id"]
            results += more["cursor"]["nextBatch"]
        return results

    small = bulk(2, cursor={"batchSize": 1}, ordered=False)
    retried = bulk(2, cursor={"batchSize": 1}, ordered=False)
    assert db.c.find_one({"_id": 1})["x"] == 3
    assert retried["cursor"]["id"] != 0
    assert _outcome({**retried, "cursor": None}) == _outcome({**small, "cursor": None})
    results = all_results(small)
    assert [(r["idx"], r["ok"]) for r in results] == [(0, 1.0), (1, 0.0), (2, 1.0), (3, 1.0)]
    assert all_results(retried) == results

    # A new transaction number is a new write.
    bulk(3)
    assert db.c.find_one({"_id": 1})["x"] == 4


def test_configure_fail_point_refuses_unknown_names(client):
    with pytest.raises(OperationFailure) as err:
        client.admin.command("configureFailPoint", "noSuchFailPoint", mode="alwaysOn")
    assert err.value.code == 2
    assert "noSuchFailPoint" in err.value.details["errmsg"]
    for name in ["failCommand", "failGetMoreAfterCursorCheckout", "maxTimeAlwaysTimeOut"]:
        assert client.admin.command("configureFailPoint", name, mode="off")["ok"] == 1.0


@pytest.mark.parametrize("code, name", [
    (50, "MaxTimeMSExpired"),
    (11601, "Interrupted"),
    (43, "CursorNotFound"),
    (24, "LockTimeout"),
    (251, "NoSuchTransaction"),
    (112, "WriteConflict"),
    (246, "SnapshotUnavailable"),
    (267, "PreparedTransactionInProgress"),
    (11000, "DuplicateKey"),
    (2, "BadValue"),
    (40218, "Location40218"),
])
def test_injected_errors_carry_their_code_names(client, code, name):
    client.admin.command("configureFailPoint", "failCommand", mode={"times": 1},
                         data={"failCommands": ["ping"], "errorCode": code})
    try:
        with pytest.raises(OperationFailure) as err:
            client.admin.command("ping")
    finally:
        client.admin.command("configureFailPoint", "failCommand", mode="off")
    assert err.value.code == code
    assert err.value.details["codeName"] == name


def test_capped_collection_trims_within_one_insert(db):
    db.create_collection("cap", capped=True, size=100000, max=3)
    db.cap.insert_many([{"_id": i} for i in range(5)])
    assert [d["_id"] for d in db.cap.find()] == [2, 3, 4]
    db.cap.insert_many([{"_id": i} for i in range(5, 7)])
    assert [d["_id"] for d in db.cap.find()] == [4, 5, 6]
    # An _id evicted earlier in the same insert may come back.
    db.create_collection("one", capped=True, size=4096, max=1)
    db.one.insert_many([{"_id": 1, "v": "a"}, {"_id": 2}, {"_id": 1, "v": "b"}])
    assert list(db.one.find()) == [{"_id": 1, "v": "b"}]
    db.create_collection("bytes", capped=True, size=200)
    db.bytes.insert_many([{"_id": i, "pad": "x" * 40} for i in range(10)])
    kept = [d["_id"] for d in db.bytes.find()]
    assert kept == list(range(10 - len(kept), 10)) and 0 < len(kept) < 10


DOCS = [{"_id": 1, "a": 5}, {"_id": 2, "a": [1, [2]]}, {"_id": 3, "a": [0, True]},
        {"_id": 4, "a": "s"}, {"_id": 5, "a": [[]]}, {"_id": 6, "a": [3, "t"]}]


@pytest.mark.parametrize("direction", [1, -1])
def test_index_sorts_nested_arrays_as_the_scan_does(db, direction):
    db.c.insert_many(DOCS)
    scan = [d["_id"] for d in db.c.find().sort("a", direction)]
    natural = [d["_id"] for d in db.c.find().sort("a", direction).hint([("$natural", 1)])]
    assert scan == natural
    db.c.create_index("a")
    assert [d["_id"] for d in db.c.find().sort("a", direction)] == scan
    assert [d["_id"] for d in db.c.find().sort("a", direction).hint("a_1")] == scan
    if direction == -1:
        assert scan == [3, 2, 5, 6, 4, 1]


def _restore(source, target):
    done = subprocess.run([morvald_path(), "restore", "--source", str(source), "--target-dir",
                           str(target)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_restore_keeps_index_options(tmp_path):
    source = Daemon(tmp_path / "src")
    client = source.client()
    try:
        coll = client.shop.items
        coll.insert_one({"_id": 0, "sku": "a", "at": datetime.datetime(2026, 1, 1)})
        coll.create_index("sku", unique=True, expireAfterSeconds=3600, name="sku_ttl",
                          partialFilterExpression={"sku": {"$exists": True}})
        coll.create_index("tag", sparse=True, collation={"locale": "simple"})
        want = {i["name"]: i for i in coll.list_indexes()}
    finally:
        client.close()
    assert source.stop() == 0
    assert want["sku_ttl"]["unique"] is True

    _restore(tmp_path / "src", tmp_path / "restored")
    restored = Daemon(tmp_path / "restored")
    client = restored.client()
    try:
        coll = client.shop.items
        got = {i["name"]: i for i in coll.list_indexes()}
        assert got == want
        with pytest.raises(DuplicateKeyError):
            coll.insert_one({"_id": 1, "sku": "a"})
        coll.insert_one({"_id": 2, "sku": "b"})
    finally:
        client.close()
    assert restored.stop() == 0
