"""Counts of every document (estimated_document_count, count_documents({})
and the count command without a query) against the documents a find
returns, through pymongo against morvald: after inserts, deletes, aborted
and committed transactions, creations, drops, renames, $out, and a SIGKILL
with a restart (with and without the oplog replayed over the data)."""
import signal

import pytest

from conftest import Daemon

pymongo = pytest.importorskip("pymongo")
from pymongo.write_concern import WriteConcern  # noqa: E402

SERVER_DIR = "counts"
DB_PREFIX = "counts_"


def assert_counts(coll, want):
    """Every way of counting all documents agrees with a find."""
    found = len(list(coll.find({}, {"_id": 1})))
    assert found == want, coll.full_name
    assert coll.estimated_document_count() == want, coll.full_name
    assert coll.count_documents({}) == want, coll.full_name
    assert coll.database.command("count", coll.name)["n"] == want, coll.full_name


def test_inserts_and_deletes(db):
    assert_counts(db.c, 0)
    db.c.insert_many([{"_id": i} for i in range(10)])
    assert_counts(db.c, 10)
    # A batch with duplicates counts only what it stored.
    with pytest.raises(pymongo.errors.BulkWriteError):
        db.c.insert_many([{"_id": 9}, {"_id": 10}, {"_id": 0}], ordered=False)
    assert_counts(db.c, 11)
    db.c.delete_one({"_id": 0})
    db.c.delete_many({"_id": {"$gte": 8}})
    assert_counts(db.c, 7)
    db.c.update_one({"_id": 100}, {"$set": {"x": 1}}, upsert=True)
    db.c.replace_one({"_id": 1}, {"y": 2})
    assert_counts(db.c, 8)
    db.c.find_one_and_delete({"_id": 100})
    assert_counts(db.c, 7)
    db.c.delete_many({})
    assert_counts(db.c, 0)


@pytest.mark.parametrize("commit", [False, True], ids=["aborted", "committed"])
def test_transactions(client, db, commit):
    db.old.insert_many([{"_id": i} for i in range(3)])
    with client.start_session() as session:
        session.start_transaction()
        # A collection created in the transaction, written in it too.
        db.new.insert_many([{"_id": i} for i in range(4)], session=session)
        db.new.delete_one({"_id": 0}, session=session)
        db.old.insert_one({"_id": 10}, session=session)
        db.old.delete_many({"_id": {"$lt": 2}}, session=session)
        # Nothing shows outside before the commit.
        assert_counts(db.old, 3)
        assert_counts(db.new, 0)
        if commit:
            session.commit_transaction()
        else:
            session.abort_transaction()
    assert_counts(db.old, 2 if commit else 3)
    assert_counts(db.new, 3 if commit else 0)
    db.new.insert_one({"_id": "after"})
    assert_counts(db.new, 4 if commit else 1)


def test_creations_drops_and_renames(db):
    db.create_collection("made")
    assert_counts(db.made, 0)
    db.made.insert_many([{"_id": i} for i in range(5)])
    assert_counts(db.made, 5)
    db.indexed.create_index("a")
    db.indexed.insert_many([{"a": i} for i in range(6)])
    assert_counts(db.indexed, 6)

    db.made.drop()
    assert_counts(db.made, 0)
    db.made.insert_many([{"_id": i} for i in range(2)])
    assert_counts(db.made, 2)
    assert_counts(db.indexed, 6)

    db.indexed.rename("moved")
    assert_counts(db.indexed, 0)
    assert_counts(db.moved, 6)
    db.moved.rename("made", dropTarget=True)
    assert_counts(db.moved, 0)
    assert_counts(db.made, 6)
    db.made.insert_one({"_id": "x"})
    assert_counts(db.made, 7)

    db.made.aggregate([{"$match": {"a": {"$gte": 3}}}, {"$out": "outed"}])
    assert_counts(db.outed, 3)
    # $out over an existing collection replaces it.
    db.made.aggregate([{"$match": {"a": {"$lt": 5}}}, {"$out": "outed"}])
    assert_counts(db.outed, 5)
    db.made.aggregate([{"$match": {"a": 5}}, {"$merge": {"into": "outed"}}])
    assert_counts(db.outed, 6)
    db.made.aggregate([{"$match": {"a": 0}}, {"$merge": {"into": "merged"}}])
    assert_counts(db.merged, 1)

    db.client.drop_database(db.name)
    assert_counts(db.made, 0)
    assert_counts(db.outed, 0)


JOURNALED = WriteConcern(j=True)


# The plain store recovers from its log; with the data tables unlogged the
# oplog is replayed over the last checkpoint at the restart.
@pytest.mark.parametrize("flags", [[], ["--data-nonlogged", "--oplog-async"]],
                         ids=["logged", "oplog-replayed"])
def test_counts_after_sigkill_and_restart(tmp_path, flags):
    data_dir = tmp_path / "data"
    first = Daemon(data_dir, *flags)
    try:
        client = first.client()
        db = client.get_database("k", write_concern=JOURNALED)
        db.a.insert_many([{"_id": i, "pad": "x" * 100} for i in range(500)])
        db.a.delete_many({"_id": {"$lt": 50}})
        db.b.insert_many([{"_id": i} for i in range(20)])
        assert_counts(db.a, 450)
        db.b.drop()
        db.c.insert_many([{"_id": i} for i in range(30)])
        db.c.rename("d")
        with client.start_session() as session:
            session.start_transaction()
            db.a.insert_one({"_id": "lost"}, session=session)
            # Killed with the transaction open: it never commits.
            first.stop(signal.SIGKILL)
        client.close()
    finally:
        first.stop(signal.SIGKILL)

    again = Daemon(data_dir, *flags)
    try:
        client = again.client()
        db = client.get_database("k", write_concern=JOURNALED)
        assert_counts(db.a, 450)
        assert_counts(db.b, 0)
        assert_counts(db.c, 0)
        assert_counts(db.d, 30)
        db.a.insert_many([{"_id": -i} for i in range(1, 11)])
        db.b.insert_one({"_id": 1})
        assert_counts(db.a, 460)
        assert_counts(db.b, 1)
        client.close()
    finally:
        assert again.stop() == 0


def test_transaction_inserts_into_a_collection_dropped_meanwhile(client, db):
    """A transaction that inserted into a collection that another client
    drops before the commit does not commit: its documents must not outlive
    the drop and show up in a collection created under the same name."""
    x, other = db.x, db.other
    x.insert_many([{"_id": "old"}, {"_id": "gone"}])
    other.insert_one({"_id": 0})
    with client.start_session() as session:
        session.start_transaction()
        x.insert_one({"_id": "in_txn"}, session=session)
        other.insert_one({"_id": 1}, session=session)
        x.drop()
        with pytest.raises(pymongo.errors.OperationFailure) as failed:
            session.commit_transaction()
        assert failed.value.code == 112  # WriteConflict
    assert x.name not in db.list_collection_names()
    assert_counts(x, 0)
    # Nothing of the refused transaction committed, here or elsewhere.
    assert_counts(other, 1)
    x.insert_one({"_id": "new"})
    assert list(x.find()) == [{"_id": "new"}]
    assert_counts(x, 1)


def test_transactions_beside_a_drop_of_another_collection_commit(client, db):
    db.x.insert_one({"_id": 0})
    db.y.insert_one({"_id": 0})
    with client.start_session() as session:
        session.start_transaction()
        db.x.insert_one({"_id": 1}, session=session)
        db.y.drop()
        session.commit_transaction()
    assert_counts(db.x, 2)
    assert_counts(db.y, 0)
