"""The recorded tables of the SQL oracle tests and their re-check driver.

A table is a C++ include file whose rows, one per line with tab-separated
cells, stand between the lines R"TSV( and )TSV". The C++ tests run the rows
through this system; the scripts beside them re-check the expected cells
against a live PostgreSQL 15:

    /usr/bin/python3 <script>            # compare, list differences
    /usr/bin/python3 <script> --record   # rewrite the expected cells

Exit status 1 when any row differs, 2 when PostgreSQL 15 is not installed.
"""

import sys

from pg_oracle import available

BEGIN = 'R"TSV('
END = ')TSV"'


def read_table(path):
    """(lines before the rows, rows as lists of cells, lines after)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(BEGIN) + 1
    end = lines.index(END)
    return lines[:start], [line.split("\t") for line in lines[start:end]], lines[end:]


def write_table(path, head, rows, tail):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(head + ["\t".join(r) for r in rows] + tail))


def differs(label, expected, got):
    print(f"{label}\n  table:  {expected!r}\n  oracle: {got!r}")


def recheck(path, compare):
    """Runs compare(rows) and reports; with --record writes the table back.

    compare rewrites the expected cell of every row PostgreSQL 15 answers
    differently and returns (number of differences, what was checked).
    """
    record = "--record" in sys.argv[1:]
    if not available():
        print("PostgreSQL 15 is not installed", file=sys.stderr)
        return 2
    head, rows, tail = read_table(path)
    differences, checked = compare(rows)
    if record:
        write_table(path, head, rows, tail)
        print(f"recorded {len(rows)} rows ({differences} changed)")
        return 0
    print(f"{checked}, {differences} differ from PostgreSQL 15")
    return 1 if differences else 0
