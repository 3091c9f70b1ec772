"""Selecting and statistical accumulators through pymongo against morvald:
$topN/$bottomN, the n-element accumulators, $median and $percentile in
$group, and the accumulators in expression form."""
import datetime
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


# ---------------------------------------------------------------------------
# $setWindowFields and $fill over stored documents.

NOT_SUPPORTED = "aggregation pipeline uses a stage or operator not supported by the Core server"

SALES = [
    {"_id": 1, "g": "a", "x": 20, "v": 2},
    {"_id": 2, "g": "b", "x": 5, "v": 7},
    {"_id": 3, "g": "a", "x": 10, "v": 4},
    {"_id": 4, "g": "a", "x": 30, "v": 6},
    {"_id": 5, "g": "a", "x": 20, "v": 8},
    {"_id": 6, "g": "b", "x": 1, "v": 1},
]


def window(db, spec, docs=SALES):
    db.c.insert_many(docs)
    return run(db, [{"$setWindowFields": spec}, {"$project": {"g": 0}}])


def test_ranks_and_shift_by_partition(db):
    out = window(db, {
        "partitionBy": "$g", "sortBy": {"x": 1},
        "output": {
            "r": {"$rank": {}}, "d": {"$denseRank": {}}, "n": {"$documentNumber": {}},
            "prev": {"$shift": {"output": "$v", "by": -1, "default": "none"}},
        }})
    assert out == [
        {"_id": 3, "x": 10, "v": 4, "r": 1, "d": 1, "n": 1, "prev": "none"},
        {"_id": 1, "x": 20, "v": 2, "r": 2, "d": 2, "n": 2, "prev": 4},
        {"_id": 5, "x": 20, "v": 8, "r": 2, "d": 2, "n": 3, "prev": 2},
        {"_id": 4, "x": 30, "v": 6, "r": 4, "d": 3, "n": 4, "prev": 8},
        {"_id": 6, "x": 1, "v": 1, "r": 1, "d": 1, "n": 1, "prev": "none"},
        {"_id": 2, "x": 5, "v": 7, "r": 2, "d": 2, "n": 2, "prev": 1},
    ]


def test_top_and_bottom_n_as_window_functions(db):
    out = window(db, {
        "partitionBy": "$g", "sortBy": {"x": 1},
        "output": {
            "best": {"$topN": {"n": 2, "sortBy": {"v": -1}, "output": "$v"}},
            "pair": {"$bottomN": {"n": 2, "sortBy": {"v": 1}, "output": "$_id"},
                     "window": {"documents": [-1, 0]}},
        }})
    assert [(d["_id"], d["best"], d["pair"]) for d in out] == [
        (3, [8, 6], [3]), (1, [8, 6], [1, 3]), (5, [8, 6], [1, 5]), (4, [8, 6], [4, 5]),
        (6, [7, 1], [6]), (2, [7, 1], [6, 2]),
    ]


def test_top_and_bottom_n_as_bucket_outputs(db):
    db.c.insert_many(SALES)
    top = {"$topN": {"n": 2, "sortBy": {"v": -1}, "output": "$_id"}}
    assert run(db, [{"$bucket": {"groupBy": "$x", "boundaries": [0, 15, 40],
                                 "output": {"top": top}}}]) == [
        {"_id": 0, "top": [2, 3]}, {"_id": 15, "top": [5, 4]}]
    bottom = {"$bottomN": {"n": 1, "sortBy": {"v": 1}, "output": "$v"}}
    assert run(db, [{"$bucketAuto": {"groupBy": "$x", "buckets": 2,
                                     "output": {"b": bottom}}}]) == [
        {"_id": {"min": 1, "max": 20}, "b": [7]}, {"_id": {"min": 20, "max": 30}, "b": [8]}]
    # Outside an accumulator position they stay unknown expressions.
    code, errmsg = failure(db, [{"$set": {"t": top}}])
    assert (code, errmsg) == (168, "Invalid $set :: caused by :: Unrecognized expression '$topN'")


def test_running_and_sliding_accumulators(db):
    out = window(db, {
        "partitionBy": "$g", "sortBy": {"x": 1},
        "output": {
            "run": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
            "avg2": {"$avg": "$v", "window": {"documents": [-1, 0]}},
            "near": {"$push": "$v", "window": {"range": [-10, 0]}},
            "total": {"$sum": "$v"},
        }})
    assert [(d["_id"], d["run"], d["avg2"], d["near"], d["total"]) for d in out] == [
        (3, 4, 4.0, [4], 20),
        (1, 6, 3.0, [4, 2, 8], 20),
        (5, 14, 5.0, [4, 2, 8], 20),
        (4, 20, 7.0, [2, 8, 6], 20),
        (6, 1, 1.0, [1], 8),
        (2, 8, 4.0, [1, 7], 8),
    ]


def test_range_window_on_dates(db):
    day = datetime.timedelta(days=1)
    start = datetime.datetime(2024, 3, 1)
    docs = [{"_id": i, "t": start + i * day / 2, "v": i} for i in range(5)]
    out = window(db, {
        "sortBy": {"t": 1},
        "output": {
            "lastDay": {"$sum": "$v", "window": {"range": [-1, "current"], "unit": "day"}},
            "perHour": {"$derivative": {"input": "$v", "unit": "hour"},
                        "window": {"documents": [-1, 0]}},
        }}, docs)
    assert [d["lastDay"] for d in out] == [0, 1, 3, 6, 9]
    assert [d["perHour"] for d in out] == [None] + [1 / 12] * 4
    assert out[0]["t"] == start


