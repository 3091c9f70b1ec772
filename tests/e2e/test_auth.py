"""Users made over the wire survive a restart and log in with SCRAM-SHA-256."""

import pymongo
import pytest

from conftest import Daemon


def _client(port, **auth):
    return pymongo.MongoClient(
        "127.0.0.1", port, directConnection=True, serverSelectionTimeoutMS=10000, **auth
    )


def _scram(port, user, password, source):
    return _client(
        port, username=user, password=password, authSource=source,
        authMechanism="SCRAM-SHA-256",
    )


def test_created_users_log_in_after_a_restart_with_auth(tmp_path):
    data = tmp_path / "data"
    open_server = Daemon(data)
    try:
        admin = open_server.client().admin
        admin.command("createUser", "boss", pwd="s3cret", roles=["root"])
        open_server.client().sales.command(
            "createUser", "reader", pwd="pw", roles=[{"role": "read", "db": "sales"}]
        )
    finally:
        assert open_server.stop() == 0

    server = Daemon(data, "--auth")
    try:
        boss = _scram(server.port, "boss", "s3cret", "admin")
        boss.sales.command("create", "c")
        boss.hr.command("create", "c")
        assert boss.sales.list_collection_names() == ["c"]

        with pytest.raises(pymongo.errors.OperationFailure) as wrong:
            _scram(server.port, "boss", "nope", "admin").sales.list_collection_names()
        assert wrong.value.code == 18
        assert wrong.value.details["errmsg"] == "authentication failed"

        with pytest.raises(pymongo.errors.OperationFailure) as anonymous:
            list(_client(server.port).sales.c.find({}))
        assert anonymous.value.code == 13
        assert anonymous.value.details["errmsg"] == "command find requires authentication"

        reader = _scram(server.port, "reader", "pw", "sales")
        assert list(reader.sales.c.find({})) == []
        with pytest.raises(pymongo.errors.OperationFailure) as denied:
            list(reader.hr.c.find({}))
        assert denied.value.code == 13
        assert (
            denied.value.details["errmsg"]
            == "not authorized on hr to execute command (action: find)"
        )
    finally:
        assert server.stop() == 0


def test_write_stages_need_create_collection_for_a_new_target(tmp_path):
    data = tmp_path / "data"
    open_server = Daemon(data)
    try:
        admin = open_server.client().admin
        admin.command("createUser", "boss", pwd="s3cret", roles=["root"])
        sales = open_server.client().sales
        sales.command("createRole", "writer", privileges=[{
            "resource": {"db": "sales", "collection": ""},
            "actions": ["find", "insert", "update", "remove"]}], roles=[])
        sales.command("createUser", "w", pwd="pw", roles=["writer"])
        sales.src.insert_one({"_id": 1})
        sales.kept.insert_one({"_id": 0})
    finally:
        assert open_server.stop() == 0

    server = Daemon(data, "--auth")
    try:
        writer = _scram(server.port, "w", "pw", "sales")
        for stage in ({"$merge": {"into": "fresh"}}, {"$out": "fresh"}):
            with pytest.raises(pymongo.errors.OperationFailure) as denied:
                list(writer.sales.src.aggregate([stage]))
            assert denied.value.code == 13
            assert denied.value.details["errmsg"] == (
                "not authorized on sales to execute aggregation stage (action: createCollection)")
        boss = _scram(server.port, "boss", "s3cret", "admin")
        assert "fresh" not in boss.sales.list_collection_names()
        # Into a collection that exists, the write rights are enough.
        list(writer.sales.src.aggregate([{"$merge": {"into": "kept"}}]))
        assert sorted(d["_id"] for d in boss.sales.kept.find()) == [0, 1]
    finally:
        assert server.stop() == 0
