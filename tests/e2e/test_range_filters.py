"""Numeric range filters through pymongo: count, find and delete_many pick
the same documents, with and without an index on the field, over values at
the edges of the number bracket (NaN, infinities, -0.0, int64 values no
double holds, decimals) and of other kinds, missing or in arrays.

The expected matches come from a small model of the query's number order:
every number counts as a decimal, a double as its shortest round-trip
digits; NaN orders against nothing, other kinds do not order against
numbers, and each bound of an array field may be met by a different
element."""
import datetime
import math
from decimal import Decimal

import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson import Decimal128, Int64, MaxKey, MinKey  # noqa: E402

SERVER_DIR = "range_filters"
DB_PREFIX = "range_"

MISSING = object()

VALUES = [
    0, -1, 99, 100, 100.0, 99.99999, -0.0, math.nan, math.inf, -math.inf,
    Int64(50), Int64(2**53), Int64(2**53 + 1), float(2**53), Int64(-(2**53) - 1),
    Int64(2**60), Int64(2**60 + 1), Int64(1152921504606846990), Int64(1152921504606847000),
    Int64(1152921504606847001), float(2**60), Int64(2**63 - 1), Int64(-(2**63)), float(2**63),
    2147483647, -2147483648, 1e300, 5e-324,
    Decimal128("50"), Decimal128("NaN"), Decimal128("1152921504606846977"),
    None, MISSING, "5", True, False, [5], [-1, 200], [[5]], [], {"x": 1},
    datetime.datetime(2020, 1, 1), MinKey(), MaxKey(), [Int64(2**60 + 1), math.nan],
]

OPS = {"$gt": lambda c: c > 0, "$gte": lambda c: c >= 0,
       "$lt": lambda c: c < 0, "$lte": lambda c: c <= 0}

FILTERS = [
    {"$gte": 0, "$lt": 100},
    {"$lte": 100},
    {"$gt": -1},
    {"$gte": -0.0},
    {"$lte": 0},
    {"$gte": 50, "$lte": 50},
    {"$gt": float(2**53)},
    {"$gte": Int64(2**53 + 1)},
    {"$lt": Int64(2**53 + 1)},
    {"$lt": float(2**60)},
    {"$gte": float(2**60)},
    {"$gt": Int64(2**60 + 1)},
    {"$lte": Int64(1152921504606847000)},
    {"$lt": float(2**63)},
    {"$gt": float(-(2**63))},
    {"$lt": math.inf},
    {"$gte": -math.inf},
    {"$gt": math.inf},
    {"$gt": 2147483646, "$lt": Int64(2**31)},
    {"$gte": 5e-324, "$lt": 1e300},
]


def as_number(v):
    """The decimal a number counts as, "nan" for a NaN, None for any other
    kind."""
    if isinstance(v, bool):
        return None
    if isinstance(v, int):
        return Decimal(int(v))
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        return Decimal(repr(v)) if math.isfinite(v) else Decimal(v)
    if isinstance(v, Decimal128):
        d = v.to_decimal()
        return "nan" if d.is_nan() else d
    return None


def passes(v, op, bound):
    n = as_number(v)
    if n is None or n == "nan":
        return False
    b = as_number(bound)
    return OPS[op]((n > b) - (n < b))


def expected(bounds):
    out = set()
    for i, v in enumerate(VALUES):
        if v is MISSING:
            continue
        if isinstance(v, list):
            ok = all(any(passes(e, op, b) for e in v) for op, b in bounds.items())
        else:
            ok = all(passes(v, op, b) for op, b in bounds.items())
        if ok:
            out.add(i)
    return out


def load(coll):
    coll.insert_many([{"_id": i} if v is MISSING else {"_id": i, "k": v}
                      for i, v in enumerate(VALUES)])


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "index"])
def test_count_find_and_delete_agree(db, indexed):
    for n, bounds in enumerate(FILTERS):
        want = expected(bounds)
        coll = db[f"c{n}"]
        load(coll)
        if indexed:
            coll.create_index("k")
        flt = {"k": bounds}
        assert coll.count_documents(flt) == len(want), bounds
        assert {d["_id"] for d in coll.find(flt, {"_id": 1})} == want, bounds
        # With a second clause after the range the fast clause must hand
        # the rest to the general matcher in order.
        both = {"k": bounds, "_id": {"$in": sorted(want)[:3]}}
        assert coll.count_documents(both) == len(sorted(want)[:3]), bounds
        assert coll.delete_many(flt).deleted_count == len(want), bounds
        left = {d["_id"] for d in coll.find({}, {"_id": 1})}
        assert left == set(range(len(VALUES))) - want, bounds


def test_range_before_a_bad_clause_fails_only_where_it_is_reached(db):
    load(db.c)
    # The range clause decides first: documents it rejects never reach the
    # malformed $in, so a filter that no document passes gives no error.
    assert db.c.count_documents({"k": {"$gt": math.inf}, "v": {"$in": 1}}) == 0
    with pytest.raises(pymongo.errors.OperationFailure) as err:
        db.c.count_documents({"k": {"$gte": 0, "$lt": 100}, "v": {"$in": 1}})
    assert "$in needs an array" in str(err.value)
    with pytest.raises(pymongo.errors.OperationFailure) as err:
        db.c.delete_many({"k": {"$gte": 0, "$lt": 100}, "v": {"$in": 1}})
    assert "$in needs an array" in str(err.value)
    assert db.c.count_documents({}) == len(VALUES)
