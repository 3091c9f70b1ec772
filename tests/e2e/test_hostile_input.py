"""morvald against hostile or careless clients: message headers that
promise bodies which never come, results too large for a reply, and names
no namespace may have. Every socket talks to 127.0.0.1 with a bounded wait."""
import socket
import struct
import time

import pytest

from conftest import Daemon

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")

MAX_MESSAGE = 48_000_000
# Every wait on a reply is bounded; a server that cannot answer fails the
# test instead of hanging it.
REPLY_WAIT = 20.0


def _op_msg(request_id, doc):
    body = struct.pack("<I", 0) + b"\x00" + bson.BSON.encode(doc)
    return struct.pack("<iiii", 16 + len(body), request_id, 0, 2013) + body


def _recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            return None
        out += chunk
    return out


def _command(port, doc, request_id=1):
    """Runs one command over a new raw connection: (reply document, reply
    message length)."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_WAIT) as sock:
        sock.sendall(_op_msg(request_id, doc))
        header = _recv_exact(sock, 16)
        assert header is not None, "connection closed without a reply"
        length, _, response_to, _ = struct.unpack("<iiii", header)
        assert response_to == request_id
        body = _recv_exact(sock, length - 16)
        assert body is not None, "connection closed inside a reply"
        return bson.BSON(body[5:]).decode(), length


def _rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    daemon = Daemon(tmp_path_factory.mktemp("hostile") / "data")
    client = daemon.client()
    yield daemon, client
    client.close()
    assert daemon.stop() == 0


def _accepted_connections(client):
    log = client.admin.command("getLog", "global")["log"]
    return sum("connection accepted from" in line for line in log)


def test_headers_without_bodies_cost_nothing_and_block_nobody(server):
    daemon, client = server
    assert _command(daemon.port, {"ping": 1, "$db": "admin"})[0]["ok"] == 1.0
    idle = _rss_bytes(daemon.proc.pid)
    before = _accepted_connections(client)
    flood = []
    try:
        # Declared bodies beyond the whole request budget, from connections
        # that never authenticate and never send their bodies.
        for _ in range(12):
            sock = socket.create_connection(("127.0.0.1", daemon.port), timeout=REPLY_WAIT)
            sock.sendall(struct.pack("<iiii", MAX_MESSAGE, 1, 0, 2013) + b"\x00" * 64)
            flood.append(sock)
        # Let the server take every header before the new client comes.
        for _ in range(200):
            if _accepted_connections(client) >= before + len(flood):
                break
            time.sleep(0.05)
        time.sleep(1.0)
        # A new client is answered while the flood still holds its sockets.
        reply, _ = _command(daemon.port, {"ping": 1, "$db": "admin"}, request_id=9)
        assert reply["ok"] == 1.0
        grown = _rss_bytes(daemon.proc.pid) - idle
        assert grown < 64 * 1024 * 1024, "memory grew by %d bytes" % grown
    finally:
        for sock in flood:
            sock.close()


BIG = 15 * 1024 * 1024


def test_result_documents_over_the_document_limit_are_refused(server):
    _, client = server
    coll = client.hostile.big
    coll.drop()
    coll.insert_one({"_id": 1, "s": "x" * BIG})
    # One stored document of 15 MB projected into one of 120 MB.
    doubled = {"f%d" % i: "$s" for i in range(8)}
    with pytest.raises(pymongo.errors.OperationFailure) as refused:
        list(coll.aggregate([{"$project": doubled}]))
    assert refused.value.code == 10334
    assert refused.value.details["codeName"] == "BSONObjectTooLarge"
    assert "result document too large" in refused.value.details["errmsg"]
    # Results within the limit still come back, and the client goes on.
    assert [d["_id"] for d in coll.aggregate([{"$project": {"_id": 1}}])] == [1]
    coll.drop()


def test_no_reply_exceeds_the_message_limit(server):
    daemon, client = server
    coll = client.hostile.many
    coll.drop()
    for i in range(4):
        coll.insert_one({"_id": i, "s": "x" * BIG})
    # Four 15 MB documents in one batch would be a 63 MB reply.
    reply, length = _command(daemon.port, {"find": "many", "singleBatch": True,
                                           "$db": "hostile"})
    assert length <= MAX_MESSAGE
    assert (reply["ok"], reply["code"], reply["codeName"]) == (0.0, 10334, "BSONObjectTooLarge")
    # Batches that the cursor cuts at the document limit all arrive.
    assert sorted(d["_id"] for d in coll.find({}, {"s": 0})) == [0, 1, 2, 3]
    assert len(list(coll.find())) == 4
    coll.drop()


# (database, command) pairs refused with InvalidNamespace before they can
# create anything.
BAD_NAMES = [
    ("hostile", {"insert": "", "documents": [{"x": 1}]}),
    ("hostile", {"insert": ".x", "documents": [{"x": 1}]}),
    ("hostile", {"insert": "x.", "documents": [{"x": 1}]}),
    ("hostile", {"insert": "a..b", "documents": [{"x": 1}]}),
    ("hostile", {"insert": "tab\there", "documents": [{"x": 1}]}),
    ("hostile", {"update": "", "updates": [{"q": {}, "u": {"x": 1}, "upsert": True}]}),
    ("hostile", {"findAndModify": "", "query": {}, "update": {"x": 1}, "upsert": True}),
    ("hostile", {"create": "a..b"}),
    ("hostile", {"createIndexes": "", "indexes": [{"key": {"x": 1}, "name": "x_1"}]}),
    ("\x01", {"insert": "c", "documents": [{"x": 1}]}),
    ("", {"insert": "c", "documents": [{"x": 1}]}),
    ("admin", {"renameCollection": "hostile.ok", "to": "hostile.a..b"}),
]


BAD_COLLECTIONS = {"", ".x", "x.", "a..b", "tab\there"}


@pytest.mark.parametrize("db,command", BAD_NAMES)
def test_names_without_a_namespace_are_refused(server, db, command):
    daemon, client = server
    reply, _ = _command(daemon.port, {**command, "$db": db})
    assert (reply["ok"], reply.get("code"), reply.get("codeName")) == (0.0, 73, "InvalidNamespace")
    assert not {"", "\x01"} & set(client.list_database_names())
    assert not BAD_COLLECTIONS & set(client.hostile.list_collection_names())


def test_names_the_server_and_users_rely_on_still_work(server):
    _, client = server
    db = client.hostile_names
    db["a.b"].insert_one({"x": 1})
    assert db["a.b"].find_one()["x"] == 1
    db.create_collection("view", viewOn="a.b", pipeline=[])
    db["a.b"].rename("c.d")
    names = set(db.list_collection_names())
    assert {"c.d", "view"} <= names
    assert db["c.d"].count_documents({}) == 1
    client.drop_database("hostile_names")
