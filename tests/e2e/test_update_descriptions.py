"""The updateDescription of change events for the common update shapes, as
a change stream through pymongo shows it, with retryable writes on."""

import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")

from bson.son import SON  # noqa: E402

from conftest import next_events  # noqa: E402

AWAIT_MS = 100

# (stored document, update, expected updatedFields as (name, value) pairs in
# their order, removedFields, truncatedArrays)
CASES = [
    ({"name": "u", "score": 5, "tags": ["a", "b"], "text": "x" * 40},
     {"$set": {"score": 6}}, [("score", 6)], [], []),
    ({"a": 1}, {"$set": {"b": 2}}, [("b", 2)], [], []),
    # New and changed fields come in the byte order of their names.
    ({"z": 1, "b": 1, "m": 1}, SON([("$set", SON([("z", 2), ("b", 2), ("a", 3)])),
                                    ("$unset", {"m": ""})]),
     [("a", 3), ("b", 2), ("z", 2)], ["m"], []),
    ({"a": {"b": 1, "c": 1}, "d": [1, 2]}, {"$set": {"a.b": 2}, "$unset": {"a.c": ""}},
     [("a.b", 2)], ["a.c"], []),
    ({"arr": [1, 2, 3]}, {"$set": {"arr.1": 9}}, [("arr.1", 9)], [], []),
    ({"arr": [{"b": 1}, {"b": 2}]}, {"$set": {"arr.1.b": 5}}, [("arr.1.b", 5)], [], []),
    ({"arr": [1]}, {"$set": {"arr.3": 4}}, [("arr.3", 4)], [], []),
    ({}, {"$inc": {"n": 1, "sub.k": 2}}, [("n", 1), ("sub", {"k": 2})], [], []),
    # An equal value of another kind is a change; the same value is not.
    ({"k": 1.0, "s": "x"}, {"$set": {"k": 1, "s": "x"}}, [("k", 1)], [], []),
    ({"a": {"b": 1}}, {"$set": {"a": [1, 2]}}, [("a", [1, 2])], [], []),
    ({"a": [1, 2, 3]}, {"$set": {"a": [1, 2]}}, [("a", [1, 2])], [], []),
    ({"a": [1, 2, 3]}, {"$pop": {"a": 1}}, [("a", [1, 2])], [], []),
    ({"a": [1, 2]}, {"$push": {"a": 3}}, [("a.2", 3)], [], []),
    # A push that makes a new element past the end beside a set of another
    # element: the description must still rebuild the array.
    ({"n": [3, 2, 3]}, SON([("$push", {"n.3": None}), ("$set", {"n.0": 1.5})]),
     [("n", [1.5, 2, 3, [None]])], [], []),
]


def test_update_descriptions_of_common_shapes(daemon):
    client = daemon.client()
    try:
        coll = client.get_database("descs").get_collection(
            "docs", codec_options=bson.codec_options.CodecOptions(document_class=SON))
        for i, (stored, _, _, _, _) in enumerate(CASES):
            coll.insert_one(dict(stored, _id=i))
        with coll.watch(max_await_time_ms=AWAIT_MS) as stream:
            for i, (_, update, _, _, _) in enumerate(CASES):
                assert coll.update_one({"_id": i}, update).modified_count == 1
            # An update that changes nothing is not an event.
            assert coll.update_one({"_id": 0}, {"$unset": {"missing": ""}}).modified_count == 0
            coll.insert_one({"_id": "end"})
            events = next_events(stream, len(CASES) + 1)
    finally:
        client.close()

    assert events[-1]["operationType"] == "insert"
    for (stored, update, fields, removed, truncated), event in zip(CASES, events):
        assert event["operationType"] == "update", (stored, update)
        desc = event["updateDescription"]
        assert list(desc.items())[:3] == [
            ("updatedFields", SON(fields)), ("removedFields", removed),
            ("truncatedArrays", truncated)], (stored, update, desc)
        assert list(desc["updatedFields"].items()) == fields, (stored, update, desc)
