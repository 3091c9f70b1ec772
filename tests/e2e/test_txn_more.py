"""Transactions and retryable writes under concurrency, through pymongo:
clients that collide retry on the transient label, and a change stream
sees each committed write exactly once, aborted ones never."""
import collections
import threading
import time

import pytest

pymongo = pytest.importorskip("pymongo")

from conftest import Daemon  # noqa: E402

WORKERS = 4
ROUNDS = 40
WAIT_SECONDS = 30.0


def _worker(port, worker, errors):
    client = pymongo.MongoClient(
        "127.0.0.1", port, directConnection=True, serverSelectionTimeoutMS=10000
    )
    try:
        coll = client.bank.accounts
        for i in range(ROUNDS):
            key = worker * 1000 + i
            with client.start_session() as session:
                # Every worker moves one unit from the shared account, so the
                # transactions collide; with_transaction retries the ones
                # that fail with the transient label.
                def move(s, key=key):
                    coll.update_one({"_id": "shared"}, {"$inc": {"n": -1}}, session=s)
                    coll.insert_one({"_id": key}, session=s)

                session.with_transaction(move)
            if i % 5 == 0:
                with client.start_session() as session:
                    session.start_transaction()
                    coll.insert_one({"_id": -key - 1}, session=session)
                    session.abort_transaction()
            coll.insert_one({"_id": f"plain-{key}"})
    except Exception as e:  # noqa: BLE001 - reported by the test
        errors.append(repr(e))
    finally:
        client.close()


@pytest.mark.parametrize("oplog", ["sync", "async"])
def test_colliding_transactions_apply_once_and_stream_once(tmp_path, oplog):
    extra = ["--oplog-async"] if oplog == "async" else []
    server = Daemon(tmp_path / "data", *extra)
    try:
        client = server.client()
        coll = client.bank.accounts
        coll.insert_one({"_id": "shared", "n": 0})
        stream = coll.watch(max_await_time_ms=100)
        errors = []
        threads = [
            threading.Thread(target=_worker, args=(server.port, w, errors)) for w in range(WORKERS)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not any(t.is_alive() for t in threads)
        assert errors == []

        total = WORKERS * ROUNDS
        assert coll.find_one({"_id": "shared"})["n"] == -total
        inserted = {k for k in (d["_id"] for d in coll.find()) if k != "shared"}
        expected = {w * 1000 + i for w in range(WORKERS) for i in range(ROUNDS)}
        expected |= {f"plain-{k}" for k in expected}
        assert inserted == expected

        seen = collections.Counter()
        updates = 0
        deadline = time.monotonic() + WAIT_SECONDS
        while (len(seen) < len(expected) or updates < total) and time.monotonic() < deadline:
            event = stream.try_next()
            if event is None:
                continue
            if event["operationType"] == "insert":
                seen[event["documentKey"]["_id"]] += 1
            elif event["operationType"] == "update":
                updates += 1
        stream.close()
        assert set(seen) == expected
        assert max(seen.values()) == 1
        assert updates == total
        client.close()
    finally:
        assert server.stop() == 0


def _next_statement_gives_up(session, blocker, statement):
    """Runs `blocker` on a thread of its own, beside the open transaction of
    `session`; the transaction's `statement` must then fail with the
    transient label, after which the blocker finishes."""
    thread = threading.Thread(target=blocker)
    thread.start()
    time.sleep(0.5)
    with pytest.raises(pymongo.errors.OperationFailure) as failed:
        statement()
    assert failed.value.code == 112
    assert failed.value.has_error_label("TransientTransactionError")
    thread.join(timeout=30)
    assert not thread.is_alive()
    session.abort_transaction()


def test_drop_beside_an_open_transaction_does_not_hang_the_server(tmp_path):
    # The drop waits on the transaction's uncommitted update while holding
    # the collection; the transaction's next statement on that collection
    # must give up with the transient label instead of waiting on the drop,
    # and no other session may be held up meanwhile.
    server = Daemon(tmp_path / "data")
    try:
        client = server.client()
        coll = client.t.a
        coll.insert_many([{"_id": i} for i in range(10)])
        client.t.other.insert_one({"_id": 0})
        with client.start_session() as session:
            session.start_transaction()
            coll.update_one({"_id": 1}, {"$set": {"v": 1}}, session=session)
            _next_statement_gives_up(
                session,
                coll.drop,
                lambda: coll.update_one({"_id": 2}, {"$set": {"v": 1}}, session=session),
            )
        assert "a" not in client.t.list_collection_names()
        # Other sessions' transactions and retryable writes run as before.
        with client.start_session() as other:
            other.with_transaction(
                lambda s: client.t.other.update_one({"_id": 0}, {"$inc": {"n": 1}}, session=s)
            )
        client.t.other.insert_one({"_id": 1})
        assert client.t.other.find_one({"_id": 0})["n"] == 1
        client.admin.command("killAllSessions", [])
        client.close()
    finally:
        assert server.stop() == 0


def test_update_many_beside_a_transaction_creating_the_collection(tmp_path):
    # The transaction's first insert creates the collection without
    # committing it; update_many then waits on that creation while holding
    # the collection, and the transaction's next statement there must give
    # up instead of waiting on it for good.
    server = Daemon(tmp_path / "data")
    try:
        client = server.client()
        coll = client.t.fresh
        with client.start_session() as session:
            session.start_transaction()
            coll.insert_one({"_id": 1, "k": 1}, session=session)
            result = {}
            _next_statement_gives_up(
                session,
                lambda: result.update(n=coll.update_many({"k": 1}, {"$set": {"v": 1}})),
                lambda: coll.insert_one({"_id": 2, "k": 1}, session=session),
            )
        assert result["n"].matched_count == 0
        assert coll.count_documents({}) == 0
        client.close()
    finally:
        assert server.stop() == 0