def test_sequences_and_integral(db):
    docs = [{"_id": i, "x": i, "y": y} for i, y in enumerate([None, 2, None, None, 8, None])]
    out = window(db, {
        "sortBy": {"x": 1},
        "output": {
            "locf": {"$locf": "$y"},
            "lin": {"$linearFill": "$y"},
            "ema": {"$expMovingAvg": {"input": "$x", "N": 3}},
            "area": {"$integral": {"input": "$x"}, "window": {"documents": ["unbounded", 0]}},
        }}, docs)
    assert [d["locf"] for d in out] == [None, 2, 2, 2, 8, 8]
    assert [d["lin"] for d in out] == [None, 2, 4.0, 6.0, 8, None]
    assert [d["ema"] for d in out] == [0.0, 0.5, 1.25, 2.125, 3.0625, 4.03125]
    assert [d["area"] for d in out] == [0.0, 0.5, 2.0, 4.5, 8.0, 12.5]


def test_partitions_keep_number_types_apart(db):
    db.c.insert_many([{"_id": 1, "p": 1}, {"_id": 2, "p": Int64(1)}, {"_id": 3, "p": 1.0},
                      {"_id": 4}, {"_id": 5, "p": None}])
    out = run(db, [{"$setWindowFields": {"partitionBy": "$p",
                                         "output": {"n": {"$count": {}}}}}])
    assert [(d["_id"], d["n"]) for d in out] == [(1, 1), (2, 1), (3, 1), (4, 2), (5, 2)]


@pytest.mark.parametrize("spec", [
    {"output": {"r": {"$rank": {}}}},
    {"sortBy": {"x": -1}, "output": {"s": {"$sum": 1, "window": {"range": [-1, 0]}}}},
    {"sortBy": {"x": 1}, "output": {"s": {"$mergeObjects": "$v"}}},
    {"sortBy": {"x": 1}, "output": {"e": {"$expMovingAvg": {"input": "$v", "alpha": 1}}}},
    {"sortBy": {"x": 1}, "output": {"s": {"$sum": 1, "window": {"range": [-1, 0],
                                                                 "unit": "day"}}}},
])
def test_window_declined(db, spec):
    db.c.insert_many(SALES)
    assert failure(db, [{"$setWindowFields": spec}]) == (2, NOT_SUPPORTED)


def test_window_evaluation_errors_reach_the_client(db):
    db.c.insert_many([{"_id": 1, "x": 1, "z": 0}])
    code, errmsg = failure(db, [{"$setWindowFields": {
        "sortBy": {"x": 1},
        "output": {"m": {"$median": {"input": "$x"}}}}}])
    assert (code, errmsg) == (40414, "BSON field '$median.method' is missing but a required field")


def test_fill_by_value_locf_and_linear(db):
    t0 = datetime.datetime(2024, 1, 1)
    sec = datetime.timedelta(seconds=1)
    db.c.insert_many([
        {"_id": 1, "p": "a", "x": 0, "v": 0, "s": "a", "t": t0},
        {"_id": 2, "p": "a", "x": 1, "v": None, "s": None},
        {"_id": 3, "p": "a", "x": 2, "v": False},
        {"_id": 4, "p": "a", "x": 3, "v": "", "s": "b", "t": t0 + 3 * sec},
        {"_id": 5, "p": "a", "x": 4, "s": None},
    ])
    out = run(db, [{"$fill": {"sortBy": {"x": 1}, "output": {
        "v": {"value": -1}, "s": {"method": "locf"}, "t": {"method": "linear"}}}}])
    assert [d["v"] for d in out] == [0, -1, False, "", -1]
    assert [d["s"] for d in out] == ["a", "a", "a", "b", "b"]
    assert [d.get("t") for d in out] == [t0, t0 + sec, t0 + 2 * sec, t0 + 3 * sec, None]


def test_fill_partitions_sort_within_each(db):
    db.c.insert_many([
        {"_id": 1, "p": "b", "x": 2, "y": None},
        {"_id": 2, "p": "a", "x": 3, "y": 30},
        {"_id": 3, "p": "b", "x": 1, "y": 5},
        {"_id": 4, "p": "a", "x": 1, "y": 10},
        {"_id": 5, "p": "a", "x": 2},
    ])
    out = run(db, [{"$fill": {"partitionByFields": ["p"], "sortBy": {"x": 1},
                              "output": {"y": {"method": "linear"}}}}])
    assert [(d["_id"], d.get("y")) for d in out] == [(3, 5), (1, None), (4, 10), (5, 20.0), (2, 30)]


def test_fill_linear_declines_equal_x(db):
    db.c.insert_many([{"_id": 1, "x": 0, "y": 1}, {"_id": 2, "x": 0, "y": 2}])
    assert failure(db, [{"$fill": {"sortBy": {"x": 1}, "output": {"y": {"method": "linear"}}}}]) \
        == (2, NOT_SUPPORTED)
