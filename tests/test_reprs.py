"""repr() shows each object's state, read natively: no override is called, so a hostile subclass
or a replaced counter can neither raise nor change what repr() shows."""
import re
import threading

import pytest

from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import (AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics,
                                    PerformanceTimer)
from orvane.monitoring.tallyhub import CounterAggregator


def counter():
    c = AtomicCounter(5)
    c.increment(2)
    return c


def pointer():
    p = AtomicPointer("first")
    p.store("second")
    p.compare_and_swap("second", None)
    return p


def stack():
    s = LockFreeStack()
    for item in range(3):
        s.push(item)
    s.pop()
    return s


def statistics():
    s = LockFreeStatistics()
    s.record_allocation(100)
    s.record_allocation(80, False, 8, 1000)
    s.record_deallocation(100)
    return s


@pytest.mark.parametrize("make, expected", [
    (counter, "AtomicCounter(value=7)"),
    (lambda: AtomicCounter(-2**63), "AtomicCounter(value=-9223372036854775808)"),
    (pointer, "AtomicPointer(version=2)"),
    (stack, "LockFreeStack(size=2)"),
    (statistics, "LockFreeStatistics(total_allocations=2, total_deallocations=1, current_allocations=1, "
                 "bytes_allocated=80)"),
    (PerformanceTimer, "PerformanceTimer(start_ns=0)"),
    (lambda: CounterAggregator(4), "CounterAggregator(num_counters=4)"),
    (FastRedBlackTree, "FastRedBlackTree(blocks=0, native=True)"),
])
def test_repr_shows_the_state(make, expected):
    obj = make()
    assert repr(obj) == expected and str(obj) == expected


def test_a_started_timer_shows_its_start():
    timer = PerformanceTimer()
    timer.start()
    assert re.fullmatch(r"PerformanceTimer\(start_ns=[1-9]\d*\)", repr(timer))


def test_overrides_are_not_called_and_a_subclass_shows_its_name():
    called = []

    class Counter(AtomicCounter):
        def load(self):
            called.append("load")
            raise RuntimeError("load() called")

    class Stack(LockFreeStack):
        def size(self):
            called.append("size")
            return -1

    class Pointer(AtomicPointer):
        def get_version(self):
            called.append("get_version")
            return -1

    s = Stack()
    s.push(1)
    assert (repr(Counter(3)), repr(s), repr(Pointer())) == ("Counter(value=3)", "Stack(size=1)", "Pointer(version=0)")
    assert called == []


def test_statistics_show_only_counters_they_can_read_natively():
    stats = statistics()
    loads = []

    class Counter(AtomicCounter):
        def load(self):
            loads.append(1)
            return 99

    stats.total_allocations = Counter(2)
    del stats.bytes_allocated
    assert repr(stats) == ("LockFreeStatistics(total_allocations=?, total_deallocations=1, "
                           "current_allocations=1, bytes_allocated=?)")
    assert loads == []


def test_repr_while_other_threads_change_the_state():
    s, c = LockFreeStack(), AtomicCounter()
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            s.push(1)
            c.increment()
            s.pop()

    workers = [threading.Thread(target=churn) for _ in range(3)]
    for w in workers:
        w.start()
    try:
        for _ in range(2000):
            assert re.fullmatch(r"LockFreeStack\(size=[0-3]\)", repr(s))
            assert re.fullmatch(r"AtomicCounter\(value=\d+\)", repr(c))
    finally:
        stop.set()
        for w in workers:
            w.join()
