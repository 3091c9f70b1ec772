"""$replaceWith, $redact, $bucket, $bucketAuto, $densify and exclusions of
$project and $unset through pymongo against morvald, and the runtime errors
named for pipelines the engine gives up on."""
import pytest

pymongo = pytest.importorskip("pymongo")
from bson import Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "aggregate_stages_more"
DB_PREFIX = "aggmore_"


def run(db, pipeline):
    return list(db.c.aggregate(pipeline))


def failure(db, pipeline):
    with pytest.raises(OperationFailure) as info:
        run(db, pipeline)
    return info.value.code, info.value.details["errmsg"]


@pytest.mark.parametrize("stage", [
    {"$project": {"a.b": 0, "x.c": 0}},
    {"$unset": ["a.b", "x.c"]},
    {"$project": {"a.1": 0, "_id": 0}},
])
def test_exclusions_match_a_find_projection(db, stage):
    # An excluded path leaves no field in any document of an array on the
    # way, as the same exclusion in a find's projection does.
    db.c.insert_one({"_id": 1, "a": [{"b": 1, "c": 2}, {"b": 3}, 5, [{"b": 4}]],
                     "x": {"b": 1, "c": 2}})
    (name, arg), = stage.items()
    proj = dict.fromkeys(arg, 0) if name == "$unset" else arg
    assert list(db.c.aggregate([stage])) == list(db.c.find({}, proj))


def test_replace_with_and_replace_root(db):
    db.c.insert_many([{"_id": 1, "a": {"x": 1}, "b": 2}, {"_id": 2, "a": {"x": 3}, "b": 4}])
    assert run(db, [{"$replaceRoot": {"newRoot": "$a"}}]) == [{"x": 1}, {"x": 3}]
    assert run(db, [{"$replaceWith": {"n": "$b", "id": "$_id"}}]) == [
        {"n": 2, "id": 1}, {"n": 4, "id": 2}]


@pytest.mark.parametrize("stage,label", [
    ({"$replaceRoot": {"newRoot": "$a"}}, "'newRoot' expression"),
    ({"$replaceWith": "$a"}, "'replacement document'"),
])
def test_replace_root_of_a_non_document(db, stage, label):
    db.c.insert_one({"_id": 1, "a": 5, "b": 1})
    code, errmsg = failure(db, [stage])
    assert code == 40228
    assert errmsg == (
        "Executor error during aggregate command on namespace: {}.c :: caused by :: {}  must "
        "evaluate to an object, but resulting value was: 5. Type of resulting value: 'int'. "
        "Input document: {{a: 5}}".format(db.name, label))


def test_redact_prunes_nested_levels_in_order(db):
    db.c.insert_one({"_id": 1, "level": 1,
                     "subs": [{"level": 5, "x": 1}, {"level": 2, "y": 2},
                              {"level": 5}, {"level": 3, "inner": {"level": 5}}]})
    out = run(db, [{"$redact": {"$cond": [{"$eq": ["$level", 5]}, "$$PRUNE", "$$DESCEND"]}}])
    assert out == [{"_id": 1, "level": 1,
                    "subs": [{"level": 2, "y": 2}, {"level": 3}]}]
    assert run(db, [{"$redact": "$$PRUNE"}]) == []
    assert len(run(db, [{"$redact": "$$KEEP"}])[0]["subs"]) == 4


def test_bucket_with_and_without_default(db):
    db.c.insert_many([{"v": v} for v in (5, 10, 15, 25)])
    out = run(db, [{"$bucket": {"groupBy": "$v", "boundaries": [0, 10, 20],
                                "default": "other"}}])
    assert out == [{"_id": 0, "count": 1}, {"_id": 10, "count": 2},
                   {"_id": "other", "count": 1}]
    out = run(db, [{"$bucket": {"groupBy": "$v", "boundaries": [0, 100],
                                "output": {"total": {"$sum": "$v"}, "mean": {"$avg": "$v"}}}}])
    assert out == [{"_id": 0, "total": 55, "mean": 13.75}]


