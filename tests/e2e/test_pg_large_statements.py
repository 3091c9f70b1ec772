"""Statements too large to take: a query text beyond 64 MiB is refused
with 54000 before it is parsed, through both query protocols, and the
session goes on (a block it was in is failed, as after any error)."""
import psycopg
import pytest

from conftest_pg import pg_server_module  # noqa: F401

LIMIT = 64 * 1024 * 1024


@pytest.mark.parametrize("params", [None, (1,)], ids=["simple", "extended"])
def test_a_query_text_beyond_the_limit_is_refused(pg_server_module, params):
    padding = "-" * (LIMIT + 1)
    sql = ("SELECT 1 " if params is None else "SELECT %s::int ") + "--" + padding
    with psycopg.connect(pg_server_module.dsn, autocommit=True, connect_timeout=10) as conn:
        with pytest.raises(psycopg.Error) as e:
            conn.execute(sql, params)
        assert e.value.sqlstate == "54000"
        assert e.value.diag.message_primary == "query text is too long"
        assert conn.execute("SELECT 2").fetchone() == (2,)
        conn.execute("BEGIN")
        with pytest.raises(psycopg.Error) as e:
            conn.execute(sql, params)
        assert e.value.sqlstate == "54000"
        with pytest.raises(psycopg.Error) as e:
            conn.execute("SELECT 3")
        assert e.value.sqlstate == "25P02"
        conn.execute("ROLLBACK")
