"""CREATE TABLE, INSERT and DROP TABLE through PgServer, beside PostgreSQL 15.

Each case is one script that psql runs statement by statement on both
servers; the transcripts (command tags, returned rows, and every error with
its SQLSTATE, message, detail, hint, schema, table, column and constraint)
must be the same, apart from the source locations PostgreSQL adds."""
import os
import subprocess
import sys
import threading

import psycopg
import pytest

from conftest_pg import (CLIENT_TIMEOUT, client_env, pg_server, transcript,  # noqa: F401
                         without_preload, oracle)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "oracle"))
from pg_oracle import PgOracle, available  # noqa: E402


def connect(dsn):
    """Autocommit with the values bound on the client: the simple query
    protocol, as psql speaks it."""
    return psycopg.connect(dsn, autocommit=True, connect_timeout=10,
                           cursor_factory=psycopg.ClientCursor)


def same(pg_server, oracle, script, tmp_path):  # noqa: F811
    with without_preload():
        subprocess.run(["psql", "-X", "-q", "-c",
                        "DROP SCHEMA public CASCADE; CREATE SCHEMA public", oracle.dsn()],
                       check=True, capture_output=True, env=client_env())
        expected = transcript(oracle.dsn(), script, tmp_path)
    got = transcript(pg_server.dsn, script, tmp_path)
    assert got == expected
    return got


def test_serial_not_null_check_and_unique(pg_server, oracle, tmp_path):  # noqa: F811
    out = same(pg_server, oracle, """
CREATE TABLE t (id serial primary key, a int not null, b text check (length(b) < 5), u int unique);
INSERT INTO t (a, b) VALUES (1, 'x') RETURNING id;
INSERT INTO t (a, b) VALUES (2, 'y') RETURNING id;
INSERT INTO t (id, a) VALUES (1, 5);
INSERT INTO t (a, b) VALUES (NULL, 'z');
INSERT INTO t (b) VALUES ('toolong');
INSERT INTO t (a, b) VALUES (3, 'toolong');
INSERT INTO t (a, b) VALUES (4, NULL);
INSERT INTO t (a, u) VALUES (5, NULL), (6, NULL);
INSERT INTO t (a, u) VALUES (7, 70);
INSERT INTO t (a, u) VALUES (8, 70);
SELECT id, a, b, u FROM t ORDER BY id;
DROP TABLE t;
CREATE TABLE t (id serial primary key, a int not null, b text check (length(b) < 5), u int unique);
INSERT INTO t (a) VALUES (1) RETURNING id;
""", tmp_path)
    assert "ERROR:  23505: duplicate key value violates unique constraint \"t_pkey\"" in "\n".join(out)


def test_defaults_serial_kinds_and_returning(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE d (id int primary key, n int default 7, s text default 'z', f float8);
INSERT INTO d (id) VALUES (1) RETURNING id, n, s, f;
INSERT INTO d (id, n, s) VALUES (2, NULL, 'given') RETURNING n, s, id * 10;
INSERT INTO d VALUES (3, 1, 'a', 1.5), (4, 2, 'b', 2.5);
SELECT id, n, s, f FROM d ORDER BY id;
CREATE TABLE big (id bigserial primary key, v int);
CREATE TABLE small (id smallserial primary key, v int);
INSERT INTO big (v) VALUES (1), (2) RETURNING id;
INSERT INTO small (v) VALUES (1) RETURNING id;
INSERT INTO big (id, v) VALUES (10, 3) RETURNING id;
INSERT INTO big (v) VALUES (4) RETURNING id;
INSERT INTO nowhere VALUES (1);
""", tmp_path)


def test_table_errors(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE t (a int);
CREATE TABLE t (b int);
CREATE TABLE r (a int REFERENCES missing);
CREATE TABLE c (a int CHECK (10 / a > 1));
INSERT INTO c VALUES (0);
INSERT INTO c VALUES (NULL), (5);
INSERT INTO c VALUES (20);
DROP TABLE missing;
DROP TABLE c;
""", tmp_path)


