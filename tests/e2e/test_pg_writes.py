"""UPDATE, DELETE, TRUNCATE and foreign keys through PgServer.

Most cases run one psql script on PgServer and on PostgreSQL 15 and compare
the transcripts (tags, rows, and every error with its SQLSTATE, message,
detail, schema, table, column and constraint). Multi-row RETURNING lists
stay out of those scripts: PostgreSQL returns them in heap order."""
import psycopg
import pytest

from conftest_pg import oracle, pg_server  # noqa: F401
from test_pg_tables import same, transcript


def run_script(dsn, script, tmp_path):
    """The transcript without psql's "psql:<file>:<line>: " prefixes."""
    return [line.split(": ", 1)[-1] if line.startswith("psql:") else line
            for line in transcript(dsn, script, tmp_path)]


def test_update_and_delete_counts_checks_and_returning(pg_server, oracle, tmp_path):  # noqa: F811
    out = same(pg_server, oracle, """
CREATE TABLE p (id int primary key, name text not null, n int check (n > 0));
CREATE TABLE t (id int primary key, pid int references p(id), v text);
INSERT INTO p VALUES (1, 'a', 1), (2, 'b', 2), (7, 'g', 7);
INSERT INTO t VALUES (1, 7, 'x');
INSERT INTO t VALUES (2, 8, 'y');
INSERT INTO t VALUES (3, NULL, 'z');
UPDATE p SET n = 5 WHERE id = 1;
UPDATE p SET n = n WHERE id < 3;
UPDATE p SET n = n + 1 WHERE id = 1 RETURNING id, n, n * 10 AS ten;
UPDATE p SET n = 0 WHERE id = 2;
UPDATE p SET n = n - 3;
UPDATE p SET name = NULL WHERE id = 2;
UPDATE p SET n = 9 WHERE id = 99;
UPDATE p SET n = 9 WHERE id = 99 RETURNING *;
SELECT * FROM p ORDER BY id;
UPDATE t SET pid = 9 WHERE id = 1;
UPDATE t SET pid = 2 WHERE id = 1 RETURNING *;
DELETE FROM p WHERE id = 2;
DELETE FROM p WHERE id = 7 RETURNING *;
DELETE FROM p WHERE id = 99 RETURNING *;
UPDATE p SET id = 10 WHERE id = 2;
SELECT * FROM p ORDER BY id;
SELECT * FROM t ORDER BY id;
DELETE FROM t WHERE id = 1 RETURNING id, v;
UPDATE p SET id = 11 WHERE id = 2;
UPDATE p SET id = NULL WHERE id = 11;
UPDATE p SET id = 1 WHERE id = 11;
BEGIN;
TRUNCATE t;
UPDATE p SET name = upper(name) || '!' WHERE id = 1 RETURNING id, name, length(name) AS n;
ROLLBACK;
SELECT * FROM p ORDER BY id;
SELECT * FROM t ORDER BY id;
DELETE FROM t WHERE pid > 1 OR v IS NULL RETURNING id, v;
DELETE FROM p;
SELECT * FROM p ORDER BY id;
""", tmp_path)
    # An UPDATE where one row breaks CHECK writes none of the others.
    i = out.index("UPDATE 0")
    assert out[i:i + 5] == ["UPDATE 0", "UPDATE 0", "1|a|6", "2|b|2", "7|g|7"]
    text = "\n".join(out)
    assert 'ERROR:  23503: update or delete on table "p" violates foreign key constraint ' \
        '"t_pid_fkey" on table "t"' in text
    assert 'DETAIL:  Key (id)=(2) is still referenced from table "t".' in text


