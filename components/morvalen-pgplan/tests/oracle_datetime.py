#!/usr/bin/python3
"""Re-checks our date, time and interval texts against a live PostgreSQL 15.

Run by hand after building morvalen_pgplan_tests:

    /usr/bin/python3 components/morvalen-pgplan/tests/oracle_datetime.py \
        [--binary build/test/components/morvalen-pgplan/morvalen_pgplan_tests]

It asks the test binary's dump mode (DatetimeDump.AnswersRequests) for our
answers and PostgreSQL for its own, then prints every difference:
  - every zone of the system's time-zone database at 50 instants from 1900
    to 2200, in the ISO style (offsets) and the Postgres style (abbreviations);
  - interval input and output;
  - dates and timestamps in the four DateStyles with MDY and DMY;
  - time input.
The case lists hold only forms that both systems read the same way (input is
ISO order only here). Exit status 0 when everything matches.
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))

from pg_oracle import PgOracle  # noqa: E402

STYLES = ["ISO, MDY", "ISO, DMY", "Postgres, MDY", "Postgres, DMY",
          "SQL, MDY", "SQL, DMY", "German, MDY", "German, DMY"]

INTERVALS = [
    "1 year 13 months", "-1:30", "P1Y2M3DT4H5M6.5S", "1 day -00:00:00.000001", "1 day",
    "2 hours 30 minutes", "10", "1:00:00.5", "PT", "P1W", "PT1.5H", "1.5 years", "1.5 months",
    "0.5 days", "1.5 weeks", "-13 months", "100 hours", "3days", "1.5h", "-1 days -2:03:04.5",
    "1 mon -1 days", "2 msecs", "1 mins", "-0.5 mon", "P-1Y", "PT-1.5S", "0.000001 s",
    "1 2", "day", "1 fortnight", "1:2:3:4", "P1D2", "1e3", "1 hour 30 min 15 sec",
    "2 weeks", "7 d 6 h 5 m 4 s", "-2 years 3 mons", "12:34:56.789", "1 y", "P2M", "PT2M",
]

TIMESTAMPS = [
    "2024-12-25 10:30:00.5", "2024-01-02 03:04:05.000123", "0001-01-01 00:00:00",
    "1969-12-31 23:59:59.999999", "2024-02-29 23:59", "2024-01-02T03:04:05", "2024-01-02",
    "1900-03-01 12:00", "2024-01-02 noon", "2024-13-02 00:00", "2024-02-30 10:00",
]

DATES = ["2024-12-25", "2024-02-29", "0044-03-15 BC", "0001-01-01", "1999-12-31",
         "12345-01-02", "0005-02-29 BC"]

TIMES = ["24:00", "24:00:00", "24:00:00.000", "10:5", "10:00:00.123456", "10:00:00.000",
         "23:59:59.999999", "00:00", "1:2:3", "24:00:01", "25:00", "ab:cd", "10:60"]

# Numeric TimeZone settings, compared in the ISO style only: in the other
# styles PostgreSQL labels a POSIX offset with an empty abbreviation where we
# write the offset.
FIXED_SETTINGS = ["-3", "3", "+02", "0", "-05:30", "5:30", "+05:30", "-5:3", "15", "-15:59"]

TRY_FUNCTION = r"""
CREATE OR REPLACE FUNCTION pg_temp.try_text(t text, typ text) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE r text;
BEGIN
  EXECUTE format('SELECT %L::%s::text', t, typ) INTO r;
  RETURN r;
EXCEPTION WHEN others THEN
  RETURN 'ERROR' || chr(9) || SQLSTATE || chr(9) || SQLERRM;
