"""Session settings that change how the server reads query text, beside
PostgreSQL 15: standard_conforming_strings off (backslashes in plain
literals as escapes, with PostgreSQL's warnings) and the value texts SET
stores for each literal form."""
import re

import psycopg
import pytest

from conftest_pg import oracle, pg_server_module, transcript  # noqa: F401


def without_positions(lines):
    """The transcript without the "LINE n:" excerpt and caret psql prints
    for a positioned message."""
    out, skip_caret = [], False
    for line in lines:
        if re.match(r"^LINE \d+: ", line):
            skip_caret = True
            continue
        if skip_caret and line.strip() == "^":
            skip_caret = False
            continue
        skip_caret = False
        out.append(line)
    return out


# Each script is run by psql in one session; psycopg cannot be used, as it
# refuses to work on a connection with standard_conforming_strings off.
ESCAPE_SCRIPTS = {
    "escapes read and warned about": r"""
SET standard_conforming_strings = off;
SHOW standard_conforming_strings;
SELECT 'a\\b', 'it\'s', 'tab\there', 'plain';
SELECT 'x\ny' AS newline;
""",
    "no warnings when escape_string_warning is off": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
SELECT 'a\\b', 'it\'s';
""",
    "escape strings, dollar quotes and identifiers are left alone": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
SELECT E'q\\r', $$a\b$$, $t$'\'$t$, 'x' AS "col\n";
SELECT 'two\t'
  'lines\\';
""",
    "the session goes on after the setting is put back": r"""
SET standard_conforming_strings = off;
RESET standard_conforming_strings;
SELECT 'a\\b';
SET standard_conforming_strings = 'no';
SET standard_conforming_strings = on;
SELECT 'a\\b';
SHOW standard_conforming_strings;
""",
    "literals in a multi-statement line": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
SELECT 'a\tb'; SELECT 'c\\d', 'e\'f';
""",
    "table data written with escapes": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
CREATE TABLE esc_t (v text);
INSERT INTO esc_t VALUES ('1\t2'), ('back\\slash'), ('q\'uote');
SELECT v, length(v) FROM esc_t ORDER BY v;
SELECT count(*) FROM esc_t WHERE v = 'back\\slash';
DROP TABLE esc_t;
""",
    "error positions count in the text as sent": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
SELECT 'a', 'b' FROM nosuch;
SELECT 'é', N'x', E'y' FROM nosuch;
SELECT 'a'; SELECT 'b\n' FROM nosuch;
SELECT 1 FROM nosuch WHERE 'x' = 'y';
""",
}


@pytest.mark.parametrize("name", list(ESCAPE_SCRIPTS))
def test_escape_strings_beside_postgres(pg_server_module, oracle, tmp_path, name):
    script = ESCAPE_SCRIPTS[name]
    ours = transcript(pg_server_module.dsn, script, tmp_path)
    theirs = transcript(oracle.dsn(), script, tmp_path)
    assert ours == theirs


# Errors of the rewrite: this server gives no statement position for them,
# so the comparison leaves out psql's excerpt of the statement.
ESCAPE_ERROR_SCRIPTS = {
    "unicode escapes refused": r"""
SET standard_conforming_strings = off;
SELECT U&'d\0061t';
SELECT 'still' AS usable;
""",
    "unterminated literal": r"""
SET standard_conforming_strings = off;
SET escape_string_warning = off;
SELECT 'open\';
SELECT 'after' AS usable;
""",
    "a bad Boolean leaves the setting alone": r"""
SET standard_conforming_strings = maybe;
SHOW standard_conforming_strings;
SET standard_conforming_strings = off;
SET standard_conforming_strings = o;
SHOW standard_conforming_strings;
""",
}


@pytest.mark.parametrize("name", list(ESCAPE_ERROR_SCRIPTS))
def test_escape_string_errors_beside_postgres(pg_server_module, oracle, tmp_path, name):
    script = ESCAPE_ERROR_SCRIPTS[name]
    ours = without_positions(transcript(pg_server_module.dsn, script, tmp_path))
    theirs = without_positions(transcript(oracle.dsn(), script, tmp_path))
    assert ours == theirs


# SET takes numbers and words without quotes too; SHOW gives back what
# PostgreSQL gives where the two agree on the stored text.
SET_VALUE_SCRIPT = """
SET my.decimal = 1.5;
SHOW my.decimal;
SET my.negative = -2.25;
SHOW my.negative;
SET my.zeros = 1.50;
SHOW my.zeros;
SET my.int = 42;
SHOW my.int;
SET my.word = true;
SHOW my.word;
SELECT current_setting('my.decimal');
"""


def test_set_values_of_each_literal_form_beside_postgres(pg_server_module, oracle, tmp_path):
    ours = transcript(pg_server_module.dsn, SET_VALUE_SCRIPT, tmp_path)
    theirs = transcript(oracle.dsn(), SET_VALUE_SCRIPT, tmp_path)
    assert ours == theirs


def test_time_value_given_as_decimal(pg_server_module, tmp_path):
    # PostgreSQL rounds 1.5 ms to 2 ms; the number reaches the time-value
    # check as the number it is. (The in-transaction time-out, which an
    # idle session outside a transaction never meets.)
    lines = transcript(pg_server_module.dsn,
                       "SET idle_in_transaction_session_timeout = 1.5;\n"
                       "SHOW idle_in_transaction_session_timeout;\n"
                       "SET idle_in_transaction_session_timeout = 0.0;\n"
                       "SHOW idle_in_transaction_session_timeout;\n", tmp_path)
    assert lines == ["SET", "2ms", "SET", "0"]


# Texts that hold no statement, through the extended protocol: Parse,
# Describe of the statement and of a portal, and Execute answer as
# PostgreSQL does (no data, an empty-query result), so that a driver's
# execute of such a text neither fails nor leaves the group failed.
EMPTY_TEXTS = [b"", b"   ", b" ; ;", b"-- a comment", b"/* block */", b"/* a */ ; -- b\n"]


def empty_text_outcomes(dsn, text):
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        pgc = conn.pgconn
        out = []
        r = pgc.prepare(b"st", text)
        out.append(("parse", r.status, r.error_message))
        d = pgc.describe_prepared(b"st")
        out.append(("describe statement", d.status, d.error_message, d.nparams, d.nfields))
        e = pgc.exec_prepared(b"st", [])
        out.append(("execute", e.status, e.error_message, e.command_status))
        # Parse, Bind, Describe of the portal, Execute, Sync.
        p = pgc.exec_params(text, [])
        out.append(("describe portal and execute", p.status, p.error_message, p.nfields))
        out.append(("afterwards", conn.execute("SELECT 1").fetchall()))
        return out


@pytest.mark.parametrize("text", EMPTY_TEXTS)
def test_statement_free_texts_beside_postgres(pg_server_module, oracle, text):
    assert empty_text_outcomes(pg_server_module.dsn, text) == empty_text_outcomes(oracle.dsn(), text)


def test_statement_free_text_inside_a_failed_transaction(pg_server_module, oracle):
    # By the simple protocol, as PostgreSQL answers it there.
    def outcomes(dsn):
        with psycopg.connect(dsn, connect_timeout=10) as conn:
            with pytest.raises(psycopg.errors.DivisionByZero):
                conn.execute("SELECT 1/0")
            pgc = conn.pgconn
            res = [(r.status, r.error_message) for r in
                   (pgc.exec_(b"-- nothing"), pgc.exec_(b"/* x */ ;"), pgc.exec_(b"SELECT 1"))]
            conn.rollback()
            return res, conn.execute("SELECT 2").fetchall()
    assert outcomes(pg_server_module.dsn) == outcomes(oracle.dsn())


# Statements that nest thousands of levels deep without parentheses: a
# long sum over a column (each copy of the expression recurses per level)
# and a long chain of UNIONs (planning recurses per arm). Each answers, or
# fails with the depth error, and the server stays up for the next client.
@pytest.mark.parametrize("name, sql, rows", [
    ("sum", "SELECT " + " + ".join(["a"] * 5000) + " FROM deep_t", [(5000,)]),
    ("union", " UNION ".join(["SELECT 1"] * 3000), [(1,)]),
])
def test_deep_statements_answer_and_the_server_stays_up(pg_server_module, name, sql, rows):
    with psycopg.connect(pg_server_module.dsn, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS deep_t")
        conn.execute("CREATE TABLE deep_t (id int PRIMARY KEY, a int)")
        conn.execute("INSERT INTO deep_t VALUES (1, 1)")
        try:
            assert conn.execute(sql).fetchall() == rows
        except psycopg.errors.SyntaxError as e:
            assert "stack depth limit exceeded" in str(e)
    with psycopg.connect(pg_server_module.dsn, autocommit=True) as conn:
        assert conn.execute("SELECT 1").fetchone() == (1,)
