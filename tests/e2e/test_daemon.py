"""morvald end to end: start-up, the handshake through pymongo, and
shutdown on each termination signal."""
import os
import signal
import socket
import stat
import struct
import subprocess

import pytest

from conftest import Daemon, morvald_path

pymongo = pytest.importorskip("pymongo")
bson = pytest.importorskip("bson")
from raw_wire import op_msg, read_reply  # noqa: E402

HELLO_FIELDS = [
    "isWritablePrimary", "ismaster", "topologyVersion", "maxBsonObjectSize",
    "maxMessageSizeBytes", "maxWriteBatchSize", "localTime",
    "logicalSessionTimeoutMinutes", "connectionId", "minWireVersion",
    "maxWireVersion", "readOnly", "ok", "setName", "setVersion", "hosts",
    "passives", "arbiters", "primary", "me", "electionId", "lastWrite",
]


def test_pymongo_handshake_and_ping(daemon):
    client = daemon.client()
    try:
        assert client.admin.command("ping")["ok"] == 1.0
        hello = client.admin.command("hello")
        assert [k for k in hello if not k.startswith("$") and k != "operationTime"] == HELLO_FIELDS
        assert hello["setName"] == "morvalen"
        assert hello["me"] == "127.0.0.1:%d" % daemon.port
        assert hello["maxWireVersion"] == 27
        info = client.admin.command("buildInfo")
        assert [k for k in info if not k.startswith("$") and k != "operationTime"] == [
            "version", "morvalenVersion", "gitVersion", "versionArray", "bits", "debug",
            "maxBsonObjectSize", "ok",
        ]
        assert info["version"] == "8.2.11"
        assert info["gitVersion"] == "0" * 40
        assert info["versionArray"] == [8, 2, 11, 0]
    finally:
        client.close()


def test_raw_bad_value_keeps_the_connection(daemon):
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as sock:
        bad = struct.pack("<I", 0) + b"\x00" + struct.pack("<i", 3) + b"\x00"
        sock.sendall(struct.pack("<iiii", 16 + len(bad), 7, 0, 2013) + bad)
        response_to, doc = read_reply(sock)
        assert response_to == 7
        assert doc == {
            "ok": 0.0,
            "errmsg": "invalid BSON in body: malformed message body: OP_MSG kind-0: "
            "declared BSON length 3 below minimum 5",
            "code": 2,
            "codeName": "BadValue",
        }
        sock.sendall(op_msg(8, {"ping": 1, "$db": "admin"}))
        response_to, doc = read_reply(sock)
        assert response_to == 8 and doc["ok"] == 1.0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_each_termination_signal_exits_zero_and_the_store_reopens(tmp_path, sig):
    data = tmp_path / "nested" / "data"
    first = Daemon(data)
    assert first.stop(sig) == 0
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(data.parent).st_mode) == 0o700
    second = Daemon(data)
    assert second.stop() == 0


def test_command_line_errors_and_help():
    bad = subprocess.run([morvald_path(), "--no-such-flag"], capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode == 2
    assert bad.stderr.endswith("Try 'morvald --help' for usage.\n")
    helped = subprocess.run([morvald_path(), "--help"], capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0
    assert helped.stdout.startswith("morvald")


def test_storage_path_that_is_a_file_fails_with_status_1(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    run = subprocess.run([morvald_path(), "--port", "0", "--storage-path", str(blocker)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.startswith("morvald: failed to create storage dir %s: " % blocker)


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def test_pymongo_over_tls(tmp_path):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = str(tmp_path / "ca.pem"), str(tmp_path / "ca.key")
    _openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=test-ca", "-keyout", ca_key,
             "-out", ca)
    key, csr, cert = (str(tmp_path / n) for n in ("server.key", "server.csr", "server.pem"))
    _openssl("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    ext = tmp_path / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-extfile", str(ext), "-out", cert)

    server = Daemon(tmp_path / "data", "--tls-cert-file", cert, "--tls-key-file", key)
    try:
        client = pymongo.MongoClient("127.0.0.1", server.port, directConnection=True,
                                     serverSelectionTimeoutMS=10000, tls=True, tlsCAFile=ca)
        try:
            assert client.admin.command("ping")["ok"] == 1.0
        finally:
            client.close()
        # A plain client gets nowhere.
        plain = pymongo.MongoClient("127.0.0.1", server.port, directConnection=True,
                                    serverSelectionTimeoutMS=1500)
        with pytest.raises(pymongo.errors.PyMongoError):
            plain.admin.command("ping")
        plain.close()
    finally:
        assert server.stop() == 0
