"""Reads of one `_id` through pymongo where the store's state moves under
them: inside a transaction (its own writes seen, others' not), after a
drop and a re-creation of the collection, and on namespaces that do not
exist."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson import Int64  # noqa: E402

SERVER_DIR = "reads_by_id"
DB_PREFIX = "rbid_"


def by_id(coll, value, **kw):
    """The document under one `_id`, read the three ways a client does."""
    one = coll.find_one({"_id": value}, **kw)
    assert list(coll.find({"_id": value}, **kw)) == ([one] if one else [])
    assert list(coll.find({"_id": {"$eq": value}}, **kw).limit(1)) == ([one] if one else [])
    return one


def test_transaction_reads_its_own_writes(client, db):
    db.c.insert_many([{"_id": 1, "v": "a"}, {"_id": 2, "v": "b"}])
    with client.start_session() as session:
        with session.start_transaction():
            db.c.insert_one({"_id": 3, "v": "c"}, session=session)
            db.c.update_one({"_id": 1}, {"$set": {"v": "a2"}}, session=session)
            db.c.delete_one({"_id": 2}, session=session)
            assert by_id(db.c, 3, session=session) == {"_id": 3, "v": "c"}
            assert by_id(db.c, 1, session=session) == {"_id": 1, "v": "a2"}
            assert by_id(db.c, 2, session=session) is None
            # Outside the transaction nothing has happened yet.
            assert by_id(db.c, 3) is None
            assert by_id(db.c, 1) == {"_id": 1, "v": "a"}
            assert by_id(db.c, 2) == {"_id": 2, "v": "b"}
    assert by_id(db.c, 1) == {"_id": 1, "v": "a2"}
    assert by_id(db.c, 2) is None
    assert by_id(db.c, 3) == {"_id": 3, "v": "c"}


def test_after_drop_and_recreate(db):
    db.c.insert_one({"_id": 1, "v": "old"})
    assert by_id(db.c, 1) == {"_id": 1, "v": "old"}
    db.c.drop()
    assert by_id(db.c, 1) is None
    db.c.insert_one({"_id": 1, "v": "new"})
    assert by_id(db.c, 1) == {"_id": 1, "v": "new"}
    db.c.rename("d")
    assert by_id(db.c, 1) is None
    assert by_id(db.d, 1) == {"_id": 1, "v": "new"}


def test_missing_namespaces_and_ids(client, db):
    assert by_id(client["rbid_no_such_db"].c, 1) is None
    db.c.insert_one({"_id": Int64(7), "v": 1})
    assert by_id(db.nothing_here, 7) is None
    assert by_id(db.c, 8) is None
    # Numbers equal across types find the same document.
    assert by_id(db.c, 7.0) == {"_id": 7, "v": 1}
    assert by_id(db.c, 7) == {"_id": 7, "v": 1}


def test_view_read_by_id_goes_through_the_view(db):
    db.c.insert_many([{"_id": 1, "v": 1}, {"_id": 2, "v": 2}])
    db.command("create", "big", viewOn="c", pipeline=[{"$match": {"v": {"$gt": 1}}}])
    assert by_id(db.big, 1) is None
    assert by_id(db.big, 2) == {"_id": 2, "v": 2}
