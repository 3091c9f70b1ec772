"""Timing in turns for the benchmarks that compare morvald with PostgreSQL:
the two sides alternate, so that a slow spell of the machine falls on both."""
import time


def timed(fn, times):
    start = time.perf_counter()
    result = fn()
    times.append(time.perf_counter() - start)
    return result


def alternating(runs, mv_fn, pg_fn):
    """Times `runs` turns of each side, alternating, after one untimed run
    of each; returns (morvald times, PostgreSQL times, the last results)."""
    mv_result, pg_result = mv_fn(), pg_fn()
    mv_times, pg_times = [], []
    for _ in range(runs):
        pg_result = timed(pg_fn, pg_times)
        mv_result = timed(mv_fn, mv_times)
    return mv_times, pg_times, mv_result, pg_result
