"""The tree's records, statistics and counters rest on state the tree keeps natively, never on a
Python-level lock that Python code can release or replace, nor on a dict that Python code can
reach: a section that finds another open refuses, a section that ran Python code checks again
what it holds, and a fork inside any section leaves the child's tree and statistics in
agreement. One hypothesis machine drives a tree from two threads with hostile blocks."""
import contextlib
import importlib.util
import gc
import sys
import threading
import types

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

from conftest import run_python
from orvane.memory import spanrest
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree

LockType = type(threading.Lock())
ANOTHER_THREAD = "called while another thread is changing the tree"


def write_lock(t):
    return [r for r in gc.get_referents(t) if type(r) is LockType][0]


def stats_dict(t):
    return next(r for r in gc.get_referents(t) if type(r) is dict)


def agrees(t):
    s = t.get_stats()
    return s["total_blocks"] == s["node_count"] == len(t) == sum(t.get_size_distribution().values())


class Paused:
    """A block whose __eq__ says equal, after waiting for the test to let it go on."""

    def __init__(self):
        self.inside, self.go_on = threading.Event(), threading.Event()

    def __eq__(self, other):
        self.inside.set()
        assert self.go_on.wait(10)
        return True

    __hash__ = object.__hash__


def run_paused(t, op):
    """Starts op(t) on a thread; returns once the thread is inside a Paused block's __eq__."""
    result = []

    def call():
        try:
            result.append(op(t))
        except Exception as e:  # noqa: BLE001 - the test looks at it
            result.append(e)

    worker = threading.Thread(target=call)
    worker.start()
    return worker, result


@pytest.mark.parametrize("how", ["released from outside", "threading replaced"])
def test_writers_refused_while_a_delete_compares(how, monkeypatch):
    # A lock that excludes nobody: another thread's writers are refused, not let loose on records
    # the comparing delete holds.
    if how == "threading replaced":
        monkeypatch.setattr(spanrest, "threading", types.SimpleNamespace(Lock=contextlib.nullcontext))
    t = FastRedBlackTree()
    for size in (8, 16, 32):
        t.insert(size, MemoryBlock())
    paused = Paused()
    t.insert(64, paused)
    worker, result = run_paused(t, lambda t: t.delete(64, object()))
    assert paused.inside.wait(10)
    if how == "released from outside":
        write_lock(t).release()
    for writer in (lambda: t.clear(), lambda: t.insert(8, MemoryBlock()), lambda: t.remove_ge(0),
                   lambda: t.delete(8, object()), lambda: t.get_size_distribution()):
        with pytest.raises(RuntimeError, match=ANOTHER_THREAD):
            writer()
    assert t.find_best_fit(64) is None  # a finder backs off from the open section
    paused.go_on.set()
    worker.join(10)
    if how == "released from outside":
        # The delete happened; leaving finds its lock released, as `with` would.
        assert isinstance(result[0], RuntimeError) and "release unlocked lock" in str(result[0])
    else:
        assert result == [True]
    assert len(t) == 3 and t.find_all_exact(64) == [] and agrees(t)
    t.insert(64, MemoryBlock())
    assert t.remove_ge(40)[0] == 64 and t.remove_ge(0)[0] == 8 and agrees(t)


def test_reset_circuit_breaker_holds_the_dict_a_clear_replaces():
    # A colliding key's __eq__ in the statistics dict lets another thread clear() the tree (which
    # needs write_lock, not stats_lock) and free the dict reset_circuit_breaker works on.
    t = FastRedBlackTree()
    t.insert(8, MemoryBlock())
    inside, go_on = threading.Event(), threading.Event()

    class Colliding:
        def __hash__(self):
            return hash("circuit_breaker_trips")

        def __eq__(self, other):
            inside.set()
            assert go_on.wait(10)
            return False

    stats_dict(t)[Colliding()] = 0  # the tree's dict is the only one holding it
    worker, result = run_paused(t, lambda t: t.reset_circuit_breaker())
    assert inside.wait(10)
    t.clear()
    go_on.set()
    worker.join(10)
    assert result == [None]
    t.insert(4, MemoryBlock())
    s = t.get_stats()
    assert "circuit_breaker_trips" not in s and s["total_insertions"] == 1 and agrees(t)


