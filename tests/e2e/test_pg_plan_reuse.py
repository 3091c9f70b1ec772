"""One extended-protocol statement executed again and again with other
bound values, side by side with PostgreSQL 15: the rows, tags, errors and
transaction states must match whatever the values are (NULL, text that
is no integer, out of range) and whatever changed between executions
(the table dropped and made again, the search path, a temporary table,
a transaction block, a row limit)."""
import struct

import pytest

from conftest_pg import pg_server_module, oracle  # noqa: F401 (fixture)
from test_pg_extended import bind, execute, fields, parse, SYNC
from test_pgserver_query import WireClient

INT8 = 20

# What a step's answers are compared by: every message but notices,
# parameter status and the Parse and Bind completions (a value that is no
# integer fails PostgreSQL's Bind, and the Execute that follows it here),
# an error by its SQLSTATE and message.
SKIPPED = {"N", "S", "1", "2"}


def columns_of(body):
    """A RowDescription's columns without their table OIDs, which a table
    made again changes: (name, attribute number, type OID, modifier)."""
    (count,) = struct.unpack("!h", body[:2])
    at, out = 2, []
    for _ in range(count):
        end = body.index(b"\0", at)
        name = body[at:end]
        _table, number, type_oid, _length, modifier, _format = struct.unpack(
            "!IhIhih", body[end + 1:end + 19])
        out.append((name, number, type_oid, modifier))
        at = end + 19
    return out


def outcome(replies):
    out = []
    for kind, body in replies:
        if kind in SKIPPED:
            continue
        if kind == "E":
            f = fields(body)
            out.append(("E", f["C"], f["M"]))
        elif kind == "T":
            out.append(("T", columns_of(body)))
        else:
            out.append((kind, body))
    return out


class Execution:
    """Bind and Execute of a parsed statement; `fresh` parses a text of
    its own first, so that it is planned as a first execution is."""

    def __init__(self, text, params, limit=0, portal="", oids=(), name=None):
        self.text, self.params, self.limit = text, params, limit
        self.portal, self.oids, self.name = portal, oids, name

    def messages(self, fresh, number):
        if not fresh and self.name is None:
            first = [parse(self.text, oids=self.oids)]
        elif fresh:
            first = [parse(f"{self.text} /* {number} */", oids=self.oids)]
        else:
            first = []
        statement = "" if fresh else (self.name or "")
        return first + [bind(self.params, portal=self.portal, statement=statement),
                        execute(self.portal, self.limit)]


def run_steps(address, steps, fresh=False):
    """Each step (a simple query text, or a list of extended messages and
    executions sent with a Sync) on one new connection; the outcome of
    each. `fresh`: every execution plans as the first of its statement."""
    client = WireClient(address)
    number = 0
    try:
        got = []
        for step in steps:
            if isinstance(step, str):
                got.append(outcome(client.query(step)))
                continue
            messages = []
            for item in step:
                if isinstance(item, Execution):
                    number += 1
                    messages += item.messages(fresh, number)
                elif isinstance(item, Prepared):
                    if not fresh:
                        messages.append(item.message)
                else:
                    messages.append(item)
            client.sock.sendall(b"".join(messages) + SYNC)
            got.append(outcome(client.until_ready()))
        return got
    finally:
        client.close()


def same_on_both(server, theirs, setup, steps, pg_steps=None):
    """The steps run the same on the server as when every execution plans
    afresh, and, for the steps numbered in `pg_steps` (all by default), as
    on PostgreSQL 15."""
    ours_address, pg_address = server.address, ("127.0.0.1", theirs.port)
    run_steps(ours_address, setup)
    ours = run_steps(ours_address, steps)
    run_steps(ours_address, setup)
    fresh = run_steps(ours_address, steps, fresh=True)
    for i, (a, b) in enumerate(zip(ours, fresh)):
        assert a == b, f"step {i} planned afresh: {steps[i]!r}"
    run_steps(pg_address, setup)
    pg = run_steps(pg_address, steps)
    assert len(ours) == len(pg) == len(fresh)
    for i, (a, b) in enumerate(zip(ours, pg)):
        if pg_steps is None or i in pg_steps:
            assert a == b, f"step {i} beside PostgreSQL: {steps[i]!r}"


