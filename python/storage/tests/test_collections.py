import datetime
import math

import bson
import pytest

from conftest import dec, enc, wrap


def test_catalog(shared):
    assert shared.create_collection("cat", "a") is True
    assert shared.create_collection("cat", "a") is False
    assert shared.collection_exists("cat", "a") is True
    assert shared.collection_exists("cat", "zz") is False
    assert "cat" in shared.list_databases()
    assert shared.list_collections("cat") == ["a"]
    shared.set_collection_options("cat", "a", enc({"capped": True, "size": 4096}))
    assert shared.collection_is_capped("cat", "a") is True
    uuid = shared.collection_uuid("cat", "a")
    assert len(uuid) == 16 and shared.collection_uuid("cat", "a") == uuid
    assert dec(shared.get_collection_options("cat", "a"))["size"] == 4096
    shared.insert_one("cat", "a", enc({"_id": 1}))
    assert shared.collection_data_size("cat", "a") == len(enc({"_id": 1}))


def test_find_count_explain(shared):
    for i in range(5):
        shared.insert_one("db", "find", enc({"_id": i, "a": i % 2, "b": -i}))
    everything = shared.find_matching("db", "find", enc({}))
    assert len(everything) == 5
    assert shared.find_matching_with("db", "find", enc({})) == everything
    assert shared.count_matching("db", "find", enc({"a": 1})) == 2
    sorted_docs = shared.find_matching_with("db", "find", enc({"a": 0}), enc({"b": 1}))
    assert [dec(d)["_id"] for d in sorted_docs] == [4, 2, 0]
    assert dec(shared.explain_plan("db", "find", enc({"a": 1}))) == {"kind": "COLLSCAN"}
    with pytest.raises(ValueError):
        shared.find_matching_with("db", "find", enc({}), hint_name="nope_1")
    # A name wins and the key specification is never read.
    assert shared.find_matching_with("db", "find", enc({}), hint_name="_id_",
                                     hint_key_spec=b"junk") == everything


def test_indexes(shared):
    assert shared.create_index("db", "ix", "a_1", enc({"a": 1}), enc({})) is True
    assert shared.create_index("db", "ix", "a_1", enc({"a": 1}), enc({})) is False
    shared.insert_one("db", "ix", enc({"_id": 1, "a": 5}))
    names = [dec(spec)["name"] for spec in shared.list_indexes("db", "ix")]
    assert names == ["_id_", "a_1"]
    plan = dec(shared.explain_plan("db", "ix", enc({"a": 5})))
    assert plan["kind"] == "IXSCAN" and plan["index_name"] == "a_1"
    assert list(plan) == ["kind", "index_name", "key_pattern", "direction", "sorted_by_index"]
    assert "a_1" in dec(shared.index_sizes("db", "ix"))
    assert shared.drop_index("db", "ix", "a_1") is True
    assert shared.drop_index("db", "ix", "a_1") is False
    assert shared.drop_all_indexes("db", "ix") == 0


def test_batch_insert_update_delete(shared):
    inserted, errors = shared.insert("db", "batch", [enc({"_id": 1}), enc({"_id": 1}), enc({"_id": 2})])
    assert inserted == 1 and len(errors) == 1 and dec(errors[0])["index"] == 1
    inserted, errors = shared.insert("db", "batch", [enc({"_id": 1}), enc({"_id": 3})], ordered=False)
    assert inserted == 1 and [dec(e)["index"] for e in errors] == [0]

    out = dec(shared.update_matching("db", "batch", enc({"_id": 1}), enc({"$set": {"x": 1}}), False, False))
    assert out == {"matched": 1, "modified": 1}
    out = dec(shared.update_matching("db", "batch", enc({"_id": 9}), enc({"$set": {"x": 1}}), False, True))
    assert out["matched"] == 0 and out["upserted_id"] == 9
    assert shared.delete_matching("db", "batch", enc({"x": 1}), 1) == 1
    assert shared.delete_matching("db", "batch", enc({}), 0) == 2


def test_drop_and_rename(shared):
    shared.insert_one("ren", "src", enc({"_id": 1}))
    ok, msg = shared.rename_collection("ren", "missing", "ren", "x", False)
    assert not ok and msg.startswith("source namespace does not exist: ")
    assert shared.rename_collection("ren", "src", "ren", "dst", False) == (True, None)
    assert shared.find_by_id("ren", "dst", wrap(1)) is not None
    assert shared.drop_collection("ren", "dst") is True
    assert shared.drop_collection("ren", "dst") is False
    shared.insert_one("gone", "c", enc({"_id": 1}))
    assert shared.drop_database("gone") is None
    assert shared.collection_exists("gone", "c") is False


def test_ttl(shared):
    shared.create_index("db", "ttl", "t_1", enc({"t": 1}), enc({"expireAfterSeconds": 1}))
    shared.insert_one("db", "ttl", enc({"_id": 1, "t": datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)}))
    assert shared.prune_ttl("db", "ttl", 10_000) == 1
    assert shared.prune_ttl_all_collections(10_000) == 0


def test_profile_settings(shared):
    assert dec(shared.get_profile("p")) == {"level": 0, "slowms": 100, "sampleRate": 1.0}
    shared.set_profile("p", 1, 50, 0.5)
    assert dec(shared.get_profile("p")) == {"level": 1, "slowms": 50, "sampleRate": 0.5}
    for args, text in [((3, 0, 1.0), "level must be 0, 1, or 2"),
                       ((0, -1, 1.0), "slowms must be non-negative"),
                       ((0, 0, 1.5), "sampleRate must be in [0, 1]"),
                       ((0, 0, math.nan), "sampleRate must be in [0, 1]")]:
        with pytest.raises(ValueError) as e:
            shared.set_profile("p", *args)
        assert e.value.args == (text,)


def test_oplog_methods(store):
    assert store.oplog_tail_seq() == 0
    store.insert_one("db", "c", enc({"_id": 1}))
    store.replace_by_id("db", "c", wrap(1), enc({"a": 1}))
    entries = store.read_oplog(1, 10)
    assert [seq for seq, _ in entries] == [1, 2]
    assert [dec(e)["op"] for _, e in entries] == ["i", "u"]
    assert store.read_oplog(3, 10) == []
    assert store.read_oplog(1, 1) == entries[:1]
    assert store.read_preimage(1) is None
    assert store.oplog_tail_seq() == 2
    assert store.wait_for_oplog(0, 0) == 2
    assert store.wait_for_oplog(5, 0) == 2
    assert store.emit_noop_heartbeat() == 3
    secs, inc = store.current_cluster_time()
    assert store.find_seq_for_ts(0, 0) == 1
    assert store.find_seq_for_ts(secs + 1000, 0) == 4
    assert store.oplog_floor_seq() == 1
    store.set_oplog_max_entries(1)
    store.set_oplog_retention_seconds(3600)
    assert store.prune_oplog() == 2
    assert store.prune_oplog(None) == 0
    store.set_enable_oplog(False)
    store.insert_one("db", "c", enc({"_id": 2}))
    assert store.oplog_tail_seq() == 3


def test_cluster_time_advances(store):
    a = store.current_cluster_time()
    b = store.current_cluster_time()
    assert b > a
    assert b[0] > a[0] or b[1] == a[1] + 1