def test_a_failing_dict_watcher_runs_python_code_only_where_the_tree_allows_it():
    # A dict watcher on the statistics dict runs sys.unraisablehook from inside the dict's
    # operations; the writers never operate on that dict, and get_stats, which does, holds it.
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("no dict watchers in this _testcapi")
    t = FastRedBlackTree()
    for size in range(10):
        t.insert(size, MemoryBlock())
    calls = []

    def hook(unraisable):
        calls.append(1)
        if len(calls) == 1:
            t.clear()  # replaces the dict that get_stats is updating

    watcher = testcapi.add_dict_watcher(1)  # the callback that fails
    testcapi.watch_dict(watcher, stats_dict(t))
    old_hook, sys.unraisablehook = sys.unraisablehook, hook
    try:
        for _ in range(3):
            assert t.remove_ge(0)[0] is not None and t.insert(100, MemoryBlock())
        assert calls == []  # the writers left the dict alone
        t.get_stats()
        assert calls
        t.insert(5, MemoryBlock())
        assert t.find_best_fit(5) is not None and agrees(t) and len(t) == 1
    finally:
        sys.unraisablehook = old_hook
        testcapi.clear_dict_watcher(watcher)


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs fork")
def test_fork_while_clear_runs_a_finaliser():
    # The child finds the tree empty, and statistics that say so, and a tree that works.
    r = run_python("""
        import os, signal, threading
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        inside, forked = threading.Event(), threading.Event()
        class Slow:
            def __del__(self):
                inside.set()
                forked.wait(10)
        for size in range(10):
            t.insert(size, MemoryBlock())
        t.insert(64, Slow())
        for size in range(10):
            t.insert(size, MemoryBlock())
        worker = threading.Thread(target=t.clear)
        worker.start()
        inside.wait(10)
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            s = t.get_stats()
            ok = s["total_blocks"] == s["node_count"] == len(t) == 0
            t.insert(8, MemoryBlock())
            ok = ok and t.find_best_fit(1) is not None and t.get_stats()["total_blocks"] == 1
            os._exit(0 if ok else 1)
        forked.set()
        worker.join()
        print(os.waitpid(pid, 0)[1], len(t))
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["0", "0"]


# --- one machine: a model against the tree, hostile blocks, a second thread -----------------

class Hostile:
    """A block that compares by tag and does `action` from __eq__ and from its finaliser."""

    def __init__(self, tag, action, machine):
        self.tag, self.action, self.machine = tag, action, machine

    def __eq__(self, other):
        self.machine.act(self.action, "eq")
        return self.tag == getattr(other, "tag", None)

    __hash__ = object.__hash__

    def __del__(self):
        self.machine.act(self.action, "del")


class Probe:
    def __init__(self, tag):
        self.tag = tag


ACTIONS = ["none", "raise", "reenter", "finders", "collect", "release lock", "clear from thread"]


class TreeUnderAttack(RuleBasedStateMachine):
    """The model is a dict tag -> size; of a block the tree is checked by its tag. A reader
    thread runs the finders all along. Blocks' callbacks run by the machine's own steps raise,
    re-enter the tree, collect, release the tree's lock and make another thread call writers."""

    def __init__(self):
        super().__init__()
        self.t = FastRedBlackTree()
        self.model = {}
        self.next_tag = 0
        self.thread = threading.current_thread()
        self.later = []  # threads started by callbacks, joined after each step
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self.read_all_along, daemon=True)
        self.reader.start()

    def read_all_along(self):
        t = self.t
        while not self.stop.is_set():
            t.find_best_fit(16)
            t.find_all_exact(8)
            len(t)

    def act(self, action, where):
        if threading.current_thread() is not self.thread:
            return  # the reader dropping the last reference, or a clear() of another thread
        t = self.t
        if action == "raise":
            raise ValueError(where)
        if action == "reenter" and where == "eq":  # inside delete's section
            for writer in (t.clear, lambda: t.insert(1, 1), lambda: t.remove_ge(0)):
                with pytest.raises(RuntimeError, match="this thread is changing"):
                    writer()
        elif action == "finders":
            t.find_best_fit(0), t.find_all_exact(8), t.get_stats(), len(t)
        elif action == "collect":
            gc.collect()
        elif action == "release lock" and where == "eq":
            lock = write_lock(t)
            lock.release()
            refused = []
            th = threading.Thread(target=lambda: refused.append(self.refused(t.clear)))
            th.start()
            th.join(10)
            lock.acquire()
            assert refused == [True]
        elif action == "clear from thread":
            th = threading.Thread(target=t.clear)
            th.start()
            self.later.append(th)

    @staticmethod
    def refused(writer):
        try:
            writer()
        except RuntimeError as e:
            return ANOTHER_THREAD in str(e)
        return False

    def settle(self):
        """Threads that callbacks started run their clear() once the step's section is left."""
        cleared = bool(self.later)
        while self.later:
            self.later.pop().join(10)
        if cleared:
            assert len(self.t) == 0
            self.model.clear()

    @rule(size=st.integers(0, 40), action=st.sampled_from(ACTIONS))
    def insert(self, size, action):
        tag = self.next_tag
        self.next_tag += 1
        assert self.t.insert(size, Hostile(tag, action, self)) is True
        self.model[tag] = size

    @precondition(lambda self: self.model)
    @rule(data=st.data())
    def delete(self, data):
        tag = data.draw(st.sampled_from(sorted(self.model)))
        size = self.model[tag]
        try:
            found = self.t.delete(size, Probe(tag))
        except ValueError:
            found = False  # a compared block's __eq__ raised: nothing removed
        self.settle()
        if self.model:
            held = {b.tag for b in self.t.find_all_exact(size)}
            assert (tag not in held) == found
            if found:
                del self.model[tag]

    @rule(size=st.integers(0, 45))
    def remove_ge(self, size):
        got_size, block = self.t.remove_ge(size)
        expected = [s for s in self.model.values() if s >= size]
        if not expected:
            assert block is None
            return
        assert got_size == min(expected) and self.model.pop(block.tag) == got_size
        del block
        self.settle()

    @rule()
    def clear(self):
        self.t.clear()
        self.settle()
        self.model.clear()

    @invariant()
    def matches_the_model(self):
        counts = {}
        for size in self.model.values():
            counts[size] = counts.get(size, 0) + 1
        assert self.t.get_size_distribution() == counts
        assert agrees(self.t) and len(self.t) == len(self.model)
        for size in counts:
            assert sorted(b.tag for b in self.t.find_all_exact(size)) == sorted(
                tag for tag, s in self.model.items() if s == size)

    def teardown(self):
        self.stop.set()
        self.reader.join(10)
        self.t.clear()
        self.settle()