def test_foreign_key_actions_and_truncate(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE a (id int primary key);
CREATE TABLE b (id int primary key, aid int references a on delete cascade on update cascade);
CREATE TABLE c (id int primary key, bid int references b on delete cascade, note text);
CREATE TABLE d (id int primary key, aid int references a on delete set null on update set null);
INSERT INTO a VALUES (1), (2), (3);
INSERT INTO b VALUES (10, 1), (20, 2), (30, 3);
INSERT INTO c VALUES (100, 10, 'x'), (200, 20, 'y'), (101, 10, 'z');
INSERT INTO d VALUES (1000, 1), (2000, 2);
DELETE FROM a WHERE id = 1;
SELECT * FROM b ORDER BY id;
SELECT * FROM c ORDER BY id;
SELECT * FROM d ORDER BY id;
UPDATE a SET id = 22 WHERE id = 2;
SELECT * FROM b ORDER BY id;
SELECT * FROM d ORDER BY id;
TRUNCATE a;
SELECT * FROM a ORDER BY id;
TRUNCATE c, b;
TRUNCATE a, b;
TRUNCATE d, c, b, a;
INSERT INTO a VALUES (1);
INSERT INTO b VALUES (10, 1);
INSERT INTO c VALUES (100, 10, 'x');
TRUNCATE a CASCADE;
SELECT * FROM c;
CREATE TABLE s (id serial primary key, v int);
INSERT INTO s (v) VALUES (1), (2);
TRUNCATE s RESTART IDENTITY;
INSERT INTO s (v) VALUES (3) RETURNING id;
TRUNCATE s;
INSERT INTO s (v) VALUES (4) RETURNING id;
CREATE TABLE tree (id int primary key, parent int references tree on delete cascade);
INSERT INTO tree VALUES (2, 1), (1, NULL), (3, 3);
INSERT INTO tree VALUES (4, 5);
INSERT INTO tree VALUES (5, 2), (6, 5);
TRUNCATE tree;
INSERT INTO tree VALUES (1, NULL), (2, 1), (5, 2), (6, 5), (7, NULL);
DELETE FROM tree WHERE id = 1;
SELECT * FROM tree ORDER BY id;
""", tmp_path)


def test_deferred_keys_and_key_values(pg_server, oracle, tmp_path):  # noqa: F811
    out = same(pg_server, oracle, """
CREATE TABLE p (id int primary key);
CREATE TABLE t (id int primary key, pid int references p initially deferred);
BEGIN;
INSERT INTO t VALUES (1, 7);
INSERT INTO p VALUES (7);
COMMIT;
BEGIN;
INSERT INTO p VALUES (9);
INSERT INTO t VALUES (2, 8);
INSERT INTO t VALUES (3, 8);
COMMIT;
SELECT * FROM p ORDER BY id;
SELECT * FROM t ORDER BY id;
BEGIN;
DELETE FROM p WHERE id = 7;
INSERT INTO p VALUES (7);
COMMIT;
INSERT INTO t VALUES (4, 5);
UPDATE t SET pid = 5;
CREATE TABLE j (k jsonb primary key);
CREATE TABLE jc (id int primary key, k jsonb references j);
INSERT INTO j VALUES ('5'), ('{"a": 1}');
INSERT INTO jc VALUES (1, '{"$gt": 0}');
INSERT INTO jc VALUES (2, '{"$ne": null}');
INSERT INTO j VALUES ('{"$gt": 0}');
INSERT INTO jc VALUES (1, '{"$gt": 0}');
DELETE FROM j WHERE k = '5';
DELETE FROM j WHERE k = '{"$gt": 0}';
UPDATE jc SET k = '{"a": 1}' RETURNING *;
DELETE FROM j WHERE k = '{"$gt": 0}';
CREATE TABLE n (id numeric primary key);
CREATE TABLE nc (id int primary key, nid int8 references n);
INSERT INTO n VALUES (1.00);
INSERT INTO nc VALUES (1, 1);
DELETE FROM n;
""", tmp_path)
    # The block whose COMMIT failed left nothing behind (no p 9, no t 8s).
    i = out.index('DETAIL:  Key (pid)=(8) is not present in table "p".')
    assert out[i + 4:i + 6] == ["7", "1|7"]
    text = "\n".join(out)
    assert 'DETAIL:  Key (k)=({"$gt": 0}) is not present in table "j".' in text
    assert 'DETAIL:  Key (id)=(1.00) is still referenced from table "nc".' in text


def test_cycles_and_primary_key_updates(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE ring (id int primary key, next int references ring on delete cascade);
INSERT INTO ring VALUES (1, 2), (2, 3), (3, 1), (4, NULL);
DELETE FROM ring WHERE id = 1;
SELECT * FROM ring ORDER BY id;
INSERT INTO ring VALUES (1, 2), (2, 1);
DELETE FROM ring WHERE id IN (1, 2);
SELECT * FROM ring ORDER BY id;
CREATE TABLE k (id int primary key, v int);
INSERT INTO k VALUES (1, 1), (2, 2), (3, 3);
UPDATE k SET id = id + 10;
UPDATE k SET id = 12 WHERE id = 11;
UPDATE k SET id = id WHERE id = 12;
SELECT * FROM k ORDER BY id;
CREATE TABLE kc (id int primary key, kid int references k on update cascade, w int check (w < 100));
INSERT INTO kc VALUES (1, 12, 1), (2, 13, 2);
UPDATE k SET id = 20 WHERE id = 12;
SELECT * FROM kc ORDER BY id;
CREATE TABLE tr (id int primary key, parent int references tr);
INSERT INTO tr VALUES (1, NULL), (2, 1);
UPDATE tr SET id = 5 WHERE id = 1;
UPDATE tr SET parent = NULL WHERE id = 2;
UPDATE tr SET id = 5 WHERE id = 1;
SELECT * FROM tr ORDER BY id;
CREATE TABLE q (id int primary key, v int);
INSERT INTO q VALUES (1, 1), (2, 2);
UPDATE q SET id = NULL WHERE id = 1;
UPDATE q SET id = 2 WHERE id = 1;
UPDATE q SET id = id * 10, v = v + 1 WHERE id = 2 RETURNING *;
CREATE TABLE qc (qid int primary key references q on update cascade on delete cascade, w text);
INSERT INTO qc VALUES (20, 'a'), (1, 'b');
CREATE TABLE qcc (id int primary key, qcid int references qc on update restrict);
INSERT INTO qcc VALUES (1, 1);
UPDATE q SET id = 30 WHERE id = 20;
SELECT * FROM qc ORDER BY qid;
UPDATE q SET id = 3 WHERE id = 1;
DELETE FROM qcc;
UPDATE q SET id = 3 WHERE id = 1;
SELECT * FROM qc ORDER BY qid;
DELETE FROM q WHERE id = 3;
SELECT * FROM qc ORDER BY qid;
""", tmp_path)


