"""The cyclic collector frees pools whose blocks refer back to them, and frees nothing reachable."""
import collections
import gc
import random
import subprocess
import sys
import weakref

import pytest

from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import AtomicCounter, AtomicPointer, LockFreeStack


class Block:
    def __init__(self, size=64):
        self.size = size


def block_in_tree():
    b = Block()
    b.pool = FastRedBlackTree()
    b.pool.insert(64, b)
    return b


def item_on_stack():
    b = Block()
    b.owner = LockFreeStack()
    b.owner.push(b)
    return b


def object_in_pointer():
    b = Block()
    b.owner = AtomicPointer(b)
    return b


@pytest.mark.parametrize("make", [block_in_tree, item_on_stack, object_in_pointer])
def test_cycle_is_freed_by_one_collection(make):
    refs = [weakref.ref(make()) for _ in range(50)]
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


@pytest.mark.parametrize("sizes", [[64] * 1000, list(range(1, 1001)), [s % 7 for s in range(1000)]],
                         ids=["equal", "different", "chains"])
def test_tree_of_many_blocks_is_freed(sizes):
    t = FastRedBlackTree()
    blocks = [Block(s) for s in sizes]
    for b in blocks:
        b.pool = t
        t.insert(b.size, b)
    t.insert(blocks[0].size, blocks[0])  # the same block twice under one size
    t.insert(blocks[1].size + 1, blocks[1])  # and under another
    refs = [weakref.ref(b) for b in blocks]
    del t, blocks, b
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_referents_are_exactly_the_blocks_held():
    # After removals the tree's recycled and retired records must not count: a block shown
    # once too often could be freed while reachable.
    rng = random.Random(5)
    t = FastRedBlackTree()
    model = collections.Counter()
    blocks = [Block(rng.randrange(50)) for _ in range(300)]
    for step in range(2000):
        b = rng.choice(blocks)
        op = rng.randrange(3)
        if op == 0:
            t.insert(b.size, b)
            model[id(b)] += 1
        elif op == 1 and t.delete(b.size, b):
            model[id(b)] -= 1
        elif op == 2:
            _, got = t.remove_ge(rng.randrange(60))
            if got is not None:
                model[id(got)] -= 1
    seen = collections.Counter(id(r) for r in gc.get_referents(t) if type(r) is Block)
    assert seen == +model and t.size() == sum(model.values())
    t.clear()
    assert not any(type(r) is Block for r in gc.get_referents(t))


def test_finaliser_run_by_clearing_sees_an_empty_tree():
    class Tree(FastRedBlackTree):  # a subclass, for the weak reference the probe keeps
        pass

    seen = []

    class Probe:
        def __init__(self, tree):
            self.tree = weakref.ref(tree)

        def __del__(self):
            t = self.tree()
            seen.append(t is not None and (t.size(), t.find_best_fit(0), t.find_all_exact(8), t.remove_ge(0),
                               t.get_size_distribution()))

    class Owner(Block):
        # Runs before any clearing; the probe it adds is new, so only the tree's clearing
        # releases it, and the tree is still alive then.
        def __del__(self):
            self.pool.insert(8, Probe(self.pool))

    t = Tree()
    t.insert(64, (t,))  # a cycle that only the tree's clearing can break
    owner = Owner()
    owner.pool = t
    t.insert(16, owner)
    del t, owner
    gc.collect()
    consistent_and_empty = (0, None, [], (None, None), {})
    if sys.version_info >= (3, 14) or (3, 13, 0) < sys.version_info[:3] < (3, 14):
        # 3.14's collector (and 3.13's in later patch releases: 3.13.18 does, 3.13.0 does not)
        # also clears the weak references that finalisers made to garbage before anything is
        # cleared, so the probe may find its tree gone; it must still run.
        assert seen in ([consistent_and_empty], [False])
    else:
        assert seen == [consistent_and_empty]


