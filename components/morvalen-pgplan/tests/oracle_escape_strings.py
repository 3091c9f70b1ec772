#!/usr/bin/python3
"""Re-checks the recorded escape-string rewrites against a live PostgreSQL 15.

The table data/oracle_escape_strings.inc is what escape_strings_test.cpp
runs through our rewrite. Here every text runs in PostgreSQL with
standard_conforming_strings off and escape_string_warning on: its outcome
and warnings (position and message) must equal the table's, and when it
succeeds, the rewritten text run with standard_conforming_strings on must
give the same rows.

    /usr/bin/python3 oracle_escape_strings.py            # compare, list differences
    /usr/bin/python3 oracle_escape_strings.py --record   # rewrite outcome and warnings

Rows marked "diff" differ deliberately in their outcome; their warnings are
still compared.

Exit status 1 when any row differs.
"""

import os
import sys

import psycopg

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "oracle"))

from pg_oracle import PgOracle, available  # noqa: E402

TABLE = os.path.join(HERE, "data", "oracle_escape_strings.inc")


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index('R"TSV(') + 1
    end = lines.index(')TSV"')
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def text_of(cell):
    return cell.replace("<LF>", "\n").replace("<TAB>", "\t")


def run(pg, sql, conforming):
    """(outcome, warnings, rows) of one text in a fresh session."""
    warnings = []
    with psycopg.connect(pg.dsn(), autocommit=True) as conn:
        conn.add_notice_handler(
            lambda d: warnings.append(f"{d.statement_position}={d.message_primary}"))
        conn.execute(f"SET standard_conforming_strings = {'on' if conforming else 'off'}")
        conn.execute("SET escape_string_warning = on")
        try:
            rows = conn.execute(sql).fetchall()
            outcome = "ok"
        except psycopg.Error as e:
            rows = None
            outcome = f"{e.diag.sqlstate} {e.diag.message_primary}"
    return outcome, ";".join(warnings) or "-", rows


def main():
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table()
    differences = 0
    with PgOracle() as pg:
        for row in rows:
            text, rewritten, mark, outcome, warnings = row
            got_outcome, got_warnings, got_rows = run(pg, text_of(text), conforming=False)
            if mark == "diff":
                got_outcome = outcome
            if (got_outcome, got_warnings) != (outcome, warnings):
                differences += 1
                print(f"{text!r}\n  table:  {outcome!r} {warnings!r}\n"
                      f"  oracle: {got_outcome!r} {got_warnings!r}")
                row[3], row[4] = got_outcome, got_warnings
            if got_outcome == "ok" and rewritten != "-":
                _, _, rewritten_rows = run(pg, text_of(rewritten), conforming=True)
                if rewritten_rows != got_rows:
                    differences += 1
                    print(f"{rewritten!r}\n  rows {rewritten_rows!r}, original {got_rows!r}")
    if record:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{len(rows)} rows checked, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
