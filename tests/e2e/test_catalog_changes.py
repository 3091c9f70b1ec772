"""Catalog changes made through one connection take effect at once for
requests of another that has just used the collection: indexes, validators,
drops and re-creations, and transactions that change the catalog."""
import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import DuplicateKeyError, OperationFailure, WriteError  # noqa: E402

SERVER_DIR = "catalog"
DB_PREFIX = "cat_"


@pytest.fixture
def other(server, db):
    """A second client (its own connections) on the same database."""
    client = server[0].client()
    yield client[db.name]
    client.close()


def warm(coll):
    """Requests that read the collection's catalog entry."""
    coll.insert_one({"warm": 1})
    coll.find_one({"_id": 0})
    coll.update_one({"warm": 1}, {"$set": {"warm": 2}})
    coll.delete_one({"warm": 2})


def test_unique_index_made_elsewhere_holds_at_once(db, other):
    db.c.insert_one({"_id": 1, "a": 1})
    warm(db.c)
    other.c.create_index("a", unique=True)
    with pytest.raises(DuplicateKeyError):
        db.c.insert_one({"_id": 2, "a": 1})
    db.c.update_one({"_id": 1}, {"$set": {"a": 2}})
    with pytest.raises(DuplicateKeyError):
        db.c.insert_one({"a": 2})
    # The new index serves reads at once, and writes keep it exact.
    db.c.update_one({"_id": 1}, {"$set": {"a": 5}})
    assert [d["_id"] for d in db.c.find({"a": 5}).hint("a_1")] == [1]
    assert list(db.c.find({"a": 1}).hint("a_1")) == []
    other.c.drop_index("a_1")
    db.c.insert_one({"_id": 4, "a": 5})
    assert db.c.count_documents({"a": 5}) == 2


def test_validator_from_coll_mod_applies_at_once(db, other):
    db.create_collection("v")
    warm(db.v)
    other.command("collMod", "v", validator={"n": {"$gte": 0}})
    with pytest.raises(WriteError) as failed:
        db.v.insert_one({"n": -1})
    assert failed.value.code == 121
    with pytest.raises(WriteError):
        db.v.update_one({"warm": {"$exists": False}}, {"$set": {"n": -5}}, upsert=True)
    db.v.insert_one({"n": 1})
    other.command("collMod", "v", validationLevel="off")
    db.v.insert_one({"n": -1})
    assert db.v.count_documents({}) == 2


def test_drop_and_recreate_under_the_same_name(db, other):
    db.d.insert_one({"_id": 1, "a": 1})
    db.d.create_index("a", unique=True)
    warm(db.d)
    uuid_before = db.command("listCollections", filter={"name": "d"})["cursor"]["firstBatch"][0]
    other.d.drop()
    other.create_collection("d", capped=True, size=4096)
    # The old unique index is gone, the new options hold.
    db.d.insert_one({"_id": 1, "a": 1})
    db.d.insert_one({"_id": 2, "a": 1})
    assert db.d.options().get("capped") is True
    assert [i["name"] for i in db.d.list_indexes()] == ["_id_"]
    uuid_after = db.command("listCollections", filter={"name": "d"})["cursor"]["firstBatch"][0]
    assert uuid_before["info"]["uuid"] != uuid_after["info"]["uuid"]


def test_index_made_in_a_transaction_counts_after_commit_only(client, db, other):
    db.t.insert_one({"_id": 1, "a": 1})
    for commit in (False, True):
        warm(db.t)
        with client.start_session() as session:
            session.start_transaction()
            db.command("createIndexes", "t", indexes=[{"key": {"a": 1}, "name": "a_1",
                                                        "unique": True}], session=session)
            # Meanwhile the other connection writes as if there were none.
            other.t.insert_one({"_id": 10 + commit, "b": 1})
            if commit:
                session.commit_transaction()
            else:
                session.abort_transaction()
        names = [i["name"] for i in other.t.list_indexes()]
        if commit:
            assert names == ["_id_", "a_1"]
            with pytest.raises(DuplicateKeyError):
                other.t.insert_one({"_id": 20, "a": 1})
        else:
            assert names == ["_id_"]
            other.t.insert_one({"_id": 20, "a": 1})
            other.t.delete_one({"_id": 20})


def test_profile_level_applies_at_once(db, other):
    warm(db.p)
    other.command("profile", 2)
    db.p.find_one({"_id": 0})
    assert db.system.profile.count_documents({}) >= 1
    other.command("profile", 0)
    before = db.system.profile.count_documents({})
    db.p.find_one({"_id": 0})
    assert db.system.profile.count_documents({}) == before


def test_drop_database_forgets_indexes(db, other):
    db.x.create_index("a", unique=True)
    db.x.insert_one({"a": 1})
    warm(db.x)
    other.client.drop_database(db.name)
    db.x.insert_one({"a": 1})
    db.x.insert_one({"a": 1})
    assert db.x.count_documents({"a": 1}) == 2
    with pytest.raises(OperationFailure):
        db.command("collMod", "missing", validator={"a": 1})