def test_create_table_as_with_no_data_and_system_catalogs(pg_server, oracle, tmp_path):  # noqa: F811
    # WITH NO DATA creates the table without running the query, whatever
    # its source; with data the same query fails. A system catalog is not
    # dropped, and nothing listed beside it is.
    same(pg_server, oracle, """
CREATE TABLE nd0 (id int PRIMARY KEY, g int);
INSERT INTO nd0 VALUES (1, 1), (2, 2);
CREATE TABLE nd1 AS SELECT 10/(g-g) AS x FROM generate_series(1,3) g WITH NO DATA;
CREATE TABLE nd2 AS SELECT a.id, b.g FROM nd0 a JOIN nd0 b ON a.id = b.id WITH NO DATA;
CREATE TABLE nd3 AS SELECT 10/(g-g) AS x FROM generate_series(1,3) g;
INSERT INTO nd1 VALUES (7);
INSERT INTO nd2 VALUES (3, 4);
SELECT x FROM nd1;
SELECT id, g FROM nd2;
SELECT * FROM nd3;
DROP TABLE pg_type;
DROP TABLE nd1, pg_type;
SELECT x FROM nd1;
SELECT typname FROM pg_type WHERE typname = 'int4';
""", tmp_path)


# The integrity checks find referenced rows by primary key, so a key onto
# any other column is refused as not supported: a UNIQUE column, a plain
# one, one of a table without a primary key, and one of the table being
# created. None leaves a table behind.
NON_KEY_TARGET = "a FOREIGN KEY that references a column other than the primary key is not supported yet"
FOREIGN_KEY_TARGETS = [
    "CREATE TABLE fr (c text REFERENCES fu (code))",
    "CREATE TABLE fr (c int, FOREIGN KEY (c) REFERENCES fu (n))",
    "CREATE TABLE fr (c int REFERENCES fk (a))",
    "CREATE TABLE fr (id int PRIMARY KEY, c int UNIQUE, p int REFERENCES fr (c))",
]


def test_foreign_keys_onto_other_columns(pg_server):  # noqa: F811
    with connect(pg_server.dsn) as conn:
        conn.execute("CREATE TABLE fu (id int PRIMARY KEY, code text UNIQUE, n int)")
        conn.execute("CREATE TABLE fk (a int UNIQUE)")
        for sql in FOREIGN_KEY_TARGETS:
            with pytest.raises(psycopg.errors.FeatureNotSupported) as raised:
                conn.execute(sql)
            assert raised.value.diag.message_primary == NON_KEY_TARGET, sql
            with pytest.raises(psycopg.errors.UndefinedTable):
                conn.execute("SELECT * FROM fr")


# A column type that names no type fails at CREATE TABLE, as PostgreSQL
# does, instead of leaving a table that refuses every row; built-in and
# user types, arrays of them included, are accepted.
COLUMN_TYPES = [
    ("CREATE TABLE nt1 (a nosuchtype)", ("42704", 'type "nosuchtype" does not exist')),
    ("CREATE TABLE nt2 (id int, a nosuchtype[])", ("42704", 'type "nosuchtype[]" does not exist')),
    ("CREATE TABLE nt3 (a int4, b varchar(3)[], c mood, d mood[], e floatrange, f pair)", None),
]


def test_column_types_must_exist(pg_server, oracle):  # noqa: F811
    setup = ["CREATE TYPE mood AS ENUM ('a')", "CREATE TYPE floatrange AS RANGE (subtype = float8)",
             "CREATE TYPE pair AS (x int)"]
    for dsn in (pg_server.dsn, oracle.dsn()):
        with connect(dsn) as conn:
            for sql in ["DROP TABLE IF EXISTS nt3", "DROP TYPE IF EXISTS mood, floatrange, pair",
                        *setup]:
                conn.execute(sql)
    for sql, error in COLUMN_TYPES:
        got = []
        for dsn in (pg_server.dsn, oracle.dsn()):
            with connect(dsn) as conn:
                try:
                    conn.execute(sql)
                    got.append(None)
                except psycopg.Error as e:
                    got.append((e.sqlstate, e.diag.message_primary))
        assert got == [error, error], sql
    with connect(pg_server.dsn) as conn:
        with pytest.raises(psycopg.errors.UndefinedTable):
            conn.execute("SELECT * FROM nt1")


