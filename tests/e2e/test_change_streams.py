"""Change streams through pymongo: every event kind with its key order,
resume tokens, the full-document modes and the end of a stream."""
import time

import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")

from pymongo.errors import OperationFailure  # noqa: E402

from conftest import next_events  # noqa: E402

AWAIT_MS = 100
WAIT_SECONDS = 20.0


def _token_fields(token):
    assert list(token) == ["_data"]
    inner = bson.BSON(bytes.fromhex(token["_data"])).decode()
    return inner


def _imaged_and_plain(db):
    """`db` with {_id: 1, a: 1} in "plain" and in "imaged", a collection that
    keeps pre- and post-images."""
    db.create_collection("imaged", changeStreamPreAndPostImages={"enabled": True})
    db.imaged.insert_one({"_id": 1, "a": 1})
    db.plain.insert_one({"_id": 1, "a": 1})
    return db


def test_collection_stream_events_and_key_order(daemon):
    client = daemon.client()
    try:
        coll = client.shop.orders
        coll.insert_one({"_id": 0})
        with coll.watch(max_await_time_ms=AWAIT_MS) as stream:
            coll.insert_one({"_id": 1, "a": 1})
            coll.update_one({"_id": 1}, {"$set": {"a": 2}, "$unset": {"gone": ""}})
            coll.replace_one({"_id": 1}, {"b": 3})
            coll.delete_one({"_id": 1})
            coll.rename("done")
            events = next_events(stream, 6)
            assert stream.try_next() is None
            assert not stream.alive
    finally:
        client.close()

    assert [e["operationType"] for e in events] == [
        "insert", "update", "replace", "delete", "rename", "invalidate",
    ]
    insert, update, replace, delete, rename, invalidate = events
    assert list(insert) == [
        "_id", "operationType", "clusterTime", "wallTime", "fullDocument", "ns", "documentKey",
    ]
    assert insert["fullDocument"] == {"_id": 1, "a": 1}
    assert insert["ns"] == {"db": "shop", "coll": "orders"}
    assert insert["documentKey"] == {"_id": 1}
    assert list(update) == [
        "_id", "operationType", "clusterTime", "wallTime", "ns", "documentKey",
        "updateDescription",
    ]
    assert update["updateDescription"]["updatedFields"] == {"a": 2}
    assert list(replace) == [
        "_id", "operationType", "clusterTime", "wallTime", "fullDocument", "ns", "documentKey",
    ]
    assert replace["fullDocument"] == {"_id": 1, "b": 3}
    assert list(delete) == ["_id", "operationType", "clusterTime", "wallTime", "ns", "documentKey"]
    assert list(rename)[:2] == ["to", "_id"]
    assert rename["to"] == {"db": "shop", "coll": "done"}
    assert list(invalidate) == ["_id", "operationType", "clusterTime", "wallTime"]
    assert invalidate["clusterTime"] == rename["clusterTime"]

    tokens = [_token_fields(e["_id"]) for e in events]
    for inner in tokens[:5]:
        assert list(inner) == ["s", "t", "n", "k"]
    assert list(tokens[5]) == ["s", "t", "n", "k", "i"]
    assert tokens[0]["n"] == "shop.orders"
    assert tokens[0]["k"] == {"_id": 1}
    assert [t["s"] for t in tokens[:5]] == sorted({t["s"] for t in tokens[:5]})
    assert tokens[5]["s"] == tokens[4]["s"]


def test_drop_and_drop_database_end_their_streams(daemon):
    client = daemon.client()
    try:
        db = client.sales
        db.a.insert_one({"_id": 1})
        db.b.insert_one({"_id": 1})
        with db.a.watch(max_await_time_ms=AWAIT_MS) as coll_stream, db.watch(
            max_await_time_ms=AWAIT_MS
        ) as db_stream:
            db.a.drop()
            coll_events = next_events(coll_stream, 2)
            client.drop_database("sales")
            db_events = []
            deadline = time.monotonic() + WAIT_SECONDS
            while db_stream.alive and time.monotonic() < deadline:
                event = db_stream.try_next()
                if event is not None:
                    db_events.append(event)
    finally:
        client.close()

    assert [e["operationType"] for e in coll_events] == ["drop", "invalidate"]
    assert coll_events[0]["ns"] == {"db": "sales", "coll": "a"}
    types = [e["operationType"] for e in db_events]
    assert types[0] == "drop" and types[-2:] == ["dropDatabase", "invalidate"]
    assert set(types[:-2]) == {"drop"}
    assert db_events[-2]["ns"] == {"db": "sales"}


