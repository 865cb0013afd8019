"""FastRedBlackTree's fast paths really run where they should (see test_fast_paths.py for the
frame's): counted through spanrest's private `__fast_paths__()`, each next to a call that must
take the general way."""
import gc
import threading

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


class TestRemoveGeWithoutWriteLock:
    def test_a_lone_tree_skips_write_lock(self):
        t = tree_of(64, 128)
        assert counts(lambda: t.remove_ge(100)) == {"lock_skip": 1, "lock_entry_points": 0}
        assert len(t) == 1

    def test_a_reached_write_lock_is_taken(self):
        t = tree_of(64, 128)
        write_lock = [r for r in gc.get_referents(t) if type(r) is LockType][0]
        assert counts(lambda: t.remove_ge(100)) == {"lock_skip": 0, "lock_entry_points": 1}
        assert not write_lock.locked() and len(t) == 1


# spanrest counts this path once key_of marks it (a FastPath named "small_int_key"); until then
# the lookup of its count fails, and once it counts, this marker must go.
@pytest.mark.xfail(raises=KeyError, strict=True, reason="spanrest does not count small_int_key yet")
def test_small_exact_int_sizes_take_the_key_shortcut():
    t = tree_of(64, 128, 2**40)
    assert taken("small_int_key", lambda: t.find_best_fit(100)) == 1
    assert taken("small_int_key", lambda: t.find_best_fit(2**35)) == 0  # more than one digit
    assert taken("small_int_key", lambda: t.find_best_fit(True)) == 0   # not an exact int
