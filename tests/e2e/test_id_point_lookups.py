"""Filters on `_id` through pymongo: the direct lookup of one `_id` (alone or
beside other fields) finds, updates and deletes exactly what a scan of the
whole collection does, for every kind of `_id` value and every way of
writing the condition."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson import Decimal128, Int64, ObjectId  # noqa: E402
from bson.son import SON  # noqa: E402

SERVER_DIR = "id_point_lookups"
DB_PREFIX = "idpt_"

OID = ObjectId("5f0c6d3e2a1b4c5d6e7f8091")

# Kinds of `_id` that compare differently: numbers of three widths that
# equal across types, strings that differ only in case, ids, subdocuments
# whose field order matters, null.
DOCS = [
    {"_id": 1, "name": "int", "n": 1, "tags": ["a", "b"]},
    {"_id": Int64(2), "name": "long", "n": 2, "tags": ["b"]},
    {"_id": 3.5, "name": "double", "n": 3},
    {"_id": 4.0, "name": "whole double", "n": 4},
    {"_id": Decimal128("5"), "name": "decimal", "n": 5},
    {"_id": "abc", "name": "lower", "n": 6},
    {"_id": "ABC", "name": "upper", "n": 7},
    {"_id": OID, "name": "oid", "n": 8},
    {"_id": SON([("a", 1), ("b", 2)]), "name": "ab", "n": 9},
    {"_id": SON([("b", 2), ("a", 1)]), "name": "ba", "n": 10},
    {"_id": None, "name": "null", "n": 11},
]

ID_VALUES = [
    1, 1.0, Int64(1), Decimal128("1"), 2, 2.0, Int64(2), 3.5, 4, Int64(4), 4.0, 5,
    Decimal128("5"), "abc", "ABC", "abd", OID, ObjectId("5f0c6d3e2a1b4c5d6e7f8092"),
    SON([("a", 1), ("b", 2)]), SON([("b", 2), ("a", 1)]), SON([("a", 1)]),
    SON([("a", 1.0), ("b", Int64(2))]), None, 99,
]


def filters_for(v):
    """The ways of writing a condition on `_id` == v, alone and combined."""
    return [
        {"_id": v},
        {"_id": {"$eq": v}},
        {"_id": {"$in": [v]}},
        {"_id": {"$in": [v, "abc"]}},
        SON([("_id", v), ("name", "int")]),
        SON([("_id", v), ("n", 4)]),
        SON([("name", "oid"), ("_id", v)]),
        SON([("_id", v), ("tags", "b")]),
        SON([("_id", v), ("n", {"$gte": 2})]),
        SON([("_id", v), ("name", {"$regex": "^d"})]),
        SON([("_id", {"$eq": v}), ("name", "lower")]),
        SON([("_id", {"$in": [v]}), ("n", 1)]),
    ]


def key(doc):
    return repr(sorted(doc.items(), key=repr))


def scanned(coll, f, **kwargs):
    """What a scan of every document finds for `f`."""
    return sorted((key(d) for d in coll.find(f, **kwargs).hint([("$natural", 1)])))


@pytest.fixture
def loaded(db):
    db.c.insert_many(DOCS)
    # A second index, so a combined filter has another plan to pick.
    db.c.create_index("n")
    return db.c


@pytest.mark.parametrize("value", ID_VALUES, ids=[f"v{i}" for i in range(len(ID_VALUES))])
def test_find_agrees_with_a_scan(loaded, value):
    for f in filters_for(value):
        want = scanned(loaded, f)
        assert sorted(key(d) for d in loaded.find(f)) == want, f
        one = loaded.find_one(f)
        assert (one is None) == (not want), f
        assert loaded.count_documents(f) == len(want), f


def test_find_with_collation_or_projection(loaded):
    strength2 = {"locale": "en", "strength": 2}
    got = sorted(d["name"] for d in loaded.find({"_id": "abc"}, collation=strength2))
    assert got == ["lower", "upper"]
    got = sorted(d["name"] for d in loaded.find(SON([("_id", "ABC"), ("name", "LOWER")]),
                                                collation=strength2))
    assert got == ["lower"]
    assert loaded.find_one({"_id": 4}, {"name": 1, "_id": 0}) == {"name": "whole double"}
    assert loaded.find_one(SON([("_id", 4), ("n", 4)]), {"n": 1}) == {"_id": 4.0, "n": 4}


@pytest.mark.parametrize("value", ID_VALUES, ids=[f"v{i}" for i in range(len(ID_VALUES))])
def test_update_one_changes_what_a_scan_matches(loaded, value):
    for i, f in enumerate(filters_for(value)):
        before = {key(d) for d in loaded.find()}
        want = scanned(loaded, f)
        result = loaded.update_one(f, {"$set": {"touched": i}})
        assert result.matched_count == min(len(want), 1), f
        assert result.modified_count == min(len(want), 1), f
        if want:
            assert loaded.count_documents({"touched": i}) == 1, f
            assert loaded.find_one({"touched": i}) == loaded.find_one(
                SON([("touched", i)] + [(k, v) for k, v in f.items()])), f
        else:
            assert {key(d) for d in loaded.find()} == before, f


def test_update_by_id_rewrites_in_place(loaded):
    # The same document updated again and again, also to a larger size and
    # back, with its `_id` and other fields kept.
    for i in range(20):
        text = "x" * (i * 50)
        assert loaded.update_one({"_id": Int64(1)}, {"$set": {"text": text}}).modified_count == 1
        doc = loaded.find_one({"_id": 1.0})
        assert doc["text"] == text and doc["name"] == "int" and type(doc["_id"]) is int
    assert loaded.update_one({"_id": 1}, {"$set": {"text": text}}).modified_count == 0
    assert loaded.count_documents({}) == len(DOCS)
    # An update that breaks a unique index fails and leaves the document.
    loaded.create_index("name", unique=True)
    with pytest.raises(pymongo.errors.DuplicateKeyError):
        loaded.update_one({"_id": "ABC"}, {"$set": {"name": "lower"}})
    assert loaded.find_one({"_id": "ABC"})["name"] == "upper"
    # An upsert on a missing `_id` inserts it once.
    loaded.update_one({"_id": 77}, {"$set": {"name": "new"}}, upsert=True)
    loaded.update_one({"_id": 77.0}, {"$set": {"name": "newer"}}, upsert=True)
    assert list(loaded.find({"_id": 77})) == [{"_id": 77, "name": "newer"}]


@pytest.mark.parametrize("value", [1, 2.0, "ABC", OID, SON([("b", 2), ("a", 1)]), None, 99],
                         ids=[f"v{i}" for i in range(7)])
def test_delete_one_removes_what_a_scan_matches(db, value):
    for f in filters_for(value):
        db.c.drop()
        db.c.insert_many(DOCS)
        want = scanned(db.c, f)
        assert db.c.delete_one(f).deleted_count == min(len(want), 1), f
        assert db.c.count_documents({}) == len(DOCS) - min(len(want), 1), f
        left = scanned(db.c, f)
        assert len(left) == max(len(want) - 1, 0) and set(left) <= set(want), f
