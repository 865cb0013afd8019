"""Sections under an instance's threading.Lock: whatever shortcut the modules take, a caller sees
exactly `with lock:`. Anyone who holds the lock (also after dropping their reference to it) makes
the operation wait; a replaced threading.Lock is entered and exited; a section that runs Python
code really holds the lock; references are balanced; a signal while waiting propagates."""
import gc
import signal
import sys
import threading
import weakref

import pytest

from orvane.memory import spanrest, synchrel
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics
from orvane.monitoring import tallyhub

LockType = type(threading.Lock())
WAIT = 0.2  # how long a blocked operation is watched to stay blocked (it never finishes early)


def locks_of(obj):
    return [r for r in gc.get_referents(obj) if type(r) is LockType]


def tree_with_blocks():
    t = FastRedBlackTree()
    for size in (8, 16, 32):
        t.insert(size, MemoryBlock())
    return t


# (name, factory, operation, which of the instance's locks the operation takes)
OPERATIONS = [
    ("pointer.load", lambda: AtomicPointer(1), lambda p: p.load(), 0),
    ("pointer.store", lambda: AtomicPointer(1), lambda p: p.store(2), 0),
    ("pointer.compare_and_swap", lambda: AtomicPointer(), lambda p: p.compare_and_swap(None, 1), 0),
    ("pointer.get_version", lambda: AtomicPointer(), lambda p: p.get_version(), 0),
    ("stack.push", LockFreeStack, lambda s: s.push(1), 0),
    ("stack.pop", LockFreeStack, lambda s: s.pop(), 0),
    ("stack.is_empty", LockFreeStack, lambda s: s.is_empty(), 0),
    ("statistics.reset", LockFreeStatistics, lambda s: s.reset(), 0),
    ("aggregator.update", lambda: tallyhub.CounterAggregator(2), lambda a: a.update(1, 2.0), 0),
    ("aggregator.get_stats", lambda: tallyhub.CounterAggregator(2), lambda a: a.get_stats(1), 0),
    ("aggregator.reset", lambda: tallyhub.CounterAggregator(2), lambda a: a.reset(1), 0),
    ("aggregator.reset_all", lambda: tallyhub.CounterAggregator(2), lambda a: a.reset_all(), 0),
    ("tree.get_stats", tree_with_blocks, lambda t: t.get_stats(), 1),
    ("tree.reset_circuit_breaker", tree_with_blocks, lambda t: t.reset_circuit_breaker(), 1),
    ("tree.insert", tree_with_blocks, lambda t: t.insert(4, MemoryBlock()), 0),
    ("tree.remove_ge", tree_with_blocks, lambda t: t.remove_ge(8), 0),
]
IDS = [op[0] for op in OPERATIONS]


def start_blocked(op, obj):
    """Starts `op(obj)` on a thread and checks that it is still waiting a while later."""
    started, result = threading.Event(), []
    worker = threading.Thread(target=lambda: (started.set(), result.append(op(obj))), daemon=True)
    worker.start()
    assert started.wait(10)
    worker.join(WAIT)
    assert worker.is_alive() and not result, "the operation did not wait for the held lock"
    return worker, result


@pytest.mark.parametrize("name, make, op, which", OPERATIONS, ids=IDS)
@pytest.mark.parametrize("keep_reference", [True, False], ids=["held", "reference-dropped"])
def test_a_lock_held_from_outside_makes_the_operation_wait(name, make, op, which, keep_reference):
    obj = make()
    lock = locks_of(obj)[which]
    assert lock.acquire(blocking=False)
    if not keep_reference:
        del lock  # only the instance refers to the lock now, and it is still locked
    worker, result = start_blocked(op, obj)
    locks_of(obj)[which].release()
    worker.join(10)
    assert not worker.is_alive() and len(result) == 1


@pytest.mark.parametrize("name, make, op, which", OPERATIONS, ids=IDS)
def test_lock_references_balance(name, make, op, which):
    obj = make()
    ref = weakref.ref(locks_of(obj)[which])  # no strong reference while the operations run
    before = sys.getrefcount(ref())
    for _ in range(3):
        op(obj)
    after = sys.getrefcount(ref())  # (not inside an assert, whose rewriting holds a reference)
    assert after == before
    strong = ref()
    before = sys.getrefcount(strong)
    op(obj)  # with a second reference, the lock is really taken
    after = sys.getrefcount(strong)
    assert after == before and not strong.locked()


class RecordingLock:
    calls = []

    def __init__(self):
        self.inner = threading.Lock()

    def __enter__(self):
        self.calls.append("enter")
        return self.inner.__enter__()

    def __exit__(self, *exc):
        self.calls.append("exit")
        return self.inner.__exit__(*exc)


class RecordingThreading:
    Lock = RecordingLock


@pytest.mark.parametrize("name, make, op, which", OPERATIONS, ids=IDS)
def test_a_replaced_threading_lock_is_entered_and_exited(name, make, op, which, monkeypatch):
    for module in (synchrel, spanrest, tallyhub):
        monkeypatch.setattr(module, "threading", RecordingThreading)
    obj = make()
    RecordingLock.calls = []
    op(obj)
    assert RecordingLock.calls == ["enter", "exit"]


