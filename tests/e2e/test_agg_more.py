"""Aggregation stages through pymongo against morvald: documents a pipeline
builds may not nest deeper than a document can, whatever stage writes them."""
import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import OperationFailure  # noqa: E402

SERVER_DIR = "agg_more"
DB_PREFIX = "aggx_"

# A path of many thousand components: each one is a level of nesting.
DEEP = ".".join(["a"] * 100000)
TOO_DEEP = " result exceeds the maximum nesting depth of 200"


@pytest.mark.parametrize("name, stage", [
    ("$set", {"$set": {DEEP: 1}}),
    ("$addFields", {"$addFields": {DEEP: 1}}),
    ("$project", {"$project": {DEEP: {"$literal": 1}}}),
    ("$fill", {"$fill": {"output": {DEEP: {"value": 1}}}}),
    ("$setWindowFields", {"$setWindowFields": {"output": {DEEP: {"$sum": 1}}}}),
    ("$lookup", {"$lookup": {"from": "c", "localField": "_id", "foreignField": "_id",
                             "as": DEEP}}),
    ("$graphLookup", {"$graphLookup": {"from": "c", "startWith": "$_id",
                                       "connectFromField": "_id", "connectToField": "_id",
                                       "as": DEEP}}),
])
def test_a_deep_output_path_is_refused(db, name, stage):
    # Such a path used to build the document and then bring the server down
    # on the stack when the document was copied.
    db.c.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as info:
        list(db.c.aggregate([stage, {"$project": {"t": {"$type": "$a"}}}]))
    assert info.value.code == 10334
    assert info.value.details["errmsg"].endswith(name + TOO_DEEP)
    assert db.command("ping")["ok"] == 1.0


def test_paths_and_values_up_to_the_limit_are_written(db):
    db.c.insert_one({"_id": 1})
    nested = 1
    for _ in range(50):
        nested = {"a": nested}
    # 150 documents on the path and 50 in the value: the limit exactly.
    path = ".".join(["p"] * 151)
    [row] = db.c.aggregate([{"$set": {path: {"$literal": nested}}}])
    assert row["_id"] == 1
    with pytest.raises(OperationFailure) as info:
        list(db.c.aggregate([{"$set": {path + ".q": {"$literal": nested}}}]))
    assert info.value.code == 10334


def test_stages_that_keep_wrapping_a_value_stop_at_the_limit(db):
    db.c.insert_one({"_id": 1})
    wrap = "$r"
    for _ in range(80):
        wrap = {"a": wrap}
    with pytest.raises(OperationFailure) as info:
        list(db.c.aggregate([{"$set": {"r": wrap}} for _ in range(700)]))
    assert info.value.code == 10334
    assert info.value.details["errmsg"].endswith("$set" + TOO_DEEP)
    assert db.command("ping")["ok"] == 1.0


def test_an_update_pipeline_with_a_deep_path_fails_alone(db):
    db.c.insert_one({"_id": 1, "x": 1})
    with pytest.raises(pymongo.errors.WriteError) as info:
        db.c.update_one({"_id": 1}, [{"$set": {DEEP: 1}}])
    assert info.value.code == 10334
    assert list(db.c.find()) == [{"_id": 1, "x": 1}]


