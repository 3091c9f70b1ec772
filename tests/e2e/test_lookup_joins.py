"""$lookup's equality form through pymongo against morvald: whichever way
the stage reads the foreign collection (its index one value at a time, or
the whole collection at once when that is no larger than the input), each
input document joins what it joins when it runs on its own, in the same
order, and a $group after the join sees the same values."""
import datetime
import re

import pytest

pymongo = pytest.importorskip("pymongo")
from bson import Decimal128, Int64, MaxKey, MinKey, Regex  # noqa: E402
from bson.son import SON  # noqa: E402

SERVER_DIR = "lookup_joins"
DB_PREFIX = "lkj_"

WHEN = datetime.datetime(2024, 5, 1)

# Foreign values of many kinds, arrays holding several of them, numbers
# equal across types, and documents without the field.
MIXED_FOREIGN = [
    1, 1.0, Int64(1), Decimal128("1"), [2, 1], 2, 1.5, "a", "A", None, "missing", [None],
    {"x": 1}, SON([("$gt", 0)]), Regex("a"), [], [[1]], float("nan"), Int64(2**53 + 1),
    float(2**53), True, WHEN, MinKey(), "missing", [3, "a"], 3,
]
# A column of integers (and nulls): the common key column.
INTEGER_FOREIGN = [1, 2, [3, 1], None, "missing", 1, Int64(5_000_000_000), 7, [7, 7], -4, 2]
# Integers spread too far apart to be laid out by offset.
SPARSE_FOREIGN = [10**12, -(10**12), 1, [1, 10**12], Int64(-(2**62)), 1]

LOCAL = [
    "missing", None, 1, Int64(1), 1.0, Decimal128("1"), Decimal128("1.0"), 1.5, 2, 3, 7, -4,
    Int64(5_000_000_000), 10**12, Int64(-(2**62)), "a", "A", [1, 2], [2, 1], [], [None],
    [[1]], {"x": 1}, SON([("$gt", 0)]), Regex("a"), True, WHEN, float("nan"), Int64(2**53 + 1),
    float(2**53), MinKey(), MaxKey(), [3, "a"], 99, "none",
]


def load(db, name, values, indexed=True):
    docs = []
    for i, v in enumerate(values):
        doc = {"_id": i, "n": i, "pad": "x" * (i % 3)}
        if not (isinstance(v, str) and v == "missing"):
            doc["f"] = v
        docs.append(doc)
    insert(db, name, docs)
    if indexed:
        db[name].create_index("f")


def load_local(db, values, copies=1):
    docs = []
    for c in range(copies):
        for i, v in enumerate(values):
            doc = {"_id": c * 1000 + i, "w": i}
            if not (isinstance(v, str) and v == "missing"):
                doc["k"] = v
            docs.append(doc)
    insert(db, "o", docs)


def insert(db, name, docs):
    # As a command: the driver's own inserts refuse the operator names
    # that some values here hold.
    db.command(SON([("insert", name), ("documents", docs)]))


def lookup(frm, as_="j"):
    return {"$lookup": {"from": frm, "localField": "k", "foreignField": "f", "as": as_}}


def same(a, b):
    # NaN compares unequal to itself in Python; the BSON bytes decide.
    from bson import encode
    return encode(a) == encode(b)


@pytest.mark.parametrize("foreign", ["mixed", "integers", "sparse", "mixed, padded"])
@pytest.mark.parametrize("collation", [None, {"locale": "en", "strength": 2}])
def test_each_document_joins_as_it_does_alone(db, foreign, collation):
    values = {"mixed": MIXED_FOREIGN, "integers": INTEGER_FOREIGN, "sparse": SPARSE_FOREIGN,
              "mixed, padded": MIXED_FOREIGN + ["pad%d" % i for i in range(60)]}
    load(db, "c", values[foreign])
    # Twice the local values: the input outnumbers the foreign documents,
    # except when padded, where the index is read for batches of values.
    load_local(db, LOCAL, copies=2)
    extra = {"collation": collation} if collation else {}
    whole = list(db.o.aggregate([lookup("c"), {"$sort": {"_id": 1}}], **extra))
    assert len(whole) == 2 * len(LOCAL)
    for doc in whole:
        # One input document against more foreign ones: read one value at
        # a time through the index.
        [alone] = db.o.aggregate([{"$match": {"_id": doc["_id"]}}, lookup("c")], **extra)
        assert same(doc, alone), (doc, alone)


