"""Reads that answer without reading everything, through pymongo against
morvald: the kept document counts stay exact through writes, transactions,
drops, renames, SIGKILL and restart (with and without oplog replay); a sort
under a limit returns what the full sort returns; an anchored regular
expression on an indexed field reads an index range and finds what a scan
finds. Servers are killed only through their own PIDs."""
import random
import signal
import threading
import time

import pytest

from conftest import Daemon

pymongo = pytest.importorskip("pymongo")
from bson import Regex  # noqa: E402
from bson.son import SON  # noqa: E402
from pymongo.write_concern import WriteConcern  # noqa: E402


def assert_counts(coll, want):
    listed = len(list(coll.find({}, {"_id": 1})))
    assert listed == want
    # Twice: the first may build the kept count, the second reads it.
    for _ in range(2):
        assert coll.estimated_document_count() == want
        assert coll.count_documents({}) == want


def test_counts_follow_writes_transactions_drops_and_renames(daemon):
    client = daemon.client()
    try:
        db = client.counts
        assert_counts(db.c, 0)
        db.c.insert_many([{"_id": i} for i in range(100)])
        assert_counts(db.c, 100)
        with pytest.raises(pymongo.errors.BulkWriteError):
            db.c.insert_many([{"_id": 5}, {"_id": 100}, {"_id": 6}], ordered=False)
        assert_counts(db.c, 101)
        db.c.delete_many({"_id": {"$lt": 10}})
        db.c.delete_one({"_id": 50})
        assert_counts(db.c, 90)
        # A filtered count_documents counts through the same path.
        assert db.c.count_documents({"_id": {"$lt": 20}}) == 10
        assert db.c.count_documents({"_id": {"$lt": 0}}) == 0
        # A counting pipeline answers as the same pipeline run in full does
        # (the trailing $project keeps it off the store's count).
        for match in ({}, {"_id": {"$gte": 50}}, {"_id": -5}):
            for group_id in (1, None, 2.5):
                stages = [{"$match": match}, {"$group": {"_id": group_id, "n": {"$sum": 1}}}]
                full = list(db.c.aggregate(stages + [{"$project": {"_id": 1, "n": 1}}]))
                assert list(db.c.aggregate(stages)) == full, (match, group_id)

        for commit in (False, True):
            with client.start_session() as session:
                session.start_transaction()
                db.c.insert_many([{"_id": 1000 + i} for i in range(5)], session=session)
                db.c.delete_many({"_id": {"$gte": 90, "$lt": 100}}, session=session)
                # The transaction counts its own writes.
                assert db.c.count_documents({}, session=session) == 85
                assert_counts(db.c, 90)
                if commit:
                    session.commit_transaction()
                else:
                    session.abort_transaction()
            assert_counts(db.c, 85 if commit else 90)

        db.other.insert_many([{"_id": i} for i in range(7)])
        assert_counts(db.other, 7)
        db.c.rename("other", dropTarget=True)
        assert_counts(db.other, 85)
        assert_counts(db.c, 0)
        db.other.drop()
        assert_counts(db.other, 0)
        db.other.insert_one({"_id": 1})
        assert_counts(db.other, 1)
    finally:
        client.close()


# Plain logged data, and data recovered by replaying the oplog.
@pytest.mark.parametrize("flags", [[], ["--data-nonlogged", "--oplog-async", "--sync-on-commit"]],
                         ids=["logged", "oplog-replay"])
def test_counts_exact_after_sigkill_and_restart(tmp_path, flags):
    data_dir = tmp_path / "data"
    daemon = Daemon(data_dir, *flags)
    try:
        client = daemon.client()
        coll = client.counts.get_collection("k", write_concern=WriteConcern(j=True))
        coll.insert_many([{"_id": i} for i in range(300)])
        assert_counts(coll, 300)
        coll.delete_many({"_id": {"$lt": 40}})
        for i in range(300, 320):
            coll.insert_one({"_id": i})
        client.close()
    finally:
        daemon.stop(signal.SIGKILL)
    again = Daemon(data_dir, *flags)
    try:
        client = again.client()
        coll = client.counts.k
        assert_counts(coll, 280)
        coll.insert_one({"_id": -1})
        assert_counts(coll, 281)
        client.close()
    finally:
        assert again.stop() == 0


