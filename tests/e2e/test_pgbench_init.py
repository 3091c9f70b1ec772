"""pgbench's server-side initialisation against PgServer: DROP TABLE IF
EXISTS, CREATE TABLE ... WITH (fillfactor=100), then in one transaction
TRUNCATE of the four tables and INSERT ... SELECT over generate_series."""
from conftest_pg import pg_server, pgbench, psql  # noqa: F401


def rows_of(dsn, sql):
    r = psql(dsn, "-At", "-c", sql)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_init_generates_the_scale_one_tables(pg_server):  # noqa: F811
    # Tables left by an earlier run are dropped first.
    r = pgbench(pg_server.dsn, "-i", "-I", "dt", "-s", "1")
    assert r.returncode == 0, r.stderr
    r = pgbench(pg_server.dsn, "-i", "-I", "dtG", "-s", "1")
    assert r.returncode == 0, r.stderr
    accounts = rows_of(pg_server.dsn, "SELECT aid, bid, abalance FROM pgbench_accounts")
    assert len(accounts) == 100000
    assert len({a.split("|")[0] for a in accounts}) == 100000
    assert rows_of(pg_server.dsn, "SELECT aid, bid, abalance FROM pgbench_accounts "
                                  "WHERE aid = 100000") == ["100000|1|0"]
    assert rows_of(pg_server.dsn, "SELECT tid, bid FROM pgbench_tellers ORDER BY tid")[-1] == "10|1"
    assert rows_of(pg_server.dsn, "SELECT bid, bbalance FROM pgbench_branches") == ["1|0"]
    assert rows_of(pg_server.dsn, "SELECT * FROM pgbench_history") == []
