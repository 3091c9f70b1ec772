"""A `$external` user logs in with MONGODB-X509 using a certificate made at test time."""

import subprocess

import pymongo
import pytest

from conftest import Daemon

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
# Certificate order is O, OU, CN; the RFC 4514 string lists the RDNs in reverse.
CLIENT_DN = "/O=Morvalen Test/OU=qa/CN=alice"
CLIENT_SUBJECT = "CN=alice,OU=qa,O=Morvalen Test"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def _signed(tmp_path, name, subj, ca, ca_key, ext_lines):
    key, csr, cert = (str(tmp_path / f"{name}.{s}") for s in ("key", "csr", "crt"))
    _openssl("req", *EC, "-subj", subj, "-keyout", key, "-out", csr)
    ext = tmp_path / f"{name}.ext"
    ext.write_text("".join(line + "\n" for line in ext_lines))
    _openssl("x509", "-req", "-days", "2", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-extfile", str(ext), "-out", cert)
    return cert, key


def _make_certificates(tmp_path):
    ca, ca_key = str(tmp_path / "ca.pem"), str(tmp_path / "ca.key")
    _openssl("req", "-x509", *EC, "-days", "2", "-subj", "/CN=test-ca", "-keyout", ca_key,
             "-out", ca)
    server_cert, server_key = _signed(
        tmp_path, "server", "/CN=127.0.0.1", ca, ca_key,
        ["subjectAltName=IP:127.0.0.1", "extendedKeyUsage=serverAuth"])
    # pymongo takes a client's certificate and key from one PEM file.
    pems = []
    for name, subj in (("client", CLIENT_DN), ("stranger", "/O=Morvalen Test/OU=qa/CN=bob")):
        cert, key = _signed(tmp_path, name, subj, ca, ca_key, ["extendedKeyUsage=clientAuth"])
        pem = tmp_path / f"{name}.pem"
        pem.write_text(open(cert).read() + open(key).read())
        pems.append(str(pem))
    return ca, server_cert, server_key, *pems


def _client(port, ca, **options):
    return pymongo.MongoClient(
        "127.0.0.1", port, directConnection=True, serverSelectionTimeoutMS=10000,
        tls=True, tlsCAFile=ca, **options,
    )


def test_x509_login_for_an_external_user(tmp_path):
    ca, server_cert, server_key, client_pem, stranger_pem = _make_certificates(tmp_path)
    tls = ["--tls-cert-file", server_cert, "--tls-key-file", server_key, "--tls-ca-file", ca]
    data = tmp_path / "data"

    open_server = Daemon(data, *tls)
    try:
        setup = _client(open_server.port, ca, tlsCertificateKeyFile=client_pem)
        try:
            # Without `mechanisms` a new user is a SCRAM user and needs a password.
            setup["$external"].command(
                "createUser", CLIENT_SUBJECT, mechanisms=["MONGODB-X509"],
                roles=[{"role": "readWrite", "db": "sales"}],
            )
        finally:
            setup.close()
    finally:
        assert open_server.stop() == 0

    server = Daemon(data, "--auth", *tls)
    try:
        alice = _client(
            server.port, ca, tlsCertificateKeyFile=client_pem, authMechanism="MONGODB-X509"
        )
        try:
            alice.sales.command("create", "c")
            assert alice.sales.list_collection_names() == ["c"]
            assert list(alice.sales.c.find({})) == []
            # Logged in, but readWrite on sales grants nothing on hr.
            with pytest.raises(pymongo.errors.OperationFailure) as denied:
                list(alice.hr.c.find({}))
            assert denied.value.code == 13
            assert (
                denied.value.details["errmsg"]
                == "not authorized on hr to execute command (action: find)"
            )
        finally:
            alice.close()

        # The same certificate without logging in is refused at the first command.
        anonymous = _client(server.port, ca, tlsCertificateKeyFile=client_pem)
        try:
            with pytest.raises(pymongo.errors.OperationFailure) as refused:
                list(anonymous.sales.c.find({}))
            assert refused.value.code == 13
            assert refused.value.details["errmsg"] == "command find requires authentication"
        finally:
            anonymous.close()

        # A certificate the CA signed for a subject with no user, and a TLS
        # client with no certificate at all, both fail to log in.
        for options in (
            {"tlsCertificateKeyFile": stranger_pem},
            {"username": CLIENT_SUBJECT},
        ):
            refused_login = _client(server.port, ca, authMechanism="MONGODB-X509", **options)
            try:
                with pytest.raises(pymongo.errors.OperationFailure) as no_login:
                    refused_login.sales.c.find_one({})
                assert no_login.value.code == 18, options
            finally:
                refused_login.close()
    finally:
        assert server.stop() == 0
