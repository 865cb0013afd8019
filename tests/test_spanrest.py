"""orvane.memory.spanrest.FastRedBlackTree: shapes, statistics, ownership and concurrency."""
import gc
import types
import sys
import threading
import time
import weakref

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from conftest import run_python
from orvane.memory import spanrest
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree
from rb_model import TreeModel

EMPTY_STATS = {"total_blocks": 0, "total_insertions": 0, "total_deletions": 0, "total_searches": 0,
               "bucket_hits": 0, "tree_hits": 0, "operation_count": 0, "node_count": 0, "height": 0,
               "sampled_operations": 0, "is_valid": True}


class OwnSum(int):
    """An int whose additions give something else: only item-by-item arithmetic calls it."""
    def __add__(self, other):
        return "sum"


def tree_of(*sizes):
    t = FastRedBlackTree()
    for s in sizes:
        t.insert(s, MemoryBlock())
    return t


class TestModule:
    def test_names_and_imports(self):
        names = [n for n in vars(spanrest) if not n.startswith("__")]
        assert names == ["FastRedBlackTree", "threading", "time", "math", "List", "Optional", "Tuple",
                         "Dict", "Any", "MemoryBlock", "AtomicCounter", "ATOMIC_AVAILABLE"]
        from orvane.memory.synchrel import AtomicCounter
        assert spanrest.AtomicCounter is AtomicCounter and spanrest.ATOMIC_AVAILABLE is True
        methods = [n for n in vars(FastRedBlackTree) if not n.startswith("__")]
        assert methods == ["_sanitize_size", "insert", "find_best_fit", "find_all_exact", "delete",
                           "remove_ge", "get_stats", "size", "clear", "get_size_distribution",
                           "reset_circuit_breaker", "get_statistics"]
        assert isinstance(FastRedBlackTree.__dict__["_sanitize_size"], staticmethod)
        assert FastRedBlackTree.__doc__.startswith("Native intrusive Red-Black tree.")
        assert FastRedBlackTree.insert.__annotations__ == {"size": "int", "block": "MemoryBlock",
                                                           "return": "bool"}

    def test_without_counter_module(self):
        result = run_python("""
            import sys, types
            fake = types.ModuleType("orvane.memory.synchrel")
            sys.modules["orvane.memory.synchrel"] = fake
            from orvane.memory import spanrest
            t = spanrest.FastRedBlackTree(sample_rate=1)
            for i in range(5):
                t.insert(i, object())
            print(spanrest.ATOMIC_AVAILABLE, spanrest.AtomicCounter, t.get_stats()["sampled_operations"])
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split() == ["False", "None", "0"]

    # synchrel and spanrest are separate libraries: the capsule that one exports is replaced here by
    # what a synchrel of another build would export (the first layout had no version at all).
    @pytest.mark.parametrize("fields,found", [
        ("ctypes.c_void_p(real.type), ctypes.c_void_p(real.ops)", None),
        ("ctypes.c_uint32(3), ctypes.c_uint32(32), ctypes.c_void_p(real.type), ctypes.c_void_p(real.ops),"
         " ctypes.c_void_p(0)", "3"),
        ("ctypes.c_uint32(2), ctypes.c_uint32(8)", "2"),
    ])
    def test_counter_api_of_another_build_fails_import(self, fields, found):
        result = run_python(f"""
            import ctypes
            from orvane.memory import synchrel
            NAME = b"orvane.memory.synchrel._counter_api"
            api = ctypes.pythonapi
            api.PyCapsule_GetPointer.restype = ctypes.c_void_p
            api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
            api.PyCapsule_New.restype = ctypes.py_object
            api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            class Api(ctypes.Structure):
                _fields_ = [("version", ctypes.c_uint32), ("size", ctypes.c_uint32),
                            ("type", ctypes.c_void_p), ("ops", ctypes.c_void_p)]
            real = Api.from_address(api.PyCapsule_GetPointer(synchrel._counter_api, NAME))
            assert (real.version, real.size) == (2, ctypes.sizeof(Api))
            values = [{fields}]
            other = (ctypes.c_char * sum(ctypes.sizeof(v) for v in values))()
            at = 0
            for v in values:
                ctypes.memmove(ctypes.addressof(other) + at, ctypes.addressof(v), ctypes.sizeof(v))
                at += ctypes.sizeof(v)
            synchrel._counter_api = api.PyCapsule_New(ctypes.addressof(other), NAME, None)
            try:
                import orvane.memory.spanrest
            except ImportError as e:
                print(e)
            synchrel._counter_api = api.PyCapsule_New(ctypes.addressof(real), NAME, None)
            from orvane.memory.spanrest import FastRedBlackTree
            FastRedBlackTree(sample_rate=1).insert(1, object())
            print("imported")
        """)
        assert result.returncode == 0, result.stderr
        first, second = result.stdout.splitlines()
        assert first.startswith("orvane.memory.spanrest and orvane.memory.synchrel come from different "
                                "builds (counter interface version 2 expected, "), first
        assert first.endswith(" found): install both from the same wheel or source distribution")
        if found is not None:
            assert f"expected, {found} found)" in first
        assert second == "imported"

    def test_missing_block_module_fails_import(self):
        result = run_python("""
            import sys, types
            sys.modules["orvane.memory.memory_block"] = types.ModuleType("orvane.memory.memory_block")
            try:
                import orvane.memory.spanrest
            except ImportError as e:
                print("ImportError", e)
        """)
        assert result.stdout.startswith("ImportError cannot import name MemoryBlock"), result.stdout + result.stderr


class TestConstructionAndValidation:
    def test_constructor(self, raises_exactly):
        raises_exactly(OverflowError, "can't convert negative value to uint32_t", FastRedBlackTree, -1)
        raises_exactly(TypeError, "__cinit__() takes at most 1 positional argument (2 given)",
                       FastRedBlackTree, 1, 2)
        with pytest.raises(OverflowError):
            FastRedBlackTree(2**32)
        t = FastRedBlackTree(sample_rate=7)
        assert t.get_stats() == EMPTY_STATS and list(t.get_stats()) == list(EMPTY_STATS)
        assert (len(t), bool(t), repr(t), str(t)) == (0, False, "FastRedBlackTree(blocks=0, native=True)",
                                                      "FastRedBlackTree(blocks=0, native=True)")
        assert t.get_size_distribution() == {} and t.get_statistics() == {}

    @pytest.mark.parametrize("value,expected", [(0, 0), (7, 7), (7.9, 7), (True, 1), (2**70, 2**70)])
    def test_sanitize(self, value, expected):
        assert FastRedBlackTree._sanitize_size(value) == expected
        assert FastRedBlackTree()._sanitize_size(value) == expected

    def test_sanitize_errors(self, raises_exactly):
        raises_exactly(ValueError, "Invalid size: -3", FastRedBlackTree._sanitize_size, -3)
        raises_exactly(TypeError, "Argument 'size' has incorrect type (expected int, got NoneType)",
                       FastRedBlackTree._sanitize_size, None)

    def test_insert_errors(self, raises_exactly):
        t = FastRedBlackTree()
        b = MemoryBlock()
        assert t.insert(0, b) is True and t.find_all_exact(0) == [b]
        raises_exactly(ValueError, "Invalid size: -1", t.insert, -1, b)
        with pytest.raises(OverflowError):
            t.insert(2**64, b)
        raises_exactly(TypeError, "Argument 'size' has incorrect type (expected int, got str)", t.insert, "8", b)
        assert t.size() == 1 and t.get_stats()["total_insertions"] == 1

    @pytest.mark.parametrize("rate,inserts,sampled", [(100, 99, 0), (100, 100, 1), (1, 5, 5), (0, 50, 0), (3, 10, 3)])
    def test_sampling(self, rate, inserts, sampled):
        t = FastRedBlackTree(rate)
        for i in range(inserts):
            t.insert(i, i)
        assert t.get_stats()["sampled_operations"] == sampled


def test_sampling_through_a_replaced_counter_class(monkeypatch):
    from orvane.memory.synchrel import AtomicCounter

    calls = []

    class Counting(AtomicCounter):
        def increment(self, delta=1):
            calls.append(delta)
            return super().increment(delta)

    monkeypatch.setattr(spanrest, "AtomicCounter", Counting)
    t = FastRedBlackTree(3)
    for i in range(10):
        t.insert(i, i)
    assert t.get_stats()["sampled_operations"] == 3
    assert len(calls) == 13  # ten counted inserts and three sampled ones
    t.clear()
    assert type(t.get_stats()["sampled_operations"]) is int and len(calls) == 13


class TestShapes:
    def test_documented_shapes(self):
        assert list(tree_of(10, 20, 30, 40, 50).get_size_distribution()) == [20, 10, 40, 30, 50]
        assert tree_of(10, 20, 30, 40, 50).get_stats()["height"] == 3
        assert tree_of(*range(1, 1001)).get_stats()["height"] == 17
        assert tree_of(*range(1, 101)).get_stats()["height"] == 11
        t = tree_of(1, 2, 3, 4)
        assert list(t.get_size_distribution()) == [2, 1, 3, 4]
        t.remove_ge(1)
        assert list(t.get_size_distribution()) == [3, 2, 4] and t.get_stats()["height"] == 2
        t = FastRedBlackTree()
        for s in range(1, 11):
            t.insert(s, s)
        for s in (1, 2, 3):
            assert t.delete(s, s)
        assert list(t.get_size_distribution()) == [6, 4, 5, 8, 7, 9, 10] and t.get_stats()["height"] == 4

    def test_chains_and_promotion(self):
        t = FastRedBlackTree()
        b1, b2, b3 = MemoryBlock(), MemoryBlock(), MemoryBlock()
        for b in (b1, b2, b3):
            t.insert(64, b)
        assert t.find_all_exact(64) == [b1, b3, b2] and t.size() == 3
        assert t.get_size_distribution() == {64: 3}
        assert [t.remove_ge(64) for _ in range(4)] == [(64, b1), (64, b3), (64, b2), (None, None)]
        for b in (b1, b2, b3):
            t.insert(64, b)
        assert t.delete(64, b1) and t.find_all_exact(64) == [b3, b2]
        assert t.delete(64, b2) and t.find_all_exact(64) == [b3]

    def test_delete_by_equality(self):
        class Eq:
            def __init__(self, key): self.key = key
            def __eq__(self, other): return isinstance(other, Eq) and other.key == self.key
            __hash__ = None

        t = FastRedBlackTree()
        a, b = Eq(1), Eq(2)
        t.insert(64, a)
        t.insert(64, b)
        assert t.delete(64, Eq(3)) is False and t.delete(64, Eq(2)) is True
        assert t.find_all_exact(64) == [a]
        assert t.delete(65, a) is False and t.delete(-1, a) is False
        assert t.get_stats()["total_deletions"] == 1

    def test_unsigned_ordering(self):
        t = FastRedBlackTree()
        a, b, c = MemoryBlock(), MemoryBlock(), MemoryBlock()
        t.insert(2**63, a)
        t.insert(5, b)
        t.insert(2**64 - 1, c)
        assert t.find_best_fit(6) is a and t.find_best_fit(2**63 + 1) is c
        assert t.remove_ge(6) == (9223372036854775808, a)
        assert t.remove_ge(6) == (2**64 - 1, c) and t.find_best_fit(6) is None

    def test_lookups(self):
        t = FastRedBlackTree()
        blocks = {s: MemoryBlock() for s in (64, 128, 256)}
        for s, b in blocks.items():
            t.insert(s, b)
        assert t.find_best_fit(100) is blocks[128] and t.find_best_fit(128) is blocks[128]
        assert t.find_best_fit(0) is blocks[64] and t.find_best_fit(300) is None
        assert t.find_best_fit(64, alignment=4096) is blocks[64]
        with pytest.raises(TypeError, match=r"^Argument 'alignment' has incorrect type \(expected int, got str\)$"):
            t.find_best_fit(64, alignment="x")
        before = t.get_stats()["total_searches"]
        assert (t.find_best_fit(-5), t.find_all_exact(-5), t.remove_ge(-5)) == (None, [], (None, None))
        assert t.get_stats()["total_searches"] == before
        assert t.remove_ge(100) == (128, blocks[128])
        assert t.find_all_exact(128) == [] and t.find_best_fit(100) is blocks[256]


class TestStatistics:
    def test_counts_and_reset(self):
        t = tree_of(64, 64, 64, 128)
        s = t.get_stats()
        assert (s["node_count"], s["height"], s["total_blocks"], s["operation_count"]) == (4, 2, 4, 4)
        assert t.get_size_distribution() == {64: 3, 128: 1} and list(t.get_size_distribution()) == [64, 128]
        assert (len(t), repr(t)) == (4, "FastRedBlackTree(blocks=4, native=True)")
        t.remove_ge(64)
        s = t.get_stats()
        assert (s["node_count"], s["total_blocks"], s["total_deletions"], s["operation_count"]) == (3, 3, 1, 4)
        t.reset_circuit_breaker()
        s = t.get_stats()
        keys = list(s)
        assert keys[keys.index("operation_count") + 1] == "circuit_breaker_trips"
        assert s["operation_count"] == 0 and s["total_insertions"] == 4
        t.clear()
        assert t.get_stats() == EMPTY_STATS and not t
        snapshot = t.get_stats()
        snapshot["height"] = 99
        assert t.get_stats()["height"] == 0

    def test_the_dict_is_brought_up_to_date_when_shown(self):
        # The dictionary itself, as the collector hands it out: writers and finders count
        # natively, and get_stats and reset_circuit_breaker add those counts to whatever it
        # holds then (values replaced, keys deleted, re-added in another order, more keys).
        t = tree_of(1, 2)
        stats, = [r for r in gc.get_referents(t) if type(r) is dict]
        copy = t.get_stats()
        t.insert(3, "c")
        assert stats["total_blocks"] == 2  # not shown yet
        t.get_stats()
        assert (stats["total_blocks"], stats["total_insertions"], stats["operation_count"]) == (3, 3, 3)
        assert copy["total_blocks"] == 2  # a snapshot never changes
        stats["total_blocks"] = 1.5
        stats["total_insertions"] = 2**40
        t.insert(4, "d")
        t.reset_circuit_breaker()
        assert (stats["total_blocks"], stats["total_insertions"], stats["operation_count"]) == (2.5, 2**40 + 1, 0)
        del stats["total_blocks"]
        t.insert(5, "e")  # counted natively: the missing key shows when the dict is brought up
        with pytest.raises(KeyError, match="total_blocks"):
            t.get_stats()
        assert len(t) == 5 and stats["total_insertions"] == 2**40 + 1  # nothing after the failed item
        stats["total_blocks"] = 10  # re-added: a new entry, after the others; the count was kept
        stats.update({f"extra{i}": i for i in range(20)})  # the table grows and moves
        t.remove_ge(5)
        t.get_stats()
        assert (stats["total_blocks"], stats["total_insertions"], stats["total_deletions"]) == (10, 2**40 + 2, 1)
        items = list(stats.items())
        stats.clear()
        stats.update(reversed(items))  # every key in another entry
        t.insert(6, "f")
        t.find_best_fit(1)
        s = t.get_stats()
        assert (s["total_blocks"], s["operation_count"], s["total_searches"]) == (11, 2, 1)
        assert (stats["total_blocks"], stats["operation_count"], stats["total_searches"]) == (11, 2, 1)

    @staticmethod
    def _reintern(stats, key):
        # The same key as an equal str that is not the interned one (the entry moves last).
        value = stats.pop(key)
        stats["".join(key)] = value

    @pytest.mark.parametrize("change", [
        lambda s: s.update(total_blocks=2**30 - 1, total_deletions=2**30 - 1),  # sums leave one digit
        lambda s: s.update(total_blocks=-(2**30 - 1), total_insertions=-1),
        lambda s: s.update(total_blocks=True, total_deletions=False),
        lambda s: s.update(total_insertions=OwnSum(7), total_deletions=OwnSum(7)),
        lambda s: TestStatistics._reintern(s, "total_insertions"),
        lambda s: TestStatistics._reintern(s, "total_blocks"),
        lambda s: s.update({type("Key", (str,), {})("zz"): 0}),
        lambda s: s.update({3: 0}),
        lambda s: s.update({f"extra{i}": i for i in range(9)}),  # 16 keys
        lambda s: s.update({f"extra{i}": i for i in range(10)}),  # 17 keys
        lambda s: s.pop("operation_count"),  # an insert's two items stored, then KeyError
        lambda s: s.pop("total_deletions"),  # a removal's total_blocks stored, then KeyError
    ], ids=["one-digit-edge", "negative-edge", "bools", "int-subclass", "equal-key-not-interned",
            "first-key-not-interned", "str-subclass-key", "int-key", "16-keys", "17-keys",
            "third-key-missing", "second-key-missing"])
    def test_counts_are_added_item_by_item_whatever_the_dict_holds(self, change):
        # What each writer counted reaches the dict as `stats[k] += d`, item by item in key
        # order, when get_stats shows it; a missing key raises there, after the items before it.
        steps = {"insert": [("total_blocks", 1), ("total_insertions", 1), ("operation_count", 1)],
                 "delete": [("total_blocks", -1), ("total_deletions", 1)],
                 "remove_ge": [("total_blocks", -1), ("total_deletions", 1)]}
        for op, updates in steps.items():
            block = MemoryBlock()
            t = tree_of(8)
            t.insert(5, block)
            t.get_stats()
            stats, = [r for r in gc.get_referents(t) if type(r) is dict]
            change(stats)
            expected = dict(stats)
            missing = False
            for key, delta in updates:
                missing = key not in expected
                if missing:
                    break
                expected[key] = expected[key] + delta
            {"insert": lambda: t.insert(6, block), "delete": lambda: t.delete(5, block),
             "remove_ge": lambda: t.remove_ge(5)}[op]()
            if missing:
                with pytest.raises(KeyError):
                    t.get_stats()
            else:
                t.get_stats()
            assert stats == expected and [type(v) for v in stats.values()] == [
                type(v) for v in expected.values()], op

    def test_subclass_size_drives_len_and_bool(self):
        class Seven(FastRedBlackTree):
            def size(self):
                return 7

        t = Seven()
        assert len(t) == 7 and bool(t) is True and repr(t) == "FastRedBlackTree(blocks=0, native=True)"

    def test_subclass_sanitize_is_used(self):
        class Doubling(FastRedBlackTree):
            @staticmethod
            def _sanitize_size(size):
                return size * 2

        t = Doubling()
        t.insert(5, "x")
        assert t.get_size_distribution() == {10: 1}

        class Bad(FastRedBlackTree):
            def _sanitize_size(self, size):
                return "nope"

        with pytest.raises(TypeError, match="^Expected int, got str$"):
            Bad().insert(1, "x")

    def test_cycle_through_subclass_is_collected(self):
        class Sub(FastRedBlackTree):
            pass

        t = Sub()
        block = MemoryBlock()
        t.insert(8, block)
        t.me = t
        ref = weakref.ref(t)
        del t
        gc.collect()
        assert ref() is None


class TestOwnership:
    def test_reference_counts_return(self):
        b = MemoryBlock()
        base = sys.getrefcount(b)
        t = FastRedBlackTree()
        t.insert(64, b)
        t.insert(64, b)
        t.insert(32, b)
        assert sys.getrefcount(b) == base + 3
        assert t.delete(64, b)
        assert sys.getrefcount(b) == base + 2
        assert t.remove_ge(0) == (32, b)
        assert sys.getrefcount(b) == base + 1
        t.clear()
        assert sys.getrefcount(b) == base
        t.insert(1, b)
        t.insert(1, b)
        del t
        assert sys.getrefcount(b) == base

    def test_finalizers_see_a_consistent_tree(self):
        seen = []
        tree = FastRedBlackTree()

        class Watch:
            def __del__(self):
                seen.append((tree.size(), tree.get_stats()["height"]))

        for s in range(20):
            tree.insert(s, Watch())
        tree.clear()
        assert len(seen) == 20 and all(h == 0 for _, h in seen)


class RaisingEq:
    def __eq__(self, other):
        raise ZeroDivisionError("eq")
    __hash__ = object.__hash__


class TestCallbacks:
    def test_raising_eq_leaves_tree_and_lock_free(self):
        t = FastRedBlackTree()
        stored = RaisingEq()
        t.insert(8, stored)
        with pytest.raises(ZeroDivisionError):
            t.delete(8, object())
        assert t.find_all_exact(8) == [stored] and t.size() == 1
        assert t.insert(9, "x") is True  # the writer lock is free again
        assert t.get_stats()["total_deletions"] == 0

    def test_finder_gives_up_while_writer_stuck(self):
        t = FastRedBlackTree()

        class Slow:
            def __eq__(self, other):
                time.sleep(0.3)
                return False
            __hash__ = object.__hash__

        t.insert(8, Slow())
        t.insert(16, "other")
        before = t.get_stats()["total_searches"]
        writer = threading.Thread(target=t.delete, args=(8, object()))
        writer.start()
        time.sleep(0.05)
        start = time.perf_counter()
        results = (t.find_best_fit(1), t.find_all_exact(16))
        elapsed = time.perf_counter() - start
        writer.join()
        assert results == (None, []) and elapsed >= 0.02
        assert t.get_stats()["total_searches"] == before


class TreeMachine(RuleBasedStateMachine):
    """Every operation's result, the distribution order and the statistics match the model."""

    def __init__(self):
        super().__init__()
        self.tree = FastRedBlackTree(sample_rate=1)
        self.model = TreeModel()
        self.blocks = [MemoryBlock() for _ in range(6)]

    sizes = st.one_of(st.integers(0, 40), st.sampled_from([2**63 - 1, 2**63, 2**64 - 1]))

    @rule(size=sizes, b=st.integers(0, 5))
    def insert(self, size, b):
        assert self.tree.insert(size, self.blocks[b]) is self.model.insert(size, self.blocks[b])

    @rule(size=sizes, b=st.integers(0, 5))
    def delete(self, size, b):
        assert self.tree.delete(size, self.blocks[b]) is self.model.delete(size, self.blocks[b])

    @rule(size=st.one_of(sizes, st.integers(-3, -1)))
    def remove_ge(self, size):
        assert self.tree.remove_ge(size) == self.model.remove_ge(size)

    @rule(size=st.one_of(sizes, st.integers(-3, -1)))
    def find(self, size):
        assert self.tree.find_best_fit(size) is self.model.find_best_fit(size)
        assert self.tree.find_all_exact(size) == self.model.find_all_exact(size)

    @rule()
    def clear_sometimes(self):
        if self.model.count > 30:
            self.tree.clear()
            self.model = TreeModel()

    @invariant()
    def same_shape(self):
        dist = self.tree.get_size_distribution()
        assert list(dist.items()) == list(self.model.distribution().items())
        stats = self.tree.get_stats()
        expected = dict(self.model.stats, node_count=self.model.count, height=self.model.height(),
                        is_valid=True)
        expected["sampled_operations"] = stats["sampled_operations"]
        assert stats == expected and len(self.tree) == self.model.count
        self.model.check()


TestTreeAgainstModel = TreeMachine.TestCase
TestTreeAgainstModel.settings = settings(max_examples=150, stateful_step_count=60, deadline=None)


class TestThreads:
    def test_writers_and_readers(self):
        t = FastRedBlackTree()
        n_writers, per = 2, 3000
        inserted = {}
        lock = threading.Lock()
        errors = []
        stop = threading.Event()

        def writer(w):
            for i in range(per):
                size = (i * 7919 + w) % 5000
                block = (w, i, size)
                with lock:
                    inserted[block] = size
                t.insert(size, block)
                if i % 3 == 0:
                    t.delete(size, block)
                    with lock:
                        del inserted[block]

        def reader():
            while not stop.is_set():
                want = (time.perf_counter_ns() % 5000)
                got = t.find_best_fit(want)
                if got is not None:
                    with lock:
                        known = got in inserted or got[2] >= 0
                    if not known or got[2] < want:
                        errors.append((want, got))
                for b in t.find_all_exact(want):
                    if b[2] != want:
                        errors.append(("exact", want, b))

        readers = [threading.Thread(target=reader) for _ in range(3)]
        writers = [threading.Thread(target=writer, args=(w,)) for w in range(n_writers)]
        for th in readers + writers:
            th.start()
        for th in writers:
            th.join()
        stop.set()
        for th in readers:
            th.join()
        assert errors == []
        expected = {}
        for block, size in inserted.items():
            expected[size] = expected.get(size, 0) + 1
        assert t.get_size_distribution() == {k: expected[k] for k in t.get_size_distribution()}
        assert sorted(t.get_size_distribution().items()) == sorted(expected.items())
        assert t.size() == len(inserted)

    def test_remove_ge_hands_out_each_block_once(self):
        t = FastRedBlackTree()
        blocks = [(i % 97, i) for i in range(4000)]
        for b in blocks:
            t.insert(b[0], b)
        taken = [[] for _ in range(4)]

        def work(out):
            while True:
                size, block = t.remove_ge(0)
                if block is None:
                    return
                assert size == block[0]
                out.append(block)

        threads = [threading.Thread(target=work, args=(o,)) for o in taken]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        got = [b for o in taken for b in o]
        assert len(got) == len(blocks) and set(got) == set(blocks) and t.size() == 0


@pytest.mark.parametrize("replace", ["module attribute", "module attribute bound anew", "function",
                                     "module class"])
def test_insert_calls_a_replaced_clock(monkeypatch, replace):
    # insert reads time.perf_counter_ns() through the module attribute `time`; the interpreter's
    # own clock may be read directly, anything put in its place must be called.
    calls = []

    def clock():
        calls.append(1)
        return -1   # a timestamp must fit an unsigned 64-bit field

    if replace == "module attribute":
        monkeypatch.setattr(spanrest, "time", types.SimpleNamespace(perf_counter_ns=clock))
    elif replace == "module attribute bound anew":
        # Removed, then bound again: a new entry of the namespace (and after undo another one).
        t = FastRedBlackTree()
        t.insert(1, 1)
        monkeypatch.delattr(spanrest, "time")
        monkeypatch.setattr(spanrest, "time", types.SimpleNamespace(perf_counter_ns=clock), raising=False)
    elif replace == "function":
        monkeypatch.setattr(time, "perf_counter_ns", clock)
    else:
        class Clocked(types.ModuleType):   # a data descriptor wins over the module's own entry
            perf_counter_ns = property(lambda self: clock)
        monkeypatch.setattr(time, "__class__", Clocked)
    t = FastRedBlackTree()
    with pytest.raises(OverflowError):
        t.insert(64, MemoryBlock())
    assert calls == [1] and t.size() == 0
    monkeypatch.undo()
    assert t.insert(64, MemoryBlock()) is True and calls == [1]
