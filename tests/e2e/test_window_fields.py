"""Selecting and statistical accumulators through pymongo against morvald:
$topN/$bottomN, the n-element accumulators, $median and $percentile in
$group, and the accumulators in expression form."""
import math

import pytest

pymongo = pytest.importorskip("pymongo")
from bson import Decimal128, Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "window_fields"
DB_PREFIX = "winf_"


def run(db, pipeline):
    return list(db.c.aggregate(pipeline))


def failure(db, pipeline):
    with pytest.raises(OperationFailure) as info:
        run(db, pipeline)
    return info.value.code, info.value.details["errmsg"]


SCORES = [
    {"_id": 1, "g": "a", "s": 2, "o": "B"},
    {"_id": 2, "g": "a", "s": 1, "o": "A"},
    {"_id": 3, "g": "a", "s": 3, "o": "C"},
    {"_id": 4, "g": "b", "s": 10, "o": "X"},
    {"_id": 5, "g": "b", "s": None, "o": "N"},
]


@pytest.mark.parametrize("acc,expected", [
    ({"$topN": {"n": 2, "sortBy": {"s": -1}, "output": "$o"}}, {"a": ["C", "B"], "b": ["X", "N"]}),
    ({"$bottomN": {"n": 2, "sortBy": {"s": 1}, "output": "$o"}}, {"a": ["B", "C"], "b": ["N", "X"]}),
    ({"$top": {"sortBy": {"s": 1}, "output": "$o"}}, {"a": "A", "b": "N"}),
    # Only an integer -1 sorts descending.
    ({"$top": {"sortBy": {"s": -1.0}, "output": "$o"}}, {"a": "A", "b": "N"}),
    ({"$bottom": {"sortBy": {"s": 1}, "output": ["$o", "$s"]}}, {"a": ["C", 3], "b": ["X", 10]}),
    ({"$firstN": {"n": 2, "input": "$s"}}, {"a": [2, 1], "b": [10, None]}),
    ({"$lastN": {"n": 1, "input": "$o"}}, {"a": ["C"], "b": ["N"]}),
    ({"$maxN": {"n": 2, "input": "$s"}}, {"a": [3, 2], "b": [10]}),
    ({"$minN": {"n": 5, "input": "$s"}}, {"a": [1, 2, 3], "b": [10]}),
    ({"$median": {"input": "$s", "method": "approximate"}}, {"a": 2.0, "b": 10.0}),
    ({"$percentile": {"input": "$s", "p": [0, 0.5, 1], "method": "approximate"}},
     {"a": [1.0, 2.0, 3.0], "b": [10.0, 10.0, 10.0]}),
])
def test_group_selecting_accumulators(db, acc, expected):
    db.c.insert_many(SCORES)
    out = run(db, [{"$group": {"_id": "$g", "v": acc}}, {"$sort": {"_id": 1}}])
    assert {d["_id"]: d["v"] for d in out} == expected


def test_median_and_percentile_over_stored_numbers(db):
    db.c.insert_many([{"_id": i, "x": x} for i, x in enumerate(
        [1, Int64(4), 3.0, Decimal128("2"), "skip", None, True])])
    out = run(db, [{"$group": {"_id": None,
                               "m": {"$median": {"input": "$x", "method": "approximate"}},
                               "p": {"$percentile": {"input": "$x", "p": [0.25, 1],
                                                     "method": "approximate"}}}}])
    assert out == [{"_id": None, "m": 2.0, "p": [1.0, 4.0]}]


BAD_RANKS = "The $percentile 'p' field must be an array of numbers from [0.0, 1.0], but found: "


