"""CRUD through pymongo against morvald: inserts and duplicate keys,
update, delete, count, distinct, findAndModify and the admin bulkWrite
command, with the replies and error texts a client sees."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from pymongo.errors import DuplicateKeyError, OperationFailure  # noqa: E402

from conftest import next_events  # noqa: E402


SERVER_DIR = "crud"
DB_PREFIX = "crud_"


def test_insert_find_and_duplicate_id(db):
    result = db.c.insert_many([{"_id": 1, "a": 1}, {"_id": 2, "a": 2}])
    assert result.inserted_ids == [1, 2]
    oid = db.c.insert_one({"a": 3}).inserted_id
    assert isinstance(oid, bson.ObjectId)
    assert db.c.find_one({"a": 3})["_id"] == oid
    with pytest.raises(DuplicateKeyError) as err:
        db.c.insert_one({"_id": 1})
    assert err.value.code == 11000
    assert err.value.details["errmsg"].startswith("E11000 duplicate key error")
    assert db.c.count_documents({}) == 3


def test_unique_index_duplicate(db):
    db.c.create_index("a", unique=True)
    db.c.insert_one({"_id": 1, "a": 1})
    reply = db.command("insert", "c", documents=[{"_id": 2, "a": 1}])
    assert reply["n"] == 0
    [error] = reply["writeErrors"]
    assert error["code"] == 11000
    assert error["errmsg"].startswith("E11000 duplicate key error")
    assert error["keyPattern"] == {"a": 1}
    assert error["keyValue"] == {"a": 1}


def test_update_replies(db):
    db.c.insert_many([{"_id": 1, "a": 1}, {"_id": 2, "a": 1}, {"_id": 3, "a": 2}])
    reply = db.command("update", "c", updates=[
        {"q": {"a": 1}, "u": {"$set": {"b": 1}}, "multi": True},
        {"q": {"a": 2}, "u": {"$set": {"a": 2}}},
    ])
    assert (reply["n"], reply["nModified"]) == (3, 2)
    # upsert: 1 is not a boolean, so nothing is upserted.
    reply = db.command("update", "c", updates=[{"q": {"_id": 5}, "u": {"$set": {"a": 1}},
                                                 "upsert": 1}])
    assert (reply["n"], reply["nModified"]) == (0, 0)
    assert "upserted" not in reply
    reply = db.command("update", "c", updates=[{"q": {"_id": 5}, "u": {"$set": {"a": 1}},
                                                 "upsert": True}])
    assert reply["upserted"] == [{"index": 0, "_id": 5}]
    assert db.c.find_one({"_id": 5}) == {"_id": 5, "a": 1}
    result = db.c.update_many({"a": 1}, {"$inc": {"n": 1}})
    assert (result.matched_count, result.modified_count) == (3, 3)
    with pytest.raises(OperationFailure) as err:
        db.c.update_one({"_id": 1}, {"$set": {"_id": 9}})
    assert err.value.code == 66
    assert err.value.details["errmsg"] == (
        "Plan executor error during update :: caused by :: "
        "Performing an update on the path '_id' would modify the immutable field '_id'")


def test_delete_and_count(db):
    db.c.insert_many([{"_id": i, "k": i % 2} for i in range(10)])
    assert db.command("count", "c", query={"k": 1})["n"] == 5
    assert db.command("count", "c", skip=1, limit=2)["n"] == 2
    reply = db.command("delete", "c", deletes=[{"q": {"k": 1}, "limit": 1}])
    assert reply["n"] == 1
    assert db.c.delete_many({"k": 1}).deleted_count == 4
    assert db.command("count", "c")["n"] == 5


def test_distinct_keeps_types(db):
    db.c.insert_many([{"a": 1}, {"a": 1.0}, {"a": [1, 2]}, {"a": [[1]]}, {"b": 1}])
    values = db.command("distinct", "c", key="a")["values"]
    assert values == [1, 1.0, 2, [1]]
    assert [type(v) for v in values] == [int, float, int, list]


def test_find_and_modify(db):
    db.c.insert_one({"_id": 1, "a": 1})
    reply = db.command("findAndModify", "c", query={"_id": 1}, update={"$set": {"a": 2}}, new=1)
    # new: 1 is a number, not true: the document before the update comes back.
    assert reply["value"] == {"_id": 1, "a": 1}
    assert reply["lastErrorObject"] == {"n": 1, "updatedExisting": True}
    reply = db.command("findAndModify", "c", query={"_id": 1}, update={"$set": {"a": 3}},
                       new=True, fields={"_id": 0})
    assert reply["value"] == {"a": 3}
    with pytest.raises(OperationFailure) as err:
        db.command("findAndModify", "c", remove=True, upsert=True)
    assert err.value.code == 9
    assert err.value.details["errmsg"] == "Cannot specify both upsert=true and remove=true "
    assert db.c.find_one_and_delete({"_id": 1}) == {"_id": 1, "a": 3}
    assert db.c.count_documents({}) == 0


def test_admin_bulk_write(client, db):
    ns = db.name + ".c"
    reply = client.admin.command(
        "bulkWrite", 1,
        ops=[{"insert": 0, "document": {"_id": 1}}, {"insert": 0, "document": {"_id": 1}},
             {"insert": 0, "document": {"_id": 2}}],
        nsInfo=[{"ns": ns}])
    assert reply["cursor"]["ns"] == "admin.$cmd.bulkWrite"
    assert reply["cursor"]["id"] == 0
    batch = reply["cursor"]["firstBatch"]
    assert batch[0] == {"ok": 1.0, "idx": 0, "n": 1}
    assert (batch[1]["ok"], batch[1]["idx"], batch[1]["code"]) == (0.0, 1, 11000)
    assert batch[1]["keyValue"] == {"_id": 1}
    assert len(batch) == 2
    assert [reply[k] for k in ("nErrors", "nInserted", "nMatched", "nModified", "nUpserted",
                               "nDeleted")] == [1, 1, 0, 0, 0, 0]
    reply = client.admin.command(
        "bulkWrite", 1,
        ops=[{"update": 0, "filter": {"_id": 1}, "updateMods": {"$set": {"x": 1}}},
             {"delete": 0, "filter": {"_id": 1}}],
        nsInfo=[{"ns": ns}])
    assert [reply[k] for k in ("nErrors", "nMatched", "nModified", "nDeleted")] == [0, 1, 1, 1]
    assert db.c.count_documents({}) == 0


@pytest.mark.parametrize("ordered", [True, False])
def test_large_batch_keeps_its_order_and_its_duplicates(db, ordered):
    # Large enough to be written in parts side by side: the documents, their
    # change events and the duplicate's error come out as from one writer.
    coll = db["ordered" if ordered else "unordered"]
    coll.insert_one({"_id": -1})
    docs = [{"_id": i, "k": i % 5} for i in range(4000)]
    docs[3100] = {"_id": 700, "k": 0}
    with coll.watch(max_await_time_ms=100) as stream:
        with pytest.raises(pymongo.errors.BulkWriteError) as err:
            coll.insert_many(docs, ordered=ordered)
        details = err.value.details
        assert [(e["index"], e["code"], e["keyValue"]) for e in details["writeErrors"]] == [
            (3100, 11000, {"_id": 700})]
        stored = [-1] + list(range(3100)) + ([] if ordered else list(range(3101, 4000)))
        assert details["nInserted"] == len(stored) - 1
        assert [d["_id"] for d in coll.find()] == stored
        events = next_events(stream, len(stored) - 1)
        assert [e["documentKey"]["_id"] for e in events] == stored[1:]
    assert coll.count_documents({"k": 0}) == sum(1 for i in stored if i >= 0 and i % 5 == 0)