def test_foreign_stages_read_a_view_through_its_pipeline(db):
    # $lookup, $graphLookup and $unionWith see what an aggregate on the view
    # sees; they used to read the view's own namespace and join nothing.
    db.base.insert_many([{"_id": i, "k": i % 3} for i in range(6)])
    db.base.create_index("k")
    db.command("create", "v", viewOn="base", pipeline=[{"$match": {"k": 1}}])
    db.command("create", "vv", viewOn="v", pipeline=[{"$sort": {"_id": -1}}])
    db.main.insert_one({"_id": "m", "k": 1})
    on_view = list(db.vv.aggregate([]))
    assert [d["_id"] for d in on_view] == [4, 1]
    [row] = db.main.aggregate([{"$lookup": {"from": "vv", "localField": "k",
                                            "foreignField": "k", "as": "j"}}])
    assert row["j"] == on_view
    [row] = db.main.aggregate([{"$lookup": {"from": "vv", "let": {"x": "$k"},
                                            "pipeline": [{"$match": {"$expr": {"$eq": ["$k", "$$x"]}}}],
                                            "as": "j"}}])
    assert row["j"] == on_view
    [row] = db.main.aggregate([{"$graphLookup": {"from": "v", "startWith": "$k",
                                                 "connectFromField": "k", "connectToField": "k",
                                                 "as": "j"}}])
    assert sorted(d["_id"] for d in row["j"]) == [1, 4]
    assert list(db.main.aggregate([{"$unionWith": "vv"}])) == [{"_id": "m", "k": 1}] + on_view
    assert list(db.main.aggregate([{"$unionWith": {"coll": "vv", "pipeline": [{"$limit": 1}]}}])) \
        == [{"_id": "m", "k": 1}] + on_view[:1]


def test_foreign_stages_refuse_a_view_that_reaches_another_namespace(db):
    # Run from inside a stage, such a view would read or write where the
    # caller's privileges were never checked.
    db.base.insert_one({"_id": 1})
    db.main.insert_one({"_id": "m"})
    # (A view can no longer write: its pipeline may not hold $out or $merge.)
    db.secret.insert_one({"_id": "s"})
    db.command("create", "w", viewOn="base", pipeline=[{"$unionWith": "secret"}])
    with pytest.raises(OperationFailure) as info:
        list(db.main.aggregate([{"$lookup": {"from": "w", "pipeline": [], "as": "j"}}]))
    assert info.value.code == 2
    assert info.value.details["errmsg"] == (
        "$lookup cannot read the view " + db.name + ".w: its pipeline reads or writes another namespace")


LOOKUP_WRAPPING = {"$lookup": {"from": "c", "let": {"r": "$$ROOT"},
                               "pipeline": [{"$replaceWith": {"x": "$$r"}}], "as": "j"}}


@pytest.mark.parametrize(
    "stage, repeat, fewer, name",
    [
        ({"$facet": {"a": []}}, 30_000, 90, "$facet"),
        ({"$group": {"_id": "$$ROOT"}}, 5_000, 90, "$group"),
        ({"$group": {"_id": 1, "a": {"$push": "$$ROOT"}}}, 5_000, 90, "$group"),
        ({"$replaceRoot": {"newRoot": {"x": "$$ROOT"}}}, 5_000, 190, "$replaceRoot"),
        ({"$replaceWith": {"x": "$$ROOT"}}, 5_000, 190, "$replaceWith"),
        # Three levels a join: the document, the array and the wrapper.
        (LOOKUP_WRAPPING, 5_000, 60, "$lookup"),
    ],
)
def test_stages_that_wrap_whole_documents_stop_at_the_limit(db, stage, repeat, fewer, name):
    """Each of these stages puts its input a level or two further down: a
    long pipeline of them fails at the nesting limit instead of bringing
    the server down, and fewer of them still run."""
    db.c.drop()
    db.c.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([stage] * repeat))
    assert err.value.code == 10334
    assert f"{name} result exceeds the maximum nesting depth of 200" in str(err.value)
    assert len(list(db.c.aggregate([stage] * fewer))) == 1


def test_an_update_pipeline_that_wraps_the_document_stops_at_the_limit(db):
    db.c.drop()
    db.c.insert_one({"_id": 1})
    with pytest.raises(OperationFailure) as err:
        db.c.update_one({"_id": 1}, [{"$replaceWith": {"_id": 1, "x": "$$ROOT"}}] * 5_000)
    assert err.value.code == 10334
    assert db.c.find_one() == {"_id": 1}


