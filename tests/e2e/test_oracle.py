"""The PostgreSQL 15 oracle that the side-by-side tests compare with."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "oracle"))
import pg_oracle  # noqa: E402

pytestmark = pytest.mark.skipif(not pg_oracle.available(),
                                reason="PostgreSQL 15 is not installed")


def test_an_oracle_whose_port_another_server_took_moves_to_another(monkeypatch):
    # Test files run side by side, each with an oracle of its own: one that
    # reached another file's server would fail once that file ends.
    with pg_oracle.PgOracle() as first:
        picks = iter([first.port])
        free = pg_oracle._free_port
        monkeypatch.setattr(pg_oracle, "_free_port", lambda: next(picks, None) or free())
        second = pg_oracle.PgOracle()
        second.start()
        try:
            assert second.port != first.port
            first.stop()
            assert second.query("SELECT 1") == [["1"]]
        finally:
            second.stop()