def test_collection_inside_a_writer_frees_nothing_reachable():
    class Collecting(Block):
        def __eq__(self, other):
            gc.collect()
            return self is other

        __hash__ = object.__hash__

    t = FastRedBlackTree()
    blocks = [Collecting() for _ in range(20)] + [Block(s) for s in range(100) if s != 64]
    for b in blocks:
        b.pool = t
        t.insert(b.size, b)
    refs = [weakref.ref(b) for b in blocks]
    target = blocks[3]
    del blocks, b
    assert t.delete(64, target) is True  # one comparison, and one collection, per chain entry
    gc.collect()
    assert all(r() is not None for r in refs)
    assert len(t.find_all_exact(64)) == 19 and target not in t.find_all_exact(64)
    assert all(t.find_all_exact(s) for s in range(100) if s != 64)


def test_native_function_takes_part_in_collection():
    f = AtomicCounter.increment
    doc, annotations = f.__doc__, f.__annotations__
    try:
        note = {"about": f}
        f.__doc__ = note
        f.__annotations__ = {"return": note}
        assert gc.is_tracked(f)
        assert note in gc.get_referents(f) and f.__annotations__ in gc.get_referents(f)
    finally:
        f.__doc__, f.__annotations__ = doc, annotations
    # A module function taken out of its module: a cycle through its attributes is freed.
    code = (
        "import gc, weakref\n"
        "import orvane.monitoring.tallyhub as m\n"
        "f = m.create_aggregator\n"
        "del m.create_aggregator\n"
        "class D(dict): pass\n"
        "d = D(f=f)\n"
        "f.__annotations__ = d\n"
        "f.__doc__ = [f]\n"
        "r = weakref.ref(d)\n"
        "del f, d\n"
        "gc.collect()\n"
        "print(r() is None)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_tree_shrunk_by_removals_gives_its_records_back():
    import tracemalloc

    blocks = [Block(s % 97) for s in range(20000)]
    t = FastRedBlackTree()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for b in blocks:
            t.insert(b.size, b)
        grown = tracemalloc.get_traced_memory()[0] - before
        for b in reversed(blocks[10:]):  # the oldest blocks stay
            assert t.delete(b.size, b)
        shrunk = tracemalloc.get_traced_memory()[0] - before
        assert all(t.find_all_exact(b.size) == [b] for b in blocks[:10])
        while t.remove_ge(0)[1] is not None:
            pass
        drained = tracemalloc.get_traced_memory()[0] - before
        for b in blocks[:10]:  # the tree stays usable, and small churn needs no new memory
            t.insert(b.size, b)
        assert t.remove_ge(0)[1] is blocks[0] and len(t) == 9
    finally:
        tracemalloc.stop()
    assert grown > 1_000_000 and shrunk < grown / 8 and drained < 16 * 1024, (grown, shrunk, drained)


def test_collections_racing_writers_free_the_garbage_and_nothing_else():
    import threading

    class Comparing(Block):
        def __eq__(self, other):  # lets other threads, and the collector, run inside delete
            if self.size % 3 == 0:
                gc.collect(0)
            return self is other

        __hash__ = object.__hash__

    shared = [FastRedBlackTree(), FastRedBlackTree()]
    kept = [[] for _ in range(3)]
    dead = []
    done = threading.Event()
    errors = []

    def writer(n):
        rng = random.Random(n)
        try:
            for _ in range(400):
                t = rng.choice(shared)
                b = Comparing(rng.randrange(12))
                b.pool = t
                t.insert(b.size, b)
                kept[n].append((t, b))
                if rng.random() < 0.4:
                    t2, victim = kept[n].pop(rng.randrange(len(kept[n])))
                    assert t2.delete(victim.size, victim)
                dead.extend(weakref.ref(make()) for make in (block_in_tree, item_on_stack, object_in_pointer))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def collector():
        while not done.is_set():
            gc.collect()

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(3)]
    sweeper = threading.Thread(target=collector)
    sweeper.start()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    done.set()
    sweeper.join()
    assert not errors
    gc.collect()
    assert sum(r() is not None for r in dead) == 0
    for t in shared:
        held = [b for part in kept for tt, b in part if tt is t]
        assert t.size() == len(held)
        assert all(any(x is b for x in t.find_all_exact(b.size)) for b in held)