def test_sort_under_a_limit_is_the_full_sort_cut(daemon):
    client = daemon.client()
    try:
        coll = client.topk.c
        rng = random.Random(5)
        values = [1, 2, 2.5, "a", "b", None, [3, 1], [], {"x": 1}, True]
        docs = []
        for i in range(400):
            d = {"_id": i, "b": rng.randrange(3)}
            if rng.random() < 0.9:
                d["a"] = rng.choice(values)
            docs.append(d)
        coll.insert_many(docs)
        for sort in ([("a", 1)], [("a", -1)], [("a", 1), ("b", -1)], [("b", 1)]):
            for flt in ({}, {"b": {"$gte": 1}}):
                full = [d["_id"] for d in coll.find(flt).sort(sort)]
                for skip, limit in ((0, 1), (0, 10), (5, 20), (390, 50), (0, 1000)):
                    got = [d["_id"] for d in coll.find(flt).sort(sort).skip(skip).limit(limit)]
                    assert got == full[skip:skip + limit], (sort, flt, skip, limit)
        # A limit without a sort stops the scan early but keeps natural order.
        assert [d["_id"] for d in coll.find({"b": 1}).limit(5)] == \
            [d["_id"] for d in docs if d["b"] == 1][:5]
    finally:
        client.close()


def test_anchored_regex_reads_an_index_range(daemon):
    client = daemon.client()
    try:
        db = client.regex
        names = ["user0001", "user00012", "User0001", "user0002", "user0001\nx", "x\nuser0001",
                 "use", "user.0001", ["a", "user0001z"], 5, Regex("^user0001")]
        db.plain.insert_many([{"_id": i, "name": n} for i, n in enumerate(names)])
        db.ix.insert_many([{"_id": i, "name": n} for i, n in enumerate(names)])
        db.ix.create_index("name")
        for flt, ranged in (({"name": {"$regex": "^user0001"}}, True),
                            ({"name": Regex("^user0001")}, True),
                            ({"name": {"$regex": "^user0001", "$options": "i"}}, False),
                            ({"name": {"$regex": "^user0001", "$options": "m"}}, False),
                            ({"name": {"$regex": "user0001"}}, False)):
            want = sorted(d["_id"] for d in db.plain.find(flt))
            assert sorted(d["_id"] for d in db.ix.find(flt)) == want, flt
            assert db.ix.count_documents(flt) == len(want), flt
            reply = db.command("explain", SON([("find", "ix"), ("filter", flt)]))
            stage = reply["queryPlanner"]["winningPlan"]
            assert ("inputStage" in stage and stage["inputStage"]["stage"] == "IXSCAN") == ranged, flt
    finally:
        client.close()


