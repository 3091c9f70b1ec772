"""Time limits and killOp stop a running operation, and currentOp lists
what every connection runs, through pymongo against morvald."""
import threading
import time

import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import ExecutionTimeout, OperationFailure  # noqa: E402


SERVER_DIR = "time_limits"
DB_PREFIX = "tl_"

DOCS = 2000
# Work per document that makes each read below run for many seconds when
# nothing stops it, even on a fast machine: ten ranges of 20,000
# elements each (one larger range is refused).
HEAVY = {"$add": [{"$size": {"$range": [0, 20000 + i]}} for i in range(10)]}


@pytest.fixture
def coll(db):
    # Parametrized cases may share a database: their names are cut short.
    db.c.drop()
    db.c.insert_many([{"_id": i, "k": i % 10, "v": (i * 7919) % 1000} for i in range(DOCS)])
    return db.c


# Each runs for seconds unless stopped; the work sits inside the stage
# named, so that the stop comes from within it.
SLOW_PIPELINES = {
    "$group": [{"$group": {"_id": "$k", "n": {"$sum": HEAVY}}}],
    "$setWindowFields": [{"$setWindowFields": {
        "partitionBy": "$k", "sortBy": {"v": 1},
        "output": {"n": {"$sum": HEAVY, "window": {"documents": ["unbounded", "current"]}}}}}],
    "$lookup": [{"$lookup": {"from": "c", "pipeline": [
        {"$match": {"_id": {"$lt": 3}}}, {"$addFields": {"n": HEAVY}}], "as": "j"}}],
    "$sort": [{"$addFields": {"n": HEAVY}}, {"$sort": {"n": 1, "v": -1}}],
}
SLOW_FILTER = {"$expr": {"$gt": [HEAVY, 0]}}


@pytest.mark.parametrize("stage", sorted(SLOW_PIPELINES))
def test_max_time_ms_stops_an_aggregate(coll, stage):
    with pytest.raises(ExecutionTimeout) as err:
        list(coll.aggregate(SLOW_PIPELINES[stage], maxTimeMS=50))
    assert err.value.code == 50
    assert err.value.details["codeName"] == "MaxTimeMSExpired"
    assert err.value.details["errmsg"] == "operation exceeded time limit"


def test_max_time_ms_stops_a_find_and_a_count(coll):
    with pytest.raises(ExecutionTimeout):
        list(coll.find(SLOW_FILTER).max_time_ms(50))
    with pytest.raises(ExecutionTimeout):
        coll.database.command("count", "c", query=SLOW_FILTER, maxTimeMS=50)
    # A limit that is not reached changes nothing.
    assert len(list(coll.find({"k": 3}).max_time_ms(60_000))) == DOCS // 10
    assert coll.database.command("count", "c", query={"k": 3}, maxTimeMS=60_000)["n"] == DOCS // 10
    assert coll.count_documents({"k": 3}, maxTimeMS=60_000) == DOCS // 10


def test_get_more_of_a_time_limited_find_goes_on(coll):
    """The find's limit bounds the find alone: getMores after it has run
    out still answer."""
    cursor = coll.find({}, batch_size=10).max_time_ms(200)
    first = next(cursor)
    time.sleep(0.4)
    assert len([first] + list(cursor)) == DOCS


def running(client, command_name, coll_name, wait_seconds=30.0):
    """The currentOp entry of the command `command_name` on `coll_name`
    once some connection runs it."""
    deadline = time.monotonic() + wait_seconds
    while time.monotonic() < deadline:
        for op in client.admin.command("currentOp")["inprog"]:
            if op["command"].get(command_name) == coll_name:
                return op
        time.sleep(0.01)
    raise AssertionError("the operation never showed in currentOp")


@pytest.mark.parametrize("kind", ["aggregate", "find"])
def test_kill_op_stops_the_operation_and_keeps_its_connection(server, client, coll, kind):
    victim = pymongo.MongoClient("127.0.0.1", server[0].port, directConnection=True,
                                 maxPoolSize=1, serverSelectionTimeoutMS=10000)
    outcome = []

    def slow_read():
        c = victim[coll.database.name].c
        try:
            if kind == "aggregate":
                outcome.append(list(c.aggregate(SLOW_PIPELINES["$group"])))
            else:
                outcome.append(list(c.find(SLOW_FILTER)))
        except OperationFailure as err:
            outcome.append(err)

    try:
        victim.admin.command("ping")
        worker = threading.Thread(target=slow_read)
        worker.start()
        op = running(client, kind, "c")
        assert op["active"] is True and op["ns"] == coll.database.name + ".$cmd"
        assert isinstance(op["microsecs_running"], int) and op["microsecs_running"] >= 0
        assert client.admin.command("killOp", op=op["opid"])["info"] == "operation killed"
        worker.join(60)
        assert not worker.is_alive()
        [err] = outcome
        assert isinstance(err, OperationFailure), err
        assert (err.code, err.details["codeName"]) == (11601, "Interrupted")
        # The connection that ran it stays usable, and nothing is left
        # running.
        assert victim.admin.command("ping")["ok"] == 1.0
        ops = client.admin.command("currentOp")["inprog"]
        assert [o["command"].get(kind) for o in ops if kind in o["command"]] == []
    finally:
        victim.close()


def test_current_op_lists_other_connections_running_commands(server, client, coll):
    other = pymongo.MongoClient("127.0.0.1", server[0].port, directConnection=True,
                                appname="slow-one", serverSelectionTimeoutMS=10000)
    outcome = []

    def slow_count():
        try:
            other[coll.database.name].command("count", "c", query=SLOW_FILTER, maxTimeMS=3000)
        except ExecutionTimeout as err:
            outcome.append(err.code)

    worker = threading.Thread(target=slow_count)
    try:
        other.admin.command("ping")
        worker.start()
        op = running(client, "count", "c")
        assert op["clientMetadata"]["application"]["name"] == "slow-one"
        assert op["command"]["maxTimeMS"] == 3000
        mine = [o for o in client.admin.command("currentOp")["inprog"]
                if "currentOp" in o["command"]]
        assert len(mine) == 1 and mine[0]["opid"] != op["opid"]
        # The aggregation stage lists the same operations.
        staged = list(client.admin.aggregate([{"$currentOp": {}}, {"$match": {"opid": op["opid"]}}]))
        assert [o["command"].get("count") for o in staged] == ["c"]
        worker.join(60)
        assert outcome == [50]
    finally:
        if worker.is_alive():
            worker.join(60)
        other.close()
