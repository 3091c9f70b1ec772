"""$out replaces its target as one step through pymongo against morvald:
the documents go straight into the target, never into a collection aside,
and a crash part-way leaves the old target or the new one, whole. A
leftover of an earlier release's $out goes at the next start. Servers are
stopped only through their own PIDs."""
import signal
import threading

import pytest

from conftest import Daemon

pymongo = pytest.importorskip("pymongo")

OLD = [{"_id": "old-%d" % i, "x": -i} for i in range(3)]
# Enough documents that the $out takes a while, so that the kills below
# land at different points of it.
NEW_COUNT = 20000


def _new_docs():
    return [{"_id": i, "x": i, "pad": "p" * 40} for i in range(NEW_COUNT)]


def _target_state(client):
    """"old", "new" or a description of what else the target holds."""
    ids = [d["_id"] for d in client.o.t.find({}, {"_id": 1})]
    if sorted(ids, key=str) == sorted((d["_id"] for d in OLD), key=str):
        return "old"
    if sorted(i for i in ids if isinstance(i, int)) == list(range(NEW_COUNT)) \
            and len(ids) == NEW_COUNT:
        return "new"
    return "mixed: %d documents" % len(ids)


def test_out_writes_each_document_once_into_its_target(daemon):
    client = daemon.client()
    try:
        client.o.c.insert_many([{"_id": i, "x": i} for i in range(5)])
        client.o.t.insert_many(OLD)
        client.o.t.create_index("x")
        assert list(client.o.c.aggregate([{"$set": {"y": 1}}, {"$out": "t"}])) == []
        assert sorted(d["_id"] for d in client.o.t.find()) == list(range(5))
        assert [i["name"] for i in client.o.t.list_indexes()] == ["_id_"]
        assert sorted(client.o.list_collection_names()) == ["c", "t"]
        # Nothing of the $out names another collection, and each document
        # of the new target was inserted once.
        text = repr(list(client.local["oplog.rs"].find({"ns": {"$regex": "^o\\."}})))
        text += repr(list(client.local["oplog.rs"].find({"o.applyOps": {"$exists": True}})))
        assert "tmp.agg_out" not in text
        assert text.count("'y': 1") == 5
    finally:
        client.close()


def test_a_crash_during_out_keeps_the_old_target_or_the_new_one(tmp_path):
    data = tmp_path / "data"
    first = Daemon(data)
    client = first.client()
    client.o.c.insert_many(_new_docs())
    client.o.t.insert_many(OLD)
    client.close()
    assert first.stop() == 0

    seen = []
    for round_no, pause in enumerate([0.0, 0.05, 0.2, 0.5]):
        # Every commit reaches the disk before it is acknowledged, so that
        # a step the server took before the kill is there after it.
        daemon = Daemon(data, "--sync-on-commit")
        client = daemon.client()
        # The previous round may have left the new target; each round
        # starts from the old one.
        if _target_state(client) != "old":
            client.o.t.drop()
            client.o.t.insert_many(OLD)
        done = threading.Event()

        def run_out(c=client):
            try:
                list(c.o.c.aggregate([{"$out": "t"}]))
            except pymongo.errors.PyMongoError:
                pass
            finally:
                done.set()

        worker = threading.Thread(target=run_out)
        worker.start()
        # Only where the kill lands depends on the pause, never the outcome.
        done.wait(pause)
        daemon.stop(signal.SIGKILL)
        worker.join()
        client.close()

        again = Daemon(data)
        client = again.client()
        try:
            state = _target_state(client)
            assert state in ("old", "new"), "round %d: %s" % (round_no, state)
            assert sorted(client.o.list_collection_names()) == ["c", "t"], round_no
            seen.append(state)
        finally:
            client.close()
            assert again.stop() == 0
    assert seen


def test_start_drops_what_an_earlier_out_left_aside(tmp_path):
    leftover = "tmp.agg_out." + "0123456789abcdef" * 2
    kept = ["tmp.agg_out.mine", "tmp.agg_out." + "0123456789ABCDEF" * 2]
    first = Daemon(tmp_path / "data")
    client = first.client()
    for name in [leftover, *kept]:
        client.o[name].insert_one({"_id": 1})
    client.p[leftover].insert_one({"_id": 1})
    client.close()
    assert first.stop() == 0

    again = Daemon(tmp_path / "data")
    client = again.client()
    try:
        assert sorted(client.o.list_collection_names()) == sorted(kept)
        assert client.p.list_collection_names() == []
    finally:
        client.close()
        assert again.stop() == 0