def test_unique_keys_and_text_keys(pg_server, oracle, tmp_path):  # noqa: F811
    same(pg_server, oracle, """
CREATE TABLE u (id int primary key, a int unique, b int);
INSERT INTO u VALUES (1, 1, 1), (2, 2, 2);
UPDATE u SET a = 2 WHERE id = 1;
UPDATE u SET a = a + 1 WHERE id = 2;
UPDATE u SET a = NULL;
SELECT * FROM u ORDER BY id;
UPDATE u SET b = 5;
SELECT * FROM u ORDER BY id;
CREATE TABLE p (id text primary key);
CREATE TABLE c (id int primary key, pid text references p on delete restrict);
INSERT INTO p VALUES ('x');
INSERT INTO c VALUES (1, 'x'), (2, 'x');
DELETE FROM p;
UPDATE c SET pid = 'y' WHERE id = 1;
UPDATE c SET pid = NULL WHERE id = 1;
SELECT * FROM c ORDER BY id;
""", tmp_path)


def test_outcomes_that_differ_in_form_from_postgres(pg_server, tmp_path):  # noqa: F811
    out = run_script(pg_server.dsn, """
CREATE TABLE a (id int primary key);
CREATE TABLE e (id int primary key, aid int not null references a on delete set null);
INSERT INTO a VALUES (3);
INSERT INTO e VALUES (5, 3);
DELETE FROM a WHERE id = 3;
SELECT * FROM e;
TRUNCATE nosuch;
CREATE TABLE p (id int primary key);
CREATE TABLE t (id int primary key, pid int references p initially deferred);
INSERT INTO p VALUES (7);
INSERT INTO t VALUES (1, 7);
BEGIN;
INSERT INTO p VALUES (8);
DELETE FROM p WHERE id = 7;
COMMIT;
SELECT * FROM p ORDER BY id;
""", tmp_path)
    # SET NULL into a NOT NULL column: the row with the null put in.
    i = out.index('ERROR:  23502: null value in column "aid" of relation "e" violates '
                  'not-null constraint')
    assert out[i + 1] == "DETAIL:  Failing row contains (5, null)."
    assert "5|3" in out
    assert 'ERROR:  42P01: relation "nosuch" does not exist' in out
    # A deleted parent of a deferred key fails the COMMIT in the referencing
    # row's form, and nothing of the block remains.
    i = out.index('ERROR:  23503: insert or update on table "t" violates foreign key '
                  'constraint "t_pid_fkey"')
    assert out[i + 1] == 'DETAIL:  Key (pid)=(7) is not present in table "p".'
    assert out[-1] == "7"


