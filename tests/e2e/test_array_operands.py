"""Filters whose operand is an array, and nulls compared on a dotted path
through arrays, through pymongo: find, count and delete_many pick the same
documents whether an index on the field (single, compound, or compound
behind an equality field) could serve them or not.

An array's index key is its stored bytes, while a query compares the
numbers inside an array by value and orders arrays element by element; and
{d.e: null} matches a document whose array d holds a document without e,
which has no null key under d.e. The answer of a scan without an index is
the reference here."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson import Binary, Decimal128, Int64  # noqa: E402

SERVER_DIR = "array_operands"
DB_PREFIX = "arrops_"

VALUES = [
    [1, 2], [1, 2.0], [Int64(1), Decimal128("2")], [[1, 2], 3], [[1.0, 2.0]], [5], [1, 5],
    [[1, 3]], [2, [2, 9]], [], [[]], [False], ["x", "y"], [{"k": 1}], [{"k": 1.0}],
    [Binary(b"ab", 0)], [Binary(b"ab", 5)], 5, [None], "x",
]

OPERANDS = [
    [1, 2], [1.0, 2], [Int64(1), 2.0], [[1, 2]], [5], [1, 2.5], ["x", "y"], [{"k": 1}],
    [Binary(b"ab", 5)], [], [[]],
]


def filters():
    for v in OPERANDS:
        yield {"a": v}
        yield {"a": {"$eq": v}}
        yield {"a": {"$in": [v, 7]}}
        for op in ("$gt", "$gte", "$lt", "$lte"):
            yield {"a": {op: v}}
        yield {"a": {"$gte": v, "$lte": v}}
        # Compound: an equality field in front of the array field, and the
        # array field as the equality in front of a range.
        yield {"b": 1, "a": v}
        yield {"b": 1, "a": {"$gt": v}}
        yield {"a": v, "b": {"$gte": 0}}


def load(coll):
    coll.insert_many([{"_id": i, "a": v, "b": i % 2} for i, v in enumerate(VALUES)])


def answer(coll, flt, hint=None):
    cur = coll.find(flt, {"_id": 1})
    if hint:
        cur = cur.hint(hint)
    return sorted(d["_id"] for d in cur)


@pytest.mark.parametrize("indexes", [
    [[("a", 1)]],
    [[("a", -1)]],
    [[("a", 1), ("b", 1)]],
    [[("b", 1), ("a", 1)], [("a", 1), ("b", 1)]],
], ids=["single", "descending", "compound", "behind_equality"])
def test_index_answers_match_a_scan(db, indexes):
    plain, indexed = db.plain, db.indexed
    load(plain)
    load(indexed)
    for keys in indexes:
        indexed.create_index(keys)
    for flt in filters():
        want = answer(plain, flt, [("$natural", 1)])
        assert answer(indexed, flt) == want, flt
        assert indexed.count_documents(flt) == len(want), flt
    for n, flt in enumerate(filters()):
        if n % 7:
            continue
        want = answer(plain, flt, [("$natural", 1)])
        coll = db[f"d{n}"]
        load(coll)
        for keys in indexes:
            coll.create_index(keys)
        assert coll.delete_many(flt).deleted_count == len(want), flt
        assert answer(coll, {}) == sorted(set(range(len(VALUES))) - set(want)), flt
        coll.drop()


NULL_DOCS = [
    {"d": [{}, {"e": 3}]}, {"d": [{"e": 3}]}, {"d": {}}, {}, {"d": [1, {"e": 2}]},
    {"d": [[{"e": 1}], {"e": 2}]}, {"d": []}, {"d": {"e": None}}, {"d": [{"e": [None, 1]}]},
]

NULL_FILTERS = [
    {"d.e": None}, {"d.e": {"$eq": None}}, {"d.e": {"$in": [None, 3]}}, {"d.e": {"$lte": None}},
    {"d.e": {"$gte": None}}, {"k": 1, "d.e": None}, {"k": 1, "d.e": {"$in": [None]}},
]


@pytest.mark.parametrize("keys", [[("d.e", 1)], [("k", 1), ("d.e", 1)]], ids=["single", "compound"])
def test_null_on_a_dotted_path_matches_a_scan(db, keys):
    for coll in (db.plain, db.indexed):
        coll.insert_many([dict(d, _id=i, k=1) for i, d in enumerate(NULL_DOCS)])
    db.indexed.create_index(keys)
    for flt in NULL_FILTERS:
        want = answer(db.plain, flt, [("$natural", 1)])
        assert answer(db.indexed, flt) == want, flt
        assert db.indexed.count_documents(flt) == len(want), flt
