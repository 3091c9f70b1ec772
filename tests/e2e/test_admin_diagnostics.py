"""Size statistics, profiler settings and server diagnostics through
pymongo against morvald."""
import time

import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import OperationFailure  # noqa: E402


SERVER_DIR = "diagnostics"
DB_PREFIX = "diag_"


def failure(db, *args, **kwargs):
    with pytest.raises(OperationFailure) as err:
        db.command(*args, **kwargs)
    return err.value.code, err.value.details["errmsg"]


def test_coll_stats_counts_documents_and_indexes(db):
    db.c.insert_many([{"_id": i, "s": "x" * 20} for i in range(4)])
    db.c.create_index("s")
    stats = db.command("collStats", "c")
    assert stats["ns"] == db.name + ".c"
    assert stats["count"] == 4
    assert stats["size"] > 0 and stats["storageSize"] == stats["size"]
    assert stats["avgObjSize"] == stats["size"] // 4
    assert stats["nindexes"] == 2
    assert sorted(stats["indexSizes"]) == ["_id_", "s_1"]
    assert stats["totalIndexSize"] == sum(stats["indexSizes"].values())
    assert stats["capped"] is False
    assert failure(db, "collStats", 5) == (
        2, "collStats command requires a string collection name")


def test_db_stats_adds_up_collections(db):
    empty = db.command("dbStats")
    assert (empty["collections"], empty["objects"], empty["dataSize"]) == (0, 0, 0)
    db.a.insert_many([{"_id": i} for i in range(3)])
    db.b.insert_many([{"_id": i} for i in range(2)])
    stats = db.command("dbStats")
    assert stats["db"] == db.name
    assert stats["collections"] == 2
    assert stats["objects"] == 5
    assert stats["dataSize"] == db.command("collStats", "a")["size"] + \
        db.command("collStats", "b")["size"]
    assert stats["indexes"] == 2


def test_profile_settings_and_recording(db):
    fresh = db.command("profile", -1)
    assert {k: fresh[k] for k in ("was", "slowms", "sampleRate", "ok")} == {
        "was": 0, "slowms": 100, "sampleRate": 1.0, "ok": 1.0}
    assert db.command("profile", 1, slowms=50, sampleRate=0)["was"] == 0
    now = db.command("profile", -1)
    assert (now["was"], now["slowms"], now["sampleRate"]) == (1, 50, 0.0)
    assert failure(db, "profile", 3) == (14, "profile must be -1, 0, 1, or 2")
    assert failure(db, "profile", 2, sampleRate=1.5) == (2, "sampleRate must be in [0, 1]")
    assert db.command("profile", -1)["was"] == 1
    # Level 2 records every eligible command in system.profile.
    db.command("profile", 2)
    db.c.find_one({"marker": 1})
    db.command("profile", 0)
    recorded = [p.get("command", {}) for p in db["system.profile"].find()]
    assert any(c.get("filter") == {"marker": 1} for c in recorded), recorded


def test_server_status_reports_live_counters(client, db):
    before = client.admin.command("serverStatus")
    db.c.insert_one({"_id": 1})
    db.c.find_one({"_id": 1})
    db.c.update_one({"_id": 1}, {"$set": {"x": 1}})
    db.c.delete_one({"_id": 1})
    after = client.admin.command("serverStatus", repl=0)
    for op in ("insert", "query", "update", "delete"):
        assert after["opcounters"][op] >= before["opcounters"][op] + 1, op
    assert after["opcounters"]["command"] > before["opcounters"]["command"]
    assert after["uptimeMillis"] >= before["uptimeMillis"]
    assert after["uptime"] == after["uptimeMillis"] / 1000.0
    assert after["connections"]["current"] >= 1
    assert after["storageEngine"]["persistent"] is True
    assert after["morvalen"]["server"] == "core"


def test_server_status_open_cursors(client, db):
    db.c.insert_many([{"_id": i} for i in range(10)])
    base = client.admin.command("serverStatus")["metrics"]["cursor"]["open"]["total"]
    first = db.c.find(batch_size=2)
    second = db.c.find(batch_size=3)
    next(first), next(second)
    assert client.admin.command("serverStatus")["metrics"]["cursor"]["open"]["total"] == base + 2
    first.close()
    second.close()
    assert client.admin.command("serverStatus")["metrics"]["cursor"]["open"]["total"] == base


def own_entries(client):
    """The currentOp entries of currentOp commands: the caller's own."""
    return [op for op in client.admin.command("currentOp")["inprog"]
            if "currentOp" in op["command"]]


