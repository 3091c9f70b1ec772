import os

import pymongo
import pytest

import _morvalen_server
import _morvalen_storage

# A small cache keeps opening and closing quick.
SMALL = {"cache_size": "64M"}


def start(path, **kwargs):
    """A CoreServer on `path` with a small cache unless told otherwise."""
    return _morvalen_server.CoreServer(str(path), **{**SMALL, **kwargs})


def client(server, **kwargs):
    return pymongo.MongoClient(server.uri, **{"serverSelectionTimeoutMS": 10000, **kwargs})


def reopen(path):
    """The store of a stopped server, opened by the storage module: this
    succeeds only when the server closed it."""
    return _morvalen_storage.CoreStorage.open_with_config(str(path), "create,cache_size=64M")


def thread_ids():
    """The ids of this process's threads; comparing sets is immune to
    threads of earlier tests ending meanwhile."""
    return set(os.listdir("/proc/self/task"))


@pytest.fixture
def server(tmp_path):
    s = start(tmp_path / "data")
    yield s
    s.stop()