def test_counts_from_index_keys_equal_scans(daemon):
    client = daemon.client()
    try:
        db = client.ixcount
        values = [1, 1.0, 2, 2.5, -3, float("nan"), float("inf"), float("-inf"), 0, "", "a",
                  "ab", "b", "B", None, True, False, {"x": 1}]
        docs = [{"_id": i, "g": v, "n": i % 3} for i, v in enumerate(values * 3)]
        docs.append({"_id": "missing", "n": 1})
        names = ("plain", "up", "down", "sparse", "partial", "collated", "multikey")
        for name in names:
            db[name].insert_many(docs)
        db.up.create_index("g")
        db.down.create_index([("g", -1)])
        db.sparse.create_index("g", sparse=True)
        db.partial.create_index("g", partialFilterExpression={"n": {"$gt": 0}})
        db.collated.create_index("g", collation={"locale": "en", "strength": 2})
        db.multikey.create_index("g")
        # After the index exists, an array makes it multikey: its document
        # matches through either element.
        for name in ("plain", "multikey"):
            db[name].insert_one({"_id": "array", "g": [2, "a"], "n": 1})
        filters = [{"g": 1}, {"g": 2}, {"g": "a"}, {"g": {"$eq": 2.5}}, {"g": {"$gt": 1}},
                   {"g": {"$gte": 1}}, {"g": {"$lt": 2}}, {"g": {"$lte": 2}},
                   {"g": {"$gt": -3, "$lt": 2.5}}, {"g": {"$gte": "a"}}, {"g": {"$lt": "b"}},
                   {"g": {"$gt": "", "$lte": "b"}}, {"g": True}, {"g": {"$gt": False}},
                   {"g": None}, {"g": float("nan")}, {"g": {"$in": [1, "a"]}}, {"g": {"x": 1}},
                   {"g": {"$ne": 1}}]
        for flt in filters:
            want = len(list(db.plain.find(flt, {"_id": 1})))
            for name in names[1:]:
                base = db.plain if name == "multikey" else db[name]
                expected = want if name == "multikey" else len(list(base.find(flt, {"_id": 1})))
                assert db[name].count_documents(flt) == expected, (name, flt)
        # The same filters through a counting pipeline.
        for flt in filters[:6]:
            found = len(list(db.up.find(flt, {"_id": 1})))
            want = [{"n": found}] if found else []
            assert list(db.up.aggregate([{"$match": flt}, {"$count": "n"}])) == want, flt
    finally:
        client.close()


def test_group_fed_while_reading_equals_group_over_everything(daemon):
    client = daemon.client()
    try:
        coll = client.grp.c
        rng = random.Random(7)
        keys = [1, 1.0, 2, "a", None, [1, 2], {"x": 1}, True]
        docs = []
        for i in range(500):
            d = {"_id": i, "z": i % 50}
            if rng.random() < 0.9:
                d["k"] = rng.choice(keys)
            if rng.random() < 0.9:
                d["n"] = rng.choice([1, 2.5, -4, "s", None, 2 ** 40])
            docs.append(d)
        coll.insert_many(docs)
        groups = [
            {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}, "c": {"$sum": 1}},
            {"_id": "$k", "mn": {"$min": "$n"}, "mx": {"$max": "$n"}, "f": {"$first": "$n"},
             "l": {"$last": "$n"}, "p": {"$push": "$n"}},
            {"_id": {"k": "$k", "odd": {"$mod": ["$z", 2]}}, "s": {"$sum": "$z"}},
            {"_id": None, "s": {"$sum": {"$multiply": ["$z", 2]}}},
        ]
        for group in groups:
            for match in ([], [{"$match": {"z": {"$gte": 10}}}]):
                streamed = match + [{"$group": group}]
                # A $skip of nothing keeps the group off the streamed read.
                whole = match + [{"$skip": 0}, {"$group": group}]
                assert list(coll.aggregate(streamed)) == list(coll.aggregate(whole)), streamed
                tail = [{"$sort": {"_id": 1}}, {"$limit": 3}]
                assert list(coll.aggregate(streamed + tail)) == \
                    list(coll.aggregate(whole + tail)), streamed
        # A group that fails part way reports what the group over everything
        # reports.
        failing = {"_id": "$k", "q": {"$sum": {"$divide": [1, "$z"]}}}
        errors = []
        for stages in ([{"$group": failing}], [{"$skip": 0}, {"$group": failing}]):
            with pytest.raises(pymongo.errors.OperationFailure) as err:
                list(coll.aggregate(stages))
            errors.append((err.value.code, str(err.value.details.get("errmsg"))))
        assert errors[0] == errors[1]
    finally:
        client.close()