def test_definitions_postgres_refuses(pg_server, oracle, tmp_path):  # noqa: F811
    # Two columns of one name, two CHECK constraints of one name, and keys
    # whose values could never equal the referenced ones; none leaves a
    # table behind. Compatible pairs (integer widths, an integer to a
    # numeric or float, character kinds, date to timestamp) are accepted.
    same(pg_server, oracle, """
CREATE TABLE dup (id int, v text, id bigint);
CREATE TABLE dupck (a int, CONSTRAINT pos CHECK (a > 0), CONSTRAINT pos CHECK (a < 9));
CREATE TABLE pi (id int PRIMARY KEY);
CREATE TABLE pt (id text PRIMARY KEY);
CREATE TABLE pn (id numeric PRIMARY KEY);
CREATE TABLE pts (id timestamp PRIMARY KEY);
CREATE TABLE k1 (id int PRIMARY KEY, r text REFERENCES pi);
CREATE TABLE k2 (id int PRIMARY KEY, r int REFERENCES pt);
CREATE TABLE k3 (id int PRIMARY KEY, r numeric REFERENCES pi);
CREATE TABLE k4 (id int PRIMARY KEY, r float8 REFERENCES pn);
CREATE TABLE k5 (id int PRIMARY KEY, r date REFERENCES pi);
CREATE TABLE k6 (id int PRIMARY KEY, r int[] REFERENCES pi);
CREATE TABLE k7 (id int PRIMARY KEY, r text REFERENCES k7);
CREATE TABLE ok1 (id int PRIMARY KEY, r bigint REFERENCES pi, s smallint REFERENCES pi);
CREATE TABLE ok2 (id int PRIMARY KEY, r int REFERENCES pn, s varchar(4) REFERENCES pt);
CREATE TABLE ok3 (id int PRIMARY KEY, r date REFERENCES pts, s char(2) REFERENCES pt);
SELECT * FROM dup;
SELECT * FROM k1;
INSERT INTO pi VALUES (1);
INSERT INTO ok1 VALUES (1, 1, 1);
INSERT INTO ok1 VALUES (2, 2, NULL);
""", tmp_path)


def test_primary_key_is_never_null(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE pkn (id int PRIMARY KEY, v text);
INSERT INTO pkn VALUES (NULL, 'a');
INSERT INTO pkn (v) VALUES ('b');
INSERT INTO pkn VALUES (1, 'c');
UPDATE pkn SET id = NULL;
SELECT id, v FROM pkn;
DROP TABLE pkn;
""", tmp_path)


def test_drop_of_a_referenced_table(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE p (id int primary key);
CREATE TABLE k (id int primary key, pid int REFERENCES p);
DROP TABLE p;
INSERT INTO p VALUES (1);
SELECT id FROM p;
DROP TABLE k, p;
""", tmp_path)


def test_sequence_names_that_collide(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE a_b (c serial, v int);
CREATE TABLE a (b_c serial, v int);
INSERT INTO a (v) VALUES (1) RETURNING b_c;
INSERT INTO a_b (v) VALUES (1), (2) RETURNING c;
INSERT INTO a (v) VALUES (1) RETURNING b_c;
DROP TABLE a;
INSERT INTO a_b (v) VALUES (3) RETURNING c;
""", tmp_path)


def test_insert_from_a_query(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE src (id int primary key, v int);
INSERT INTO src VALUES (1, 10), (2, NULL), (3, 30);
CREATE TABLE dst (id serial primary key, v int not null default 0);
INSERT INTO dst (v) SELECT v FROM src WHERE v IS NOT NULL ORDER BY id RETURNING id, v;
INSERT INTO dst (v) SELECT v FROM src WHERE id = 2;
INSERT INTO dst (v) SELECT g FROM generate_series(1, 3) g RETURNING id;
INSERT INTO dst (v) SELECT v FROM src WHERE id > 10;
SELECT id, v FROM dst ORDER BY id;
""", tmp_path)


