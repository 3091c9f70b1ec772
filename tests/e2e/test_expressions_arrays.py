"""Array, higher-order array, set and object operators through pymongo
against morvald, over stored documents: the values a client reads back, the
errors it sees, and the refusal of a result that outgrows a document."""
import pytest

pymongo = pytest.importorskip("pymongo")
from bson.int64 import Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402

SERVER_DIR = "arrays"
DB_PREFIX = "arrays_"

DOC = {
    "_id": 1,
    "nums": [1, 2, 3, 4],
    "a": [3, 1],
    "b": [2, 1.0],
    "left": {"a": 1, "b": 2},
    "right": {"b": 3, "c": 4},
    "pairs": [["x", 1], {"k": "y", "v": 2}],
}


def project(db, expr, doc=DOC):
    """The value of `expr` evaluated over one stored document; a missing
    result shows as the string "<missing>"."""
    db.c.delete_many({})
    db.c.insert_one(doc)
    [row] = db.c.aggregate([{"$project": {"_id": 0, "v": expr}}])
    return row.get("v", "<missing>")


def test_operators_over_stored_fields(db):
    cases = [
        ({"$filter": {"input": "$nums", "cond": {"$gt": ["$$this", 1]}, "limit": 2}}, [2, 3]),
        ({"$filter": {"input": "$nums", "as": "n", "cond": {"$gt": ["$$n", 1]}, "limit": 2.0}},
         [2, 3, 4]),
        ({"$map": {"input": "$nums", "as": "n", "in": ["$$n"]}}, [[1], [2], [3], [4]]),
        ({"$reduce": {"input": "$nums", "initialValue": [],
                      "in": {"$concatArrays": [["$$this"], "$$value"]}}}, [4, 3, 2, 1]),
        ({"$reduce": {"input": "$nums", "initialValue": 0,
                      "in": {"$add": ["$$value", "$$this"]}}}, 10),
        ({"$map": {"input": "$nums", "in": {"$multiply": ["$$this", 2]}}}, [2, 4, 6, 8]),
        ({"$setUnion": ["$a", "$b"]}, [1, 2, 3]),
        ({"$setDifference": [[3, 1, 3, 2], [2]]}, [3, 1]),
        ({"$setEquals": [[1], [1.0]]}, False),
        ({"$in": [1, [1.0, 2]]}, True),
        ({"$mergeObjects": ["$left", "$right"]}, {"a": 1, "b": 3, "c": 4}),
        ({"$objectToArray": "$left"}, [{"k": "a", "v": 1}, {"k": "b", "v": 2}]),
        ({"$arrayToObject": "$pairs"}, {"x": 1, "y": 2}),
        ({"$arrayElemAt": ["$nums", -1]}, 4),
        ({"$arrayElemAt": ["$nums", 4]}, "<missing>"),
        ({"$slice": ["$nums", 1, 2]}, [2, 3]),
        ({"$range": [0, 10, 3]}, [0, 3, 6, 9]),
        ({"$indexOfArray": [[1, 2, 1], 1, 1]}, 2),
        ({"$zip": {"inputs": [[1, 2], [3]], "useLongestLength": True, "defaults": ["a", "b"]}},
         [[1, 3], [2, "b"]]),
        ({"$sortArray": {"input": [{"a": 1, "b": 1}, {"a": 0, "b": 2}, {"a": 1, "b": 2}],
                         "sortBy": {"a": 1, "b": -1}}},
         [{"a": 0, "b": 2}, {"a": 1, "b": 2}, {"a": 1, "b": 1}]),
        ({"$getField": "a.b"}, "<missing>"),
        ({"$setField": {"field": "a", "input": "$left", "value": "$$REMOVE"}}, {"b": 2}),
        ({"$bsonSize": {"$literal": {}}}, 5),
        ({"$binarySize": "é"}, 2),
        ({"$allElementsTrue": [[]]}, True),
        ({"$size": "$nums"}, 4),
    ]
    for expr, expected in cases:
        assert project(db, expr) == expected, expr


def test_types_survive_the_round_trip(db):
    # The int32 1 came first among equal values and is the one kept.
    union = project(db, {"$setUnion": ["$a", "$b"]})
    assert [type(x) for x in union] == [int, int, int]
    merged = project(db, {"$mergeObjects": ["$left", "$right"]})
    assert list(merged) == ["a", "b", "c"]
    assert project(db, {"$range": [Int64(0), 2]}) == [0, 1]


def test_dotted_names_are_literal(db):
    # The dotted name is set by $setField and read back by $getField; the
    # path a.b, holding 8, is never walked.
    doc = {"_id": 1, "a": {"b": 8}}
    with_dotted = {"$setField": {"field": "a.b", "input": "$$ROOT", "value": 7}}
    assert project(db, {"$getField": {"field": "a.b", "input": with_dotted}}, doc) == 7
    assert project(db, {"$getField": "a.b"}, doc) == "<missing>"