def test_spilled_sort_and_group_answer_as_held_ones(tmp_path, monkeypatch):
    # A budget of a few documents: every unlimited sort and streamed group
    # below goes through spill files.
    monkeypatch.setenv("MORVALEN_SPILL_BUDGET", "2K")
    data_dir = tmp_path / "data"
    daemon = Daemon(data_dir)
    try:
        client = daemon.client()
        coll = client.spill.c
        rng = random.Random(3)
        keys = [1, 1.0, 2, "a", None, [1, 2], {"x": 1}]
        coll.insert_many([{"_id": i, "k": rng.choice(keys), "r": rng.randrange(40),
                           "n": rng.choice([1, 2.5, -4, None, "s"]), "pad": "x" * (i % 30)}
                          for i in range(600)])
        for sort in ([("r", 1)], [("r", -1), ("n", 1)], [("k", 1), ("r", 1)]):
            spilled = list(coll.find({}).sort(sort))
            # Under a limit the sort keeps a bounded heap and never spills.
            held = list(coll.find({}).sort(sort).limit(10 ** 6))
            assert [d["_id"] for d in spilled] == [d["_id"] for d in held], sort
            assert spilled == held
        groups = [
            {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}, "p": {"$push": "$_id"}},
            {"_id": {"$mod": ["$_id", 97]}, "f": {"$first": "$r"}, "l": {"$last": "$pad"}},
            {"_id": {"r": "$r", "k": "$k"}, "c": {"$sum": 1}, "set": {"$addToSet": "$n"}},
        ]
        for group in groups:
            streamed = list(coll.aggregate([{"$group": group}]))
            # A $skip of nothing keeps the group off the streamed read.
            whole = list(coll.aggregate([{"$skip": 0}, {"$group": group}]))
            assert streamed == whole, group
        spill_dir = data_dir / "_spill"
        assert spill_dir.is_dir()
        assert list(spill_dir.iterdir()) == []
        client.close()
    finally:
        daemon.stop()


def spill_files(data_dir):
    spill_dir = data_dir / "_spill"
    return sorted(p.name for p in spill_dir.iterdir()) if spill_dir.is_dir() else []


