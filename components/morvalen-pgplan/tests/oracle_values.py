#!/usr/bin/python3
"""Re-checks the recorded value table against a live PostgreSQL 15.

The table data/oracle_values.inc is what the C++ value tests run against our
readers and writers; every row here becomes one SQL statement for the oracle.

    /usr/bin/python3 oracle_values.py            # compare, list differences
    /usr/bin/python3 oracle_values.py --record   # rewrite the expected column

Exit status 1 when any row differs.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from oracle_table import differs, recheck  # noqa: E402
from pg_oracle import PgOracle  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_values.inc")

# One SQL template per kind; {a} and {b} are the row's inputs as literals.
TEMPLATES = {
    "float8": "SELECT {a}::float8",
    "box": "SELECT {a}::box",
    "inet": "SELECT {a}::inet",
    "inet_text": "SELECT text({a}::inet)",
    "cidr": "SELECT {a}::cidr",
    "bytea": "SELECT {a}::bytea",
    "encode": "SELECT encode({a}::bytea, {b})",
    "decode": "SELECT decode({a}, {b})",
    "uuid": "SELECT {a}::uuid",
    "json": "SELECT {a}::json",
    "jsonb": "SELECT {a}::jsonb",
    "contains": "SELECT {a}::jsonb @> {b}::jsonb",
    "exists": "SELECT {a}::jsonb ? {b}",
    "path": "SELECT {a}::jsonb #> ARRAY[{b}]",
    "equal": "SELECT {a}::jsonb = {b}::jsonb",
    # These need PostGIS beside PostgreSQL 15 (postgresql-15-postgis-3).
    "geometry_hex": "SELECT {a}::geometry",
    "geometry_text": "SELECT ST_AsText({a}::geometry)",
}

POSTGIS_KINDS = {"geometry_hex", "geometry_text"}


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def oracle_text(pg, kind, a, b):
    sql = TEMPLATES[kind].format(a=literal(a), b=literal(b))
    code, out, err = pg.psql(sql)
    if code != 0:
        state, msg = pg.error(sql)
        return f"ERROR {state}: {msg}"
    out = out.rstrip("\n")
    if out == "" and kind == "path":
        return "NULL"
    return out


def compare(rows):
    differences = 0
    skipped = 0
    with PgOracle() as pg:
        postgis = pg.psql("CREATE EXTENSION postgis")[0] == 0
        for row in rows:
            kind, a, b, expected = row
            if kind in POSTGIS_KINDS and not postgis:
                skipped += 1
                continue
            got = oracle_text(pg, kind, a, b)
            if got != expected:
                differences += 1
                differs(f"{kind}\t{a!r}\t{b!r}", expected, got)
                row[3] = got
    if skipped:
        print(f"{skipped} geometry rows skipped: PostGIS is not installed")
    return differences, f"{len(rows) - skipped} rows checked"


if __name__ == "__main__":
    sys.exit(recheck(TABLE, compare))
