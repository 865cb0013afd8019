"""Python code that the natives call back into (a replaced counter, a block's __eq__, a number's
__int__, a lock's __exit__, a finaliser) and that raises, or changes or frees what the native is
working on; chains of objects deep enough to overflow a recursive deallocation; a type used after
its module failed to import; allocation failures. Cases that could take the process down run in
a subprocess; every case runs in the sanitizer pass too."""
import gc
import importlib.util
import textwrap
import sys
import weakref

import pytest

from conftest import run_python
from orvane.memory import spanrest, synchrel
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics
from orvane.monitoring import tallyhub


# Allocation failures are injected with the interpreter's test hooks.
needs_testcapi = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                    reason="this interpreter has no _testcapi")


def run_ok(*parts):
    """Runs the code `parts` (each indented on its own) in a fresh interpreter; it must exit
    cleanly and print its report last."""
    result = run_python("".join(textwrap.dedent(p) for p in parts))
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""


# --- counters that free themselves in the middle of a call --------------------------------

class SelfDroppingCounter:
    """A counter whose `method` first drops the statistics' reference to it (and the test's),
    then answers like an AtomicCounter holding `value`."""

    def __init__(self, stats, attr, method, value=0):
        self.stats, self.attr, self.method, self.value = stats, attr, method, value

    def _drop(self, name):
        if name == self.method and self.stats is not None:
            stats, self.stats = self.stats, None
            setattr(stats, self.attr, None)

    def load(self):
        self._drop("load")
        return self.value

    def store(self, v):
        self._drop("store")
        self.value = v

    def increment(self, delta=1):
        self._drop("increment")
        self.value += delta
        return self.value

    def decrement(self, delta=1):
        self._drop("decrement")
        self.value -= delta
        return self.value

    def compare_and_swap(self, expected, new):
        self._drop("compare_and_swap")
        if self.value == expected:
            self.value = new
            return True
        return False


# (attribute, the method that drops it, the call, what a later step of the call meets: nothing,
# or the None left in the attribute, as the same Python code would)
STATISTICS_CALLS = [
    ("peak_bytes_allocated", "load", lambda s: s.record_allocation(64), None),
    ("peak_bytes_allocated", "load", lambda s: s._update_peaks(5, 5), None),
    ("peak_allocations", "compare_and_swap", lambda s: s._update_peaks(5, 5), None),
    ("current_allocations", "load", lambda s: s.record_allocation(64), None),
    ("bytes_allocated", "increment", lambda s: s.record_allocation(64),
     "'NoneType' object has no attribute 'load'"),
    ("bytes_allocated", "decrement", lambda s: s.record_deallocation(64), None),
    ("total_allocations", "increment", lambda s: s.py_record_allocation(8, True), None),
    ("current_allocations", "decrement", lambda s: s.py_record_deallocation(8), None),
    ("total_allocation_time_ns", "load", lambda s: s.get_snapshot(), None),
    ("fallback_allocations", "store", lambda s: s.reset(), None),
]


class TestCountersThatDropThemselves:
    @pytest.mark.parametrize("attr, method, call, later", STATISTICS_CALLS,
                             ids=[f"{a}.{m}" for a, m, _, _ in STATISTICS_CALLS])
    def test_statistics_keep_the_counter_alive(self, attr, method, call, later):
        s = LockFreeStatistics()
        counter = SelfDroppingCounter(s, attr, method)
        setattr(s, attr, counter)
        gone = weakref.ref(counter)
        del counter
        if later is None:
            call(s)
        else:
            with pytest.raises(AttributeError, match=later):
                call(s)
        assert getattr(s, attr) is None
        assert gone() is None  # freed once the call let go of it, not before

    def test_peak_update_reads_the_counter_once(self):
        s = LockFreeStatistics()
        s.peak_bytes_allocated = SelfDroppingCounter(s, "peak_bytes_allocated", "load", value=1)
        s._update_peaks(5, 5)  # the dropped counter still receives the compare-and-swap
        assert s.peak_bytes_allocated is None
        assert s.peak_allocations.load() == 5

    def test_tree_counter_that_clears_the_tree(self, monkeypatch):
        # The tree's counters are replaced by clear(); an increment() that clears the tree frees
        # the counter it is running on unless the tree holds it.
        trees = []

        class ClearingCounter:
            def __init__(self, value=0):
                self.value = value

            def increment(self):
                self.value += 1
                if trees:
                    trees.pop().clear()
                return self.value

            def load(self):
                return self.value

        monkeypatch.setattr(spanrest, "AtomicCounter", ClearingCounter)
        t = FastRedBlackTree(sample_rate=1)
        trees.append(t)
        assert t.insert(8, MemoryBlock()) is True
        assert t.size() == 1 and t.get_stats()["sampled_operations"] == 1


