"""FastRedBlackTree's fast paths really run where they should (see test_fast_paths.py for the
frame's): counted through spanrest's private `__fast_paths__()`, each next to a call that must
take the general way."""
import gc
import threading
import types

import pytest

from orvane.memory import spanrest
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree

LockType = type(threading.Lock())


def taken(path, call):
    before = spanrest.__fast_paths__()[path]
    call()
    return spanrest.__fast_paths__()[path] - before


def counts(call):
    """The frame's lock paths that `call()` took in spanrest's library."""
    before = spanrest.__fast_paths__()
    call()
    after = spanrest.__fast_paths__()
    return {p: after[p] - before[p] for p in ("lock_skip", "lock_entry_points")}


def tree_of(*sizes):
    t = FastRedBlackTree()
    for s in sizes:
        t.insert(s, MemoryBlock())
    return t


# (writer, a call on a lone tree) for the writers whose sections run no Python code.
WRITERS = [("remove_ge", lambda t: t.remove_ge(100)),
           ("insert", lambda t: t.insert(100, MemoryBlock()))]


@pytest.mark.parametrize("name, write", WRITERS, ids=[w[0] for w in WRITERS])
class TestWritersWithoutWriteLock:
    def test_a_lone_tree_skips_write_lock(self, name, write):
        t = tree_of(64, 128)
        assert counts(lambda: write(t)) == {"lock_skip": 1, "lock_entry_points": 0}
        assert sum(t.get_size_distribution().values()) == len(t) == t.get_stats()["total_blocks"]

    def test_a_reached_write_lock_is_taken(self, name, write):
        t = tree_of(64, 128)
        write_lock = [r for r in gc.get_referents(t) if type(r) is LockType][0]
        assert counts(lambda: write(t)) == {"lock_skip": 0, "lock_entry_points": 1}
        assert not write_lock.locked()


@pytest.mark.parametrize("replace", ["time", "perf_counter_ns"])
def test_insert_takes_write_lock_for_a_clock_it_must_call(replace, monkeypatch):
    # Nothing reads a record's timestamp, so the interpreter's own clock is not read at all; a
    # clock put in its place is called, inside the section, with the lock held.
    import time
    calls = []
    t = tree_of(64)

    def clock():
        calls.append([r for r in gc.get_referents(t) if type(r) is LockType][0].locked())
        return 5

    if replace == "time":
        monkeypatch.setattr(spanrest, "time", types.SimpleNamespace(perf_counter_ns=clock))
    else:
        monkeypatch.setattr(time, "perf_counter_ns", clock)
    assert counts(lambda: t.insert(8, MemoryBlock())) == {"lock_skip": 0, "lock_entry_points": 1}
    assert calls == [True]
    monkeypatch.undo()
    assert counts(lambda: t.insert(9, MemoryBlock())) == {"lock_skip": 1, "lock_entry_points": 0}
    assert calls == [True] and len(t) == 3


def test_small_exact_int_sizes_take_the_key_shortcut():
    t = tree_of(64, 128, 2**40)
    assert taken("small_int_key", lambda: t.find_best_fit(100)) == 1
    assert taken("small_int_key", lambda: t.find_best_fit(2**35)) == 0  # more than one digit
    assert taken("small_int_key", lambda: t.remove_ge(True)) == 0  # not an exact int
