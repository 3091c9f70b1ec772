"""Cursors through pymongo against morvald: first batches and getMore,
filters with skip and limit, killed and exhausted cursors, and the insert
command's pre-checks."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson.int64 import Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402

from raw_wire import command as raw_command  # noqa: E402


SERVER_DIR = "cursors"
DB_PREFIX = "cur_"


def seed(coll, n, mod=4):
    coll.insert_many([{"_id": i, "v": i % mod} for i in range(n)])


def test_first_batch_get_more_then_not_found(db):
    seed(db.c, 250)
    first = db.command("find", "c")
    cursor = first["cursor"]
    assert cursor["ns"] == db.name + ".c"
    assert len(cursor["firstBatch"]) == 101
    assert cursor["firstBatch"][0]["_id"] == 0
    cursor_id = cursor["id"]
    assert cursor_id != 0
    more = db.command("getMore", Int64(cursor_id), collection="c")
    assert len(more["cursor"]["nextBatch"]) == 149
    assert more["cursor"]["nextBatch"][-1]["_id"] == 249
    assert more["cursor"]["id"] == 0
    with pytest.raises(OperationFailure) as err:
        db.command("getMore", Int64(cursor_id), collection="c")
    assert err.value.code == 43
    assert err.value.details["errmsg"] == "cursor id %d not found" % cursor_id
    assert err.value.details["codeName"] == "CursorNotFound"


def test_driver_iteration_agrees_with_the_batches(db):
    seed(db.c, 250)
    assert [d["_id"] for d in db.c.find()] == list(range(250))
    assert [d["_id"] for d in db.c.find().batch_size(7)] == list(range(250))
    assert [d["_id"] for d in db.c.find({"v": 2}).sort("_id", -1).limit(3)] == [246, 242, 238]


def test_filter_skip_limit(db):
    seed(db.c, 20)  # v = 3 on ids 3, 7, 11, 15, 19
    reply = db.command("find", "c", filter={"v": 3}, skip=2, limit=3)
    assert [d["_id"] for d in reply["cursor"]["firstBatch"]] == [11, 15, 19]
    assert reply["cursor"]["id"] == 0
    assert [d["_id"] for d in db.c.find({"v": 3}).skip(2).limit(3)] == [11, 15, 19]
    assert [d["_id"] for d in db.c.find({"v": 3}, {"_id": 1}).skip(4)] == [19]


def test_kill_cursors(db):
    seed(db.c, 5)
    cursor_id = db.command("find", "c", batchSize=1)["cursor"]["id"]
    reply = db.command("killCursors", "c", cursors=[Int64(cursor_id), Int64(7)])
    assert reply["cursorsKilled"] == [cursor_id]
    assert reply["cursorsNotFound"] == [7]
    with pytest.raises(OperationFailure) as err:
        db.command("getMore", Int64(cursor_id), collection="c")
    assert err.value.code == 43


def test_insert_pre_checks(db):
    # An empty batch, in the body and as an empty document sequence: sent
    # raw, since a driver's encoder may refuse to build either.
    port = db.client.address[1]
    for body, sequences in [
        ({"insert": "c", "documents": [], "$db": db.name}, ()),
        ({"insert": "c", "$db": db.name}, [("documents", [])]),
    ]:
        reply = raw_command(port, body, sequences)
        assert (reply["ok"], reply["code"], reply["codeName"], reply["errmsg"]) == (
            0.0, 16, "InvalidLength",
            "Write batch sizes must be between 1 and 100000. Got 0 operations."), sequences
    reply = db.command("insert", "c", documents=[{"_id": {"a": 1, "$b": 2}}, {"_id": 5}],
                       ordered=False)
    assert reply["n"] == 1
    assert reply["writeErrors"] == [{
        "index": 0,
        "code": 2,
        "errmsg": "_id fields may not contain '$'-prefixed fields: a is not valid for storage.",
    }]
    assert [d["_id"] for d in db.c.find()] == [5]


def test_ordered_and_unordered_duplicates(db):
    db.c.insert_one({"_id": 9})
    reply = db.command("insert", "c", documents=[{"_id": 1}, {"_id": 9}, {"_id": 2}])
    assert reply["n"] == 1
    assert [e["index"] for e in reply["writeErrors"]] == [1]
    assert reply["writeErrors"][0]["code"] == 11000
    reply = db.command("insert", "c", documents=[{"_id": 3}, {"_id": 9}, {"_id": 4}],
                       ordered=False)
    assert reply["n"] == 2
    assert [e["index"] for e in reply["writeErrors"]] == [1]
    assert sorted(d["_id"] for d in db.c.find()) == [1, 3, 4, 9]


def test_one_connection_cannot_take_every_cursor(daemon):
    greedy = pymongo.MongoClient("127.0.0.1", daemon.port, directConnection=True, maxPoolSize=1)
    other = daemon.client()
    try:
        coll = greedy.test.c
        seed(coll, 3)
        held = []
        for _ in range(1000):
            cursor = coll.find(batch_size=1)
            next(cursor)
            held.append(cursor)
        # Past its share (a tenth of the 10,000 cursors) its own finds fail...
        with pytest.raises(OperationFailure) as err:
            next(coll.find(batch_size=1))
        assert "LimitExceeded(1000)" in err.value.details["errmsg"]
        # ...while another client's finds open cursors as before.
        cursor = other.test.c.find(batch_size=1)
        assert [d["_id"] for d in cursor] == [0, 1, 2]
        # A cursor closed gives its place back.
        held.pop().close()
        assert next(coll.find(batch_size=1))["_id"] == 0
    finally:
        greedy.close()
        other.close()