# --- arguments and blocks whose callbacks raise or change the object under operation -------

class TestCallbacksThatChangeTheObject:
    def test_int_that_replaces_a_counter_mid_record(self):
        s = LockFreeStatistics()

        class Size:
            def __index__(self):
                s.bytes_allocated = AtomicCounter(100)
                return 7

            __int__ = __index__

        s.record_allocation(Size())
        # The argument is converted first; the counter in place then gets the update.
        assert s.bytes_allocated.load() == 107
        assert s.peak_bytes_allocated.load() == 107

    def test_bool_that_raises_leaves_counters_alone(self):
        s = LockFreeStatistics()

        class Flag:
            def __bool__(self):
                raise ZeroDivisionError("bool")

        with pytest.raises(ZeroDivisionError):
            s.record_allocation(8, Flag())
        assert s.total_allocations.load() == 0

    def test_float_that_resets_the_aggregator(self):
        agg = tallyhub.create_aggregator(2)
        agg.update(0, 5.0)

        class Value:
            def __float__(self):
                agg.reset_all()
                return 1.0

        agg.update(0, Value())
        assert agg.get_stats(0)["count"] == 1

    def test_index_that_raises_for_a_counter_delta(self):
        c = AtomicCounter(3)

        class Delta:
            def __index__(self):
                raise OverflowError("too big")

            def __int__(self):
                raise OverflowError("too big")

        with pytest.raises(OverflowError):
            c.increment(Delta())
        assert c.load() == 3

    def test_eq_that_empties_the_tree_is_refused(self):
        t = FastRedBlackTree()
        stored = MemoryBlock()
        t.insert(8, stored)

        class Probe:
            def __eq__(self, other):
                t.clear()
                return False

        with pytest.raises(RuntimeError, match="called on the tree that this thread is changing"):
            t.delete(8, Probe())
        assert t.find_all_exact(8) == [stored]

    def test_eq_that_drops_the_last_reference_to_the_stored_block(self):
        t = FastRedBlackTree()
        t.insert(8, MemoryBlock())
        t.insert(8, MemoryBlock())

        class Probe:
            def __eq__(self, other):
                gc.collect()
                return False

        assert t.delete(8, Probe()) is False
        assert len(t) == 2

    def test_lock_replaced_by_a_callable_that_raises(self, monkeypatch):
        class Threading:
            @staticmethod
            def Lock():
                raise MemoryError("no lock")

        monkeypatch.setattr(synchrel, "threading", Threading)
        with pytest.raises(MemoryError, match="no lock"):
            AtomicPointer()


# --- item 4: the length slot follows Python's rule for __len__ ------------------------------

class SizedTree(FastRedBlackTree):
    result = 0

    def size(self):
        return self.result


class TestLength:
    @pytest.mark.parametrize("result, exc, message", [
        (-5, ValueError, "__len__() should return >= 0"),
        (2 ** 70, OverflowError, "cannot fit 'int' into an index-sized integer"),
        ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    ])
    def test_refused(self, result, exc, message, raises_exactly):
        t = SizedTree()
        t.result = result
        raises_exactly(exc, message, len, t)

    def test_accepted(self):
        t = SizedTree()
        t.result = True
        assert len(t) == 1
        t.result = 2 ** 62
        assert len(t) == 2 ** 62


