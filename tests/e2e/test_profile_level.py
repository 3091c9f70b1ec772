"""The profiling level every command checks, and retried writes, through
pymongo against morvald."""
import pytest

pymongo = pytest.importorskip("pymongo")
from bson.int64 import Int64  # noqa: E402


SERVER_DIR = "profile_level"
DB_PREFIX = "prof_"


def recorded(db, marker):
    return any(p.get("command", {}).get("filter") == {"marker": marker}
               for p in db["system.profile"].find())


def test_level_follows_profile_and_drop_database(client, db):
    db.c.insert_one({"_id": 1})
    db.command("profile", 2)
    db.c.find_one({"marker": 1})
    assert recorded(db, 1)
    db.command("profile", 0)
    db.c.find_one({"marker": 2})
    assert not recorded(db, 2)
    db.command("profile", 2)
    client.drop_database(db.name)
    # After the drop, commands are recorded exactly when the level the
    # database reports says so.
    level = db.command("profile", -1)["was"]
    db.c.find_one({"marker": 3})
    assert recorded(db, 3) == (level > 0)
    db.command("profile", 0)
    db.c.find_one({"marker": 4})
    assert not recorded(db, 4)


def test_retried_statement_applies_once_and_reuse_is_caught(client, db):
    session = client.start_session()
    lsid = session.session_id

    def insert(doc, number):
        return db.command({"insert": "r", "documents": [doc], "lsid": lsid,
                           "txnNumber": Int64(number)})

    assert insert({"_id": 1, "n": 0}, 1)["n"] == 1
    # The same statement again under its number is answered, not reapplied.
    assert insert({"_id": 1, "n": 0}, 1)["n"] == 1
    update = {"update": "r", "updates": [{"q": {"_id": 1}, "u": {"$inc": {"n": 1}}}],
              "lsid": lsid, "txnNumber": Int64(2)}
    for _ in range(3):
        assert db.command(update)["nModified"] == 1
    assert db.r.find_one({"_id": 1})["n"] == 1
    # A different statement under a number already used is not answered
    # from the first one's record: it runs as the statement it is.
    other = dict(update, updates=[{"q": {"_id": 1}, "u": {"$inc": {"n": 5}}}])
    assert db.command(other)["nModified"] == 1
    assert db.r.find_one({"_id": 1})["n"] == 6
    session.end_session()