def test_bucket_auto_counts_and_granularity(db):
    db.c.insert_many([{"v": v} for v in range(1, 11)])
    out = run(db, [{"$bucketAuto": {"groupBy": "$v", "buckets": 3}}])
    assert out == [{"_id": {"min": 1, "max": 5}, "count": 4},
                   {"_id": {"min": 5, "max": 8}, "count": 3},
                   {"_id": {"min": 8, "max": 10}, "count": 3}]
    db.g.insert_many([{"v": v} for v in (3, 12, 50)])
    out = list(db.g.aggregate(
        [{"$bucketAuto": {"groupBy": "$v", "buckets": 3, "granularity": "R5"}}]))
    assert [(b["_id"]["min"], b["_id"]["max"]) for b in out] == [
        (2.5, 4.0), (4.0, 16.0), (16.0, 63.0)]


def test_densify_fills_gaps(db):
    db.c.insert_many([{"_id": 1, "v": 1}, {"_id": 2, "v": 4}])
    out = run(db, [{"$densify": {"field": "v", "range": {"step": 1}}}, {"$project": {"v": 1}}])
    assert [d["v"] for d in out] == [1, 2, 3, 4]
    db.d.insert_many([{"v": 1}, {"v": 2}, {"v": 5}])
    out = list(db.d.aggregate([{"$densify": {"field": "v", "range": {"step": 2}}},
                               {"$project": {"_id": 0}}]))
    assert out == [{"v": 1}, {"v": 3}, {"v": 2}, {"v": 5}]
    out = list(db.empty.aggregate(
        [{"$densify": {"field": "v", "range": {"step": 0.5, "bounds": [0, 2]}}}]))
    assert out == [{"v": 0}, {"v": 0.5}, {"v": 1}, {"v": 1.5}]
    assert [type(d["v"]) for d in out] == [int, float, int, float]


def test_densify_walk_that_cannot_move_is_refused(db):
    db.c.insert_many([{"v": 1e300}, {"v": 1.0000000001e300}])
    code, errmsg = failure(db, [{"$densify": {"field": "v", "range": {"step": 1}}}])
    assert (code, errmsg) == (
        2, "aggregation pipeline uses a stage or operator not supported by the Core server")


@pytest.mark.parametrize("docs,pipeline,code,message", [
    ([{"s": "a"}], [{"$project": {"x": {"$sin": "$s"}}}], 28765,
     "$sin only supports numeric types, not string"),
    ([{"s": "a"}], [{"$project": {"x": {"$round": ["$s", 1]}}}], 51081,
     "$round only supports numeric types, not string"),
    ([{"a": 5}], [{"$project": {"x": {"$switch": {"branches": [
        {"case": {"$lt": ["$a", 3]}, "then": 1}]}}}}], 40066,
     "$switch could not find a matching branch for an input, and no default was specified."),
    ([{"v": -1}], [{"$bucket": {"groupBy": "$v", "boundaries": [0, 10]}}], 7158303,
     "$switch could not find a matching branch for an input, and no default was specified."),
    ([{"v": "x"}], [{"$densify": {"field": "v", "range": {"step": 1}}}], 5733201,
     "Densify field type must be numeric or a date"),
    ([{"a": 1}], [{"$redact": 1}], 17053,
     "$redact's expression should not return anything aside from the variables $$KEEP, "
     "$$DESCEND, and $$PRUNE, but returned 1"),
])
def test_named_runtime_errors(db, docs, pipeline, code, message):
    db.c.insert_many(docs)
    assert failure(db, pipeline) == (
        code, "Executor error during aggregate command on namespace: {}.c :: caused by :: {}"
        .format(db.name, message))


def test_constant_operand_errors_are_optimiser_failures(db):
    db.c.insert_one({"s": 1})
    assert failure(db, [{"$project": {"x": {"$sin": "abc"}}}]) == (
        28765, "Failed to optimize pipeline :: caused by :: "
        "$sin only supports numeric types, not string")
    assert failure(db, [{"$project": {"x": {"$divide": [1, 0]}}}]) == (
        2, "Failed to optimize pipeline :: caused by :: can't $divide by zero")