# --- item 7: a lock whose __exit__ swallows the exception -----------------------------------

SWALLOWING_THREADING = """
    class SwallowingLock:
        def __enter__(self):
            return self
        def __exit__(self, *exc):
            return exc[0] is not None   # like contextlib.suppress(Exception)

    class SwallowingThreading:
        Lock = SwallowingLock
"""


class TestSwallowingLock:
    @pytest.fixture
    def swallowing(self, monkeypatch):
        ns = {}
        exec(textwrap.dedent(SWALLOWING_THREADING), ns)
        for module in (synchrel, spanrest, tallyhub):
            monkeypatch.setattr(module, "threading", ns["SwallowingThreading"])

    class Raising:
        def store(self, value):
            raise KeyError("store")

        def load(self):
            raise KeyError("load")

        def increment(self):
            raise KeyError("increment")

    def test_statistics_reset_goes_on_after_the_block(self, swallowing):
        s = LockFreeStatistics()
        s.record_allocation(8)
        s.bytes_reserved = self.Raising()
        assert s.reset() is None
        # The counters before the failing one were reset; the ones after it were not reached.
        assert s.total_allocations.load() == 0 and s.current_allocations.load() == 0
        assert s.peak_allocations.load() == 1

    def test_tree_get_stats_returns_what_was_built(self, swallowing, monkeypatch):
        monkeypatch.setattr(spanrest, "AtomicCounter", lambda value: self.Raising())
        t = FastRedBlackTree(sample_rate=0)
        stats = t.get_stats()  # sampled_counter.load() raises inside the block
        assert stats["node_count"] == 0 and "sampled_operations" not in stats

    def test_tree_writers_go_on_after_the_block(self, swallowing, monkeypatch):
        made = []

        class Counter:
            def __init__(self, value):
                made.append(self)

            def increment(self):
                if self is made[1]:  # the sampled counter, incremented inside the section
                    raise KeyError("increment")
                return 1

        monkeypatch.setattr(spanrest, "AtomicCounter", Counter)
        t = FastRedBlackTree(sample_rate=1)
        t.insert(8, MemoryBlock())
        assert t.insert(8, MemoryBlock()) is True  # the sampled counter's increment raises

        class Probe:
            def __eq__(self, other):
                raise KeyError("eq")

        assert t.delete(8, Probe()) is False
        assert t.size() == 2

    def test_aggregator_under_a_swallowing_lock(self, swallowing):
        agg = tallyhub.create_aggregator(1)
        agg.update(0, 1.0)
        assert agg.get_stats(0)["count"] == 1  # nothing raised: the dictionary

    def test_in_a_fresh_process_nothing_returns_null(self):
        # The original report: SystemError "returned NULL without setting an exception".
        out = run_ok(SWALLOWING_THREADING, """
            from orvane.memory import synchrel
            synchrel.threading = SwallowingThreading
            s = synchrel.LockFreeStatistics()
            class Bad:
                def store(self, v): raise KeyError(v)
            s.fallback_allocations = Bad()
            print(s.reset())
        """)
        assert out == "None"


# --- item 2: deep chains are freed without recursion ----------------------------------------

DEEP_CHAINS = {
    "stack": """
        head = LockFreeStack()
        for _ in range(N):
            nxt = LockFreeStack(); nxt.push(head); head = nxt
    """,
    "pointer": """
        head = nxt = None
        for _ in range(N):
            head = AtomicPointer(head)
    """,
    "statistics": """
        head = LockFreeStatistics()
        for _ in range(N):
            nxt = LockFreeStatistics(); nxt.total_allocations = head; head = nxt
    """,
    "tree": """
        head = FastRedBlackTree()
        for _ in range(N):
            nxt = FastRedBlackTree(); nxt.insert(1, head); head = nxt
    """,
}


@pytest.mark.parametrize("kind, n", [("stack", 10 ** 6), ("pointer", 10 ** 6),
                                     ("statistics", 2 * 10 ** 5), ("tree", 3 * 10 ** 5)])
