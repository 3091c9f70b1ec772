"""delete_many over a collection with many kinds of index, through pymongo:
after each delete every index holds exactly the entries a build over the
surviving documents gives, whichever index found the matches and however
their entries lie (long runs of one key value, lone entries, several
entries of one document), and the collection's statistics agree with the
build's."""

import pytest
from pymongo import ASCENDING, DESCENDING
from pymongo.errors import DuplicateKeyError

SERVER_DIR = "delete_many_indexes"
DB_PREFIX = "dmi_"

DOCS_N = 4000


def make_doc(i):
    doc = {
        "_id": i,
        "n": i,
        # Few values: each value's entries lie in long runs.
        "k": i % 7,
        # Runs of five neighbouring records share a value.
        "g": (i // 5) % 40,
        # Spread: a range of it names records far apart.
        "r": (i * 7919) % 1000,
        # Every other document holds an array: its entries come from the
        # decoded document, its neighbours' from the stored bytes.
        "tags": [i % 3, 10 + i % 5] if i % 2 else 10 + i % 3,
        "u": f"u{i}",
        "p": i % 11,
        "a": {"x": i % 13},
    }
    if i % 4 == 0:
        doc["s"] = i % 9
    return doc


# (name, key, options)
INDEXES = [
    ("k_1", [("k", ASCENDING)], {}),
    ("g_1_n_-1", [("g", ASCENDING), ("n", DESCENDING)], {}),
    ("r_-1", [("r", DESCENDING)], {}),
    ("tags_1", [("tags", ASCENDING)], {}),
    ("s_sparse", [("s", ASCENDING)], {"sparse": True}),
    ("p_partial", [("p", ASCENDING)], {"partialFilterExpression": {"n": {"$gt": 1500}}}),
    ("u_unique", [("u", ASCENDING)], {"unique": True}),
    ("a_x_1", [("a.x", ASCENDING)], {}),
]

# Indexes on top-level fields alone, none partial: their entries (and a
# unique index's claims) are read from the stored bytes; the others' from
# the decoded document (every index's, for a document whose bytes one of
# the first kind cannot read its entry from).
TOP_LEVEL = ["k_1", "g_1_n_-1", "r_-1", "tags_1", "s_sparse"]

# Applied in turn to one collection: (filter, the documents it matches).
DELETES = [
    ({"g": {"$gte": 0, "$lt": 20}}, lambda d: d["g"] < 20),
    ({"k": {"$in": [1, 4]}}, lambda d: d["k"] in (1, 4)),
    ({"r": {"$lt": 150}}, lambda d: d["r"] < 150),
    ({"tags": 11}, lambda d: 11 in d["tags"] if isinstance(d["tags"], list) else d["tags"] == 11),
    ({"n": {"$mod": [9, 2]}}, lambda d: d["n"] % 9 == 2),
    ({"a.x": {"$gte": 3, "$lte": 4}}, lambda d: 3 <= d["a"]["x"] <= 4),
    ({"_id": {"$gte": 3000, "$lt": 3600}}, lambda d: 3000 <= d["_id"] < 3600),
    ({"s": {"$gte": 2}}, lambda d: d.get("s", -1) >= 2),
]


def create_indexes(coll, names):
    for name, key, options in INDEXES:
        if name in names:
            coll.create_index(key, name=name, **options)


def served(coll, name):
    """The _ids a full scan of the named index returns, in index order, and
    what its plan says of multikey paths."""
    ids = [d["_id"] for d in coll.find({}, {"_id": 1}).hint(name)]
    plan = str(coll.find({}).hint(name).explain()["queryPlanner"]["winningPlan"])
    return ids, "'isMultiKey': True" in plan


@pytest.mark.parametrize("names", [[name for name, _, _ in INDEXES], TOP_LEVEL,
                                   [*TOP_LEVEL, "u_unique"]],
                         ids=["every_kind", "top_level", "top_level_unique"])
def test_indexes_after_deletes(db, names):
    coll = db.d
    create_indexes(coll, names)
    left = [make_doc(i) for i in range(DOCS_N)]
    coll.insert_many(left)
    for round_, (flt, matches) in enumerate(DELETES):
        gone = [d for d in left if matches(d)]
        left = [d for d in left if not matches(d)]
        assert coll.delete_many(flt).deleted_count == len(gone), flt
        assert coll.count_documents({}) == len(left), flt
        rebuilt = db[f"rebuilt{round_}"]
        if left:
            rebuilt.insert_many(left)
        create_indexes(rebuilt, names)
        for name in names:
            assert served(coll, name) == served(rebuilt, name), (flt, name)
        # The statistics count every stored entry, those a read through the
        # index would pass over (an entry left behind names no document) too.
        stats, want = (db.command("collStats", c.name) for c in (coll, rebuilt))
        for field in ("count", "size", "nindexes", "indexSizes"):
            assert stats[field] == want[field], (flt, field)
        rebuilt.drop()
    if "u_unique" in names:
        # The unique values of removed documents are free again.
        coll.insert_one({"_id": "again", "u": "u0"})
        assert coll.count_documents({"u": "u0"}) == 1
        # A kept document's is not.
        with pytest.raises(DuplicateKeyError):
            coll.insert_one({"_id": "dup", "u": left[0]["u"]})
