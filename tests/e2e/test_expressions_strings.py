"""String, regex and conversion operators through pymongo against morvald,
over stored documents: the values a client reads back, and the error codes
and texts that reach it."""
import datetime

import pytest

pymongo = pytest.importorskip("pymongo")
from bson.decimal128 import Decimal128  # noqa: E402
from bson.int64 import Int64  # noqa: E402
from pymongo.errors import OperationFailure  # noqa: E402

SERVER_DIR = "strings"
DB_PREFIX = "strings_"


def project(db, doc, expr):
    """The value of `expr` evaluated over one stored document."""
    db.c.delete_many({})
    db.c.insert_one(dict(doc, _id=1))
    [row] = db.c.aggregate([{"$project": {"_id": 0, "v": expr}}])
    return row.get("v")


def error_of(db, doc, expr):
    db.c.delete_many({})
    db.c.insert_one(dict(doc, _id=1))
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": expr}}]))
    return err.value


def test_string_operators_over_stored_values(db):
    doc = {"s": "héllo wörld", "csv": "a,b,,c", "n": None, "pad": "  x \t"}
    cases = [
        ({"$concat": ["$s", "!"]}, "héllo wörld!"),
        ({"$concat": ["$s", "$n"]}, None),
        ({"$concat": ["$s", "$missing"]}, None),
        ({"$substrCP": ["$s", 1, 2]}, "él"),
        ({"$substrBytes": ["$s", 0, 3]}, "hé"),
        ({"$strLenCP": "$s"}, 11),
        ({"$strLenBytes": "$s"}, 13),
        ({"$toUpper": "$s"}, "HéLLO WöRLD"),
        ({"$split": ["$csv", ","]}, ["a", "b", "", "c"]),
        ({"$trim": {"input": "$pad"}}, "x"),
        ({"$replaceAll": {"input": "$s", "find": "l", "replacement": "L"}}, "héLLo wörLd"),
        ({"$indexOfCP": ["$s", "w"]}, 6),
        ({"$indexOfBytes": ["$s", "w"]}, 7),
        ({"$strcasecmp": ["$s", "HÉLLO WÖRLD"]}, 1),
    ]
    for expr, expected in cases:
        assert project(db, doc, expr) == expected, expr


def test_regex_operators(db):
    doc = {"s": "héllo wörld foo", "re": "(o)(x?)"}
    assert project(db, doc, {"$regexFind": {"input": "$s", "regex": "ö"}}) == {
        "match": "ö", "idx": 7, "captures": []}
    assert project(db, doc, {"$regexFindAll": {"input": "$s", "regex": "$re"}}) == [
        {"match": "o", "idx": 4, "captures": ["o", ""]},
        {"match": "o", "idx": 13, "captures": ["o", ""]},
        {"match": "o", "idx": 14, "captures": ["o", ""]},
    ]
    assert project(db, doc, {"$regexMatch": {"input": "$s", "regex": "WÖ", "options": "i"}}) is True
    assert project(db, doc, {"$regexMatch": {"input": "$s", "regex": "WÖ"}}) is False
    assert project(db, doc, {"$regexMatch": {"input": "$s", "regex": "(?<=h)é"}}) is True
    assert project(db, doc, {"$regexFind": {"input": "$missing", "regex": "x"}}) is None


def test_conversions(db):
    doc = {"f": 2.9, "big": 3e9, "t": "42", "bad": "4x2", "d": "2021-03-04",
           "loose": "2021/03/04 10:30", "named": "MARCH 04, 2021", "dec": 0.1, "oid": "0123456789abcdef01234567"}
    cases = [
        ({"$toInt": "$f"}, 2),
        ({"$toLong": "$t"}, Int64(42)),
        ({"$toDouble": "$t"}, 42.0),
        ({"$toString": 1e16}, "1e+16"),
        ({"$toString": "$f"}, "2.9"),
        ({"$toDecimal": "$dec"}, Decimal128("0.100000000000000")),
        ({"$toBool": "$bad"}, True),
        ({"$toDate": "$d"}, datetime.datetime(2021, 3, 4)),
        ({"$toDate": "$loose"}, datetime.datetime(2021, 3, 4, 10, 30)),
        ({"$toDate": "$named"}, datetime.datetime(2021, 3, 4)),
        ({"$convert": {"input": "$bad", "to": "int", "onError": -1}}, -1),
        ({"$convert": {"input": "$missing", "to": "int", "onNull": 0}}, 0),
        ({"$convert": {"input": "$t", "to": 18}}, Int64(42)),
        ({"$isNumber": "$t"}, False),
        ({"$toObjectId": "$oid"}, __import__("bson").ObjectId("0123456789abcdef01234567")),
    ]
    for expr, expected in cases:
        got = project(db, doc, expr)
        assert got == expected and type(got) is type(expected), (expr, got)


@pytest.mark.parametrize("expr, code, text", [
    ({"$concat": ["a", 1]}, 16702, "$concat only supports strings, not int"),
    ({"$substrCP": ["abc", -1, 1]}, 34455,
     "$substrCP: the starting index must be nonnegative integer."),
    ({"$split": ["a", ""]}, 40087, "$split requires a non-empty separator"),
    ({"$indexOfCP": ["abc", "a", 1.5]}, 40096,
     "$indexOfCP requires an integral starting index, found a value of type: double, "
     "with value: 1.5"),
    ({"$toInt": "$big"}, 241,
     "Conversion would overflow target type in $convert with no onError value: 3e+09"),
    ({"$toLong": "0x1A"}, 241, "Illegal hexadecimal input in $convert with no onError value: 0x1A"),
    ({"$toObjectId": "abc"}, 241,
     "Failed to parse objectId 'abc' in $convert with no onError value: "
     "Invalid string length for parsing to OID, expected 24 but found 3"),
    ({"$convert": {"input": "$big", "to": "int"}}, 241, "in $convert with no onError value"),
])
def test_errors_reach_the_client(db, expr, code, text):
    err = error_of(db, {"big": 3e9}, expr)
    assert err.code == code
    assert text in str(err)


def test_catastrophic_pattern_is_an_error(db):
    """A pattern the backtracking engine gives up on is reported, never read
    as "no match"."""
    err = error_of(db, {"s": "a" * 40 + "b"},
                   {"$regexMatch": {"input": "$s", "regex": "(a+)+\\1$"}})
    assert err.code == 2
    assert "(a+)+" in str(err)