def test_deep_chain_is_freed(kind, n):
    # A list nested as deep is freed fine; these must be too, with no recursion per level.
    out = run_ok(f"""
        import gc
        from orvane.memory.synchrel import AtomicPointer, LockFreeStack, LockFreeStatistics
        from orvane.memory.spanrest import FastRedBlackTree
        gc.disable()
        N = {n}
    """, DEEP_CHAINS[kind], """
        del head, nxt
        print("freed")
    """)
    assert out == "freed"


# --- item 3: a type that outlived its module's failed import --------------------------------

FAILED_IMPORT = """
    import gc, sys, threading, logging
    def find(name):
        return next(t for t in object.__subclasses__() if t.__name__ == name)
    def attempt(make):
        try:
            make()
        except RuntimeError as e:
            return str(e)
        return "constructed"
"""


class TestFailedImport:
    @pytest.mark.parametrize("module, blocked, type_name", [
        ("orvane.memory.spanrest", "orvane.memory.memory_block", "FastRedBlackTree"),
        ("orvane.memory.synchrel", "typing", "AtomicPointer"),
        ("orvane.monitoring.tallyhub", "threading", "CounterAggregator"),
    ])
    def test_type_refuses_and_reimport_recovers(self, module, blocked, type_name):
        out = run_ok(FAILED_IMPORT, f"""
            import importlib
            saved = sys.modules.get({blocked!r})
            sys.modules[{blocked!r}] = None
            try:
                importlib.import_module({module!r})
            except ImportError:
                pass
            else:
                raise SystemExit("import did not fail")
            if saved is not None:
                sys.modules[{blocked!r}] = saved
            else:
                del sys.modules[{blocked!r}]
            cls = find({type_name!r})
            gc.collect()
            junk = [dict(threading=i) for i in range(10000)]  # reuse of the freed namespace
            first = attempt(cls)
            again = importlib.import_module({module!r})
            print(first, "|", attempt(cls), getattr(again, {type_name!r}) is cls)
        """)
        assert out == (f"module '{module}' is not initialised | constructed True")


# --- item 5: allocation failures never leave a constant broken -------------------------------

