"""The stages that join and write collections, through pymongo against
morvald: $lookup with $unwind and $group, $graphLookup, $merge and $out."""
import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "aggregate_stages"
DB_PREFIX = "aggst_"


@pytest.mark.parametrize("indexed", [False, True])
def test_orders_join_customers_then_group(db, indexed):
    db.customers.insert_many(
        [
            {"_id": 1, "cid": 1, "region": "north"},
            {"_id": 2, "cid": 2, "region": "south"},
            {"_id": 3, "cid": 3, "region": "north"},
        ]
    )
    if indexed:
        db.customers.create_index("cid")
    db.orders.insert_many(
        [
            {"_id": 10, "cid": 1, "total": 5},
            {"_id": 11, "cid": 2, "total": 7},
            {"_id": 12, "cid": 3, "total": 1},
            {"_id": 13, "cid": 1.0, "total": 2},
            {"_id": 14, "cid": 9, "total": 100},
        ]
    )
    rows = list(
        db.orders.aggregate(
            [
                {"$lookup": {"from": "customers", "localField": "cid",
                             "foreignField": "cid", "as": "customer"}},
                {"$unwind": "$customer"},
                {"$group": {"_id": "$customer.region", "total": {"$sum": "$total"},
                            "orders": {"$sum": 1}}},
                {"$sort": {"_id": 1}},
            ]
        )
    )
    # The order of an unknown customer drops out at $unwind; 1.0 joins 1.
    assert rows == [
        {"_id": "north", "total": 8, "orders": 3},
        {"_id": "south", "total": 7, "orders": 1},
    ]


def test_lookup_pipeline_with_let(db):
    db.items.insert_many([{"_id": 1, "sku": "a", "qty": 3}, {"_id": 2, "sku": "a", "qty": 9}])
    db.wanted.insert_one({"_id": 1, "sku": "a", "min": 5})
    [row] = db.wanted.aggregate(
        [
            {"$lookup": {"from": "items", "let": {"m": "$min"}, "as": "big",
                         "pipeline": [{"$match": {"$expr": {"$gte": ["$qty", "$$m"]}}},
                                      {"$project": {"_id": 1, "qty": 1}}]}},
        ]
    )
    assert row["big"] == [{"_id": 2, "qty": 9}]


def test_graph_lookup_reports_to_chain(db):
    db.staff.insert_many(
        [
            {"_id": 1, "name": "Dev", "reportsTo": None},
            {"_id": 2, "name": "Eliot", "reportsTo": "Dev"},
            {"_id": 3, "name": "Ron", "reportsTo": "Eliot"},
            {"_id": 4, "name": "Andrew", "reportsTo": "Eliot"},
            {"_id": 5, "name": "Asya", "reportsTo": "Ron"},
        ]
    )
    [row] = db.staff.aggregate(
        [
            {"$match": {"name": "Asya"}},
            {"$graphLookup": {"from": "staff", "startWith": "$reportsTo",
                              "connectFromField": "reportsTo", "connectToField": "name",
                              "as": "chain", "depthField": "depth"}},
        ]
    )
    walked = [(d["name"], d["depth"]) for d in row["chain"]]
    assert walked == [("Ron", 0), ("Eliot", 1), ("Dev", 2)]
    [row] = db.staff.aggregate(
        [
            {"$match": {"name": "Asya"}},
            {"$graphLookup": {"from": "staff", "startWith": "$reportsTo",
                              "connectFromField": "reportsTo", "connectToField": "name",
                              "as": "chain", "maxDepth": 0}},
        ]
    )
    assert [d["name"] for d in row["chain"]] == ["Ron"]