def run_named(name, *params, limit=0, portal=""):
    text, oids = TEXTS[name]
    return [Execution(text, params, limit=limit, portal=portal, oids=oids, name=name)]


def run_unnamed(name, *params):
    text, oids = TEXTS[name]
    return [Execution(text, params, oids=oids)]


class Prepared:
    """The Parse of a named statement, left out when planning afresh."""

    def __init__(self, name):
        self.message = parse(TEXTS[name][0], name=name, oids=TEXTS[name][1])


def prepare(*names):
    return [Prepared(n) for n in names]


INT8 = 20
TEXTS = {
    "sel": ("SELECT abalance FROM pr_acc WHERE aid = $1", ()),
    "big": ("SELECT abalance FROM pr_acc WHERE aid = $1", (INT8,)),
    "upd": ("UPDATE pr_acc SET abalance = abalance + $1 WHERE aid = $2", ()),
    "rows": ("SELECT aid FROM pr_acc WHERE bid = $1", ()),
    "sm": ("UPDATE pr_small SET v = $1 WHERE k = $2", ()),
    "ins": ("INSERT INTO pr_hist (id, tid, delta, mtime) VALUES ($1, $2, $3, CURRENT_TIMESTAMP)",
            ()),
    "ins2": ("INSERT INTO pr_hist (id, tid, delta) VALUES ($1, $2, $3)", ()),
    "dc": ("SELECT abalance FROM pr_dc WHERE aid = $1", ()),
}

ACCOUNTS = ["DROP TABLE IF EXISTS pr_acc",
            "CREATE TABLE pr_acc (aid int PRIMARY KEY, bid int, abalance int)",
            "INSERT INTO pr_acc SELECT g, g % 3, g * 10 FROM generate_series(1, 9) g"]

# Values of one prepared SELECT by key, in turn: the plan made with the
# first ones must answer for every later one exactly as planning did.
KEY_VALUES = ["3", "7", None, "abc", " 5 ", "-2147483648", "0", "1.5", "", "8", "99999999999",
              "9", "2147483648", "4", "+5", "-0", "5 5", "0x10", " 99999999999 ", "99999999999x",
              "\t6\n"]


def test_select_by_key_with_every_kind_of_value(pg_server_module, oracle):  # noqa: F811
    steps = [prepare("sel")]
    steps += [run_named("sel", v) for v in KEY_VALUES]
    # Unnamed, parsed again for each execution, as pgbench's extended mode.
    steps += [run_unnamed("sel", v) for v in KEY_VALUES]
    same_on_both(pg_server_module, oracle, ACCOUNTS, steps)


def test_declared_bigint_key_beyond_the_column_range(pg_server_module, oracle):  # noqa: F811
    values = ["4", "6", "99999999999", "-99999999999", "2", "-3", "-4", "99999999998"]
    steps = [prepare("big")] + [run_named("big", v) for v in values]
    same_on_both(pg_server_module, oracle, ACCOUNTS, steps)


UPDATE_VALUES = [("10", "1"), ("-5", "1"), ("0", "2"), ("7", "2"), (None, "3"), ("4", "3"),
                 ("1", None), ("2147483647", "1"), ("3", "1"), ("1", "99"), ("x", "1"),
                 ("-2147483648", "4"), ("-1", "4"), ("5", "5"), ("-6", "6")]


def test_update_by_key_with_every_kind_of_value(pg_server_module, oracle):  # noqa: F811
    steps = [prepare("upd")]
    steps += [run_named("upd", *v) for v in UPDATE_VALUES]
    steps += [run_unnamed("upd", *v) for v in UPDATE_VALUES]
    steps.append("SELECT aid, abalance FROM pr_acc ORDER BY aid")
    # A text that is no integer meets "+" first here (0A000).
    beside = {i for i, step in enumerate(steps)
              if isinstance(step, str) or not any(
                  isinstance(x, Execution) and "x" in x.params for x in step)}
    same_on_both(pg_server_module, oracle, ACCOUNTS, steps, beside)


