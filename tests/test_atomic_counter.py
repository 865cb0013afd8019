"""AtomicCounter arithmetic, wrap-around and linearizability under threads."""
import threading

import pytest

from orvane.memory.synchrel import AtomicCounter, AtomicCounterWrapper

MAX, MIN = 2**63 - 1, -2**63


@pytest.mark.parametrize("initial,op,args,result,after", [
    (0, "load", (), 0, 0),
    (5, "increment", (), 6, 6),
    (5, "decrement", (10,), -5, -5),
    (7, "fetch_and_add", (3,), 7, 10),
    (10, "increment", (-2,), 8, 8),
    (0, "compare_and_swap", (1, 2), False, 0),
    (0, "compare_and_swap", (0, 2), True, 2),
    (MAX, "increment", (), MIN, MIN),
    (MIN, "decrement", (), MAX, MAX),
    (MAX, "fetch_and_add", (MAX,), MAX, -2),
    (MIN, "decrement", (MAX,), 1, 1),
    (0, "store", (2.9,), None, 2),
])
def test_operations(initial, op, args, result, after):
    c = AtomicCounter(initial)
    got = getattr(c, op)(*args)
    assert got == result and type(got) is type(result)
    assert c.load() == after


def test_wrapper_forwards_to_current_counter():
    w = AtomicCounterWrapper(3)
    assert w._counter.load() == 3
    assert w.increment() == 4
    calls = []

    class Recorder:
        def py_increment(self, delta):
            calls.append(delta)
            return 100

    w._counter = Recorder()
    assert w.increment(5) == 100 and calls == [5]
    assert AtomicCounterWrapper(3.7).load() == 3


def test_threads_increment_exactly():
    c = AtomicCounter()
    seen = [None] * 8
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        last = 0
        inc = c.increment
        for _ in range(100_000):
            v = inc()
            assert v > last  # each call returns the value its own update produced
            last = v
        seen[i] = True

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(seen)
    assert c.load() == 800_000


def test_threads_fetch_and_add_returns_distinct_values():
    c = AtomicCounter()
    results = [[] for _ in range(4)]

    def work(out):
        for _ in range(20_000):
            out.append(c.fetch_and_add(1))

    threads = [threading.Thread(target=work, args=(r,)) for r in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    merged = sorted(v for r in results for v in r)
    assert merged == list(range(80_000))
