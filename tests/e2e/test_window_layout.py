"""$setWindowFields through pymongo against morvald: ranks, running sums
and sliding averages per partition, checked against the same functions
computed here, over ties, missing sort keys and partition values, values
that are not numbers, and documents of many fields; the stages after it
read the documents it wrote in full."""
import pytest

pymongo = pytest.importorskip("pymongo")

SERVER_DIR = "window_layout"
DB_PREFIX = "wlay_"


def make_docs():
    docs = []
    for i in range(300):
        d = {"_id": i}
        if i % 7:
            d["p"] = i % 4
        if i % 11:
            d["x"] = (i * 37) % 50  # ties: 300 documents, 50 keys
        if i % 5 == 0:
            d["v"] = "text"
        elif i % 13:
            d["v"] = i % 10
        # Some documents carry many fields, enough to be looked up by hash.
        for f in range((i % 3) * 12):
            d["f%d" % f] = f
        d["last"] = -i
        docs.append(d)
    return docs


def expected(docs):
    parts = {}
    for d in docs:
        parts.setdefault(d.get("p"), []).append(d)
    out = []
    for group in parts.values():
        # Stable by the sort key, a missing one first (as null).
        ordered = sorted(group, key=lambda d: (0, 0) if "x" not in d else (1, d["x"]))
        total = 0
        rank = 0
        for s, d in enumerate(ordered):
            if s == 0 or ordered[s - 1].get("x") != d.get("x") or \
                    ("x" in ordered[s - 1]) != ("x" in d):
                rank = s + 1
            v = d.get("v")
            if isinstance(v, int):
                total += v
            frame = [e.get("v") for e in ordered[max(0, s - 10):s + 1]]
            nums = [v for v in frame if isinstance(v, int)]
            row = dict(d)
            row.update(r=rank, s=total, a=(sum(nums) / len(nums)) if nums else None)
            out.append(row)
    return out


@pytest.mark.parametrize("after", [
    [],
    [{"$match": {"r": {"$lte": 3}}}],
    [{"$match": {"last": {"$lt": -100}, "f5": 5}}],
    [{"$project": {"r": 1, "s": 1, "a": 1, "last": 1, "f20": 1}}],
])
def test_window_outputs_match_the_functions(db, after):
    docs = make_docs()
    db.d.insert_many(docs)
    stage = {"$setWindowFields": {
        "partitionBy": "$p", "sortBy": {"x": 1},
        "output": {"r": {"$rank": {}},
                   "s": {"$sum": "$v", "window": {"documents": ["unbounded", "current"]}},
                   "a": {"$avg": "$v", "window": {"documents": [-10, 0]}}}}}
    got = list(db.d.aggregate([stage] + after))
    want = expected(docs)
    for st in after:
        if "$match" in st:
            m = st["$match"]
            want = [w for w in want if all(
                (w.get(k) is not None and w[k] <= c["$lte"]) if isinstance(c, dict) and "$lte" in c
                else (w.get(k) is not None and w[k] < c["$lt"]) if isinstance(c, dict)
                else w.get(k) == c for k, c in m.items())]
        if "$project" in st:
            keep = {"_id", *st["$project"]}
            want = [{k: v for k, v in w.items() if k in keep} for w in want]
    assert got == want
    # Field order too: the outputs follow the stored fields.
    assert [list(g) for g in got] == [list(w) for w in want]


# Each stage once as the pipeline's first stage, read from the stored
# documents, and once behind a $set and $unset that change nothing, so
# that it runs over decoded documents: both must answer alike, documents,
# field order and errors.
@pytest.mark.parametrize("spec", [
    {"partitionBy": "$p", "sortBy": {"x": -1, "v": 1},
     "output": {"d": {"$denseRank": {}}, "n": {"$documentNumber": {}},
                "m": {"$max": "$v", "window": {"documents": [-2, 2]}},
                "lo": {"$min": "$x", "window": {"documents": ["current", "unbounded"]}}}},
    # Outputs named as stored fields take their place; `last` holds no
    # number, so its sum is 0.
    {"sortBy": {"last": 1},
     "output": {"v": {"$sum": "$x", "window": {"documents": [-3, 0]}},
                "x": {"$rank": {}}, "_id": {"$last": "$_id"}}},
    {"partitionBy": "$v", "output": {"c": {"$sum": 1}, "f": {"$first": "$f3"}}},
    {"partitionBy": "$p.q", "sortBy": {"x": 1}, "output": {"r": {"$rank": {}}}},
    {"sortBy": {"x": 1}, "output": {"s": {"$sum": "$x", "window": {"range": [-2, 0]}}}},
    # A window that cannot be read: both refuse it alike.
    {"sortBy": {"x": 1}, "output": {"s": {"$sum": "$v", "window": {"documents": [0]}}}},
])
def test_stored_and_decoded_runs_agree(db, spec):
    db.d.insert_many(make_docs())
    noop = [{"$set": {"zz": 1}}, {"$unset": "zz"}]
    first = next(iter(spec["output"]))

    def answer(pipeline):
        try:
            return [list(d.items()) for d in db.d.aggregate(pipeline)]
        except pymongo.errors.OperationFailure as e:
            return (e.code, str(e))

    # A filter on a stored field, then one on an output alone, which the
    # stored run applies as it writes the documents out.
    for after in ([{"$match": {"_id": {"$gte": 0}}}],
                  [{"$match": {"$or": [{first: {"$lte": 2}}, {first: None}]}},
                   {"$limit": 40}]):
        stored = answer([{"$setWindowFields": spec}] + after)
        decoded = answer(noop + [{"$setWindowFields": spec}] + after)
        assert stored == decoded, after
