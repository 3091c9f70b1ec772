"""Password logins against a SCRAM-SHA-256 verifier that PostgreSQL 15
made itself: the verifier is read back from the peer's pg_authid, stored as
a role of our server, and Debian's psql and psycopg 3 log in with the
password it was made from."""
import os
import sys

import bson
import psycopg
import pytest

from conftest_pg import pgserver_class, psql, start_pg_server, without_preload

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402

PASSWORD = "secret"
# Where the SQL server keeps its roles.
SYSTEM_DB = "__morvalen_pg__"
ROLES = "roles"


@pytest.fixture(scope="module")
def pg15_verifiers():
    """name -> rolpassword of roles PostgreSQL 15 created with PASSWORD."""
    pgserver_class()  # no peer is started for tests that cannot run
    if not available():
        pytest.skip("PostgreSQL 15 is not installed")
    with without_preload(), PgOracle() as pg:
        pg.query(f"CREATE ROLE alice LOGIN PASSWORD '{PASSWORD}'")
        pg.query("CREATE ROLE bob LOGIN PASSWORD 'p€ss wörd'")
        rows = pg.query("SELECT rolname, rolpassword FROM pg_authid "
                        "WHERE rolname IN ('alice', 'bob') ORDER BY rolname")
    return dict(rows)


def role_document(name, oid, verifier, canlogin=True):
    return {"_id": name, "oid": bson.Int64(oid), "superuser": False, "inherit": True,
            "createrole": False, "createdb": False, "canlogin": canlogin,
            "replication": False, "bypassrls": False, "connlimit": bson.Int64(-1),
            "valid_until": None, "password": verifier}


@pytest.fixture(scope="module")
def server(tmp_path_factory, pg15_verifiers):
    """Our server over a store holding the peer's verifiers as roles."""
    storage = pytest.importorskip("_morvalen_storage")
    path = tmp_path_factory.mktemp("pgauth")
    store = storage.CoreStorage(str(path))
    for oid, (name, verifier) in enumerate(sorted(pg15_verifiers.items()), start=16385):
        assert verifier.startswith("SCRAM-SHA-256$4096:")
        store.insert_one(SYSTEM_DB, ROLES, bson.encode(role_document(name, oid, verifier)))
    store.insert_one(SYSTEM_DB, ROLES, bson.encode(
        role_document("carol", 16390, pg15_verifiers["alice"], canlogin=False)))
    del store  # closed: the server opens the store itself
    s = start_pg_server(path)
    yield s
    s.stop()


def dsn_for(server, user):
    return server.dsn.replace("user=postgres", f"user={user}")


def test_psql_logs_in_with_the_password(server):
    r = psql(dsn_for(server, "alice"), "-c", r"\conninfo", password=PASSWORD)
    assert r.returncode == 0, r.stderr
    assert 'as user "alice"' in r.stdout


def test_psql_with_a_wrong_password_is_refused(server):
    r = psql(dsn_for(server, "alice"), "-c", r"\conninfo", password="wrong")
    assert r.returncode != 0
    assert 'FATAL:  Password authentication failed for user "alice"' in r.stderr


def test_psql_without_a_password_is_refused(server):
    # psql asks for a password only on a terminal; without one it gives up.
    r = psql(dsn_for(server, "alice"), "-w", "-c", r"\conninfo")
    assert r.returncode != 0
    assert "password" in r.stderr.lower()


def test_psycopg_logs_in_with_a_non_ascii_password(server):
    with psycopg.connect(dsn_for(server, "bob"), password="p€ss wörd", connect_timeout=10) as c:
        assert c.info.parameter_status("session_authorization") == "bob"
    with pytest.raises(psycopg.OperationalError,
                       match='Password authentication failed for user "bob"'):
        psycopg.connect(dsn_for(server, "bob"), password="p€ss word", connect_timeout=10)


def test_nologin_role_fails_as_a_wrong_password_does(server):
    # carol holds alice's verifier, so the password is right: only the
    # missing LOGIN keeps her out, and the answer must not say so.
    r = psql(dsn_for(server, "carol"), "-c", r"\conninfo", password=PASSWORD)
    assert r.returncode != 0
    assert 'FATAL:  Password authentication failed for user "carol"' in r.stderr, r.stderr
    assert "not permitted" not in r.stderr


def test_is_superuser_reports_the_roles_flag(server):
    with psycopg.connect(dsn_for(server, "alice"), password=PASSWORD, connect_timeout=10) as c:
        assert c.info.parameter_status("is_superuser") == "off"
    with psycopg.connect(server.dsn, connect_timeout=10) as c:
        assert c.info.parameter_status("is_superuser") == "on"


def test_built_in_role_still_connects_without_a_password(server):
    r = psql(server.dsn, "-c", r"\conninfo")
    assert r.returncode == 0, r.stderr