TreeUnderAttack.TestCase.settings = settings(
    max_examples=30, stateful_step_count=25, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(autouse=True)
def quiet_unraisable(monkeypatch):
    # Finalisers that raise report through the hook; the machine checks the tree, not the reports.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)


test_tree_under_attack = TreeUnderAttack.TestCase


# --- what a writer decides before its section, and what it drops inside it ----------------------

def test_an_insert_that_waited_calls_the_clock_installed_meanwhile(monkeypatch):
    # The interpreter's own clock needs no reading; one installed while the insert waits for
    # write_lock does, and its error is the insert's, with the tree unchanged.
    t = FastRedBlackTree()
    lock = write_lock(t)
    lock.acquire()
    worker, result = run_paused(t, lambda t: t.insert(64, MemoryBlock()))
    worker.join(0.2)
    assert not result

    def clock():
        raise OSError("clock gone")

    monkeypatch.setattr(spanrest, "time", types.SimpleNamespace(perf_counter_ns=clock))
    lock.release()
    worker.join(10)
    assert type(result[0]) is OSError and str(result[0]) == "clock gone"
    assert len(t) == 0 and t.find_all_exact(64) == [] and agrees(t)


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
def test_remove_ge_without_memory_for_its_result_releases_the_block_after_its_section():
    # The removed block's finaliser lets another thread insert into the tree: it must find the
    # tree's section over.
    from child_helpers import failing_allocations

    t = FastRedBlackTree()
    inserted = []

    class Block:
        def __del__(self):
            def insert():
                try:
                    inserted.append(t.insert(1, MemoryBlock()))
                except Exception as e:  # noqa: BLE001 - the test looks at it
                    inserted.append(e)
            other = threading.Thread(target=insert)
            other.start()
            other.join(10)

    # The first allocation is the result's size: above 2**30, an int that no free list serves
    # (3.14's debug build serves smaller ones from its free list and allocates nothing).
    t.insert(2**40, Block())
    raised = []
    with failing_allocations(0, 1):
        try:
            t.remove_ge(2**39)
        except MemoryError as e:
            raised.append(e)
    assert raised
    assert len(t) == 1 and t.find_all_exact(2**40) == [] and agrees(t)
    assert inserted == [True]
