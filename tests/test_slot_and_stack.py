"""AtomicPointer and LockFreeStack: identity semantics, versions, ownership and threads."""
import gc
import sys
import threading
import weakref

import pytest

from orvane.memory.synchrel import AtomicPointer, LockFreeStack


class Obj:
    pass


class TestAtomicPointer:
    def test_versions_and_none(self):
        p = AtomicPointer()
        assert p.load() is None and p.get_version() == 0
        x = Obj()
        p.store(x)
        assert p.load() is x and p.get_version() == 1
        p.store(None)
        assert p.load() is None and p.get_version() == 2

    def test_compare_and_swap_by_identity(self):
        p = AtomicPointer(None)
        x = Obj()
        assert p.compare_and_swap(None, x) is True and p.get_version() == 1
        a = [1]
        p.store(a)
        assert p.compare_and_swap([1], 5) is False and p.get_version() == 2 and p.load() is a
        assert p.compare_and_swap(a, 5) is True and p.load() == 5 and p.get_version() == 3
        assert p.compare_and_swap(5, None) is True and p.load() is None

    def test_equality_never_consulted(self):
        class Loud:
            def __eq__(self, other):
                raise AssertionError("compared")
            __hash__ = object.__hash__

        p = AtomicPointer(Loud())
        assert p.compare_and_swap(Loud(), 1) is False

    def test_references_released(self):
        x = Obj()
        base = sys.getrefcount(x)
        p = AtomicPointer(x)
        assert sys.getrefcount(x) == base + 1
        p.store(Obj())
        assert sys.getrefcount(x) == base
        p.store(x)
        assert p.compare_and_swap(x, None)
        assert sys.getrefcount(x) == base
        p.store(x)
        del p
        assert sys.getrefcount(x) == base

    def test_constructor_binding(self, raises_exactly):
        raises_exactly(TypeError, "__cinit__() takes at most 1 positional argument (2 given)",
                       AtomicPointer, 1, 2)
        assert AtomicPointer(initial_value=3).load() == 3

    def test_collector_clears_lock_cycle(self):
        class Sub(AtomicPointer):
            pass

        s = Sub()
        s.me = s  # a cycle through the subclass's __dict__
        ref = weakref.ref(s)
        del s
        gc.collect()
        assert ref() is None


class TestLockFreeStack:
    def test_lifo_with_none(self):
        s = LockFreeStack(7, key=1)
        assert s.pop() is None and s.is_empty() is True and s.size() == 0
        for item in (1, None, 3):
            s.push(item)
        assert s.size() == 3
        assert s.pop() == 3
        assert s.pop() is None
        assert s.size() == 1 and s.is_empty() is False
        assert s.pop() == 1 and s.is_empty() is True

    def test_destruction_releases_items(self):
        s = LockFreeStack()
        item = Obj()
        ref = weakref.ref(item)
        s.push(item)
        s.push(Obj())
        del item
        assert ref() is not None
        del s
        assert ref() is None

    def test_pop_hands_over_reference(self):
        x = Obj()
        base = sys.getrefcount(x)
        s = LockFreeStack()
        s.push(x)
        assert sys.getrefcount(x) == base + 1
        assert s.pop() is x
        assert sys.getrefcount(x) == base

    def test_destruction_keeps_pending_exception(self):
        class Noisy:
            def __del__(self):
                try:
                    raise KeyError("inside finaliser")
                except KeyError:
                    pass

        def fail():
            s = LockFreeStack()
            s.push(Noisy())
            raise ValueError("outer")

        with pytest.raises(ValueError, match="outer"):
            fail()

    def test_threads_push_then_pop_each_item_once(self):
        s = LockFreeStack()
        n_threads, per_thread = 8, 10_000
        popped = [[] for _ in range(n_threads)]
        barrier = threading.Barrier(n_threads)

        def work(i):
            for k in range(per_thread):
                s.push((i, k))
            barrier.wait()
            out = popped[i]
            while True:
                item = s.pop()
                if item is None:
                    break
                out.append(item)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        everything = [x for out in popped for x in out]
        assert len(everything) == n_threads * per_thread
        assert set(everything) == {(i, k) for i in range(n_threads) for k in range(per_thread)}
        assert s.size() == 0 and s.is_empty()
