"""Numeric operators through pymongo against morvald, over stored values:
the result types a driver sees (int, long, double, Decimal128), rounding
half to even, exact integer growth, and the errors a client receives."""
import math

import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson.decimal128 import Decimal128  # noqa: E402
from bson.int64 import Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402

SERVER_DIR = "arith"
DB_PREFIX = "arith_"


def project(db, doc, expr):
    """The value of `expr` evaluated over one stored document."""
    db.c.delete_many({})
    db.c.insert_one(dict(doc, _id=1))
    [row] = db.c.aggregate([{"$project": {"_id": 0, "v": expr}}])
    return row.get("v")


def same(got, expected):
    """Equal value and equal BSON type (an int is not a long or a double)."""
    if type(got) is not type(expected):
        return False
    if isinstance(expected, float) and math.isnan(expected):
        return math.isnan(got)
    return got == expected and (not isinstance(expected, float)
                                or math.copysign(1, got) == math.copysign(1, expected))


def test_results_keep_their_types(db):
    doc = {"i": 2147483647, "l": Int64(9223372036854775807), "d": 2.5,
           "m": Decimal128("0.1"), "neg": -5}
    cases = [
        ({"$add": ["$i", 1]}, Int64(2147483648)),
        ({"$add": [1, 2]}, 3),
        ({"$add": ["$l", 1]}, 9223372036854775808.0),
        ({"$add": ["$m", 0.2]}, Decimal128("0.300000000000000")),
        ({"$multiply": ["$i", 2]}, Int64(4294967294)),
        ({"$subtract": [5, "$d"]}, 2.5),
        ({"$divide": [7, 2]}, 3.5),
        ({"$divide": [4, 2]}, 2.0),
        ({"$mod": ["$neg", 3]}, -2),
        ({"$mod": [7, Int64(3)]}, Int64(1)),
        ({"$abs": -2147483648}, Int64(2147483648)),
        ({"$add": ["$missing", 1]}, None),
        ({"$pow": [2, 31]}, Int64(2147483648)),
        ({"$pow": [2, 10]}, 1024),
        ({"$pow": [2, 64]}, 18446744073709551616.0),
        ({"$sqrt": Decimal128("4.00")}, Decimal128("2.0")),
        ({"$exp": Decimal128("1")}, Decimal128("2.718281828459045235360287471352662")),
        ({"$log10": Decimal128("1000")}, Decimal128("3")),
        ({"$atan2": [1, 1]}, 0.7853981633974483),
        ({"$degreesToRadians": Decimal128("180")},
         Decimal128("3.141592653589793238462643383279503")),
        ({"$bitAnd": [-1, Int64(4294967296)]}, Int64(4294967296)),
        ({"$bitNot": [5]}, -6),
    ]
    for expr, expected in cases:
        got = project(db, doc, expr)
        assert same(got, expected), (expr, got)


def test_rounding(db):
    doc = {"d": 2.5, "big": 1e300, "dec": Decimal128("1234")}
    cases = [
        ({"$round": "$d"}, 2.0),
        ({"$round": 3.5}, 4.0),
        ({"$round": [15, -1]}, 20),
        ({"$round": [25, -1]}, 20),
        ({"$round": [1.2345, 2]}, 1.23),
        ({"$round": ["$dec", -2]}, Decimal128("1.2E+3")),
        ({"$round": ["$big", 10]}, 1e300),
        ({"$trunc": [-1234, -2]}, -1200),
        ({"$ceil": -0.5}, -0.0),
        ({"$floor": Decimal128("Infinity")}, Decimal128("Infinity")),
        ({"$ceil": Decimal128("1E+40")}, Decimal128("1E+40")),
        ({"$round": ["$d", None]}, None),
    ]
    for expr, expected in cases:
        got = project(db, doc, expr)
        assert same(got, expected), (expr, got)


def run_error(db, expr, doc):
    db.c.delete_many({})
    db.c.insert_one(dict(doc, _id=1))
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": expr}}]))
    return err.value.code, err.value.details["errmsg"]


@pytest.mark.parametrize("expr,doc,code,text", [
    ({"$divide": ["$a", "$z"]}, {"a": 1, "z": 0}, 2, "can't $divide by zero"),
    ({"$mod": ["$a", "$z"]}, {"a": 7, "z": 0}, 16610, "can't $mod by zero"),
    ({"$mod": ["$a", "$z"]}, {"a": Decimal128("7"), "z": 0}, 5733415, "can't $mod by zero"),
    ({"$add": ["$a", "$s"]}, {"a": 1, "s": "x"}, 14,
     "$add only supports numeric or date types, not string"),
    ({"$ln": "$z"}, {"z": 0}, 28766, "$ln's argument must be a positive number, but is 0"),
    ({"$pow": [0, "$n"]}, {"n": -1}, 28764, "$pow cannot take a base of 0 and a negative exponent"),
    ({"$sin": "$x"}, {"x": float("inf")}, 50989,
     "cannot apply $sin to inf, value must be in (-inf,inf)"),
    ({"$round": ["$a", "$p"]}, {"a": 1, "p": 101}, 51083,
     "cannot apply $round with precision value 101 value must be in [-20, 100]"),
    ({"$round": ["$a", -1]}, {"a": Int64(9223372036854775807)}, 51080,
     "invalid conversion from Decimal128 result in $round resulting from arguments: "
     "[9223372036854775807, -1]"),
    ({"$bitNot": "$d"}, {"d": 1.0}, 14, "$bitNot only supports int and long, not: double."),
])
def test_errors_from_document_values(db, expr, doc, code, text):
    got_code, message = run_error(db, expr, doc)
    assert got_code == code
    assert message.endswith(":: caused by :: " + text), message


def test_constant_errors_fail_while_optimizing(db):
    db.c.delete_many({})
    db.c.insert_one({"_id": 1})
    cases = [
        ({"$divide": [1, 0]}, 2, "can't $divide by zero"),
        ({"$sqrt": -1}, 28714, "$sqrt's argument must be greater than or equal to 0"),
    ]
    for expr, code, text in cases:
        with pytest.raises(OperationFailure) as err:
            list(db.c.aggregate([{"$project": {"v": expr}}]))
        assert err.value.code == code
        assert err.value.details["errmsg"] == "Failed to optimize pipeline :: caused by :: " + text


def test_group_sums_and_averages_of_computed_values(db):
    db.c.delete_many({})
    db.c.insert_many([{"_id": i, "k": i % 2, "v": i} for i in range(1, 7)])
    out = list(db.c.aggregate([
        {"$group": {"_id": "$k", "s": {"$sum": {"$multiply": ["$v", 2]}},
                    "r": {"$avg": {"$sqrt": {"$multiply": ["$v", "$v"]}}}}},
        {"$sort": {"_id": 1}}]))
    assert out == [{"_id": 0, "s": 24, "r": 4.0}, {"_id": 1, "s": 18, "r": 3.0}]
