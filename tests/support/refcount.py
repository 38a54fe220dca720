"""The debug interpreter's total reference count across repeated runs of a scenario."""
import gc
import sys


def total_refs():
    gc.collect()
    return sys.gettotalrefcount()


def refcount_growth(scenario, warmup, rounds):
    """Runs scenario warmup times, then rounds times: how much the total count grew over the
    rounds (a leak of one reference per event or per stop grows by hundreds)."""
    for _ in range(warmup):
        scenario()
    before = total_refs()
    for _ in range(rounds):
        scenario()
    return total_refs() - before