@needs_testcapi
class TestAllocationFailures:
    FIRST_CALLS = {
        "score_indicators": 'tasksift.score_indicators("for x in range(n): numpy.sum(\\xe9)", "")',
        "quick_framework_score": 'tasksift.quick_framework_score("import numpy as np", "numpy")',
        "is_oom_error": 'vramwise.is_oom_error("CUDA out of memory \\xfc", "RuntimeError")',
        "elapsed_ns": "type(synchrel.PerformanceTimer().elapsed_ns())",
        "get_stats": "agg.get_stats(0)",
        "get_snapshot": 'stats.get_snapshot()["bucketed_allocation_ratio"]',
        "load": "pointer.load()",
        "push": "stack.push(1)",
        "decide": "vramwise.decide_allocation_strategy(2500, 1000, 0.0, True)",
        "normalize": "tasksift.normalize_scores(1, 2, 3, 4, 5)",
        "insert": "tree.insert(8, 1)",
    }
    SETUP = """
        from orvane.plugins.analyzer import tasksift
        from orvane.gpu import vramwise
        from orvane.memory import spanrest, synchrel
        from orvane.monitoring import tallyhub
        agg = tallyhub.create_aggregator(1); agg.update(0, 2.0)
        stats = synchrel.LockFreeStatistics(); stats.record_allocation(8)
        pointer = synchrel.AtomicPointer(7)
        stack = synchrel.LockFreeStack()
        tree = spanrest.FastRedBlackTree()
    """

    def test_failing_first_calls_leave_later_calls_correct(self):
        # Every allocation fails during each function's first call in a fresh process, where a
        # cache built on first use would be left empty for good; later calls must be whole.
        ns = {}
        exec(textwrap.dedent(self.SETUP), ns)
        expected = {name: repr(eval(code, ns)) for name, code in self.FIRST_CALLS.items()}
        calls = "".join(f"    {name!r}: lambda: {code},\n" for name, code in self.FIRST_CALLS.items())
        out = run_ok("from child_helpers import failing_allocations\n", self.SETUP, "calls = {\n" + calls + "}\n", f"""
            expected = {expected!r}
            for name, call in calls.items():
                with failing_allocations(0):
                    call()
                for _ in range(2):
                    assert repr(call()) == expected[name], (name, call(), expected[name])
            print("ok")
        """)
        assert out == "ok"

    @pytest.mark.parametrize("module", ["orvane.plugins.analyzer.tasksift", "orvane.gpu.vramwise",
                                        "orvane.monitoring.tallyhub", "orvane.memory.synchrel"])
    @pytest.mark.skipif(hasattr(sys, "gettotalrefcount") and sys.version_info < (3, 14),
                        reason="3.13's debug build aborts where its own Python code returns NULL "
                               "without an exception under a failed allocation (the SystemError "
                               "tolerated below)")
    @pytest.mark.skipif(sys.version_info[:3] == (3, 13, 0),
                        reason="CPython 3.13.0's own dict code crashes in a type's ready after "
                               "earlier failed allocations (its _json, _random and _csv crash there "
                               "in this same loop); 3.13.18 runs it clean")
    def test_import_fails_cleanly_until_memory_returns(self, module):
        # The module's own create and exec phases, run by hand so that the allocation failures
        # hit them and not the import system's file lookups.
        out = run_ok(f"""
            import _testcapi, importlib.util, logging, re, sys, threading, time, typing
            spec = importlib.util.find_spec({module!r})
            failures = 0
            for k in range(0, 3000, 3):
                _testcapi.set_nomemory(k, k + 1)
                try:
                    m = importlib.util.module_from_spec(spec)
                    spec.loader.exec_module(m)
                except SystemError as e:
                    # The interpreter's own Python code is not proof against a failed allocation
                    # either; a failure of this module's phases names it.
                    if {module!r}.rsplit(".", 1)[-1] in str(e):
                        raise
                    failures += 1
                    sys.modules.pop({module!r}, None)
                    continue
                except Exception:
                    failures += 1
                    sys.modules.pop({module!r}, None)
                    continue
                finally:
                    _testcapi.remove_mem_hooks()
                break
            again = importlib.import_module({module!r})
            names = [n for n in vars(m) if not n.startswith("_")]
            print(failures > 10, again is m, len(names) >= 3)
        """)
        assert out == "True True True"


# --- item 6: the tree's destruction ---------------------------------------------------------

class TestTreeDestruction:
    @needs_testcapi
    def test_every_block_released_without_memory_for_the_release_list(self):
        out = run_ok("""
            import _testcapi, gc, weakref
            from orvane.memory.spanrest import FastRedBlackTree
            class Block: pass
            t = FastRedBlackTree()
            blocks = [Block() for _ in range(50)]
            refs = [weakref.ref(b) for b in blocks]
            for i, b in enumerate(blocks):
                t.insert(i % 7, b)
            del blocks, b
            _testcapi.set_nomemory(0, 0)
            del t
            _testcapi.remove_mem_hooks()
            print(sum(r() is not None for r in refs))
        """)
        assert out == "0"

    def test_finaliser_errors_are_reported_once_each(self):
        out = run_ok("""
            import sys
            from orvane.memory.spanrest import FastRedBlackTree
            seen = []
            sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, str(u.exc_value)))
            class Block:
                def __init__(self, tree): self.tree = tree
                def __del__(self):
                    sizes.append(None if self.tree is None else self.tree.size())
                    raise KeyError("del")
            sizes = []
            t = FastRedBlackTree()
            for i in range(3):
                t.insert(i, Block(None))
            del t
            t = FastRedBlackTree()
            t.insert(1, Block(t))
            t.clear()  # the finaliser meets the emptied tree
            print(seen, sizes)
        """)
        assert out == ("[('KeyError', \"'del'\"), ('KeyError', \"'del'\"), ('KeyError', \"'del'\"), "
                       "('KeyError', \"'del'\")] [None, None, None, 0]")
