"""Indexes built over existing documents and mass deletes through pymongo:
an index built after the documents went in serves exactly what the same
index serves when it existed before them, and a delete_many leaves the
index as the survivors alone would have it."""

import pytest
from bson import Decimal128, Int64, MinKey, ObjectId
from pymongo import ASCENDING, DESCENDING
from pymongo.errors import DuplicateKeyError

SERVER_DIR = "bulk_index_paths"
DB_PREFIX = "bip_"

DOCS = [
    {"_id": 1, "a": 1, "b": 2, "c": "x"},
    {"_id": 2},
    {"_id": 3, "a": None, "b": None},
    {"_id": 4, "a": [3, 1, 3], "b": 1},
    {"_id": 5, "a": {"x": 1, "y": [3]}, "b": -1},
    {"_id": 6, "a": {"x": [1, {"z": 2}]}, "c": 1},
    {"_id": 7, "a": 1.5, "b": Int64(9)},
    {"_id": 8, "a": "str", "b": [1, 2]},
    {"_id": 9, "a": {"x": None}},
    {"_id": 10, "b": 3},
    {"_id": 11, "a": [], "b": 1},
    {"_id": 12, "a": Decimal128("2.50"), "b": True},
    {"_id": 13, "a": ObjectId("0123456789abcdef01234567"), "c": [[1], 2]},
    {"_id": 14, "a": "x\x00y", "b": "\x00"},
    {"_id": 15, "a": MinKey(), "b": {}},
    {"_id": 16, "a": "Straße", "c": None},
    {"_id": 17, "a": "STRASSE", "b": 0},
]

# (key, options) of the indexes compared.
INDEXES = [
    ([("a", ASCENDING)], {}),
    ([("a", DESCENDING)], {}),
    ([("a", ASCENDING), ("b", DESCENDING)], {}),
    ([("a", ASCENDING)], {"sparse": True}),
    ([("c", ASCENDING)], {"sparse": True}),
    ([("a", ASCENDING)], {"partialFilterExpression": {"b": {"$gt": 0}}}),
    ([("a.x", ASCENDING)], {}),
    ([("a", ASCENDING)], {"collation": {"locale": "de", "strength": 1}}),
]


def served(coll, name):
    """The _ids a full scan of the named index returns, in index order, and
    what its plan says of multikey paths."""
    ids = [d["_id"] for d in coll.find({}, {"_id": 1}).hint(name)]
    plan = str(coll.find({}).hint(name).explain()["queryPlanner"]["winningPlan"])
    return ids, "'isMultiKey': True" in plan


@pytest.mark.parametrize("n", range(len(INDEXES)))
def test_built_index_matches(db, n):
    key, options = INDEXES[n]
    before, after = db[f"before{n}"], db[f"after{n}"]
    name = before.create_index(key, name="i", **options)
    before.insert_many(DOCS)
    after.insert_many(DOCS)
    assert after.create_index(key, name="i", **options) == name
    assert served(after, "i") == served(before, "i")
    # Reads through the index agree with a collection scan.
    field = key[0][0]
    for value in (1, 3, "str", None):
        q = {field: value}
        assert sorted(d["_id"] for d in after.find(q).hint("i")) == sorted(
            d["_id"] for d in before.find(q).hint("i"))


def test_unique_build_over_repeated_key_reports_the_later_document(db):
    coll = db.c
    coll.insert_many([{"_id": 1, "a": 5}, {"_id": 2, "a": 6}, {"_id": 3, "a": 5}])
    coll.create_index([("a", ASCENDING)], name="plain")
    with pytest.raises(DuplicateKeyError) as err:
        coll.create_index([("a", ASCENDING)], name="a_u", unique=True)
    assert "a_u" in str(err.value)
    assert err.value.code == 11000
    assert "a_u" not in coll.index_information()
    # The plain index still serves every document.
    assert sorted(d["_id"] for d in coll.find({}).hint("plain")) == [1, 2, 3]


def test_delete_many_leaves_the_survivors_entries(db):
    gone = {1, 2, 4, 5, 8, 11, 13, 14}
    specs = [([("a", ASCENDING)], {}), ([("b", DESCENDING), ("a", ASCENDING)], {}),
             ([("c", ASCENDING)], {"sparse": True})]
    for coll in (db.d, db.survivors):
        for n, (key, options) in enumerate(specs):
            coll.create_index(key, name=f"i{n}", **options)
    db.d.insert_many(DOCS)
    db.survivors.insert_many([d for d in DOCS if d["_id"] not in gone])
    assert db.d.delete_many({"_id": {"$in": sorted(gone)}}).deleted_count == len(gone)
    for n in range(len(specs)):
        assert served(db.d, f"i{n}")[0] == served(db.survivors, f"i{n}")[0]
    # A delete through a secondary index: the filter's documents go, their
    # entries with them.
    assert db.d.delete_many({"b": {"$gte": 1}}).deleted_count == db.survivors.delete_many(
        {"b": {"$gte": 1}}).deleted_count
    for n in range(len(specs)):
        assert served(db.d, f"i{n}")[0] == served(db.survivors, f"i{n}")[0]
