import bson
import pytest

from conftest import dec, enc, wrap


def test_insert_find_replace_delete(shared):
    key = shared.insert_one("db", "docs", enc({"a": 1}))
    [stored] = shared.scan_collection("db", "docs")
    generated = dec(stored)["_id"]
    assert isinstance(generated, bson.ObjectId)
    assert list(dec(stored)) == ["_id", "a"]
    # Same bytes again: another document.
    assert shared.insert_one("db", "docs", enc({"a": 1})) != key

    shared.insert_one("db", "docs", enc({"_id": bson.Int64(7), "b": 1}))
    found = shared.find_by_id("db", "docs", wrap(7))
    assert dec(found) == {"_id": 7, "b": 1}
    assert shared.replace_by_id("db", "docs", wrap(7), enc({"c": 2})) is True
    assert dec(shared.find_by_id("db", "docs", wrap(7))) == {"_id": 7, "c": 2}
    assert shared.delete_by_id("db", "docs", wrap(7)) is True
    assert shared.find_by_id("db", "docs", wrap(7)) is None
    assert shared.replace_by_id("db", "docs", wrap(7), enc({})) is False
    assert shared.delete_by_id("db", "docs", wrap(7)) is False


def test_id_wrapper_forms(shared):
    shared.insert_one("db", "ids", enc({"_id": None, "n": 1}))
    shared.insert_one("db", "ids", enc({"_id": 1, "n": 2}))
    assert dec(shared.find_by_id("db", "ids", wrap(None)))["n"] == 1
    # Fields beside v are ignored.
    assert dec(shared.find_by_id("db", "ids", enc({"v": 1, "w": 2})))["n"] == 2


def test_duplicate_id_raises_key_error(shared):
    shared.insert_one("db", "dup", enc({"_id": 1}))
    with pytest.raises(KeyError) as e:
        shared.insert_one("db", "dup", enc({"_id": 1}))
    assert e.value.args == ("duplicate _id",)


def test_unique_index_duplicate(shared):
    assert shared.create_index("db", "users", "email_1", enc({"email": 1}), enc({"unique": True}))
    shared.insert_one("db", "users", enc({"_id": 1, "email": "a@x"}))
    with pytest.raises(KeyError) as e:
        shared.insert_one("db", "users", enc({"_id": 2, "email": "a@x"}))
    assert e.value.args == ("E11000 duplicate key error on index email_1",)
    with pytest.raises(KeyError):
        shared.insert_one("db", "users", enc({"_id": 1, "email": "a@x"}))
    shared.insert_one("db", "users", enc({"_id": 3, "email": "b@x"}))
    with pytest.raises(KeyError):
        shared.replace_by_id("db", "users", wrap(3), enc({"email": "a@x"}))


def test_document_size_limit(shared):
    def sized(total, ident):
        # {_id: int32, s: string}: 22 bytes around the string's characters.
        data = enc({"_id": ident, "s": "x" * (total - 22)})
        assert len(data) == total
        return data

    shared.insert_one("db", "big", sized(16777216, 1))
    with pytest.raises(ValueError) as e:
        shared.insert_one("db", "big", sized(16777217, 2))
    assert e.value.args == ("object to insert too large. size in bytes: 16777217, max size: 16777216",)
    with pytest.raises(ValueError, match="^object to insert too large"):
        shared.replace_by_id("db", "big", wrap(1), sized(16777217, 1))


def test_scan_after_id_key(shared):
    keys = [shared.insert_one("db", "scan", enc({"_id": i})) for i in (1, 2, 3)]
    rows = shared.scan_docs_after_id_key("db", "scan", keys[0])
    assert [dec(doc)["_id"] for _, doc in rows] == [2, 3]
    assert [k for k, _ in rows] == keys[1:]
    assert len(shared.scan_docs_after_id_key("db", "scan")) == 3
    assert len(shared.scan_docs_after_id_key("db", "scan", after=None)) == 3


def test_users_and_roles(shared):
    assert shared.add_user("admin", "ann", enc({"r": 1}), False) is True
    assert shared.add_user("admin", "ann", enc({"r": 2}), False) is False
    assert dec(shared.get_user("admin", "ann")) == {"r": 1}
    assert shared.add_user("admin", "ann", enc({"r": 3}), replace=True) is True
    assert dec(shared.get_user("admin", "ann")) == {"r": 3}
    assert shared.drop_user("admin", "ann") is True
    assert shared.drop_user("admin", "ann") is False
    assert shared.get_user("admin", "ann") is None

    for i in range(3):
        shared.add_role("db%d" % i, "r", enc({"i": i}), False)
    assert [dec(r)["i"] for r in shared.list_roles()] == [0, 1, 2]
    assert [dec(r)["i"] for r in shared.list_roles("db1")] == [1]
    assert shared.list_roles(skip=10) == []


def test_list_users_returns_at_most_a_thousand(store):
    for i in range(1002):
        store.add_user("db", "u%04d" % i, enc({"i": i}), False)
    assert len(store.list_users(limit=5000)) == 1000
    assert len(store.list_users(limit=0)) == 1000
    assert len(store.list_users()) == 100
    assert [dec(u)["i"] for u in store.list_users("db", 1000, 10)] == [1000, 1001]


def test_profile_collection(shared):
    assert shared.ensure_profile_collection("prof") is None
    opts = dec(shared.get_collection_options("prof", "system.profile"))
    assert opts["capped"] is True and opts["size"] == 10485760
    assert isinstance(opts["size"], bson.Int64)
    shared.ensure_profile_collection("prof", 1)
    assert dec(shared.get_collection_options("prof", "system.profile"))["size"] == 10485760