def test_spilled_sort_streams_to_its_cursor(tmp_path, monkeypatch):
    # A budget of a few documents: every unlimited sort spills, and its
    # cursor reads the merge as getMore asks.
    monkeypatch.setenv("MORVALEN_SPILL_BUDGET", "2K")
    data_dir = tmp_path / "data"
    daemon = Daemon(data_dir)
    try:
        client = daemon.client()
        coll = client.spill.s
        rng = random.Random(11)
        values = [1, 1.0, 2, 2.5, -3, "a", "B", "b", None, True, [3, 1], [], {"x": 1}, 2 ** 40]
        docs = []
        for i in range(700):
            d = {"_id": i, "b": rng.randrange(4), "pad": "y" * (i % 40)}
            if rng.random() < 0.9:
                d["a"] = rng.choice(values)
            docs.append(d)
        coll.insert_many(docs)
        sorts = [[("a", 1)], [("a", -1)], [("a", 1), ("b", -1)], [("b", 1), ("a", 1)],
                 [("pad", -1)]]
        cases = [  # (filter, projection, skip, batch size, collation)
            ({}, None, 0, 0, None),
            ({}, None, 0, 7, None),
            ({"b": {"$gte": 1}}, None, 3, 50, None),
            ({}, {"a": 1, "b": 1}, 0, 101, None),
            ({}, {"pad": 0}, 650, 20, None),
            ({}, None, 0, 700, None),
            ({}, None, 0, 1, {"locale": "en", "strength": 2}),
            # Skipped documents are read past as the stream goes.
            ({}, None, 699, 0, None),
            ({}, None, 700, 2, None),
            ({}, {"b": 1}, 10 ** 6, 0, None),
            ({"b": {"$gt": 9}}, None, 5, 3, None),
            # Projections with operators are applied as the stream goes.
            ({}, {"a": {"$slice": 1}, "b": 1}, 0, 9, None),
            ({}, {"a": {"$elemMatch": {"$gt": 1}}}, 0, 5, None),
            ({"b": {"$lt": 3}}, {"c": {"$add": ["$b", 1]}, "a": 1}, 2, 13, None),
        ]
        for sort in sorts:
            for flt, proj, skip, batch, collation in cases:
                def run(limit):
                    cur = coll.find(flt, proj, skip=skip, batch_size=batch, collation=collation)
                    cur = cur.sort(sort)
                    return list(cur.limit(limit)) if limit else list(cur)
                # Under a limit the sort keeps a bounded heap and never spills.
                assert run(0) == run(10 ** 6), (sort, flt, proj, skip, batch, collation)
        assert spill_files(data_dir) == []

        # A projection that fails on a later document fails the read as the
        # held read does, wherever in the batches that document falls.
        failing = {"q": {"$toInt": {"$cond": [{"$lt": ["$_id", 650]}, "1", "$pad"]}}}
        for sort in sorts:
            for batch in (0, 3):
                errors = []
                for limit in (0, 10 ** 6):
                    cur = coll.find({}, failing, batch_size=batch).sort(sort)
                    with pytest.raises(pymongo.errors.OperationFailure) as err:
                        list(cur.limit(limit) if limit else cur)
                    errors.append((err.value.code, str(err.value.details.get("errmsg"))))
                assert errors[0] == errors[1], (sort, batch)
                assert spill_files(data_dir) == []

        # Files stay while the cursor is open, and go when it is killed,
        # when it is read to its end, or when the operation fails.
        cur = coll.find({}).sort("a", 1).batch_size(5)
        first = [next(cur) for _ in range(5)]
        assert first and spill_files(data_dir) != []
        cur.close()
        assert spill_files(data_dir) == []
        cur = coll.find({}).sort("a", -1).batch_size(5)
        assert len(list(cur)) == 700
        assert spill_files(data_dir) == []
        with pytest.raises(pymongo.errors.OperationFailure):
            list(coll.find({"$expr": {"$divide": [1, {"$subtract": ["$b", 3]}]}}).sort("a", 1))
        assert spill_files(data_dir) == []
        client.close()
    finally:
        daemon.stop()


