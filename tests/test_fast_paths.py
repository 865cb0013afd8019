"""Each fast path of the frame really runs where it should, on whatever interpreter runs the
suite: a path whose condition silently stopped holding (a release that changed a method table)
gives the same results the slow way, so only its hit count, read through the library's private
`__fast_paths__()`, can tell. Each case also shows a call that must not take the path, so a
counter that counts everything fails too."""
import gc
import sys
import threading
import types

import pytest

from orvane.memory import synchrel
from orvane.memory.synchrel import AtomicCounter, AtomicPointer, LockFreeStack, PerformanceTimer
from orvane.monitoring import tallyhub

LockType = type(threading.Lock())


def hits(module, path):
    return module.__fast_paths__()[path]


def taken(module, path, call):
    """How many times `call()` took `path` of `module`'s library."""
    before = hits(module, path)
    call()
    return hits(module, path) - before


def reached_lock(obj):
    """The instance's lock, reached the way a user can, which makes the lock skip impossible."""
    return next(r for r in gc.get_referents(obj) if type(r) is LockType)


def with_reached_lock(factory, op):
    obj = factory()
    lock = reached_lock(obj)  # held for the call
    return lambda: (op(obj), lock)


def with_fake_clock(call):
    def run():
        time = sys.modules["time"]
        sys.modules["time"] = types.SimpleNamespace(perf_counter_ns=time.perf_counter_ns)
        try:
            call()
        finally:
            sys.modules["time"] = time
    return run


# (path, module, a call that takes it, a call that must not)
CASES = [
    ("lock_skip", synchrel, lambda: AtomicPointer(1).load(),
     with_reached_lock(lambda: AtomicPointer(1), lambda p: p.load())),
    ("lock_skip", synchrel, lambda: LockFreeStack().push(1),
     with_reached_lock(LockFreeStack, lambda s: s.push(1))),
    ("lock_skip", tallyhub, lambda: tallyhub.CounterAggregator(2).update(1, 2.0),
     with_reached_lock(lambda: tallyhub.CounterAggregator(2), lambda a: a.update(1, 2.0))),
    ("lock_entry_points", synchrel, with_reached_lock(lambda: AtomicPointer(1), lambda p: p.load()),
     lambda: AtomicPointer(1).load()),
    ("lock_entry_points", tallyhub,
     with_reached_lock(lambda: tallyhub.CounterAggregator(2), lambda a: a.reset_all()),
     lambda: tallyhub.CounterAggregator(2).reset_all()),
    ("native_clock", synchrel, lambda: PerformanceTimer().elapsed_ns(),
     with_fake_clock(lambda: PerformanceTimer().elapsed_ns())),
    ("receiver_only", synchrel, lambda: AtomicCounter().increment(), lambda: AtomicCounter().increment(1)),
    ("receiver_only", synchrel, lambda: AtomicCounter().decrement(), lambda: AtomicCounter().decrement(delta=1)),
]


@pytest.mark.parametrize("path, module, fast, slow", CASES,
                         ids=[f"{c[0]}-{c[1].__name__.rsplit('.', 1)[1]}-{i}" for i, c in enumerate(CASES)])
def test_path_is_taken_exactly_where_it_applies(path, module, fast, slow):
    assert taken(module, path, fast) == 1
    assert taken(module, path, slow) == 0


def test_every_library_has_the_hook_outside_its_public_names():
    from orvane.gpu import vramwise
    from orvane.memory import spanrest
    from orvane.plugins.analyzer import tasksift
    for module in (synchrel, spanrest, tasksift, tallyhub, vramwise):
        paths = module.__fast_paths__()
        assert {"lock_skip", "lock_entry_points"} <= set(paths)
        assert all(type(n) is int and n >= 0 for n in paths.values())