def test_unset_field_removes_one_literal_name(db):
    doc = {"_id": 1, "a": {"b": 8}, "c": 1}
    # A dotted name is one field: a.b made by $setField goes, the path stays.
    with_dotted = {"$setField": {"field": "a.b", "input": "$$ROOT", "value": 7}}
    assert project(db, {"$unsetField": {"field": "a.b", "input": with_dotted}}, doc) == {
        "_id": 1, "a": {"b": 8}, "c": 1}
    assert project(db, {"$unsetField": {"field": "c", "input": "$$ROOT"}}, doc) == {
        "_id": 1, "a": {"b": 8}}
    assert project(db, {"$unsetField": {"field": "zz", "input": "$a"}}, doc) == {"b": 8}
    assert project(db, {"$unsetField": {"field": "c", "input": "$nope"}}, doc) is None
    # Its argument checks are those of $setField.
    for arg, code in [("c", 4161100), ({"field": "c", "input": "$a", "value": 1}, 4161101),
                      ({"input": "$a"}, 4161102), ({"field": "c"}, 4161109)]:
        with pytest.raises(OperationFailure) as err:
            project(db, {"$unsetField": arg}, doc)
        assert err.value.code == code, arg


def test_literal_names_starting_with_a_dollar_are_data(db):
    # Names such as $x, which pymongo cannot store, are built and read back
    # through $literal documents.
    dollar_doc = {"$literal": {"$x": 3, "y": {"$nosuch": 1}}}
    get_x = {"$getField": {"field": {"$literal": "$x"}, "input": dollar_doc}}
    assert project(db, get_x) == 3
    assert project(db, {"$getField": {"field": "y", "input": dollar_doc}}) == {"$nosuch": 1}
    assert project(db, {"$unsetField": {"field": {"$literal": "$x"}, "input": dollar_doc}}) == {
        "y": {"$nosuch": 1}}
    # Operator-like documents inside a $literal are values, not calls.
    assert project(db, {"$literal": {"$let": {"in": 1}}}) == {"$let": {"in": 1}}
    assert project(db, {"$literal": {"$rand": {"a": 1}}}) == {"$rand": {"a": 1}}
    db.c.insert_one({"_id": 2})
    assert [d["_id"] for d in db.c.find({"$expr": {"$eq": [get_x, 3]}})] == [1, 2]


@pytest.mark.parametrize(
    "expr, code, message",
    [
        ({"$size": "$missing"}, 17124,
         "The argument to $size must be an array, but was of type: missing"),
        ({"$arrayElemAt": ["$nums", "1"]}, 28690,
         "$arrayElemAt's second argument must be a numeric value, but is string"),
        ({"$slice": ["$nums", 2.5]}, 28726,
         "Second argument to $slice can't be represented as a 32-bit integer: 2.5"),
        ({"$in": [1, "$nope"]}, 40081, "$in requires an array as a second argument, found: missing"),
        ({"$range": [0, 5, "s"]}, 34447,
         "$range requires a numeric step value, found value of type:string"),
        ({"$setEquals": ["$nums"]}, 17045, "$setEquals needs at least two arguments had: 1"),
        ({"$arrayToObject": [[["a"]]]}, 40398,
         "Unrecognised input type format for $arrayToObject: array"),
        # Each element of an array argument is an input of its own.
        ({"$mergeObjects": ["$left", "$nums"]}, 40400,
         "$mergeObjects requires object inputs, but input 1 is of type int"),
        ({"$mergeObjects": ["$left", {"$literal": [[1, "x"]]}]}, 40400,
         '$mergeObjects requires object inputs, but input [1, "x"] is of type array'),
    ],
)
def test_errors_a_client_sees(db, expr, code, message):
    db.c.delete_many({})
    db.c.insert_one(DOC)
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": expr}}]))
    assert err.value.code == code
    assert err.value.details["errmsg"].endswith(message)


def test_doubling_reduce_is_refused_and_the_server_stays_up(db):
    db.c.delete_many({})
    db.c.insert_one({"_id": 1, "seed": [1]})
    doubling = {"$reduce": {"input": {"$range": [0, 64]}, "initialValue": "$seed",
                            "in": {"$concatArrays": ["$$value", "$$value"]}}}
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": doubling}}]))
    assert err.value.code == 10334
    assert err.value.details["errmsg"].endswith(
        "$concatArrays result exceeds the maximum document size of 16777216 bytes")
    assert db.command("ping")["ok"] == 1.0