def test_joins_by_value_and_in_record_order(db):
    load(db, "c", MIXED_FOREIGN)
    load_local(db, LOCAL, copies=2)
    rows = {d["_id"]: [j["_id"] for j in d["j"]] for d in db.o.aggregate([lookup("c")])}
    # 1, Int64 1, 1.0 and Decimal 1 join the same documents: each holding
    # one of them, or an array that does, in the order they were stored.
    for i in (2, 3, 4, 5, 6):
        assert rows[i] == [0, 1, 2, 3, 4], LOCAL[i]
    # A missing value joins the missing, null and [null] fields.
    assert rows[LOCAL.index("missing")] == [9, 10, 11, 23]
    assert rows[1] == [9, 10, 11, 23]
    # Strings compare by bytes whatever the collation.
    assert rows[LOCAL.index("a")] == [7, 24]
    assert rows[LOCAL.index("A")] == [8]
    # An operator document is a value, never a query.
    assert rows[LOCAL.index(SON([("$gt", 0)]))] == [13]
    # Empty arrays join nothing; nested arrays join only their like.
    assert rows[LOCAL.index([])] == []
    assert rows[LOCAL.index([[1]])] == [16]
    assert rows[1000 + LOCAL.index(99)] == []
    # An array's matches come by its elements in order.
    assert rows[LOCAL.index([2, 1])] == [4, 5, 0, 1, 2, 3]
    assert rows[LOCAL.index([1, 2])] == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("group", [
    {"_id": "$j.pad", "n": {"$sum": "$j.n"}, "c": {"$sum": 1}},
    {"_id": "$j.f", "n": {"$push": "$w"}},
    {"_id": None, "all": {"$push": "$j"}},
    {"_id": "$k", "first": {"$first": "$j.n"}, "k": {"$max": "$$ROOT.j.pad"}},
])
def test_a_group_after_the_unwound_join_sees_the_same_values(db, group):
    load(db, "c", INTEGER_FOREIGN)
    load_local(db, LOCAL, copies=2)
    fused = [lookup("c"), {"$unwind": "$j"}, {"$group": group}, {"$sort": {"_id": 1}}]
    in_turn = [lookup("c"), {"$match": {}}, {"$unwind": "$j"}, {"$group": group},
               {"$sort": {"_id": 1}}]
    got = list(db.o.aggregate(fused))
    want = list(db.o.aggregate(in_turn))
    assert got and same({"r": got}, {"r": want})


def test_a_compound_index_keeps_its_own_order(db):
    # Led by the joined field, a compound index orders one value's
    # documents by its second field: the join keeps that order.
    db.c.insert_many([{"_id": 1, "f": 1, "g": 3}, {"_id": 2, "f": 1, "g": 1},
                      {"_id": 3, "f": 1, "g": 2}])
    db.c.create_index([("f", 1), ("g", 1)])
    load_local(db, [1, 1, 1, 1])
    whole = list(db.o.aggregate([lookup("c"), {"$sort": {"_id": 1}}]))
    for doc in whole:
        [alone] = db.o.aggregate([{"$match": {"_id": doc["_id"]}}, lookup("c")])
        assert same(doc, alone)
    assert [j["_id"] for j in whole[0]["j"]] == [2, 3, 1]


def test_a_document_holding_several_values_of_one_read_keeps_each_values_order(db):
    # More foreign documents than input ones: the index is read for many
    # local values at once, and a document whose array holds several of
    # them is met once, under the first. Each value still joins its
    # documents in the order of its own read.
    # A regex is read on its own, apart from the batch's list of values.
    foreign = [3, [1, 3], 1, [3, 2, 1], 2, 3, [2, 3], None, [None, 2], "missing",
               [Regex("a"), 3], Regex("a")]
    load(db, "c", foreign + ["pad%d" % i for i in range(40)])
    load_local(db, [3, 1, 2, 2, 3, [3, 1], "missing", None, 1.0, [2, None], Regex("a")])
    whole = list(db.o.aggregate([lookup("c"), {"$sort": {"_id": 1}}]))
    for doc in whole:
        [alone] = db.o.aggregate([{"$match": {"_id": doc["_id"]}}, lookup("c")])
        assert same(doc, alone), (doc, alone)
    rows = {d["_id"]: [j["_id"] for j in d["j"]] for d in whole}
    assert rows[0] == [0, 1, 3, 5, 6, 10]
    assert rows[2] == [3, 4, 6, 8]
    assert rows[6] == [7, 8, 9]
    assert rows[10] == [10, 11]


UNWINDS = {
    "plain": "$j",
    "preserve": {"path": "$j", "preserveNullAndEmptyArrays": True},
    "index": {"path": "$j", "includeArrayIndex": "i"},
    "both": {"path": "$j", "preserveNullAndEmptyArrays": True, "includeArrayIndex": "i"},
}
GROUPS = {
    # Fields of the joined side, of the input side, and of both.
    "foreign": {"_id": "$j.pad", "n": {"$sum": "$j.n"}, "f": {"$addToSet": "$j.f"}},
    "local": {"_id": "$w", "k": {"$first": "$k"}, "c": {"$sum": 1}, "i": {"$push": "$i"}},
    "both": {"_id": {"k": "$k", "n": "$j.n"}, "w": {"$push": "$w"}, "j": {"$last": "$j"}},
    "root": {"_id": None, "all": {"$push": "$$ROOT"}},
}