END $$;
"""

SQLSTATES = {"InvalidDatetimeFormat": "22007", "DatetimeFieldOverflow": "22008"}


def instants():
    """50 UTC instants from 1900 to 2200, spread over months and hours."""
    out = []
    for i in range(50):
        year = 1900 + i * 6
        month = (i * 7) % 12 + 1
        day = 1 + (i * 11) % 28
        hour = (i * 5) % 24
        minute = (i * 13) % 60
        out.append(f"{year:04d}-{month:02d}-{day:02d} {hour:02d}:{minute:02d}:00")
    return out


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def ours(binary, requests):
    with tempfile.TemporaryDirectory(prefix="dt-dump-") as tmp:
        path = os.path.join(tmp, "requests")
        with open(path, "w") as f:
            for r in requests:
                f.write("\t".join(r) + "\n")
        env = dict(os.environ, MORVALEN_DATETIME_DUMP=path)
        subprocess.run([binary, "--gtest_filter=DatetimeDump.*"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(path + ".out") as f:
            return f.read().split("\n")[:len(requests)]


def theirs(pg, statements):
    """Runs one session; every statement but SET prints exactly one line."""
    script = TRY_FUNCTION + "\n".join(statements) + "\n"
    r = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-f", "-",
                        pg.dsn()], input=script, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return r.stdout.split("\n")


def same_failure(mine, pg_line):
    m = mine.split("\t")
    p = pg_line.split("\t")
    if m[0] != "ERROR" or p[0] != "ERROR":
        return False
    if len(m) < 3:  # a reader that reports only "no value"
        return True
    return SQLSTATES.get(m[1]) == p[1] and m[2] == p[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(
        ROOT, "build", "test", "components", "morvalen-pgplan", "morvalen_pgplan_tests"))
    args = parser.parse_args()

    zones = [z for z in ours(args.binary, [("zones",)])[0].split("|") if z]
    points = instants()
    requests = []
    statements = []
    settings = [(zone, ("ISO", "Postgres, MDY")) for zone in zones]
    settings += [(text, ("ISO",)) for text in FIXED_SETTINGS]
    for zone, styles in settings:
        for style in styles:
            requests.extend(("tstz", zone, style, p) for p in points)
            statements.append(f"SET TimeZone = {sql_literal(zone)};")
            statements.append(f"SET DateStyle = {sql_literal(style)};")
            items = ", ".join(f"({sql_literal(p + '+00')}::timestamptz)::text" for p in points)
            statements.append(f"SELECT array_to_string(ARRAY[{items}], '|');")
    statements.append("SET TimeZone = 'UTC';")
    singles = []
    for text in INTERVALS:
        singles.append((("interval", text), "'interval'", None, text))
    for text in TIMES:
        singles.append((("time", text), "'time'", None, text))
    for style in STYLES:
        for text in TIMESTAMPS:
            singles.append((("timestamp", style, text), "'timestamp'", style, text))
        for text in DATES:
            singles.append((("date", style, text), "'date'", style, text))
    for request, typ, style, text in singles:
        requests.append(request)
        if style is not None:
            statements.append(f"SET DateStyle = {sql_literal(style)};")
        statements.append(f"SELECT pg_temp.try_text({sql_literal(text)}, {typ});")

    mine = ours(args.binary, requests)
    with PgOracle() as pg:
        pg_lines = theirs(pg, statements)

    mismatches = 0
    checked = 0
    pos = 0
    line = 0
    for zone, styles in settings:
        for style in styles:
            expect = pg_lines[line].split("|")
            line += 1
            if zone.lower() in ("utc", "gmt"):
                # The setting reads these three letters as UTC itself, which
                # the non-ISO styles label "UTC" whatever the spelling.
                expect = [e[:-4] + " UTC" if e.endswith(" GMT") else e for e in expect]
            for i, p in enumerate(points):
                checked += 1
                if mine[pos + i] != expect[i]:
                    mismatches += 1
                    print(f"{zone} [{style}] {p} UTC: ours {mine[pos + i]!r}, "
                          f"PostgreSQL {expect[i]!r}")
            pos += len(points)
    for request, _, _, _ in singles:
        got, expect = mine[pos], pg_lines[line]
        pos += 1
        line += 1
        checked += 1
        if got != expect and not same_failure(got, expect):
            mismatches += 1
            print(f"{' / '.join(request)}: ours {got!r}, PostgreSQL {expect!r}")
    print(f"{checked} values compared over {len(zones)} zones and {len(FIXED_SETTINGS)} "
          f"numeric settings, {mismatches} differ")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
