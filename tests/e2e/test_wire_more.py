"""Wire frames sent by hand: the codec's refusals with their exact texts,
streamed replies (exhaust getMore, awaitable hello) and the OP_QUERY road."""
import os
import signal
import socket
import struct
import sys

import bson
import pytest

from conftest import Daemon

sys.path.insert(0, os.path.dirname(__file__))
from raw_wire import op_msg, read_exact  # noqa: E402

TIMEOUT = 20.0
MORE_TO_COME = 0x2
EXHAUST_ALLOWED = 0x10000
PING = bson.BSON.encode({"ping": 1, "$db": "admin"})


def frame(op_code, body, request_id=1):
    return struct.pack("<iiii", 16 + len(body), request_id, 0, op_code) + body


def read_message(sock):
    """(header fields, flag bits or None, reply document) of the next reply,
    or None when the server closed the connection."""
    header = read_exact(sock, 16)
    if header is None:
        return None
    length, request_id, response_to, op_code = struct.unpack("<iiii", header)
    body = read_exact(sock, length - 16)
    if op_code == 2013:
        return (request_id, response_to, op_code), struct.unpack("<I", body[:4])[0], bson.BSON(
            body[5:]
        ).decode()
    return (request_id, response_to, op_code), None, bson.BSON(body[20:]).decode()


def kind1(identifier, payload):
    return b"\x01" + struct.pack("<i", 4 + len(identifier) + len(payload)) + identifier + payload


FLAGS = b"\0\0\0\0"
BODY = b"\x00" + PING
SELECTOR_AT = b"\0\0\0\0admin.$cmd\0" + b"\0" * 8 + bson.BSON.encode({"isMaster": 1})

# (opcode, body, text after "invalid BSON in body: ")
REFUSED = [
    (2013, b"", "wire protocol error: OP_MSG body too short for flags"),
    (2013, FLAGS, "wire protocol error: OP_MSG has no kind-0 body section"),
    (2013, b"\1\0\0\0" + b"\0\0\0\0", "wire protocol error: OP_MSG has no kind-0 body section"),
    (
        2013,
        FLAGS + b"\x00" + struct.pack("<i", 3) + b"\0" * 8,
        "malformed message body: OP_MSG kind-0: declared BSON length 3 below minimum 5",
    ),
    (
        2013,
        FLAGS + b"\x00" + struct.pack("<i", len(PING) + 1) + PING[4:],
        f"malformed message body: OP_MSG kind-0: declared BSON length {len(PING) + 1} would read "
        f"past end (at=5, end={5 + len(PING)})",
    ),
    (2013, FLAGS + BODY + BODY, "malformed message body: OP_MSG has more than one kind-0 section"),
    (2013, FLAGS + BODY + b"\x02", "wire protocol error: unknown OP_MSG section kind 2"),
    (
        2013,
        FLAGS + BODY + b"\x01" + struct.pack("<i", 4),
        "malformed message body: OP_MSG kind-1: identifier missing null terminator",
    ),
    (
        2013,
        FLAGS + BODY + b"\x01" + struct.pack("<i", -7),
        "malformed message body: OP_MSG kind-1: declared section length -7 invalid",
    ),
    (
        2013,
        FLAGS + BODY + kind1(b"\xff\xfe\0", b""),
        "malformed message body: OP_MSG kind-1: identifier is not valid UTF-8",
    ),
    (
        2013,
        FLAGS + BODY + kind1(b"ab\0", b"\x05\0"),
        "malformed message body: OP_MSG kind-1: truncated inner doc length",
    ),
    (
        2013,
        FLAGS + BODY + kind1(b"ab\0", struct.pack("<i", 4)),
        "malformed message body: OP_MSG kind-1 inner: declared BSON length 4 below minimum 5",
    ),
    (2012, b"abc", "wire protocol error: unsupported op_code 2012"),
    (2004, b"abc", "wire protocol error: OP_QUERY body too short"),
    (2004, b"abcd", "malformed message body: OP_QUERY: collection name missing null terminator"),
    (2004, b"\0\0\0\0a.b\0", "malformed message body: OP_QUERY: truncated before skip/return"),
    (
        2004,
        b"\0\0\0\0a.b\0" + b"\0" * 8,
        "malformed message body: OP_QUERY: truncated before query document",
    ),
    (
        2004,
        SELECTOR_AT + b"\x03\0\0\0",
        "malformed message body: OP_QUERY selector: declared BSON length 3 below minimum 5",
    ),
    (
        2004,
        SELECTOR_AT + b"\x02",
        "malformed message body: OP_QUERY: truncated before field selector",
    ),
    (
        2004,
        b"\0\0\0\0a\xff\0" + b"\0" * 8 + PING,
        "malformed message body: OP_QUERY: collection name is not valid UTF-8",
    ),
]