def test_pipeline_sort_and_group_after_other_stages_spill(tmp_path, monkeypatch):
    # With a budget of a few documents each $sort and $group below spills;
    # a leading {$skip: 0} keeps the same pipeline on the path that holds
    # everything in memory, which is the reference.
    monkeypatch.setenv("MORVALEN_SPILL_BUDGET", "2K")
    data_dir = tmp_path / "data"
    daemon = Daemon(data_dir)
    try:
        client = daemon.client()
        coll = client.spill.p
        rng = random.Random(17)
        values = [1, 1.0, 2, 2.5, -3, "a", "B", "b", None, True, [3, 1], {"x": 1}, 2 ** 40]
        docs = []
        for i in range(600):
            d = {"_id": i, "r": rng.randrange(30), "n": rng.choice([1, 2.5, -4, None, "s"]),
                 "arr": [rng.randrange(5) for _ in range(i % 3)], "pad": "z" * (i % 25)}
            if rng.random() < 0.9:
                d["k"] = rng.choice(values)
            docs.append(d)
        coll.insert_many(docs)
        group = {"_id": "$k", "s": {"$sum": "$n"}, "a": {"$avg": "$n"}, "p": {"$push": "$_id"}}
        pipelines = [
            [{"$sort": {"k": 1}}],
            [{"$sort": {"k": -1, "r": 1}}],
            [{"$addFields": {"c": {"$multiply": ["$r", -1]}}}, {"$sort": {"c": 1, "_id": -1}}],
            [{"$unwind": "$arr"}, {"$sort": {"arr": -1}}],
            [{"$project": {"k": 1, "r": 1}}, {"$sort": {"k": 1, "r": -1}}],
            [{"$match": {"r": {"$gte": 5}}}, {"$sort": {"pad": -1}}, {"$limit": 7}],
            [{"$sort": {"r": 1}}, {"$project": {"_id": 1, "r": 1}}],
            [{"$set": {"n2": "$n"}}, {"$group": group}],
            [{"$unwind": "$arr"}, {"$group": {"_id": "$arr", "c": {"$sum": 1}, "a": {"$avg": "$r"}}}],
            [{"$match": {"r": {"$lt": 20}}}, {"$group": group}, {"$sort": {"_id": 1}}],
            [{"$replaceWith": {"k": "$k", "r": "$r"}}, {"$group": {"_id": "$r", "f": {"$first": "$k"},
                                                                   "l": {"$last": "$k"}}}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}, {"$limit": 5}],
            # The stages after a spilled sort or group run over its stream.
            [{"$sort": {"r": 1}}, {"$skip": 10}, {"$limit": 20}],
            [{"$sort": {"r": -1}}, {"$skip": 590}],
            [{"$sort": {"r": -1}}, {"$skip": 1000}],
            [{"$sort": {"k": 1}}, {"$limit": 700}],
            [{"$sort": {"r": 1}}, {"$unwind": "$arr"}, {"$addFields": {"t": {"$add": ["$arr", "$r"]}}},
             {"$unset": "pad"}, {"$match": {"t": {"$gt": 3}}}],
            [{"$sort": {"pad": 1}}, {"$replaceWith": {"r": "$r", "k": "$k"}},
             {"$match": {"k": {"$type": "number"}}}, {"$skip": 3}],
            [{"$sort": {"r": 1}}, {"$redact": {"$cond": [{"$eq": ["$r", 4]}, "$$PRUNE", "$$KEEP"]}},
             {"$set": {"r": "$$REMOVE"}}],
            [{"$sort": {"k": 1}}, {"$limit": 50}, {"$sort": {"r": -1, "_id": 1}}],
            # A second blocking stage spills in turn.
            [{"$sort": {"k": -1}}, {"$group": {"_id": "$r", "f": {"$first": "$k"},
                                               "l": {"$last": "$_id"}}}],
            [{"$group": group}, {"$sort": {"s": -1, "_id": 1}}, {"$limit": 5}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}, {"$sort": {"r": 1, "_id": -1}},
             {"$project": {"r": 1}}],
            [{"$sort": {"pad": -1}}, {"$group": {"_id": "$r", "p": {"$push": "$_id"}}},
             {"$sort": {"_id": -1}}, {"$skip": 2}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}},
             {"$group": {"_id": "$r", "c": {"$sum": 1}}}],
            # Then a stage that takes a list: the stream is read back for it.
            [{"$sort": {"r": 1}}, {"$addFields": {"c": 1}}, {"$count": "n"}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}, {"$sortByCount": "$r"}],
            [{"$sort": {"r": 1}}, {"$limit": 40}, {"$facet": {"a": [{"$count": "n"}],
                                                               "b": [{"$skip": 38}]}}],
        ]
        for stages in pipelines:
            for batch in (None, 0, 3):
                opts = {} if batch is None else {"batchSize": batch}
                got = list(coll.aggregate(stages, **opts))
                want = list(coll.aggregate([{"$skip": 0}] + stages, **opts))
                assert got == want, (stages, batch)
        # $match inside the pipeline sees the collation; $sort does not.
        folded = [{"$addFields": {"t": "$k"}}, {"$match": {"t": "b"}}, {"$sort": {"r": -1}}]
        collation = {"locale": "en", "strength": 2}
        assert list(coll.aggregate(folded, collation=collation)) == \
            list(coll.aggregate([{"$skip": 0}] + folded, collation=collation))
        assert spill_files(data_dir) == []

        # A sort ending the pipeline is read from its files by the cursor:
        # they stay while it is open, and go when it is killed or read out.
        cur = coll.aggregate([{"$addFields": {"c": 1}}, {"$sort": {"k": 1}}], batchSize=4)
        assert [next(cur) for _ in range(4)] and spill_files(data_dir) != []
        cur.close()
        assert spill_files(data_dir) == []
        assert len(list(coll.aggregate([{"$sort": {"r": -1}}], batchSize=4))) == 600
        assert spill_files(data_dir) == []
        # So is a group ending the pipeline whose groups went to files.
        by_id = [{"$set": {"c": 1}}, {"$group": {"_id": "$_id", "r": {"$first": "$r"}}}]
        cur = coll.aggregate(by_id, batchSize=4)
        assert [next(cur) for _ in range(4)] and spill_files(data_dir) != []
        cur.close()
        assert spill_files(data_dir) == []
        assert len(list(coll.aggregate(by_id, batchSize=7))) == 600
        assert spill_files(data_dir) == []

        # A stage that fails on a later document reports what the held
        # pipeline reports, and leaves no file behind.
        failing = [
            [{"$addFields": {"q": {"$divide": [1, {"$subtract": ["$_id", 500]}]}}},
             {"$sort": {"q": 1}}],
            [{"$set": {"x": 1}}, {"$group": {"_id": "$k",
                                             "q": {"$sum": {"$divide": [1, {"$subtract": ["$_id", 500]}]}}}}],
            [{"$project": {"q": {"$toInt": {"$cond": [{"$lt": ["$_id", 550]}, "1", "x"]}}}},
             {"$sort": {"q": 1}}],
            # Failing after the spilled stage: as the cursor reads, or while a
            # second blocking stage takes the stream.
            [{"$sort": {"_id": 1}},
             {"$project": {"q": {"$toInt": {"$cond": [{"$lt": ["$_id", 550]}, "1", "x"]}}}}],
            [{"$sort": {"_id": -1}}, {"$skip": 20},
             {"$addFields": {"q": {"$divide": [1, {"$subtract": ["$_id", 30]}]}}}],
            [{"$sort": {"r": 1}},
             {"$set": {"q": {"$divide": [1, {"$subtract": ["$_id", 500]}]}}},
             {"$group": {"_id": "$q"}}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}},
             {"$project": {"q": {"$toInt": {"$cond": [{"$lt": ["$_id", 550]}, "1", "x"]}}}},
             {"$sort": {"q": 1}}],
            [{"$sort": {"r": 1}},
             {"$group": {"_id": "$k", "q": {"$sum": {"$divide": [1, {"$subtract": ["$_id", 500]}]}}}}],
        ]
        for stages in failing:
            for batch in (None, 2):
                opts = {} if batch is None else {"batchSize": batch}
                errors = []
                for prefix in ([], [{"$skip": 0}]):
                    with pytest.raises(pymongo.errors.OperationFailure) as err:
                        list(coll.aggregate(prefix + stages, **opts))
                    errors.append((err.value.code, str(err.value.details.get("errmsg"))))
                assert errors[0] == errors[1], (stages, batch)
                assert spill_files(data_dir) == []

        # Files of a streamed pipeline stay while its cursor is open, and go
        # when it is killed or read to its end.
        for stages in ([{"$sort": {"k": 1}}, {"$project": {"k": 1}}],
                       [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}, {"$sort": {"r": 1}},
                        {"$skip": 3}],
                       [{"$sort": {"r": 1}}, {"$limit": 300}]):
            cur = coll.aggregate(stages, batchSize=4)
            assert [next(cur) for _ in range(4)] and spill_files(data_dir) != [], stages
            cur.close()
            assert spill_files(data_dir) == [], stages
            assert list(coll.aggregate(stages, batchSize=5)) == \
                list(coll.aggregate([{"$skip": 0}] + stages)), stages
            assert spill_files(data_dir) == [], stages
        client.close()
    finally:
        daemon.stop()


