"""Transactions, retryable writes, fail points and diagnostics through
pymongo against morvald."""
import pytest

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from bson.int64 import Int64  # noqa: E402
from bson.son import SON  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402
from raw_wire import command as raw_command  # noqa: E402

FAILPOINT_TEXT = "Failing command due to 'failCommand' failpoint"


SERVER_DIR = "txn"
DB_PREFIX = "txn_"


def test_commit_and_abort(client, db):
    db.c.insert_one({"_id": 0})
    with client.start_session() as session:
        with session.start_transaction():
            db.c.insert_one({"_id": 1}, session=session)
            db.c.insert_one({"_id": 2}, session=session)
            assert db.c.count_documents({}, session=session) == 3
            # Not visible outside the transaction before the commit.
            assert db.c.count_documents({}) == 1
    assert sorted(d["_id"] for d in db.c.find()) == [0, 1, 2]

    with client.start_session() as session:
        session.start_transaction()
        db.c.insert_one({"_id": 3}, session=session)
        db.c.delete_one({"_id": 0}, session=session)
        session.abort_transaction()
    assert sorted(d["_id"] for d in db.c.find()) == [0, 1, 2]


def test_count_in_a_transaction_is_263(client, db):
    db.c.insert_one({"_id": 1})
    with client.start_session() as session:
        session.start_transaction()
        db.c.insert_one({"_id": 2}, session=session)
        with pytest.raises(OperationFailure) as err:
            db.command("count", "c", session=session)
        assert err.value.code == 263
        assert err.value.details["codeName"] == "OperationNotSupportedInTransaction"
        assert err.value.details["errmsg"] == (
            "Cannot run 'count' in a multi-document transaction.")
        with pytest.raises(OperationFailure) as err:
            session.commit_transaction()
        assert err.value.code == 251
    assert [d["_id"] for d in db.c.find()] == [1]


def test_retried_insert_applies_once(client, db):
    with client.start_session() as session:
        command = SON([("insert", "c"), ("documents", [{"x": 1}]), ("txnNumber", Int64(1))])
        first = db.command(command, session=session)
        again = db.command(command, session=session)
        assert first["n"] == 1
        assert again["n"] == 1
        assert db.c.count_documents({}) == 1
        # The next number is a new write.
        command["txnNumber"] = Int64(2)
        db.command(command, session=session)
    assert db.c.count_documents({}) == 2


def test_retried_update_applies_once_in_either_framing(server, db):
    # The statements travel in the command body or as a document sequence:
    # one statement either way, so a retry in the other framing is
    # answered from the first one's record, and so is a retry whose
    # envelope fields come in another order.
    daemon, _client = server
    db.c.insert_one({"_id": 1, "n": 0})
    lsid = {"id": bson.Binary(b"\x01" * 16, 4)}
    updates = [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}]
    for number, first_in_body in [(1, True), (2, False)]:
        envelope = [("lsid", lsid), ("txnNumber", Int64(number)), ("$db", db.name)]
        head = SON([("update", "c"), ("ordered", True)])
        in_body = SON(list(head.items()) + [("updates", updates)] + envelope)
        as_sequence = SON(list(head.items()) + envelope[::-1])
        sends = [lambda: raw_command(daemon.port, in_body),
                 lambda: raw_command(daemon.port, as_sequence, [("updates", updates)])]
        if not first_in_body:
            sends.reverse()
        for send in sends + sends:
            reply = send()
            assert reply["ok"] == 1.0 and reply["nModified"] == 1, reply
        assert db.c.find_one({"_id": 1})["n"] == number


def test_fail_command_times_two(client, db):
    client.admin.command(
        "configureFailPoint", "failCommand", mode={"times": 2},
        data={"failCommands": ["insert"], "errorCode": 2})
    try:
        for _ in range(2):
            # Other commands neither fail nor use up an activation.
            assert db.command("count", "c")["n"] == 0
            with pytest.raises(OperationFailure) as err:
                db.command("insert", "c", documents=[{"a": 1}])
            assert err.value.code == 2
            assert err.value.details["errmsg"] == FAILPOINT_TEXT
        assert db.command("insert", "c", documents=[{"a": 1}])["n"] == 1
        assert db.c.count_documents({}) == 1
    finally:
        client.admin.command("configureFailPoint", "failCommand", mode="off")


def test_get_parameter_star(client):
    reply = client.admin.command("getParameter", "*")
    reply = {k: v for k, v in reply.items() if not k.startswith("$") and k != "operationTime"}
    assert list(reply) == ["featureCompatibilityVersion", "enableTestCommands", "logLevel",
                           "quiet", "authenticationMechanisms", "version", "ok"]
    assert reply["featureCompatibilityVersion"] == {"version": "7.0"}
    assert reply["authenticationMechanisms"] == ["SCRAM-SHA-256", "MONGODB-X509"]
    assert reply["version"] == "8.2.11"
    one = client.admin.command(SON([("getParameter", 1), ("logLevel", 1)]))
    assert one["logLevel"] == 0
    assert "quiet" not in one


def test_get_log(client):
    reply = client.admin.command("getLog", "global")
    assert [k for k in reply if not k.startswith("$") and k != "operationTime"] == [
        "totalLinesWritten", "log", "ok"]
    assert reply["totalLinesWritten"] == len(reply["log"])
    assert " I CONTROL MorvalenDB (core) " in reply["log"][0]
    assert reply["log"][0].endswith(" started")
