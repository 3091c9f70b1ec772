"""The SQL main road end to end: PgServer started from `_morvalen_server`,
driven by Debian's psql and pgbench and by psycopg 3, each output compared
with PostgreSQL 15 running the same script side by side."""
import decimal

import psycopg
import pytest
from psycopg import pq

from conftest_pg import (oracle, pg_server, pgbench, start_pg_server,  # noqa: F401
                         transcript, without_preload)
from test_pgbench import SCHEMA, SELECT_ONLY, TPCB


def fresh_schema(dsn, *tables):
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
        for t in tables:
            conn.execute(f"DROP TABLE IF EXISTS {t}")


def both(pg_server, oracle, script, tmp_path, *tables):  # noqa: F811
    """The psql transcripts of the script on our server and on PostgreSQL."""
    with without_preload():
        fresh_schema(oracle.dsn(), *tables)
        theirs = transcript(oracle.dsn(), script, tmp_path)
    fresh_schema(pg_server.dsn, *tables)
    ours = transcript(pg_server.dsn, script, tmp_path)
    return ours, theirs


def test_psql_table_lifecycle(pg_server, oracle, tmp_path):  # noqa: F811
    ours, theirs = both(pg_server, oracle, """
CREATE TABLE road (id serial PRIMARY KEY, name text NOT NULL, score int);
INSERT INTO road (name, score) VALUES ('a', 3), ('b', 1), ('c', 2) RETURNING id, name;
SELECT id, name FROM road WHERE score > 1 ORDER BY score DESC LIMIT 1;
UPDATE road SET score = score * 10 WHERE name <> 'b';
SELECT name, score FROM road ORDER BY name;
DELETE FROM road WHERE score < 5 RETURNING name;
SELECT count(*) FROM road;
DROP TABLE road;
SELECT * FROM road;
""", tmp_path, "road")
    assert ours == theirs


def road_rows(conn):
    return conn.execute("SELECT id, label FROM road_tx ORDER BY id").fetchall()


@pytest.mark.parametrize("binary", [False, True], ids=["text", "binary"])
def test_psycopg_parameters_and_nested_blocks(pg_server, oracle, binary):  # noqa: F811
    outcomes = []
    for dsn in (pg_server.dsn, oracle.dsn()):
        with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as conn:
            conn.execute("DROP TABLE IF EXISTS road_tx")
            conn.execute("CREATE TABLE road_tx (id int PRIMARY KEY, label text, amount numeric)")
            cur = conn.cursor(binary=binary)
            with conn.transaction():
                cur.execute("INSERT INTO road_tx VALUES (%s, %s, %s)",
                            (1, "outer", decimal.Decimal("1.50")))
                with pytest.raises(psycopg.errors.UniqueViolation):
                    with conn.transaction():
                        cur.execute("INSERT INTO road_tx VALUES (%s, %s, %s)", (2, "inner", 2))
                        cur.execute("INSERT INTO road_tx VALUES (%s, %s, %s)", (1, "dup", 3))
                with conn.transaction():
                    cur.execute("INSERT INTO road_tx VALUES (%s, %s, %s)", (3, "kept", None))
            cur.execute("SELECT id, label, amount FROM road_tx WHERE id >= %s ORDER BY id", (1,))
            outcomes.append(cur.fetchall())
    assert outcomes[0] == outcomes[1] == [
        (1, "outer", decimal.Decimal("1.50")), (3, "kept", None)]


def status_letters(dsn, script):
    """(statement, status letter after it, SQLSTATE or None) per statement."""
    letters = {pq.TransactionStatus.IDLE: "I", pq.TransactionStatus.INTRANS: "T",
               pq.TransactionStatus.INERROR: "E"}
    out = []
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10,
                         cursor_factory=psycopg.ClientCursor) as conn:
        conn.execute("DROP TABLE IF EXISTS road_sp")
        conn.execute("CREATE TABLE road_sp (a int)")
        for sql in script:
            state = None
            try:
                conn.execute(sql)
            except psycopg.Error as e:
                state = e.sqlstate
            out.append((sql, letters[conn.pgconn.transaction_status], state))
        out.append(("rows", [r[0] for r in conn.execute("SELECT a FROM road_sp ORDER BY a")], None))
    return out


def test_transaction_statements_and_status_letters(pg_server, oracle):  # noqa: F811
    script = [
        "BEGIN", "INSERT INTO road_sp VALUES (1)", "SAVEPOINT s1",
        "INSERT INTO road_sp VALUES (2)", "ROLLBACK TO s1", "INSERT INTO road_sp VALUES (3)",
        "SAVEPOINT s2", "SELECT 1/0", "SELECT 1", "ROLLBACK TO s2", "RELEASE s1", "COMMIT",
        "BEGIN", "INSERT INTO road_sp VALUES (4)", "ROLLBACK",
        "BEGIN", "SELECT 1/0", "COMMIT",
    ]
    ours = status_letters(pg_server.dsn, script)
    with without_preload():
        theirs = status_letters(oracle.dsn(), script)
    assert ours == theirs


