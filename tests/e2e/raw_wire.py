"""Commands sent as hand-built OP_MSG frames, for requests a driver would
refuse to encode or would reshape (an empty document sequence, a malformed
body), so that a test checks the server whichever BSON encoder is installed."""
import socket
import struct

import bson

OP_MSG = 2013
TIMEOUT = 10.0


def op_msg(request_id, doc, flags=0, sequences=()):
    """An OP_MSG frame: `doc` as the body section, then one document
    sequence section per (identifier, [documents]) pair."""
    body = struct.pack("<I", flags) + b"\x00" + bson.BSON.encode(doc)
    for identifier, documents in sequences:
        payload = identifier.encode() + b"\x00" + b"".join(bson.BSON.encode(d) for d in documents)
        body += b"\x01" + struct.pack("<i", 4 + len(payload)) + payload
    return struct.pack("<iiii", 16 + len(body), request_id, 0, OP_MSG) + body


def read_exact(sock, n):
    """Exactly n bytes from the socket, or None when the peer closed it."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_reply(sock):
    """(responseTo, reply document) of the next OP_MSG reply, or None when
    the server closed the connection."""
    header = read_exact(sock, 16)
    if header is None:
        return None
    length, _request_id, response_to, _op_code = struct.unpack("<iiii", header)
    body = read_exact(sock, length - 16)
    if body is None:
        return None
    return response_to, bson.BSON(body[5:]).decode()


def command(port, doc, sequences=()):
    """Sends one command on a new connection and returns its reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(op_msg(1, doc, sequences=sequences))
        reply = read_reply(sock)
    assert reply is not None, "the server closed the connection"
    assert reply[0] == 1
    return reply[1]
