"""Filters and updates through pymongo against morvald, at the edges where
a client sees the kinds of the numbers it sent and the positions an update
takes from its filter: $mod remainders, and the positional "$" of updates
that pick one document first (findAndModify, update with sort)."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson import Decimal128, Int64  # noqa: E402
from bson.son import SON  # noqa: E402
from pymongo import ReturnDocument  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "crud_more"
DB_PREFIX = "crudm_"


def ids(cursor):
    return sorted(doc["_id"] for doc in cursor)


# (remainder, documents' values of a matched) for {a: {$mod: [4, remainder]}}
# over a = 8, 9, [3, 8] and the double 9.0.
MOD_REMAINDERS = [
    (0, [1, 3]),
    (1, [2, 4]),
    (Int64(1), [2, 4]),
    # A remainder that is not an int32 or int64 is accepted but matches nothing.
    (0.0, []),
    (1.0, []),
    (1.9, []),
    (Decimal128("1"), []),
    ("1", []),
]


@pytest.mark.parametrize("remainder,expected", MOD_REMAINDERS)
def test_mod_remainder_kinds(db, remainder, expected):
    db.c.insert_many([{"_id": 1, "a": 8}, {"_id": 2, "a": 9}, {"_id": 3, "a": [3, 8]}, {"_id": 4, "a": 9.0}])
    assert ids(db.c.find({"a": {"$mod": [4, remainder]}})) == expected


def test_mod_divisor_is_truncated_but_remainder_is_not(db):
    db.c.insert_many([{"_id": 1, "a": 9}, {"_id": 2, "a": 10}])
    # The divisor 4.7 counts as 4; the remainder must be an integer kind.
    assert ids(db.c.find({"a": {"$mod": [4.7, 1]}})) == [1]
    assert ids(db.c.find({"a": {"$mod": [4.7, 1.0]}})) == []


def test_find_and_modify_positional_update(db):
    db.c.insert_many(
        [
            {"_id": 1, "a": [{"x": 1}, {"x": 2}], "s": 1},
            {"_id": 2, "a": [{"x": 3}, {"x": 2}, {"x": 4}], "s": 2},
        ]
    )
    after = db.c.find_one_and_update(
        {"a.x": 2},
        {"$set": {"a.$.y": 5}},
        sort=[("s", -1)],
        return_document=ReturnDocument.AFTER,
    )
    assert after == {"_id": 2, "a": [{"x": 3}, {"x": 2, "y": 5}, {"x": 4}], "s": 2}
    assert db.c.find_one({"_id": 1}) == {"_id": 1, "a": [{"x": 1}, {"x": 2}], "s": 1}

    before = db.c.find_one_and_update({"a.x": {"$gt": 3}}, {"$inc": {"a.$.x": 10}})
    assert before["a"][2] == {"x": 4}
    assert db.c.find_one({"_id": 2})["a"][2] == {"x": 14}


def test_find_and_modify_positional_with_other_clauses(db):
    db.c.insert_many(
        [
            {"_id": 1, "k": "p", "a": [{"x": 1, "v": 0}, {"x": 2, "v": 0}]},
            {"_id": 2, "k": "q", "a": [{"x": 2, "v": 0}]},
        ]
    )
    reply = db.command(
        SON(
            [
                ("findAndModify", "c"),
                ("query", SON([("k", "p"), ("a.x", 2)])),
                ("update", {"$set": {"a.$.v": 1}}),
                ("new", True),
                ("fields", {"a": 1}),
            ]
        )
    )
    assert reply["value"] == {"_id": 1, "a": [{"x": 1, "v": 0}, {"x": 2, "v": 1}]}
    assert reply["lastErrorObject"] == {"n": 1, "updatedExisting": True}
    assert db.c.find_one({"_id": 2}) == {"_id": 2, "k": "q", "a": [{"x": 2, "v": 0}]}


def test_find_and_modify_positional_without_array_clause_fails(db):
    # No clause of the query reaches into a, so "$" has no position.
    db.c.insert_one({"_id": 1, "a": [{"x": 1}]})
    with pytest.raises(OperationFailure) as err:
        db.command("findAndModify", "c", query={"_id": 1}, update={"$set": {"a.$.y": 1}})
    assert err.value.code == 2
    assert db.c.find_one({"_id": 1}) == {"_id": 1, "a": [{"x": 1}]}


def test_sorted_update_positional(db):
    db.c.insert_many(
        [
            {"_id": 1, "a": [{"x": 1}, {"x": 2}], "s": 1},
            {"_id": 2, "a": [{"x": 2}, {"x": 3}], "s": 2},
        ]
    )
    reply = db.command(
        "update",
        "c",
        updates=[{"q": {"a.x": 2}, "u": {"$set": {"a.$.y": 5}}, "sort": {"s": 1}}],
    )
    assert reply["n"] == 1 and reply["nModified"] == 1
    assert "writeErrors" not in reply
    assert db.c.find_one({"_id": 1})["a"] == [{"x": 1}, {"x": 2, "y": 5}]
    assert db.c.find_one({"_id": 2})["a"] == [{"x": 2}, {"x": 3}]


@pytest.mark.parametrize(
    "projection",
    [
        # A computed field at a path of many thousand components.
        {".".join(["a"] * 100_000): {"$literal": 1}},
        # A shallow path whose value takes the result past the limit.
        {".".join(["a"] * 195): {"$literal": {"b": [[[[[[[[[[{"c": 1}]]]]]]]]]]}}},
    ],
)
def test_projection_nesting_past_the_limit_is_refused(db, projection):
    """A projection whose result would nest deeper than a stored document
    may fails the find, and the server goes on serving."""
    db.c.drop()
    db.c.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as err:
        list(db.c.find({}, projection))
    assert err.value.code == 10334
    assert "maximum nesting depth of 200" in str(err.value)
    assert ids(db.c.find()) == [1]


@pytest.mark.parametrize(
    "write",
    [
        lambda v: v.insert_one({"_id": 9}),
        lambda v: v.insert_many([{"_id": 9}], bypass_document_validation=True),
        lambda v: v.update_one({"_id": 1}, {"$set": {"x": 1}}),
        lambda v: v.replace_one({"_id": 9}, {"x": 1}, upsert=True),
        lambda v: v.delete_many({}),
        lambda v: v.find_one_and_update({"_id": 1}, {"$set": {"x": 1}}),
        lambda v: v.find_one_and_delete({}),
        lambda v: list(v.database.base.aggregate([{"$merge": {"into": v.name}}])),
    ],
)
def test_writes_to_a_view_are_refused(db, write):
    """A view holds no documents of its own: a write to it fails instead of
    landing where no read of the view looks."""
    db.drop_collection("v")
    db.drop_collection("base")
    db.base.insert_one({"_id": 1})
    db.command("create", "v", viewOn="base", pipeline=[])
    with pytest.raises(OperationFailure) as err:
        write(db.v)
    assert err.value.code == 166
    assert f"Namespace {db.name}.v is a view, not a collection" in str(err.value)
    assert list(db.v.find()) == [{"_id": 1}]
    assert list(db.base.find()) == [{"_id": 1}]