def test_character_n_trailing_blanks_carry_no_meaning(pg_server, oracle, tmp_path):  # noqa: F811
    # 'ab' and 'ab ' are the same character(3) value however they were
    # written (INSERT, UPDATE, COPY, a default), so filters, grouping and
    # keys see one value.
    out = same(pg_server, oracle, """
CREATE TABLE c (id int primary key, c char(3), k char(4) DEFAULT 'x  ', v varchar(5));
INSERT INTO c (id, c, v) VALUES (1, 'ab', 'ab'), (2, 'ab ', 'ab '), (3, NULL, NULL), (4, 'x', 'x');
COPY c (id, c, v) FROM stdin;
5\tab \tab  
\\.
UPDATE c SET c = 'q  ' WHERE id = 4;
SELECT id FROM c WHERE c = 'ab' ORDER BY id;
SELECT id FROM c WHERE c > 'ab' ORDER BY id;
SELECT id FROM c WHERE c IN ('ab', 'q') ORDER BY id;
SELECT id FROM c WHERE k = 'x' ORDER BY id;
SELECT count(DISTINCT c) FROM c;
UPDATE c SET c = v WHERE id = 1;
SELECT id FROM c WHERE c = 'ab ' ORDER BY id;
SELECT id, c, k, v, length(c), c || '|' FROM c ORDER BY id;
SELECT c, count(*) FROM c GROUP BY c ORDER BY c;
SELECT min(c), max(c), max(c) || '|' FROM c;
SELECT v, max(c) FROM c GROUP BY v HAVING max(c) = 'ab' ORDER BY v;
""", tmp_path)
    assert out[out.index("COPY 1") + 2:][:3] == ["1", "2", "5"]
    assert "1\n2\n3\n4\n5" in "\n".join(out)
    # As a key, 'ab ' is the 'ab' already there (the key's text in the
    # detail is not compared: PostgreSQL shows it padded).
    with psycopg.connect(pg_server.dsn, autocommit=True) as conn:
        conn.execute("CREATE TABLE u (c char(3) PRIMARY KEY)")
        conn.execute("INSERT INTO u VALUES ('ab')")
        with pytest.raises(psycopg.errors.UniqueViolation):
            conn.execute("INSERT INTO u VALUES ('ab ')")


def test_update_from_a_timestamp_keeps_its_microseconds(pg_server, oracle, tmp_path):  # noqa: F811
    out = same(pg_server, oracle, """
CREATE TABLE m (id int primary key, ts timestamp, tz timestamptz);
INSERT INTO m VALUES (1, '2000-02-29 12:30:00.123456', '2000-02-29 12:30:00.999999+00'), (2, '2000-02-29 12:30:00.123', NULL);
UPDATE m SET ts = ts + interval '1 microsecond', tz = tz + interval '1 microsecond' WHERE id = 1;
UPDATE m SET tz = ts WHERE id = 2;
INSERT INTO m (tz, id, ts) SELECT tz, id + 10, ts FROM m;
SELECT id, ts, tz FROM m ORDER BY id;
""", tmp_path)
    assert "1|2000-02-29 12:30:00.123457|2000-02-29 12:30:01+00" in out


