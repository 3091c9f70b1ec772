import inspect
import os
import threading

import pytest

import _morvalen_storage
from _morvalen_storage import CoreStorage, EngineFallback
from conftest import CONFIG, enc, wrap


def test_module_attributes():
    assert _morvalen_storage.__doc__.startswith("Core storage layer for MorvalenDB")
    assert EngineFallback.__mro__ == (EngineFallback, Exception, BaseException, object)
    assert EngineFallback.__module__ == "_morvalen_storage"
    assert EngineFallback.__doc__ is None
    assert not issubclass(EngineFallback, (ValueError, KeyError))
    assert CoreStorage.__doc__ == "A WiredTiger-backed MorvalenDB storage handle (the Core `Storage`)."
    assert CoreStorage.__text_signature__ == "(home)"


def test_text_signatures():
    assert CoreStorage.find_matching_with.__text_signature__ == (
        "($self, db, coll, filter_bytes, sort_bytes=None, hint_name=None, hint_key_spec=None)")
    assert str(inspect.signature(CoreStorage.list_users)) == "(self, /, db=None, skip=0, limit=100)"
    assert CoreStorage.open_with_config.__text_signature__ == "(home, config)"
    assert CoreStorage.open_with_config.__doc__ == "Open with an explicit WiredTiger config string."
    assert CoreStorage.list_databases.__text_signature__ == "($self)"


def test_missing_directory_is_not_created(tmp_path):
    missing = tmp_path / "nonexistent"
    with pytest.raises(ValueError, match=r"^WiredTiger error "):
        CoreStorage(str(missing))
    assert not missing.exists()
    with pytest.raises(ValueError, match=r"^WiredTiger error "):
        CoreStorage.open_with_config(str(missing), CONFIG)
    assert not missing.exists()


def test_builtin_configuration_and_reopen(tmp_path):
    s = CoreStorage(str(tmp_path))
    s.insert_one("db", "c", enc({"_id": 1, "a": "kept"}))
    del s
    # The released store was closed, so a new one opens the directory.
    s = CoreStorage(home=str(tmp_path))
    assert s.find_by_id("db", "c", wrap(1)) == enc({"_id": 1, "a": "kept"})


@pytest.mark.parametrize("call", [
    lambda s: s.find_by_id("db", "c"),                          # missing argument
    lambda s: s.find_by_id("db", "c", wrap(1), db="x"),         # duplicated
    lambda s: s.find_by_id("db", "c", wrap(1), bogus=1),        # unknown keyword
    lambda s: s.find_by_id("db", "c", bytearray(wrap(1))),      # bytearray for bytes
    lambda s: s.find_by_id(b"db", "c", wrap(1)),                # bytes for str
    lambda s: s.add_user("db", "u", enc({}), 1),                # int for bool
    lambda s: s.list_databases(1),                              # no parameters
    lambda s: s.list_users(skip=None),                          # None is no integer
    lambda s: s.ensure_profile_collection("db", None),
    lambda s: s.insert("db", "c", "not a list"),                # str for a list
    lambda s: s.find_matching_with("db", "c", enc({}), hint_name=b"a_1"),
])
def test_binding_and_type_errors(shared, call):
    with pytest.raises(TypeError):
        call(shared)


@pytest.mark.parametrize("call", [
    lambda s: s.list_users(limit=-1),
    lambda s: s.delete_matching("db", "c", enc({}), -1),
    lambda s: s.set_oplog_max_entries(-1),
    lambda s: s.find_seq_for_ts(2**32, 0),
    lambda s: s.set_profile("db", 2**31, 0, 1.0),
])
def test_out_of_range_integers(shared, call):
    with pytest.raises(OverflowError):
        call(shared)


def test_bson_argument_errors(shared):
    with pytest.raises(ValueError, match=r"^invalid BSON document: "):
        shared.find_matching("db", "c", b"")
    with pytest.raises(ValueError, match=r"^id wrapper document missing key 'v'$"):
        shared.find_by_id("db", "c", enc({"x": 1}))
    with pytest.raises(ValueError, match=r"^BSON error: "):
        shared.insert_one("db", "c", b"\x05\x00\x00\x00")


def test_error_classes(shared):
    # The filter is only looked at when there is a document to test.
    shared.insert_one("db", "fallback", enc({"a": 1}))
    with pytest.raises(EngineFallback, match="^query construct not supported by the Core query engine$"):
        shared.find_matching("db", "fallback", enc({"$where": "1"}))
    try:
        shared.find_matching("db", "fallback", enc({"$where": "1"}))
    except ValueError:
        pytest.fail("EngineFallback is no ValueError")
    except Exception:
        pass


def test_wait_holds_shared_access_and_blocks_only_the_setters(store):
    tail = store.oplog_tail_seq()
    result = {}
    started = threading.Event()

    def waiter():
        started.set()
        result["tail"] = store.wait_for_oplog(tail + 10, 60000)

    t = threading.Thread(target=waiter)
    t.start()
    started.wait()
    # Until the waiter is inside the store's wait, the setter may still win.
    for _ in range(500):
        try:
            store.set_enable_oplog(True)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            break
        threading.Event().wait(0.01)
    else:
        pytest.fail("the setter never met the waiter's access")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        store.set_oplog_max_entries(10)
    # Everything else runs normally meanwhile.
    assert store.find_matching("db", "c", enc({})) == []
    store.insert_one("db", "c", enc({"_id": 1}))
    store.notify_oplog_waiters()
    t.join(30)
    assert not t.is_alive()
    assert result["tail"] >= tail
    store.set_enable_oplog(True)


@pytest.mark.parametrize("timeout_ms", [2**64 - 1, 2**63, 10**13])
def test_wait_beyond_the_clock_range_still_waits(store, timeout_ms):
    # Time-outs too long for the clock's nanosecond count once ended the
    # wait at once, and a caller looping on it spun.
    tail = store.oplog_tail_seq()
    result = {}
    def waiter():
        result["tail"] = store.wait_for_oplog(tail, timeout_ms)

    t = threading.Thread(target=waiter)
    t.start()
    for _ in range(500):
        try:
            store.set_oplog_max_entries(10)
        except RuntimeError:
            break
        threading.Event().wait(0.01)
    else:
        t.join(30)
        pytest.fail("the wait ended before anything woke it")
    t.join(0.2)
    assert t.is_alive()
    store.notify_oplog_waiters()
    t.join(30)
    assert not t.is_alive()
    assert result["tail"] == tail