class TestSectionsThatRunPythonCode:
    """A section whose body calls Python code really holds the lock, so an operation that would
    otherwise skip it waits, also when started from that very code."""

    def test_statistics_reset_with_a_replaced_counter(self):
        s = LockFreeStatistics()
        seen = []

        class Counter:
            def store(self, value):
                s.bytes_reserved = AtomicCounter(5)  # every counter native again
                seen.append(start_blocked(lambda st: st.reset(), s))

        s.bytes_reserved = Counter()
        assert s.reset() is None
        worker, result = seen[0]
        worker.join(10)
        assert result == [None] and s.bytes_reserved.load() == 0

    def test_tree_get_stats_with_a_replaced_counter(self, monkeypatch):
        seen = []

        class Counter:
            def __init__(self, value):
                pass

            def increment(self):
                return 1

            def load(self):
                seen.append(start_blocked(lambda tree: tree.reset_circuit_breaker(), t))
                return 7

        monkeypatch.setattr(spanrest, "AtomicCounter", Counter)
        t = FastRedBlackTree()
        assert t.get_stats()["sampled_operations"] == 7
        worker, result = seen[0]
        worker.join(10)
        assert result == [None] and t.get_stats()["circuit_breaker_trips"] == 0

    @pytest.mark.parametrize("key, op, atomic, which", [
        ("circuit_breaker_trips", lambda t: t.reset_circuit_breaker(), True, 1),
        ("sampled_operations", lambda t: t.get_stats(), False, 1),
        ("node_count", lambda t: t.get_stats(), True, 1),
        ("total_insertions", lambda t: (t.insert(8, MemoryBlock()), t.get_stats()), True, 1),
        ("total_deletions", lambda t: (t.remove_ge(4), t.reset_circuit_breaker()), True, 1),
    ], ids=["reset_circuit_breaker", "get_stats without atomic counters", "get_stats, copied key",
            "insert counted in by get_stats", "remove_ge counted in by reset_circuit_breaker"])
    def test_a_colliding_key_in_the_statistics_dict(self, key, op, atomic, which, monkeypatch):
        # The dict is reachable, so a key whose hash collides with one the method looks up or
        # stores (also into its copy of the dict) runs its __eq__: the lock must be held then.
        monkeypatch.setattr(spanrest, "ATOMIC_AVAILABLE", atomic)
        t = FastRedBlackTree()
        t.insert(4, MemoryBlock())  # where `time` lies is known from here on, as in a running program
        held = []

        class Colliding:
            def __hash__(self):
                return hash(key)

            def __eq__(self, other):
                held.append(locks_of(t)[which].locked())  # no reference kept past the call
                return False

        stats = next(r for r in gc.get_referents(t) if type(r) is dict)
        # A key the method updates is bound again after the colliding one, so that its lookups
        # meet the colliding key first.
        value = stats.pop(key, None)
        stats[Colliding()] = 0
        if value is not None:
            stats[key] = value
        held.clear()
        op(t)
        assert held and all(held)


    @pytest.mark.parametrize("change", ["many keys", "colliding key"])
    def test_get_stats_judges_the_dict_it_finds_under_the_lock(self, change):
        # get_stats waits for a stats_lock held from outside while the holder changes the dict:
        # what it reads is whatever the dict holds once the lock is its own.
        t = FastRedBlackTree()
        stats = next(r for r in gc.get_referents(t) if type(r) is dict)
        lock = locks_of(t)[1]
        held = []

        class Colliding(str):
            def __hash__(self):
                return hash("node_count")

            def __eq__(self, other):
                held.append(lock.locked())
                return str.__eq__(self, other)

        lock.acquire()
        worker, result = start_blocked(lambda t: t.get_stats(), t)
        if change == "many keys":
            stats.update((f"k{i}", i) for i in range(40))
        else:
            stats[Colliding("x")] = 1
        lock.release()
        worker.join(10)
        assert all(held)  # before the checks below compare keys themselves
        assert result and set(stats) <= set(result[0]) and result[0]["node_count"] == 0
    @pytest.mark.parametrize("raises", [False, True])
    def test_a_lock_released_by_the_body_fails_as_with_does(self, raises):
        s = LockFreeStatistics()

        class Counter:
            def store(self, value):
                locks_of(s)[0].release()
                if raises:
                    raise KeyError("store")

        s.bytes_reserved = Counter()
        with pytest.raises(RuntimeError, match="release unlocked lock") as info:
            s.reset()
        assert isinstance(info.value.__context__, KeyError) == raises
        assert not locks_of(s)[0].locked()


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
@pytest.mark.parametrize("name, make, op, which", OPERATIONS[:4], ids=IDS[:4])
def test_a_signal_while_waiting_propagates(name, make, op, which):
    obj = make()
    lock = locks_of(obj)[which]
    refs_before = sys.getrefcount(lock)  # the instance, `lock`, and the argument before 3.14
    version = obj.get_version()
    done = threading.Event()
    main = threading.main_thread().ident

    def handler(signum, frame):
        if not done.is_set():
            raise KeyboardInterrupt

    def interrupt():  # until the main thread, waiting for the lock, got it
        while not done.wait(0.05):
            signal.pthread_kill(main, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    lock.acquire()
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            op(obj)
    finally:
        done.set()
        sender.join()
        signal.signal(signal.SIGUSR1, old)
    refs = sys.getrefcount(lock)
    assert lock.locked() and refs == refs_before
    lock.release()
    assert obj.get_version() == version  # nothing changed