def test_current_op_shows_each_connection_its_own_entry(server, client):
    daemon = server[0]
    import pymongo as pm
    other = pm.MongoClient("127.0.0.1", daemon.port, directConnection=True, appname="second",
                           serverSelectionTimeoutMS=10000)
    try:
        # Other connections' running commands are listed too (the drivers'
        # monitors may be waiting in an awaitable hello); each caller finds
        # its own currentOp once.
        mine = own_entries(client)
        theirs = own_entries(other)
        assert len(mine) == 1 and len(theirs) == 1
        assert mine[0]["opid"] != theirs[0]["opid"]
        assert mine[0]["connectionId"] == mine[0]["opid"]
        assert theirs[0]["command"]["currentOp"] == 1
        assert theirs[0]["clientMetadata"]["application"]["name"] == "second"
        assert theirs[0]["ns"] == "admin.$cmd"
    finally:
        other.close()


def test_kill_op_closes_another_connection(server, client):
    daemon = server[0]
    import pymongo as pm
    victim = pm.MongoClient("127.0.0.1", daemon.port, directConnection=True, maxPoolSize=1,
                            serverSelectionTimeoutMS=10000)
    try:
        [entry] = own_entries(victim)
        opid = entry["opid"]
        assert client.admin.command("killOp", op=opid)["info"] == "operation killed"
        # The victim's next command meets the closed socket (unless the
        # driver's pool check finds it closed first); either way the driver
        # then reconnects on a new connection.
        try:
            victim.admin.command("ping")
        except pymongo.errors.AutoReconnect:
            pass
        assert victim.admin.command("ping")["ok"] == 1.0
        assert own_entries(victim)[0]["opid"] != opid
        # The killed connection's thread removes itself once it sees the
        # closed socket; until then a repeat still finds it.
        for _ in range(100):
            info = client.admin.command("killOp", op=str(opid))["info"]
            if info == "no operation with that opid":
                break
            time.sleep(0.05)
        assert info == "no operation with that opid"
        assert failure(client.admin, "killOp", op=5.5) == (
            14, "killOp requires an integer `op` field, got Some(Double(5.5))")
    finally:
        victim.close()


def test_coll_stats_and_index_stats_stages(db):
    db.create_collection("capped", capped=True, size=4096, max=10)
    db.c.insert_many([{"_id": i, "v": i} for i in range(3)])
    db.c.create_index("v")
    [stats] = list(db.c.aggregate([{"$collStats": {"count": {}, "storageStats": {}}}]))
    assert stats["ns"] == db.name + ".c" and stats["host"] == "morvalen"
    assert stats["count"] == 3
    assert stats["storageStats"]["indexSizes"] == {"_id_": 0, "v_1": 0}
    assert "capped" not in stats["storageStats"]
    [capped] = list(db.capped.aggregate([{"$collStats": {"storageStats": {}}}]))
    assert (capped["storageStats"]["capped"], capped["storageStats"]["maxSize"],
            capped["storageStats"]["max"]) == (True, 4096, 10)
    indexes = list(db.c.aggregate([{"$indexStats": {}}]))
    assert [(i["name"], i["key"]) for i in indexes] == [("_id_", {"_id": 1}), ("v_1", {"v": 1})]
    assert all(i["accesses"] == {"ops": 0, "since": None} for i in indexes)


def test_geo_near_orders_by_distance(db):
    db.places.insert_many([
        {"_id": 1, "loc": {"type": "Point", "coordinates": [0, 2]}},
        {"_id": 2, "loc": {"type": "Point", "coordinates": [0, 1]}},
        {"_id": 3, "loc": {"type": "Point", "coordinates": [0, 3]}},
        {"_id": 4},
    ])
    db.places.create_index([("loc", "2dsphere")])
    out = list(db.places.aggregate([{"$geoNear": {
        "near": {"type": "Point", "coordinates": [0, 0]}, "distanceField": "d",
        "maxDistance": 250000, "distanceMultiplier": 0.001}}]))
    assert [d["_id"] for d in out] == [2, 1]
    assert abs(out[0]["d"] - 111.3195) < 0.01
    with pytest.raises(OperationFailure) as err:
        list(db.places.aggregate([{"$geoNear": {"near": [1, 2, 3], "distanceField": "d"}}]))
    assert err.value.details["errmsg"] == "$geoNear `near` must be a GeoJSON Point or [x, y]"


def test_map_reduce_counts_per_field(db):
    db.c.insert_many([{"cat": "x", "n": 1}, {"cat": "x", "n": 2}, {"cat": "y", "n": 3}])
    reply = db.command("mapReduce", "c", map="function() { emit(this.cat, 1); }",
                       reduce="function(k, values) { return values.length; }",
                       out={"inline": 1})
    assert sorted((r["_id"], r["value"]) for r in reply["results"]) == [("x", 2.0), ("y", 1.0)]
    assert failure(db, "mapReduce", "c", map="function() { emit(this.cat, 1); }",
                   reduce="function(k, values) { return values.length; }", out="coll") == (
        9, "mapReduce on this server only supports {out: {inline: 1}}")
    code, _ = failure(db, "mapReduce", "c", map="function() { emit(this.cat, 2); }",
                      reduce="function(k, values) { return values.length; }",
                      out={"inline": 1})
    assert code == 2