def test_resume_after_and_start_after(daemon):
    client = daemon.client()
    try:
        coll = client.shop.items
        coll.insert_one({"_id": 0})
        with coll.watch(max_await_time_ms=AWAIT_MS) as stream:
            for i in range(1, 4):
                coll.insert_one({"_id": i})
            first = next_events(stream, 1)[0]
        with coll.watch(resume_after=first["_id"], max_await_time_ms=AWAIT_MS) as resumed:
            rest = next_events(resumed, 2)
        assert [e["documentKey"]["_id"] for e in rest] == [2, 3]

        with coll.watch(max_await_time_ms=AWAIT_MS) as stream:
            coll.drop()
            invalidate = next_events(stream, 2)[1]
        assert invalidate["operationType"] == "invalidate"
        with pytest.raises(OperationFailure) as refused:
            coll.watch(resume_after=invalidate["_id"])
        assert refused.value.code == 260
        coll.insert_one({"_id": 9})
        with coll.watch(start_after=invalidate["_id"], max_await_time_ms=AWAIT_MS) as after:
            event = next_events(after, 1)[0]
        assert event["operationType"] == "insert"
        assert event["documentKey"] == {"_id": 9}
    finally:
        client.close()


def test_full_document_modes(daemon):
    client = daemon.client()
    try:
        db = _imaged_and_plain(client.modes)

        def update_event(coll, mode):
            with coll.watch(full_document=mode, max_await_time_ms=AWAIT_MS) as stream:
                coll.update_one({"_id": 1}, {"$inc": {"a": 1}})
                return next_events(stream, 1)[0]

        looked_up = update_event(db.plain, "updateLookup")
        assert looked_up["fullDocument"] == {"_id": 1, "a": 2}
        assert list(looked_up)[4] == "fullDocument"
        assert update_event(db.plain, "whenAvailable")["fullDocument"] is None
        assert update_event(db.imaged, "whenAvailable")["fullDocument"] == {"_id": 1, "a": 2}
        assert update_event(db.imaged, "required")["fullDocument"] == {"_id": 1, "a": 3}
        assert "fullDocument" not in update_event(db.plain, "default")

        with db.plain.watch(full_document="required", max_await_time_ms=AWAIT_MS) as stream:
            db.plain.update_one({"_id": 1}, {"$inc": {"a": 1}})
            with pytest.raises(OperationFailure) as failed:
                next_events(stream, 1)
        assert failed.value.code == 47
        assert "post-image" in str(failed.value)

        # The events before the failing one reach the client first, even
        # when one poll reads them all.
        cursor = _raw_stream(db, "plain", {"fullDocument": "required"})
        db.plain.insert_one({"_id": 7})
        db.plain.update_one({"_id": 1}, {"$inc": {"a": 1}})
        db.plain.insert_one({"_id": 8})
        (inserted,) = _raw_next(db, "plain", cursor)
        assert (inserted["operationType"], inserted["documentKey"]) == ("insert", {"_id": 7})
        with pytest.raises(OperationFailure) as failed:
            db.command("getMore", cursor, collection="plain", maxTimeMS=AWAIT_MS)
        assert failed.value.code == 47
    finally:
        client.close()


def _raw_stream(db, coll, options):
    reply = db.command(
        "aggregate", coll, pipeline=[{"$changeStream": options}], cursor={}
    )
    return reply["cursor"]["id"]


def _raw_next(db, coll, cursor_id):
    """Events of getMore calls until one arrives, or the error reply."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        reply = db.command("getMore", cursor_id, collection=coll, maxTimeMS=AWAIT_MS)
        batch = reply["cursor"]["nextBatch"]
        if batch:
            return batch
    raise AssertionError("no event arrived")


def test_before_change_modes_and_missing_pre_image(daemon):
    client = daemon.client()
    try:
        db = _imaged_and_plain(client.before)

        cursor = _raw_stream(db, "imaged", {"fullDocumentBeforeChange": "whenAvailable"})
        db.imaged.update_one({"_id": 1}, {"$set": {"a": 2}})
        event = _raw_next(db, "imaged", cursor)[0]
        assert event["fullDocumentBeforeChange"] == {"_id": 1, "a": 1}
        assert list(event)[-1] == "fullDocumentBeforeChange"

        cursor = _raw_stream(db, "imaged", {"fullDocumentBeforeChange": "required"})
        db.imaged.delete_one({"_id": 1})
        event = _raw_next(db, "imaged", cursor)[0]
        assert event["operationType"] == "delete"
        assert event["fullDocumentBeforeChange"] == {"_id": 1, "a": 2}

        cursor = _raw_stream(db, "plain", {"fullDocumentBeforeChange": "whenAvailable"})
        db.plain.update_one({"_id": 1}, {"$set": {"a": 2}})
        assert _raw_next(db, "plain", cursor)[0]["fullDocumentBeforeChange"] is None

        cursor = _raw_stream(db, "plain", {"fullDocumentBeforeChange": "required"})
        db.plain.insert_one({"_id": 2})
        inserted = _raw_next(db, "plain", cursor)[0]
        assert "fullDocumentBeforeChange" not in inserted
        db.plain.update_one({"_id": 1}, {"$set": {"a": 3}})
        with pytest.raises(OperationFailure) as failed:
            _raw_next(db, "plain", cursor)
        assert failed.value.code == 47
        assert failed.value.details["codeName"] == "NoMatchingDocument"
        assert "pre-image" in failed.value.details["errmsg"]
    finally:
        client.close()