def load_join(db, foreign_side):
    # A fresh pair each time: the database name is cut short, so that the
    # cases of one test may share it.
    db.c.drop()
    db.o.drop()
    foreign = INTEGER_FOREIGN + (["pad%d" % i for i in range(100)] if foreign_side == "larger"
                                 else [])
    load(db, "c", foreign, indexed=foreign_side != "unindexed")
    load_local(db, LOCAL, copies=2)
    # Input documents that hold the joined field already, as a value and as
    # a document.
    insert(db, "o", [{"_id": 5000, "w": 0, "k": 1, "j": "own"},
                     {"_id": 5001, "w": 1, "k": 2, "j": {"n": -1}},
                     {"_id": 5002, "w": 2, "k": "none", "j": [1, 2]}])


@pytest.mark.parametrize("foreign_side", ["smaller", "larger", "unindexed"])
@pytest.mark.parametrize("group", list(GROUPS))
@pytest.mark.parametrize("unwind", list(UNWINDS))
def test_join_unwind_group_in_one_pass_as_in_turn(db, unwind, group, foreign_side):
    # Foreign documents fewer than the input ones are hashed, more are read
    # through the index, and without an index all are read at once; either
    # way the group sees what the stages run one after another give it.
    load_join(db, foreign_side)
    stages = [lookup("c"), {"$unwind": UNWINDS[unwind]}, {"$group": GROUPS[group]},
              {"$sort": {"_id": 1}}]
    in_turn = stages[:1] + [{"$match": {}}] + stages[1:]
    got = list(db.o.aggregate(stages))
    want = list(db.o.aggregate(in_turn))
    assert got and same({"r": got}, {"r": want})


@pytest.mark.parametrize("join", [
    {"from": "c", "localField": "k", "foreignField": "f", "as": "j",
     "pipeline": [{"$match": {"n": {"$gt": 2}}}]},
    {"from": "c", "let": {"k": "$k"}, "as": "j",
     "pipeline": [{"$match": {"$expr": {"$eq": ["$f", "$$k"]}}}, {"$project": {"f": 0}}]},
])
def test_a_joined_pipeline_unwound_and_grouped_in_one_pass_as_in_turn(db, join):
    load_join(db, "smaller")
    stages = [{"$lookup": join}, {"$unwind": {"path": "$j", "preserveNullAndEmptyArrays": True}},
              {"$group": {"_id": "$j.n", "w": {"$push": "$w"}, "j": {"$push": "$j"}}},
              {"$sort": {"_id": 1}}]
    in_turn = stages[:1] + [{"$match": {}}] + stages[1:]
    got = list(db.o.aggregate(stages))
    want = list(db.o.aggregate(in_turn))
    assert got and same({"r": got}, {"r": want})


@pytest.mark.parametrize("as_", ["j.x", "w.x"])
def test_join_into_a_dotted_path_unwound_and_grouped(db, as_):
    load_join(db, "smaller")
    stages = [lookup("c", as_), {"$unwind": "$" + as_},
              {"$group": {"_id": "$" + as_ + ".n", "w": {"$push": "$w"}, "j": {"$push": "$j"}}},
              {"$sort": {"_id": 1}}]
    in_turn = stages[:1] + [{"$match": {}}] + stages[1:]
    got = list(db.o.aggregate(stages))
    want = list(db.o.aggregate(in_turn))
    assert got and same({"r": got}, {"r": want})


@pytest.mark.parametrize("foreign_side", ["smaller", "larger", "unindexed"])
@pytest.mark.parametrize("group", [
    # Fails on the first joined document with n 0 (foreign _id 0).
    {"_id": None, "q": {"$sum": {"$divide": [1, "$j.n"]}}},
    # Fails before any document is read.
    {"_id": None, "q": {"$sum": {"$divide": [1, 0]}}},
    # Fails on an input document: its own k is a string.
    {"_id": None, "q": {"$sum": {"$add": ["$k", 1]}}},
    # An accumulator the stage refuses.
    {"_id": None, "q": {"$nosuch": 1}},
])
def test_a_failing_group_after_the_join_fails_as_in_turn(db, group, foreign_side):
    load_join(db, foreign_side)
    stages = [lookup("c"), {"$unwind": "$j"}, {"$group": group}]
    in_turn = stages[:1] + [{"$match": {}}] + stages[1:]
    with pytest.raises(pymongo.errors.OperationFailure) as fused:
        list(db.o.aggregate(stages))
    with pytest.raises(pymongo.errors.OperationFailure) as alone:
        list(db.o.aggregate(in_turn))
    assert (fused.value.code, str(fused.value)) == (alone.value.code, str(alone.value))
