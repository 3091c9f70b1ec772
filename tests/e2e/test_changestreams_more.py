"""Change streams through pymongo and hand-built commands: events that a
stream must deliver once each, whatever their size and however the stream
is opened or resumed."""
import time

import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")

from conftest import next_events  # noqa: E402

AWAIT_MS = 100
# Just under 9 MiB: two such events do not fit one batch, and six of them
# are more than one reply may carry.
BIG = 9 * 1024 * 1024
BIG_EVENTS = 6


def _big_inserts(coll):
    for i in range(BIG_EVENTS):
        coll.insert_one({"_id": i, "pad": "x" * BIG})


@pytest.mark.parametrize("opened", ["before", "at_operation_time"])
def test_events_larger_than_a_reply_together_all_arrive(daemon, opened):
    """A getMore, or the aggregate that opens the stream, whose events add
    up to more than one reply may carry hands them out over several
    batches; none of them is lost."""
    client = daemon.client()
    try:
        coll = client.shop.big
        coll.insert_one({"_id": "start"})
        # Just after the last write so far.
        last = client.shop.command("ping")["operationTime"]
        start = bson.Timestamp(last.time, last.inc + 1)
        if opened == "before":
            stream = coll.watch(max_await_time_ms=AWAIT_MS)
            _big_inserts(coll)
        else:
            _big_inserts(coll)
            stream = coll.watch(start_at_operation_time=start, max_await_time_ms=AWAIT_MS)
        with stream:
            events = next_events(stream, BIG_EVENTS)
        keys = [e["documentKey"]["_id"] for e in events]
        assert keys == list(range(BIG_EVENTS))
        assert all(len(e["fullDocument"]["pad"]) == BIG for e in events)
    finally:
        client.close()


# Oplog retention in seconds: long enough that a stream reads an entry before
# it goes, short enough for a sweep to take the entries the stream has read.
RETENTION = 3


def _aborted_insert(client, coll, key):
    with client.start_session() as session:
        session.start_transaction()
        coll.insert_one({"_id": key}, session=session)
        session.abort_transaction()


def test_rolled_back_numbers_are_not_lost_history(tmp_path):
    """Numbers that an aborted transaction took are never written. A stream
    positioned before them, or resumed from there once a sweep has removed
    the entries it read, goes on with the next write: only removed entries
    are lost history."""
    from conftest import Daemon

    server = Daemon(tmp_path / "data", "--oplog-retention-seconds", str(RETENTION))
    client = server.client()
    try:
        coll = client.shop.orders
        # A fresh store: the first numbers are the aborted transaction's.
        with coll.watch(max_await_time_ms=AWAIT_MS) as stream:
            _aborted_insert(client, coll, "aborted")
            coll.insert_one({"_id": "kept"})
            assert [e["documentKey"]["_id"] for e in next_events(stream, 1)] == ["kept"]
            token = stream.resume_token
        # Entry times are whole seconds and an entry goes once it is more
        # than RETENTION seconds old: "kept", stamped at second t, is older
        # only from second t + RETENTION + 1 on, which may be up to a whole
        # second past RETENTION from now.
        time.sleep(RETENTION + 1.5)
        _aborted_insert(client, coll, "aborted again")
        coll.insert_one({"_id": "later"})
        # Everything up to "kept" is past its retention (this sweep or the
        # pruner's own may take it); "later" stays.
        client.admin.command("morvalenAdmin.pruneOplog")
        assert client.local["oplog.rs"].find_one({"o._id": "kept"}) is None
        with coll.watch(resume_after=token, max_await_time_ms=AWAIT_MS) as stream:
            assert [e["documentKey"]["_id"] for e in next_events(stream, 1)] == ["later"]
    finally:
        client.close()
        assert server.stop() == 0