def test_system_and_let_variables_reach_every_pipeline(db):
    from bson import Timestamp
    db.main.insert_one({"_id": "m"})
    db.other.insert_one({"_id": "o"})
    (row,) = db.main.aggregate([{"$project": {"t": "$$CLUSTER_TIME", "n": "$$NOW"}}])
    assert isinstance(row["t"], Timestamp) and row["t"].time > 0
    # $unionWith's sub-pipeline sees the command's let variables and $$NOW.
    out = list(db.main.aggregate(
        [{"$unionWith": {"coll": "other",
                         "pipeline": [{"$set": {"v": "$$x", "same": {"$eq": ["$$NOW", "$$now"]},
                                                "t": "$$CLUSTER_TIME"}}]}}],
        let={"x": 5, "now": "$$NOW"}))
    assert [d["_id"] for d in out] == ["m", "o"]
    assert (out[1]["v"], out[1]["same"]) == (5, True)
    assert isinstance(out[1]["t"], Timestamp)


def test_stage_expressions_fail_as_they_do_in_add_fields(db):
    db.c.insert_one({"_id": 1, "x": "abc"})
    bad = {"$toInt": "abc"}

    def refusal(run):
        with pytest.raises(OperationFailure) as err:
            run()
        return err.value.code, err.value.details["errmsg"]

    expected = refusal(lambda: list(db.c.aggregate([{"$addFields": {"v": bad}}])))
    assert expected[0] == 241
    cases = [
        lambda: list(db.aggregate([{"$documents": [{"v": bad}]}])),
        lambda: list(db.c.aggregate([{"$lookup": {
            "from": "c", "let": {"v": bad}, "pipeline": [], "as": "j"}}])),
        lambda: list(db.c.aggregate([{"$graphLookup": {
            "from": "c", "startWith": bad, "connectFromField": "x", "connectToField": "_id",
            "as": "g"}}])),
    ]
    for run in cases:
        assert refusal(run) == expected


@pytest.mark.parametrize("stage, same_in_add_fields", [
    ({"$lookup": {"from": "c", "let": {"v": {"$toInt": "$x"}}, "pipeline": [], "as": "j"}},
     {"$addFields": {"v": {"$toInt": "$x"}}}),
    ({"$graphLookup": {"from": "c", "startWith": {"$toInt": "$x"}, "connectFromField": "x",
                       "connectToField": "_id", "as": "g"}},
     {"$addFields": {"v": {"$toInt": "$x"}}}),
    ({"$facet": {"f": [{"$lookup": {"from": "c", "let": {"v": {"$toDate": "$x"}},
                                    "pipeline": [], "as": "j"}}]}},
     {"$addFields": {"v": {"$toDate": "$x"}}}),
    ({"$lookup": {"from": "c", "let": {"v": {"$toObjectId": "$x"}},
                  "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$v"]}}}], "as": "j"}},
     {"$addFields": {"v": {"$toObjectId": "$x"}}}),
])
def test_stage_expressions_over_a_field_fail_as_in_add_fields(db, stage, same_in_add_fields):
    """An expression over the input document's fields, which only fails
    while the pipeline runs, gives the error $addFields gives, executor
    wording and namespace included."""
    # The cases share one database: the test's name is cut to fit.
    db.c.drop()
    db.c.insert_one({"_id": 1, "x": "abc"})
    with pytest.raises(OperationFailure) as direct:
        list(db.c.aggregate([same_in_add_fields]))
    with pytest.raises(OperationFailure) as staged:
        list(db.c.aggregate([stage]))
    assert direct.value.code == 241
    assert direct.value.details["errmsg"].startswith("Executor error during aggregate command")
    assert (staged.value.code, staged.value.details["errmsg"]) == (
        direct.value.code, direct.value.details["errmsg"])


def test_documents_over_a_let_variable_fails_as_in_add_fields(db):
    with pytest.raises(OperationFailure) as direct:
        list(db.aggregate([{"$documents": [{}]}, {"$addFields": {"v": {"$toInt": "$$x"}}}],
                          let={"x": "abc"}))
    with pytest.raises(OperationFailure) as staged:
        list(db.aggregate([{"$documents": [{"v": {"$toInt": "$$x"}}]}], let={"x": "abc"}))
    assert direct.value.code == 241
    assert (staged.value.code, staged.value.details["errmsg"]) == (
        direct.value.code, direct.value.details["errmsg"])