def test_declared_lengths_and_numeric_scales_hold(pg_server, oracle, tmp_path):  # noqa: F811
    # numeric(p,s) rounds to s places and refuses what needs more than p - s
    # integer digits; varchar(n) and char(n) refuse longer texts unless only
    # blanks pass n. INSERT, UPDATE (constant and per row) and COPY alike.
    out = same(pg_server, oracle, """
CREATE TABLE n (id int primary key, n numeric(4,1), m numeric(2,2), k numeric(3), v varchar(3), c char(3), big numeric(3,-1), free numeric);
INSERT INTO n (id, n) VALUES (1, 999.94);
INSERT INTO n (id, n) VALUES (2, 999.95);
INSERT INTO n (id, m) VALUES (3, 0.995);
INSERT INTO n (id, m) VALUES (4, 0.994);
INSERT INTO n (id, n) VALUES (5, 'Infinity');
INSERT INTO n (id, n) VALUES (6, 'NaN');
INSERT INTO n (id, k) VALUES (7, 1234.4);
INSERT INTO n (id, k, free) VALUES (8, -999.4, 1.005);
INSERT INTO n (id, v) VALUES (9, 'abc   ');
INSERT INTO n (id, v) VALUES (10, 'abcd');
INSERT INTO n (id, c) VALUES (11, 'abcd');
INSERT INTO n (id, c) VALUES (12, 'ab    ');
INSERT INTO n (id, v) VALUES (13, 'ÄÖÜ');
INSERT INTO n (id, v) VALUES (14, 'ÄÖÜß');
INSERT INTO n (id, big) VALUES (15, 1234);
INSERT INTO n (id, big) VALUES (16, 12345);
INSERT INTO n (id, n, k) VALUES (17, -0.04, 7) RETURNING n, k;
INSERT INTO n (id, n) SELECT 18, 2.25;
COPY n (id, n, v) FROM stdin;
19\t1.25\tab 
\\.
UPDATE n SET n = n * 100 WHERE id = 1;
UPDATE n SET n = 12.345 WHERE id = 1;
UPDATE n SET n = n + 0.06 WHERE id = 1 RETURNING n;
UPDATE n SET v = 'xyzw' WHERE id = 1;
UPDATE n SET v = v || 'x' WHERE id = 13;
SELECT * FROM n ORDER BY id;
SELECT id FROM n WHERE n = 12.4;
""", tmp_path)
    assert "1|12.4||||||" in out


def test_a_set_list_naming_a_column_twice_is_refused(pg_server, oracle, tmp_path):  # noqa: F811
    # Whichever of the two values won, the row would hold something the
    # statement did not say; the statement fails and the row stays.
    out = same(pg_server, oracle, """
CREATE TABLE m (id int primary key, a int, b text);
INSERT INTO m VALUES (1, 1, 'x'), (2, 2, 'y');
UPDATE m SET a = a + 1, a = 5;
UPDATE m SET a = 1, b = 'z', a = 3 WHERE id = 1;
UPDATE m SET b = b || '!', b = 'w' RETURNING *;
UPDATE m SET id = 7, id = id + 1;
SELECT * FROM m ORDER BY id;
""", tmp_path)
    assert out[-2:] == ["1|1|x", "2|2|y"]
    assert sum('multiple assignments to same column' in line for line in out) == 4