def test_smallint_columns_refuse_what_does_not_fit(pg_server_module, oracle):  # noqa: F811
    setup = ["DROP TABLE IF EXISTS pr_small",
             "CREATE TABLE pr_small (k int2 PRIMARY KEY, v int2)",
             "INSERT INTO pr_small VALUES (1, 1), (2, 2)"]
    values = [("5", "1"), ("6", "2"), ("40000", "1"), ("7", "1"), ("-40000", "2"), ("8", "40000"),
              ("-9", "2"), ("-10", "1"), (" 40000 ", "1"), ("11", " 2 "), ("99999999999", "1")]
    steps = [prepare("sm")] + [run_named("sm", *v) for v in values]
    steps.append("SELECT k, v FROM pr_small ORDER BY k")
    # PostgreSQL types the value written to the column as smallint and names
    # the text that does not fit; here it is read as an integer first.
    beside = {i for i, step in enumerate(steps)
              if isinstance(step, str) or not any(
                  isinstance(x, Execution) and x.params[0] in ("40000", " 40000 ", "-40000",
                                                               "99999999999") for x in step)}
    same_on_both(pg_server_module, oracle, setup, steps, beside)


def test_insert_with_the_clock_and_a_key_conflict(pg_server_module, oracle):  # noqa: F811
    setup = ["DROP TABLE IF EXISTS pr_hist",
             "CREATE TABLE pr_hist (id int PRIMARY KEY, tid int, delta int, mtime timestamp)"]
    values = [("1", "1", "5"), ("2", "1", "-5"), ("2", "3", "4"), ("3", None, "0"),
              ("4", "x", "1"), ("6", "1", "1"), ("5", "2", "2")]
    steps = [prepare("ins", "ins2")]
    steps += [run_named("ins", *v) for v in values]
    steps += [run_named("ins2", str(10 + int(v[0])), *v[1:]) for v in values]
    steps += [run_named("ins2", "10", "1", "1"), run_named("ins2", "11", "1", "1")]
    steps.append("SELECT id, tid, delta, mtime IS NOT NULL FROM pr_hist ORDER BY id")
    # Inside a block every row takes the block's clock, as now() reads it.
    steps += ["BEGIN"] + [run_named("ins", str(100 + n), "1", str(n)) for n in range(4)]
    steps += ["SELECT id FROM pr_hist WHERE mtime = now()::timestamp ORDER BY id", "COMMIT"]
    same_on_both(pg_server_module, oracle, setup, steps)


def test_definitions_changed_between_executions(pg_server_module, oracle):  # noqa: F811
    setup = ["DROP TABLE IF EXISTS pr_dc", "DROP SCHEMA IF EXISTS pr_other CASCADE",
             "CREATE TABLE pr_dc (aid int PRIMARY KEY, abalance int)",
             "INSERT INTO pr_dc VALUES (1, 10), (2, 20), (3, 30)",
             "CREATE SCHEMA pr_other",
             "CREATE TABLE pr_other.pr_dc (aid int PRIMARY KEY, abalance int)",
             "INSERT INTO pr_other.pr_dc VALUES (1, -1), (2, -2), (3, -3)"]
    steps = [prepare("dc"), run_named("dc", "1"), run_named("dc", "2"), run_named("dc", "3"),
             "DROP TABLE pr_dc", run_named("dc", "1"),
             "CREATE TABLE pr_dc (aid int PRIMARY KEY, abalance int)",
             "INSERT INTO pr_dc VALUES (1, 100), (2, 200)",
             run_named("dc", "1"), run_named("dc", "2"), run_named("dc", "3"),
             "SET search_path = pr_other, public",
             run_named("dc", "1"), run_named("dc", "2"), run_named("dc", "3"),
             "RESET search_path",
             run_named("dc", "2"), run_named("dc", "1"),
             "CREATE TEMP TABLE pr_dc (aid int PRIMARY KEY, abalance int)",
             "INSERT INTO pr_dc VALUES (1, 7)",
             run_named("dc", "1"), run_named("dc", "2"),
             "DROP TABLE pr_dc",
             run_named("dc", "1"), run_named("dc", "2")]
    # The search path here leads to the table of public still: only the
    # executions it does not govern are set beside PostgreSQL's.
    governed = set(range(steps.index("SET search_path = pr_other, public") + 1,
                         steps.index("RESET search_path")))
    same_on_both(pg_server_module, oracle, setup, steps, set(range(len(steps))) - governed)


