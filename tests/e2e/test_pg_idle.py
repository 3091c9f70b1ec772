"""Idle time-outs of SQL sessions set with set_config: inside a transaction
block and outside one, each ends the session with its FATAL error."""
import time

import psycopg
import pytest

from conftest_pg import pg_server_module  # noqa: F401 (fixture)


# The FATAL arrives while the client waits, so psycopg keeps only its text.
@pytest.mark.parametrize("setting, begin, message", [
    ("idle_in_transaction_session_timeout", True,
     "terminating connection due to idle-in-transaction timeout"),
    ("idle_session_timeout", False, "terminating connection due to idle-session timeout"),
])
def test_idle_timeout_ends_the_session(pg_server_module, setting, begin, message):
    conn = psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True)
    try:
        conn.execute(f"SELECT set_config('{setting}', '1000', false)")
        if begin:
            conn.execute("BEGIN")
        time.sleep(2)
        with pytest.raises(psycopg.OperationalError) as e:
            conn.execute("SELECT 1")
        assert message in str(e.value)
    finally:
        conn.close()


def test_idle_in_transaction_timeout_spares_idle_sessions(pg_server_module):
    with psycopg.connect(pg_server_module.dsn, connect_timeout=10, autocommit=True) as conn:
        conn.execute("SELECT set_config('idle_in_transaction_session_timeout', '1000', false)")
        time.sleep(1.5)
        assert conn.execute("SELECT 1").fetchone() == (1,)