def test_timestamp_precision_rounds_what_is_stored(pg_server, oracle, tmp_path):  # noqa: F811
    # timestamp(p), time(p) and interval(p) keep p fraction digits (a time
    # may round up to 24:00:00; a timestamp's halves round away from
    # 2000-01-01, so before it, down), through INSERT, UPDATE (constant and
    # per row, where a dropped sub-millisecond part must not survive from
    # the old row) and COPY; the stored value is what filters match.
    out = same(pg_server, oracle, """
CREATE TABLE p (id int primary key, s timestamp(0), c timestamp(2), m timestamp(3), u timestamp(4), z timestamptz(1), f timestamp(6));
INSERT INTO p VALUES (1, '2024-01-01 10:00:00.7', '2024-01-01 10:00:00.125', '2024-01-01 10:00:00.1235', '2024-01-01 10:00:00.12345', '2024-01-01 10:00:00.15+00', '2024-01-01 10:00:00.123456') RETURNING *;
INSERT INTO p VALUES (2, '1999-12-31 23:59:59.5', '1999-12-31 23:59:59.995', '1999-12-31 23:59:59.0005', '1999-12-31 23:59:59.00005', '1999-12-31 23:59:59.95+00', NULL);
INSERT INTO p VALUES (3, '1970-01-01 00:00:00.5', '1969-12-31 23:59:59.125', '2024-02-29 23:59:59.9995', 'infinity', '-infinity', NULL);
COPY p (id, s, u) FROM stdin;
4\t2024-01-01 00:00:00.5\t2024-01-01 00:00:00.00015
\\.
UPDATE p SET s = s + interval '0.6 seconds', c = c + interval '0.004 seconds', m = m + interval '1 microsecond' RETURNING id, s, c, m;
UPDATE p SET u = '2024-05-05 01:02:03.00001', m = '2024-05-05 01:02:03.0004' WHERE id = 1 RETURNING u, m;
SELECT id FROM p WHERE u = '2024-05-05 01:02:03' AND m = '2024-05-05 01:02:03';
SELECT * FROM p ORDER BY id;
CREATE TABLE q (id int primary key, s time(0), z timetz(1), m time(3), f time);
INSERT INTO q VALUES (1, '10:00:00.6', '10:00:00.66+02', '23:59:59.9996', '01:02:03.123456') RETURNING *;
INSERT INTO q VALUES (2, '23:59:59.5', '23:59:59.96-05:30', '00:00:00.0004', NULL);
COPY q (id, s, z) FROM stdin;
3	10:00:00.4	10:00:00.05+00
\.
UPDATE q SET s = '12:00:00.5', z = '11:11:11.11+01' WHERE id = 3 RETURNING s, z;
SELECT id FROM q WHERE s = '10:00:01';
SELECT * FROM q ORDER BY id;
CREATE TABLE v (id int primary key, a interval(0), b interval(2), s interval second(1), f interval);
INSERT INTO v VALUES (1, '1 day 00:00:00.5', '1 mon -00:00:00.125', '1.26 seconds', '00:00:00.123456') RETURNING *;
INSERT INTO v VALUES (2, '-00:00:00.5', '-1 day -00:00:00.005', '-1.25 seconds', NULL);
UPDATE v SET a = a * 3, b = b + interval '0.004 seconds' RETURNING a, b;
SELECT id FROM v WHERE a = '1 day 00:00:03';
SELECT * FROM v ORDER BY id;
""", tmp_path)
    assert "1|2024-01-01 10:00:02|2024-01-01 10:00:00.13|2024-05-05 01:02:03|" \
        "2024-05-05 01:02:03|2024-01-01 10:00:00.2+00|2024-01-01 10:00:00.123456" in out


def test_a_failing_row_shows_values_as_the_column_holds_them(pg_server, oracle, tmp_path):  # noqa: F811
    # character(n) values, sub-millisecond timestamps and timestamps with
    # time zone (in the session's zone) appear in the failing row as the
    # column holds them, not as stored.
    out = same(pg_server, oracle, """
SET TimeZone = 'Europe/Berlin';
CREATE TABLE f (id int primary key, a int not null, c char(4), ts timestamp, k int check (k > 0), z timestamptz);
INSERT INTO f VALUES (1, NULL, 'ab', '2024-01-01 10:00:00.123456', 1, '2024-07-01 10:00:00.000001+00');
INSERT INTO f VALUES (1, 1, 'abcd', '2000-01-01 00:00:00.000009', 1, '2024-01-01 10:00:00+00');
UPDATE f SET c = 'z', k = -1;
UPDATE f SET a = NULL, ts = ts + interval '1 microsecond';
""", tmp_path)
    assert "DETAIL:  Failing row contains (1, null, ab  , 2024-01-01 10:00:00.123456, 1, " \
        "2024-07-01 12:00:00.000001+02)." in out