@pytest.mark.parametrize("form", ["text", "csv"])
def test_copy_round_trip_through_psql(pg_server, oracle, tmp_path, form):  # noqa: F811
    option = "" if form == "text" else " WITH (FORMAT csv)"
    exported = tmp_path / f"theirs.{form}"
    ours_file = tmp_path / f"ours.{form}"
    setup = """CREATE TABLE road_copy (id int, note text, at date);
INSERT INTO road_copy VALUES (1, 'tab\there', '2024-01-02'), (2, NULL, NULL),
  (3, 'quote "and" comma,', '1999-12-31'), (4, 'back\\slash', '2000-02-29');
"""
    with without_preload():
        fresh_schema(oracle.dsn(), "road_copy")
        transcript(oracle.dsn(), setup + f"\\copy road_copy TO '{exported}'{option}\n", tmp_path)
    fresh_schema(pg_server.dsn, "road_copy")
    out = transcript(pg_server.dsn, f"""CREATE TABLE road_copy (id int, note text, at date);
\\copy road_copy FROM '{exported}'{option}
\\copy road_copy TO '{ours_file}'{option}
SELECT count(*) FROM road_copy;
""", tmp_path)
    assert out == ["CREATE TABLE", "COPY 4", "COPY 4", "4"]
    assert ours_file.read_bytes() == exported.read_bytes()


KEYED_TABLES = "DROP TABLE IF EXISTS pgbench_accounts, pgbench_branches, pgbench_tellers, " \
    "pgbench_history;\n" + SCHEMA


def test_pgbench_init_and_three_modes(pg_server, tmp_path):  # noqa: F811
    init = pgbench(pg_server.dsn, "-i", "-I", "dtG", "-s", "1")
    assert init.returncode == 0, init.stderr
    with psycopg.connect(pg_server.dsn, autocommit=True, connect_timeout=10) as conn:
        assert conn.execute("SELECT count(*) FROM pgbench_accounts").fetchone()[0] == 100000

    keyed = transcript(pg_server.dsn, KEYED_TABLES, tmp_path)
    assert not [line for line in keyed if line.startswith("ERROR")], keyed
    init = pgbench(pg_server.dsn, "-i", "-I", "G", "-s", "1")
    assert init.returncode == 0, init.stderr
    script = tmp_path / "tpcb.sql"
    script.write_text(TPCB)
    select_only = tmp_path / "select.sql"
    select_only.write_text(SELECT_ONLY)
    # Two sessions that update the same row meet the store's write
    # conflict (XX000) instead of waiting for each other, so the writing
    # script runs on one client; the reading one on four.
    for mode in ("simple", "extended", "prepared"):
        for clients, path, expected in (("1", script, "200/200"), ("4", select_only, "800/800")):
            run = pgbench(pg_server.dsn, "-n", "-c", clients, "-j", "2", "-t", "200", "-M", mode,
                          "-f", str(path))
            assert run.returncode == 0, run.stderr
            assert "number of failed transactions: 0" in run.stdout, run.stdout
            assert f"number of transactions actually processed: {expected}" in run.stdout
    with psycopg.connect(pg_server.dsn, autocommit=True, connect_timeout=10) as conn:
        deltas = conn.execute("SELECT sum(delta), count(*) FROM pgbench_history").fetchone()
        assert deltas[1] == 600
        for table, column in (("pgbench_accounts", "abalance"), ("pgbench_tellers", "tbalance"),
                              ("pgbench_branches", "bbalance")):
            total = conn.execute(f"SELECT sum({column}) FROM {table}").fetchone()[0]
            assert total == deltas[0], table


def test_committed_rows_survive_a_restart(tmp_path):
    path = tmp_path / "pgdata"
    server = start_pg_server(path)
    try:
        with psycopg.connect(server.dsn, autocommit=True, connect_timeout=10) as conn:
            conn.execute("CREATE TABLE road_keep (id int PRIMARY KEY, v text)")
            conn.execute("INSERT INTO road_keep SELECT g, 'v' || g FROM generate_series(1, 500) g")
            with conn.transaction():
                conn.execute("UPDATE road_keep SET v = 'changed' WHERE id <= 10")
                conn.execute("DELETE FROM road_keep WHERE id > 490")
            conn.execute("BEGIN")
            conn.execute("INSERT INTO road_keep VALUES (1000, 'never')")
            conn.execute("ROLLBACK")
    finally:
        server.stop()
    server = start_pg_server(path)
    try:
        with psycopg.connect(server.dsn, autocommit=True, connect_timeout=10) as conn:
            assert conn.execute("SELECT count(*), max(id) FROM road_keep").fetchone() == (490, 490)
            assert conn.execute(
                "SELECT count(*) FROM road_keep WHERE v = 'changed'").fetchone()[0] == 10
    finally:
        server.stop()