def test_concurrent_autocommit_inserts_get_distinct_serials(pg_server):  # noqa: F811
    with connect(pg_server.dsn) as conn:
        conn.execute("CREATE TABLE c (id serial primary key, w int)")

    def insert(worker, errors):
        try:
            with connect(pg_server.dsn) as conn:
                for _ in range(50):
                    conn.execute("INSERT INTO c (w) VALUES (%s)", (worker,))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    errors = []
    threads = [threading.Thread(target=insert, args=(w, errors)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=CLIENT_TIMEOUT)
    assert not errors
    with connect(pg_server.dsn) as conn:
        ids = [r[0] for r in conn.execute("SELECT id FROM c ORDER BY id").fetchall()]
    assert ids == list(range(1, 201))


def test_psycopg_error_fields(pg_server, oracle):  # noqa: F811
    fields = []
    for dsn in (pg_server.dsn, oracle.dsn()):
        with connect(dsn) as conn:
            conn.execute("DROP TABLE IF EXISTS v")
            conn.execute("CREATE TABLE v (id int primary key, a int not null, u text unique)")
            conn.execute("INSERT INTO v VALUES (1, 1, 'x')")
            seen = []
            for sql in ("INSERT INTO v VALUES (2, NULL, 'y')", "INSERT INTO v VALUES (3, 3, 'x')"):
                with pytest.raises(psycopg.Error) as e:
                    conn.execute(sql)
                d = e.value.diag
                seen.append((d.sqlstate, d.message_primary, d.message_detail, d.schema_name,
                             d.table_name, d.column_name, d.constraint_name))
            fields.append(seen)
    assert fields[0] == fields[1]


def test_range_values_and_their_text_in_the_session_zone(pg_server, oracle, tmp_path):  # noqa: F811
    # Written bounds are ordered before a discrete range steps them; a
    # tstzrange keeps its instants whatever the session's zone when it is
    # stored, cast, shown as text or taken apart; lower() and upper() of a
    # range column are its bounds.
    same(pg_server, oracle, """
SELECT '(3,3)'::int4range, '(3,4)'::int4range, '(3,3]'::int4range, '(2020-01-02,2020-01-02)'::daterange;
CREATE TABLE tr (id int primary key, r tstzrange, m tstzmultirange);
INSERT INTO tr VALUES (1, '[2020-01-01 05:00+02,2020-01-02)', '{[2020-01-01,2020-01-03)}');
SELECT r::text, m::text, r FROM tr;
SET timezone = 'Europe/Paris';
SELECT r::text, m::text, r, r::text::tstzrange FROM tr;
SELECT tstzrange('2020-01-01', '2020-01-02')::text, tstzmultirange(tstzrange('2020-01-01', NULL))::text;
SELECT lower(tstzrange('2020-01-01', '2020-01-03')), upper(tstzmultirange(tstzrange('2020-01-01', '2020-01-03'))),
       tstzmultirange(tstzrange('2020-01-05', NULL), tstzrange('2020-01-01', '2020-01-03'));
INSERT INTO tr VALUES (2, tstzrange('2020-01-01', '2020-01-03'), tstzmultirange(tstzrange('2020-01-01', NULL)));
SELECT id, r, r::tstzrange, lower(r), upper(r), tstzmultirange(r), m FROM tr ORDER BY id;
SELECT id FROM tr WHERE r = tstzrange('2020-01-01', '2020-01-03');
RESET timezone;
SELECT id, r, lower(r), upper(m) FROM tr ORDER BY id;
CREATE TABLE ir (id int primary key, r int4range, m int4multirange, t text);
INSERT INTO ir VALUES (1, '[3,7)', '{[1,2),[5,9)}', 'AbC'), (2, 'empty', '{}', NULL);
SELECT id, lower(r), upper(r), isempty(r), lower(m), upper(m), lower(t), upper(t), lower(r) + 1 FROM ir ORDER BY id;
""", tmp_path)