def test_which_fault_of_a_multi_row_insert_is_reported(pg_server, oracle, tmp_path):  # noqa: F811
    # A value too wide for its column anywhere in a VALUES list is reported
    # before a NOT NULL or CHECK failure of an earlier row; the rows of a
    # query are taken one after the other. Nothing is written either way.
    out = same(pg_server, oracle, """
CREATE TABLE o (id int primary key, a int not null, n numeric(4,0), v varchar(2), k int check (k > 0));
INSERT INTO o VALUES (1, NULL, 1, 'a', 1), (2, 1, 10000, 'a', 1);
INSERT INTO o VALUES (1, 1, 1, 'a', 0), (2, 1, 1, 'abc', 1);
INSERT INTO o (id, a, v) SELECT 5, NULL, 'a' UNION ALL SELECT 6, 1, 'abc';
INSERT INTO o (id, a, v) SELECT 7, 1, 'abc' UNION ALL SELECT 8, NULL, 'a';
SELECT count(*) FROM o;
""", tmp_path)
    assert out[-1] == "0"



def test_serial_values_around_statements_that_rewrite_the_sequence(pg_server, oracle, tmp_path):  # noqa: F811
    # The server hands serial values out of a block it reserved ahead; a
    # restart, a drop and their undoing, and a rolled-back INSERT still
    # give the value PostgreSQL gives next.
    same(pg_server, oracle, """
CREATE TABLE s (id serial, v int);
INSERT INTO s (v) VALUES (1), (2), (3);
BEGIN;
TRUNCATE s RESTART IDENTITY;
ROLLBACK;
INSERT INTO s (v) VALUES (4) RETURNING id;
BEGIN;
SAVEPOINT p;
DROP TABLE s;
ROLLBACK TO p;
COMMIT;
INSERT INTO s (v) VALUES (11) RETURNING id;
BEGIN;
SAVEPOINT p;
TRUNCATE s RESTART IDENTITY;
INSERT INTO s (v) VALUES (13) RETURNING id;
ROLLBACK TO p;
INSERT INTO s (v) VALUES (14) RETURNING id;
COMMIT;
INSERT INTO s (v) VALUES (15) RETURNING id;
BEGIN;
TRUNCATE s RESTART IDENTITY;
INSERT INTO s (v) VALUES (5) RETURNING id;
COMMIT;
INSERT INTO s (v) VALUES (6) RETURNING id;
BEGIN;
INSERT INTO s (v) VALUES (8) RETURNING id;
ROLLBACK;
INSERT INTO s (v) VALUES (9) RETURNING id;
TRUNCATE s;
INSERT INTO s (v) SELECT g FROM generate_series(1, 40) g;
SELECT min(id), max(id), count(DISTINCT id) FROM s;
TRUNCATE s RESTART IDENTITY;
INSERT INTO s (v) VALUES (7) RETURNING id;
DROP TABLE s;
CREATE TABLE s (id serial, v int);
INSERT INTO s (v) VALUES (10) RETURNING id;
""", tmp_path)


@pytest.mark.parametrize("rewrite", [
    "BEGIN; TRUNCATE s RESTART IDENTITY; ROLLBACK",
    "BEGIN; SAVEPOINT p; DROP TABLE s; ROLLBACK TO p; COMMIT",
    "BEGIN; SAVEPOINT p; TRUNCATE s RESTART IDENTITY; INSERT INTO s (v) VALUES (0); "
    "ROLLBACK TO p; COMMIT",
    "BEGIN; SELECT count(*) FROM s; TRUNCATE s RESTART IDENTITY; ROLLBACK",
])
def test_a_rolled_back_rewrite_of_a_sequence_never_gives_a_value_again(pg_server, rewrite):  # noqa: F811
    # The next value is the one after the last handed out or, where the
    # block had read before the rewrite, past the rest of the block held
    # ahead (as PostgreSQL's own sequence cache skips it); nothing handed
    # out comes back.
    with psycopg.connect(pg_server.dsn, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS s")
        conn.execute("CREATE TABLE s (id serial, v int)")
        conn.execute("INSERT INTO s (v) VALUES (1), (2), (3)")
        for sql in rewrite.split("; "):
            conn.execute(sql)
        after = [conn.execute("INSERT INTO s (v) VALUES (4) RETURNING id").fetchone()[0]
                 for _ in range(40)]
        ids = [r[0] for r in conn.execute("SELECT id FROM s ORDER BY id").fetchall()]
    assert after == sorted(after) and after[0] > 3
    assert len(ids) == len(set(ids)) == 43