@pytest.fixture(scope="module")
def port(tmp_path_factory):
    server = Daemon(tmp_path_factory.mktemp("wire_more") / "data")
    yield server.port
    assert server.stop() == 0


def test_refused_frames_get_bad_value_and_the_connection_serves_on(port):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        for request_id, (op_code, body, text) in enumerate(REFUSED, start=100):
            sock.sendall(frame(op_code, body, request_id))
            (_, response_to, reply_op), _, doc = read_message(sock)
            # Always an OP_MSG, also for an OP_QUERY.
            assert (reply_op, response_to) == (2013, request_id)
            assert doc == {
                "ok": 0.0,
                "errmsg": "invalid BSON in body: " + text,
                "code": 2,
                "codeName": "BadValue",
            }
        sock.sendall(op_msg(7, {"ping": 1, "$db": "admin"}))
        assert read_message(sock)[2]["ok"] == 1.0


def test_op_query_trailing_bytes_are_ignored_and_answered_with_op_reply(port):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(frame(2004, SELECTOR_AT + bson.BSON.encode({}) + b"junk", 9))
        (_, response_to, op_code), _, doc = read_message(sock)
        assert (op_code, response_to) == (1, 9)
        assert doc["ok"] == 1.0 and doc["ismaster"] is True


def test_exhaust_get_more_streams_batches_then_an_empty_terminal_batch(port):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        docs = [{"_id": i} for i in range(7)]
        sock.sendall(op_msg(1, {"insert": "ex", "$db": "wire", "documents": docs}))
        assert read_message(sock)[2]["n"] == 7
        sock.sendall(op_msg(2, {"find": "ex", "$db": "wire", "batchSize": 3}))
        cursor_id = read_message(sock)[2]["cursor"]["id"]
        sock.sendall(
            op_msg(3, {"getMore": cursor_id, "collection": "ex", "$db": "wire", "batchSize": 3},
                   flags=EXHAUST_ALLOWED)
        )
        seen = []
        while True:
            (_, response_to, _), flags, doc = read_message(sock)
            assert response_to == 3
            batch = [d["_id"] for d in doc["cursor"]["nextBatch"]]
            seen.append((flags, doc["cursor"]["id"], batch))
            if flags == 0:
                break
        # The last documents travel with the live id; id 0 comes alone.
        assert seen == [
            (MORE_TO_COME, cursor_id, [3, 4, 5]),
            (MORE_TO_COME, cursor_id, [6]),
            (0, 0, []),
        ]
        sock.sendall(op_msg(4, {"ping": 1, "$db": "admin"}))
        assert read_message(sock)[2]["ok"] == 1.0


@pytest.mark.parametrize(
    "wait", [bson.int64.Int64(2**63 - 1), bson.int64.Int64(10**13)], ids=["int64_max", "1e13"]
)
def test_awaitable_hello_with_a_wait_too_long_for_the_clock_still_waits(tmp_path, wait):
    # Such a wait once overflowed into a deadline already past, and the
    # stream answered back to back until the client went away.
    server = Daemon(tmp_path / "data")
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            hello = {"hello": 1, "$db": "admin", "maxAwaitTimeMS": wait}
            sock.sendall(op_msg(5, hello, flags=EXHAUST_ALLOWED))
            first = read_message(sock)
            assert first[1] == MORE_TO_COME and first[2]["ok"] == 1.0
            server.proc.send_signal(signal.SIGTERM)
            # Stopping resends the first reply without moreToCome; nothing
            # came between the two.
            (_, response_to, _), flags, doc = read_message(sock)
            assert (response_to, flags) == (5, 0)
            assert doc == first[2]
    finally:
        assert server.stop() == 0