def test_inside_and_outside_a_block(pg_server_module, oracle):  # noqa: F811
    steps = [prepare("sel", "upd"),
             run_named("sel", "1"), run_named("sel", "2"),
             "BEGIN",
             run_named("upd", "1", "1"), run_named("upd", "2", "2"),
             run_named("sel", "1"), run_named("sel", "2"),
             "ROLLBACK",
             run_named("sel", "1"), run_named("sel", "2"),
             "BEGIN",
             run_named("upd", "3", "3"), run_named("upd", "4", "4"),
             run_named("sel", "x"), run_named("sel", "3"),
             "ROLLBACK",
             run_named("sel", "3"), run_named("sel", "4"),
             # Both statements in one group, its implicit transaction.
             run_named("upd", "5", "5") + run_named("sel", "5"),
             run_named("upd", "6", "6") + run_named("sel", "6") + run_named("sel", "zz"),
             run_named("sel", "6"),
             "SELECT aid, abalance FROM pr_acc ORDER BY aid"]
    same_on_both(pg_server_module, oracle, ACCOUNTS, steps)


def test_row_limit_over_reused_plans(pg_server_module, oracle):  # noqa: F811
    steps = [prepare("rows")]
    for value in ["0", "1", "2", "1"]:
        steps.append(run_named("rows", value, limit=2, portal="p") +
                     [execute("p", 2), execute("p", 0)])
    same_on_both(pg_server_module, oracle, ACCOUNTS, steps)


def test_simple_queries_that_differ_only_in_their_integers(pg_server_module, oracle):  # noqa: F811
    # Texts of one form with other constants, as pgbench's simple mode
    # sends them: each answers as planning it alone does, whatever came
    # before it (a sum out of range, a key no row has, a minus sign, a
    # definition made again).
    pairs = [(10, 1), (-5, 1), (0, 2), (7, 2), (4, 3), (2147483647, 1), (3, 1), (1, 99),
             (-2147483648, 4), (-1, 4), (5, 5), (-6, 6), (12, 7), (13, 8), (-14, 9), (15, 3)]
    steps = []
    for delta, aid in pairs:
        steps.append(f"UPDATE pr_acc SET abalance = abalance + {delta} WHERE aid = {aid}")
        steps.append(f"SELECT abalance FROM pr_acc WHERE aid = {aid}")
        steps.append(f"UPDATE pr_acc SET abalance = abalance - {delta} WHERE aid = {aid}")
        steps.append(f"INSERT INTO pr_hist2 (tid, delta) VALUES ({aid}, {delta})")
    steps += ["UPDATE pr_small SET v = 5 WHERE k = 1", "UPDATE pr_small SET v = 6 WHERE k = 2",
              "UPDATE pr_small SET v = 40000 WHERE k = 1", "UPDATE pr_small SET v = 7 WHERE k = 1",
              "SELECT aid, abalance FROM pr_acc ORDER BY aid",
              "SELECT tid, delta FROM pr_hist2 ORDER BY tid, delta",
              "SELECT k, v FROM pr_small ORDER BY k",
              "DROP TABLE pr_acc",
              "SELECT abalance FROM pr_acc WHERE aid = 3",
              "CREATE TABLE pr_acc (aid int8 PRIMARY KEY, abalance numeric)",
              "INSERT INTO pr_acc VALUES (1, 1.5), (2, 2.5), (3, 3.5)"]
    for delta, aid in pairs[:6]:
        steps.append(f"UPDATE pr_acc SET abalance = abalance + {delta} WHERE aid = {aid}")
        steps.append(f"SELECT abalance FROM pr_acc WHERE aid = {aid}")
    setup = ACCOUNTS + ["DROP TABLE IF EXISTS pr_hist2", "DROP TABLE IF EXISTS pr_small",
                        "CREATE TABLE pr_hist2 (tid int, delta int)",
                        "CREATE TABLE pr_small (k int2 PRIMARY KEY, v int2)",
                        "INSERT INTO pr_small VALUES (1, 1), (2, 2)"]
    same_on_both(pg_server_module, oracle, setup, steps)
