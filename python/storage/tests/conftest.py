import bson
import pytest

import _morvalen_storage

# A small cache keeps opening and closing quick.
CONFIG = "create,cache_size=64M"


def wrap(value):
    """An _id argument: the value wrapped as {v: value}."""
    return bson.encode({"v": value})


def enc(doc):
    return bson.encode(doc)


def dec(data):
    return bson.decode(data)


@pytest.fixture
def store(tmp_path):
    return _morvalen_storage.CoreStorage.open_with_config(str(tmp_path), CONFIG)


# One store shared by the tests of a module that each use their own
# collection.
@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    path = tmp_path_factory.mktemp("shared")
    return _morvalen_storage.CoreStorage.open_with_config(str(path), CONFIG)