def test_merge_into_existing_collection(db):
    db.totals.insert_many([{"_id": "north", "total": 1, "note": "kept"}, {"_id": "west", "total": 4}])
    db.sales.insert_many(
        [{"region": "north", "amount": 5}, {"region": "south", "amount": 2},
         {"region": "north", "amount": 1}]
    )
    result = list(
        db.sales.aggregate(
            [
                {"$group": {"_id": "$region", "total": {"$sum": "$amount"}}},
                {"$merge": {"into": "totals", "whenMatched": "merge", "whenNotMatched": "insert"}},
            ]
        )
    )
    assert result == []
    assert list(db.totals.find().sort("_id", 1)) == [
        {"_id": "north", "total": 6, "note": "kept"},
        {"_id": "south", "total": 2},
        {"_id": "west", "total": 4},
    ]
    with pytest.raises(OperationFailure) as err:
        list(db.sales.aggregate([{"$merge": {"into": "totals", "on": "region"}}]))
    assert err.value.code == 51183


def test_out_then_find(db):
    db.src.insert_many([{"_id": i, "v": i % 3} for i in range(10)])
    db.dst.insert_one({"_id": "old"})
    db.dst.create_index("v")
    assert list(db.src.aggregate([{"$match": {"v": 1}}, {"$out": "dst"}])) == []
    assert list(db.dst.find({}, sort=[("_id", 1)])) == [
        {"_id": 1, "v": 1}, {"_id": 4, "v": 1}, {"_id": 7, "v": 1}]
    assert [ix["name"] for ix in db.dst.list_indexes()] == ["_id_"]
    # A failing $out leaves the old target as it was.
    with pytest.raises(OperationFailure) as err:
        list(db.src.aggregate([{"$set": {"_id": 1}}, {"$out": "dst"}]))
    assert err.value.code == 11000
    assert db.dst.count_documents({}) == 3
    assert sorted(db.list_collection_names()) == ["dst", "src"]


@pytest.mark.parametrize("stage_name", ["$out", "$out-document", "$merge"])
def test_write_stages_refuse_a_view_target(db, stage_name):
    db.client.drop_database(db.name)
    stage = {
        "$out": {"$out": "v"},
        "$out-document": {"$out": {"db": db.name, "coll": "v"}},
        "$merge": {"$merge": {"into": "v"}},
    }[stage_name]
    db.base.insert_many([{"_id": 1, "k": 1}, {"_id": 2, "k": 2}])
    db.command("create", "v", viewOn="base", pipeline=[{"$match": {"k": 1}}])
    with pytest.raises(OperationFailure) as err:
        list(db.base.aggregate([stage]))
    assert err.value.code == 166
    assert err.value.details["codeName"] == "CommandNotSupportedOnView"
    assert err.value.details["errmsg"] == f"Namespace {db.name}.v is a view, not a collection"
    # The view is still the same view, and no collection was left behind.
    (info,) = db.list_collections(filter={"name": "v"})
    assert info["type"] == "view"
    assert list(db.v.find()) == [{"_id": 1, "k": 1}]
    assert [n for n in db.list_collection_names() if n.startswith("tmp.")] == []


@pytest.mark.parametrize("pipeline, code", [
    ([{"$merge": {"into": "sink"}}], 40601),
    ([{"$out": "sink"}], 40601),
    ([{"$foo": 1}], 40324),
    ([{"$set": {"a": {"$nope": 1}}}], 168),
])
def test_view_pipelines_are_checked_at_create_and_coll_mod(db, pipeline, code):
    # The cases share one database name: each starts from an empty one.
    db.client.drop_database(db.name)
    db.base.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as err:
        db.command("create", "v", viewOn="base", pipeline=pipeline)
    assert err.value.code == code
    assert "v" not in db.list_collection_names()
    db.command("create", "ok", viewOn="base", pipeline=[])
    with pytest.raises(OperationFailure) as err:
        db.command("collMod", "ok", viewOn="base", pipeline=pipeline)
    assert err.value.code == code
    # Reading the view writes nothing anywhere.
    assert list(db.ok.find()) == [{"_id": 1}]
    assert "sink" not in db.list_collection_names()
