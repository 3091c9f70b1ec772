"""Date operators through pymongo against morvald, over stored dates:
rendering, parsing, arithmetic across a daylight-saving change, truncation,
the zone rule after the database's last transition, and the unknown-zone
error a client sees."""
import datetime

import pytest

pymongo = pytest.importorskip("pymongo")
from pymongo.errors import OperationFailure  # noqa: E402

SERVER_DIR = "dates"
DB_PREFIX = "dates_"


def utc(*parts):
    return datetime.datetime(*parts)


def project(db, doc, expr):
    """The value of `expr` evaluated over one stored document."""
    db.c.delete_many({})
    db.c.insert_one(dict(doc, _id=1))
    [row] = db.c.aggregate([{"$project": {"_id": 0, "v": expr}}])
    return row.get("v")


def test_date_to_string_formats_and_zones(db):
    doc = {"d": utc(2014, 1, 1, 8, 15, 39, 736000)}
    cases = [
        ({"date": "$d"}, "2014-01-01T08:15:39.736Z"),
        ({"date": "$d", "format": "%d/%m/%Y %H:%M"}, "01/01/2014 08:15"),
        ({"date": "$d", "timezone": "+05:30"}, "2014-01-01T13:45:39.736Z"),
        ({"date": "$d", "format": "%H:%M %z %Z", "timezone": "America/New_York"},
         "03:15 -0500 -300"),
        ({"date": "$d", "format": "%j %w %u %U %V %G %b %B"}, "001 4 3 00 01 2014 Jan January"),
        ({"date": "$missing"}, None),
    ]
    for args, expected in cases:
        assert project(db, doc, {"$dateToString": args}) == expected, args


def test_date_to_string_bad_specifier(db):
    db.c.insert_one({"d": utc(2014, 1, 1)})
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": {"$dateToString": {"date": "$d", "format": "%Q"}}}}]))
    assert err.value.code == 18536
    assert "Invalid format character '%Q' in format string" in str(err.value)


def test_date_add_keeps_local_time_across_dst(db):
    doc = {"d": utc(2021, 3, 13, 17)}  # noon in New York, the day before the change
    cases = [
        ({"unit": "day", "amount": 1, "timezone": "America/New_York"}, utc(2021, 3, 14, 16)),
        ({"unit": "hour", "amount": 24, "timezone": "America/New_York"}, utc(2021, 3, 14, 17)),
        ({"unit": "day", "amount": 1}, utc(2021, 3, 14, 17)),
        ({"unit": "month", "amount": 11}, utc(2022, 2, 13, 17)),
    ]
    for args, expected in cases:
        assert project(db, doc, {"$dateAdd": dict(args, startDate="$d")}) == expected, args
    assert project(db, {"d": utc(2020, 1, 31, 10)},
                   {"$dateAdd": {"startDate": "$d", "unit": "month", "amount": 1}}) == utc(2020, 2, 29, 10)
    assert project(db, {"d": utc(2021, 3, 31)},
                   {"$dateSubtract": {"startDate": "$d", "unit": "month", "amount": 1}}) == utc(2021, 2, 28)


def test_date_from_string(db):
    cases = [
        ({"dateString": "$s"}, "2017-02-08T12:10:40+02:00", utc(2017, 2, 8, 10, 10, 40)),
        ({"dateString": "$s"}, "2017-02-08T12:10:40.787Z", utc(2017, 2, 8, 12, 10, 40, 787000)),
        ({"dateString": "$s", "timezone": "America/New_York"}, "2017-02-08T12:10:40",
         utc(2017, 2, 8, 17, 10, 40)),
        ({"dateString": "$s", "format": "%d/%m/%Y"}, "15/02/2017", utc(2017, 2, 15)),
        ({"dateString": "$s", "onNull": "none"}, None, "none"),
    ]
    for args, text, expected in cases:
        assert project(db, {"s": text}, {"$dateFromString": args}) == expected, (args, text)


def test_date_trunc_and_diff(db):
    doc = {"d": utc(2021, 3, 17, 14, 35, 12), "e": utc(2021, 3, 14)}
    cases = [
        ({"unit": "hour"}, utc(2021, 3, 17, 14)),
        ({"unit": "week"}, utc(2021, 3, 14)),
        ({"unit": "week", "startOfWeek": "monday"}, utc(2021, 3, 15)),
        ({"unit": "month", "binSize": 5}, utc(2020, 11, 1)),
        ({"unit": "day", "timezone": "America/New_York"}, utc(2021, 3, 17, 4)),
    ]
    for args, expected in cases:
        assert project(db, doc, {"$dateTrunc": dict(args, date="$d")}) == expected, args
    diff = {"$dateDiff": {"startDate": {"$dateSubtract": {"startDate": "$e", "unit": "day",
                                                          "amount": 1}},
                          "endDate": "$e", "unit": "week"}}
    assert project(db, doc, diff) == 1
    diff["$dateDiff"]["startOfWeek"] = "monday"
    assert project(db, doc, diff) == 0


def test_date_parts_and_rule_after_last_transition(db):
    doc = {"a": utc(2021, 1, 1), "b": utc(2050, 7, 1, 12)}
    assert project(db, doc, {"$isoWeek": "$a"}) == 53
    assert project(db, doc, {"$isoWeekYear": "$a"}) == 2020
    assert project(db, doc, {"$hour": {"date": "$b", "timezone": "America/New_York"}}) == 8
    assert project(db, doc, {"$dateFromParts": {"year": 2017, "month": 14, "day": 1}}) == utc(2018, 2, 1)
    assert project(db, doc, {"$dateToParts": {"date": "$a", "timezone": "+05:30"}}) == {
        "year": 2021, "month": 1, "day": 1, "hour": 5, "minute": 30, "second": 0, "millisecond": 0}


@pytest.mark.parametrize("zone", ["Mars/Olympus", "utc", "localtime", "../../etc/passwd",
                                  "/etc/passwd", "right/UTC", "posix/UTC", "posixrules"])
def test_unknown_zone(db, zone):
    db.c.insert_one({"d": utc(2021, 1, 1)})
    with pytest.raises(OperationFailure) as err:
        list(db.c.aggregate([{"$project": {"v": {"$hour": {"date": "$d", "timezone": zone}}}}]))
    assert err.value.code == 40485
    assert 'unrecognized time zone identifier: "%s"' % zone in str(err.value)