def test_spilled_cursors_read_concurrently(tmp_path, monkeypatch):
    # getMores of spilled cursors read their files without holding up other
    # cursors: many read at once, two getMores on one cursor never hand out
    # a document twice, and a kill during reads ends the cursor and removes
    # its files.
    monkeypatch.setenv("MORVALEN_SPILL_BUDGET", "2K")
    data_dir = tmp_path / "data"
    daemon = Daemon(data_dir)
    try:
        client = daemon.client()
        db = client.spill
        rng = random.Random(23)
        db.q.insert_many([{"_id": i, "r": rng.randrange(50), "pad": "q" * (i % 20)}
                          for i in range(500)])
        pipelines = [
            [{"$sort": {"r": 1}}],
            [{"$sort": {"r": -1}}, {"$project": {"r": 1}}],
            [{"$group": {"_id": "$_id", "r": {"$first": "$r"}}}, {"$sort": {"r": 1, "_id": 1}}],
        ]
        wanted = [list(db.q.aggregate([{"$skip": 0}] + p)) for p in pipelines]
        failures = []

        def read(i):
            try:
                for _ in range(3):
                    got = list(db.q.aggregate(pipelines[i % 3], batchSize=3))
                    if got != wanted[i % 3]:
                        failures.append(("differs", i))
            except Exception as exc:  # noqa: BLE001 - reported below
                failures.append((repr(exc), i))

        threads = [threading.Thread(target=read, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert failures == []
        assert spill_files(data_dir) == []

        # Two readers of one cursor: each batch goes to one of them, whole.
        def open_cursor():
            reply = db.command("aggregate", "q", pipeline=pipelines[0], cursor={"batchSize": 0})
            assert reply["cursor"]["firstBatch"] == []
            return reply["cursor"]["id"]

        cid = open_cursor()
        batches = []
        refused = []
        done = threading.Event()

        def pull():
            while not done.is_set():
                try:
                    reply = db.command(SON([("getMore", cid), ("collection", "q"),
                                            ("batchSize", 7)]))
                except pymongo.errors.OperationFailure as exc:
                    if exc.code == 292:  # the other reader has it
                        refused.append(exc.code)
                        continue
                    if exc.code == 43:  # the other reader ended it
                        return
                    raise
                batches.append(reply["cursor"]["nextBatch"])
                if reply["cursor"]["id"] == 0:
                    done.set()

        readers = [threading.Thread(target=pull) for _ in range(2)]
        for t in readers:
            t.start()
        for t in readers:
            t.join(120)
        got = sorted(d["_id"] for batch in batches for d in batch)
        assert got == list(range(500))
        for batch in batches:
            ids = [d["_id"] for d in batch]
            # Each batch is a run of the sorted answer.
            position = [d["_id"] for d in wanted[0]].index(ids[0]) if ids else 0
            assert ids == [d["_id"] for d in wanted[0]][position:position + len(ids)]
        assert spill_files(data_dir) == []

        # A kill while another connection keeps reading the cursor.
        cid = open_cursor()
        outcome = []

        def read_until_gone():
            for _ in range(1000):
                try:
                    reply = db.command(SON([("getMore", cid), ("collection", "q"),
                                            ("batchSize", 1)]))
                except pymongo.errors.OperationFailure as exc:
                    outcome.append(exc.code)
                    return
                if reply["cursor"]["id"] == 0:
                    outcome.append("exhausted")
                    return
            outcome.append("still open")

        reader = threading.Thread(target=read_until_gone)
        reader.start()
        time.sleep(0.05)
        killed = db.command("killCursors", "q", cursors=[cid])
        reader.join(120)
        assert outcome in ([43], ["exhausted"]), outcome
        if outcome == [43]:
            assert killed["cursorsKilled"] == [cid]
        assert spill_files(data_dir) == []
        client.close()
    finally:
        daemon.stop()
