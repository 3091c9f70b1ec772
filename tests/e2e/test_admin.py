"""Aggregation, collection and index administration, catalog listings and
explain through pymongo against morvald."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson.son import SON  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "admin"
DB_PREFIX = "adm_"


def failure(db, *args, **kwargs):
    with pytest.raises(OperationFailure) as err:
        db.command(*args, **kwargs)
    return err.value.code, err.value.details["errmsg"]


def test_aggregate_documents_namespace(db):
    reply = db.command("aggregate", 1, pipeline=[{"$documents": [{"x": 1}, {"x": 2}]}],
                       cursor={})
    assert reply["cursor"]["ns"] == db.name + ".$cmd.aggregate"
    assert reply["cursor"]["firstBatch"] == [{"x": 1}, {"x": 2}]
    assert reply["cursor"]["id"] == 0


def test_aggregate_over_a_collection(db):
    db.c.insert_many([{"_id": i, "v": i % 3} for i in range(9)])
    out = list(db.c.aggregate([{"$group": {"_id": "$v", "n": {"$sum": 1}}},
                               {"$sort": {"_id": -1}}]))
    assert out == [{"_id": 2, "n": 3}, {"_id": 1, "n": 3}, {"_id": 0, "n": 3}]


@pytest.mark.parametrize("pipeline,code,errmsg", [
    ([{"$foo": 1}], 40324, "Unrecognized pipeline stage name: '$foo'"),
    ([{"$out": "x"}, {"$match": {}}], 40601, "$out can only be the final stage in the pipeline"),
    ([{"$group": {"_id": {"$foo": 1}}}], 168, "Unrecognized expression '$foo'"),
    ([{"$project": {"x": {"$divide": [1, 0]}}}], 2,
     "Failed to optimize pipeline :: caused by :: can't $divide by zero"),
    ([{"$limit": 1.5}], 5107201,
     "invalid argument to $limit stage: Expected an integer: $limit: 1.5"),
])
def test_aggregate_refusals(db, pipeline, code, errmsg):
    assert failure(db, "aggregate", "c", pipeline=pipeline, cursor={}) == (code, errmsg)


def test_create_indexes_list_and_drop(db):
    reply = db.command("createIndexes", "c", indexes=[{"key": {"a": 1}, "name": "a_1"}])
    assert reply["createdCollectionAutomatically"] is True
    assert (reply["numIndexesBefore"], reply["numIndexesAfter"]) == (0, 2)
    reply = db.command("createIndexes", "c", indexes=[{"key": {"a": 1}, "name": "a_1"}])
    assert reply["createdCollectionAutomatically"] is False
    assert (reply["numIndexesBefore"], reply["numIndexesAfter"]) == (2, 2)
    assert reply["note"] == "all indexes already exist"
    assert [ix["name"] for ix in db.c.list_indexes()] == ["_id_", "a_1"]
    assert failure(db, "dropIndexes", "c", index="zz") == (27, "index not found with name [zz]")
    # The _id index is listed, and refused as drivers expect, by name or by key.
    assert failure(db, "dropIndexes", "c", index="_id_") == (72, "cannot drop _id index")
    assert failure(db, "dropIndexes", "c", index={"_id": 1}) == (72, "cannot drop _id index")
    with pytest.raises(OperationFailure) as err:
        db.c.drop_index("_id_")
    assert err.value.code == 72
    assert db.command("dropIndexes", "c", index="a_1")["nIndexesWas"] == 2
    assert [ix["name"] for ix in db.c.list_indexes()] == ["_id_"]
    assert failure(db, "listIndexes", "nothere") == (26, "ns does not exist: %s.nothere" % db.name)


def test_create_drop_and_rename(client, db):
    assert db.command("create", "c")["ok"] == 1.0
    assert failure(db, "create", "c") == (48, "a collection '%s.c' already exists" % db.name)
    db.c.insert_one({"_id": 1})
    reply = client.admin.command("renameCollection", db.name + ".c", to=db.name + ".d")
    assert reply["ok"] == 1.0
    assert db.list_collection_names() == ["d"]
    assert db.d.find_one() == {"_id": 1}
    code, errmsg = failure(client.admin, "renameCollection", db.name + ".zz", to=db.name + ".y")
    assert (code, errmsg) == (26, "source namespace does not exist: %s.zz" % db.name)
    db.e.insert_one({"_id": 2})
    code, errmsg = failure(client.admin, "renameCollection", db.name + ".d", to=db.name + ".e")
    assert (code, errmsg) == (48, "target namespace exists: %s.e" % db.name)
    reply = db.command("drop", "d")
    assert reply["ns"] == db.name + ".d"
    assert db.list_collection_names() == ["e"]


def test_coll_mod_and_list_collections(db):
    db.create_collection("c")
    db.command("create", "cap", capped=True, size=4096)
    assert db.command("collMod", "c", validator={"a": {"$gt": 5}})["ok"] == 1.0
    entries = {e["name"]: e for e in db.list_collections()}
    assert sorted(entries) == ["c", "cap"]
    assert entries["c"]["options"]["validator"] == {"a": {"$gt": 5}}
    assert entries["cap"]["options"] == {"capped": True, "size": 4096}
    assert entries["c"]["type"] == "collection"
    assert entries["c"]["idIndex"]["key"] == {"_id": 1}
    assert failure(db, "collMod", "nothere") == (26, "ns does not exist: %s.nothere" % db.name)


def test_list_databases(client, db):
    db.c.insert_one({"_id": 1})
    names = [d["name"] for d in client.admin.command("listDatabases", nameOnly=True)["databases"]]
    assert db.name in names
    entry = [d for d in client.admin.command("listDatabases")["databases"]
             if d["name"] == db.name][0]
    assert entry["empty"] is False
    assert entry["sizeOnDisk"] > 0


def test_explain_is_fetch_over_ixscan(db):
    db.c.create_index("a")
    db.c.insert_many([{"_id": i, "a": 1 if i < 3 else 2} for i in range(10)])
    reply = db.command("explain", SON([("find", "c"), ("filter", {"a": 1})]))
    plan = reply["queryPlanner"]["winningPlan"]
    assert plan["stage"] == "FETCH"
    assert plan["inputStage"]["stage"] == "IXSCAN"
    assert plan["inputStage"]["indexName"] == "a_1"
    stats = reply["executionStats"]
    assert (stats["nReturned"], stats["totalKeysExamined"], stats["totalDocsExamined"]) == (3, 3, 3)