@pytest.mark.parametrize("acc,code,errmsg", [
    ({"$median": [1]}, 40237, "The $median accumulator is a unary operator"),
    ({"$median": 5}, 7436100, "specification must be an object; found $median: 5"),
    ({"$percentile": {"input": "$x", "p": [0.5]}}, 40414,
     "BSON field '$percentile.method' is missing but a required field"),
    ({"$median": {"input": "$x", "p": [0.5], "method": "approximate"}}, 40415,
     "BSON field '$median.p' is an unknown field."),
    ({"$percentile": {"input": "$x", "p": [1.5], "method": "approximate"}}, 7750303,
     BAD_RANKS + "1.5"),
    ({"$percentile": {"input": "$x", "p": ["a"], "method": "approximate"}}, 7750302,
     BAD_RANKS + '"a"'),
    ({"$percentile": {"input": "$x", "p": [], "method": "approximate"}}, 7750301, BAD_RANKS + "[]"),
    ({"$median": {"input": "$x", "method": "exact"}}, 2,
     "Currently only 'approximate' can be used as a percentile 'method'."),
])
def test_percentile_specification_errors(db, acc, code, errmsg):
    db.c.insert_one({"_id": 1, "x": 1})
    assert failure(db, [{"$group": {"_id": None, "v": acc}}]) == (code, errmsg)


@pytest.mark.parametrize("expr,expected", [
    ({"$sum": [1, "a", True, None]}, 1),
    ({"$sum": "$arr"}, 6),
    ({"$sum": ["$i", "$l"]}, Int64(7)),
    ({"$avg": "$arr"}, 2.0),
    ({"$avg": [1, Decimal128("2")]}, Decimal128("1.5")),
    ({"$max": [1, None, 3, "a"]}, "a"),
    ({"$min": "$arr"}, 1),
    ({"$stdDevPop": [1, 2, 3, 4]}, math.sqrt(1.25)),
    ({"$stdDevSamp": [5]}, None),
    ({"$median": {"input": "$arr", "method": "approximate"}}, 2.0),
    ({"$percentile": {"input": "$arr", "p": [0, 1], "method": "approximate"}}, [1.0, 3.0]),
    ({"$firstN": {"n": 2, "input": "$arr"}}, [1, 2]),
    ({"$lastN": {"n": 2, "input": "$arr"}}, [2, 3]),
    ({"$maxN": {"n": 2, "input": [3, None, 1, 2]}}, [3, 2]),
    ({"$minN": {"n": 2, "input": [3, None, 1, 2]}}, [1, 2]),
])
def test_expression_forms(db, expr, expected):
    db.c.insert_one({"_id": 1, "arr": [1, 2, 3], "i": 3, "l": Int64(4)})
    out = run(db, [{"$project": {"_id": 0, "v": expr}}])
    assert out == [{"v": expected}]
    assert type(out[0]["v"]) is type(expected)


# The operands read the document, so the errors come from evaluation rather
# than from folding a constant expression.
@pytest.mark.parametrize("expr,code,errmsg", [
    ({"$firstN": {"n": "$zero", "input": "$arr"}}, 5787908, "'n' must be greater than 0, found 0"),
    ({"$lastN": {"n": "$half", "input": "$arr"}}, 5787903,
     "Value for 'n' must be of integral type, but found 1.5"),
    ({"$maxN": {"n": "$text", "input": "$arr"}}, 5787902,
     'Value for \'n\' must be of integral type, but found "2"'),
    ({"$minN": {"n": "$one", "input": "$missing"}}, 5788200, "Input must be an array"),
    ({"$firstN": {"n": "$one"}}, 5787907, "Missing value for 'input'"),
    ({"$firstN": {"input": "$arr"}}, 5787906, "Missing value for 'n'"),
])
def test_n_element_operator_errors(db, expr, code, errmsg):
    db.c.insert_one({"_id": 1, "zero": 0, "half": 1.5, "text": "2", "one": 1, "arr": [1]})
    got_code, got_errmsg = failure(db, [{"$project": {"v": expr}}])
    assert got_code == code
    # The server names the failing command in front of the operator's text.
    assert got_errmsg.endswith(" :: caused by :: " + errmsg)
