"""FastRedBlackTree (and the frame's other lock-taking classes) under threads: interpreter exit
with daemon threads inside a method, fork while readers run, re-entry from Python code that a
writer runs, and readers under a busy writer."""
import subprocess
import textwrap
import threading

import pytest

from conftest import run_python
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree

# Each body runs forever in four daemon threads while the main thread returns; at exit the
# interpreter ends them wherever they wait for the interpreter lock.
DAEMON_LOOPS = {
    "tree finders": """
        t = FastRedBlackTree()
        for i in range(1000): t.insert(64 + 8 * i, MemoryBlock())
        def loop():
            while True: t.find_best_fit(500); t.find_all_exact(512)
    """,
    "tree writers": """
        t = FastRedBlackTree()
        for i in range(1000): t.insert(64 + 8 * i, MemoryBlock())
        def loop():
            while True:
                size, block = t.remove_ge(500)
                if block is not None: t.insert(size, block)
                t.get_size_distribution()
    """,
    "tree delete with a slow __eq__": """
        class Slow:
            def __eq__(self, other):
                time.sleep(0.001)
                return False
        def loop():
            t = FastRedBlackTree()
            t.insert(64, Slow())
            while True: t.delete(64, object())
    """,
    "lock-holding synchrel classes": """
        from orvane.memory.synchrel import AtomicPointer, LockFreeStack, LockFreeStatistics
        p, s, st = AtomicPointer(), LockFreeStack(), LockFreeStatistics()
        def loop():
            while True:
                p.store(1); p.load(); s.push(1); s.pop(); st.record_allocation(64); st.get_snapshot()
    """,
    "counter aggregator": """
        from orvane.monitoring.tallyhub import create_aggregator
        a = create_aggregator(4)
        def loop():
            while True: a.update(0, 1.0); a.get_stats(0)
    """,
}


@pytest.mark.parametrize("body", DAEMON_LOOPS.values(), ids=DAEMON_LOOPS.keys())
def test_interpreter_exit_with_daemon_threads_inside_methods(body):
    code = "import threading, time\n" \
           "from orvane.memory.memory_block import MemoryBlock\n" \
           "from orvane.memory.spanrest import FastRedBlackTree\n" + textwrap.dedent(body) + \
           "for _ in range(4): threading.Thread(target=loop, daemon=True).start()\n" \
           "time.sleep(0.2)\n"
    for _ in range(2):
        r = run_python(code, timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]
        assert "terminate" not in r.stderr


def test_fork_while_readers_run():
    # Children forked while four threads run the finders use every object they inherited, and
    # records unlinked in the child are freed (tracemalloc sees the interpreter's allocator).
    r = run_python("""
        import os, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)   # fork of a threaded process
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        for i in range(2000): t.insert(64 + 8 * i, MemoryBlock())
        def read():
            while True: t.find_best_fit(1000); t.find_all_exact(1000)
        for _ in range(4): threading.Thread(target=read, daemon=True).start()
        failed = 0
        for _ in range(12):
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    import tracemalloc
                    block = MemoryBlock()
                    t.insert(7, block); t.remove_ge(7)
                    tracemalloc.start()
                    before = tracemalloc.get_traced_memory()[0]
                    for _ in range(5000):
                        t.insert(7, block)
                        assert t.remove_ge(7) == (7, block)
                    grown = tracemalloc.get_traced_memory()[0] - before
                    assert grown < 100_000, grown
                    assert t.find_best_fit(1000) is not None
                    assert len(t.find_all_exact(1000)) == 1
                    t.clear()
                    assert t.size() == 0 and t.find_best_fit(0) is None
                    code = 0
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            failed += status != 0
        print(failed)
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0", r.stderr[-2000:]


REENTRY_MESSAGE = ("called on the tree that this thread is changing (from a block's __eq__ or a "
                   "finaliser run while the tree was being changed)")

# Each case re-enters a tree from Python code that one of its writers runs, records what the
# inner call raised, and prints it; the outer call must return normally afterwards.
REENTRY_CASES = {
    "__eq__ calls insert during delete": ("insert", """
        class Block:
            def __eq__(self, other):
                record(lambda: t.insert(32, MemoryBlock()))
                return False
        t.insert(64, Block())
        assert t.delete(64, object()) is False
    """),
    "__eq__ calls get_size_distribution during delete": ("get_size_distribution", """
        class Block:
            def __eq__(self, other):
                record(t.get_size_distribution)
                return True
        t.insert(64, Block())
        assert t.delete(64, object()) is True
    """),
    "finaliser calls remove_ge during clear": ("remove_ge", """
        class Block:
            def __del__(self):
                record(lambda: t.remove_ge(1))
        t.insert(64, Block()); t.insert(64, Block())
        t.clear()
    """),
    "collected cycle's __del__ calls insert while __eq__ allocates": ("insert", """
        import gc
        class Cycle:
            def __init__(self): self.me = self
            def __del__(self): record(lambda: t.insert(16, MemoryBlock()))
        class Block:
            def __eq__(self, other):
                Cycle()
                gc.set_threshold(1)
                junk = [[] for _ in range(1000)]
                gc.set_threshold(700)
                return False
        t.insert(64, Block())
        assert t.delete(64, object()) is False
    """),
}


@pytest.mark.parametrize("method, body", REENTRY_CASES.values(), ids=REENTRY_CASES.keys())
def test_reentry_raises_instead_of_hanging(method, body):
    code = textwrap.dedent("""
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        seen = []
        def record(call):
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))
    """) + textwrap.dedent(body) + textwrap.dedent("""
        # The outer writer left the tree usable: lock free, counter even, shape intact.
        t.insert(128, MemoryBlock())
        assert t.find_best_fit(100) is not None
        assert t.get_size_distribution()[128] == 1
        print(seen[0] if seen else "nothing raised")
    """)
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == f"FastRedBlackTree.{method}() {REENTRY_MESSAGE}"


def test_other_threads_still_wait_for_the_writer():
    # Re-entry is refused only on the writer's own thread; another thread waits as before.
    t = FastRedBlackTree()
    inside, release = threading.Event(), threading.Event()
    done = []

    class Block:
        def __eq__(self, other):
            inside.set()
            release.wait(5)
            return False

    t.insert(64, Block())
    writer = threading.Thread(target=t.delete, args=(64, object()))
    writer.start()
    assert inside.wait(5)
    other = threading.Thread(target=lambda: done.append(t.insert(32, MemoryBlock())))
    other.start()
    other.join(0.2)
    assert other.is_alive() and not done
    release.set()
    writer.join(5)
    other.join(5)
    assert done == [True] and t.size() == 2


def test_finders_rarely_give_up_under_a_busy_writer():
    # 10,000 fitting blocks are never removed; a writer loops on a size of its own. Finders meet
    # an odd counter only when a writer lets other threads run inside its section, which this
    # writer never does, so (almost) every search finds a block.
    t = FastRedBlackTree()
    for i in range(10_000):
        t.insert(64 + 6 * i, MemoryBlock())
    stop = threading.Event()
    nones = []

    def writer():
        block = MemoryBlock()
        while not stop.is_set():
            t.insert(30_001, block)
            t.remove_ge(30_001)

    def reader(seed):
        missing = 0
        for i in range(3000):
            if t.find_best_fit((seed * 7919 + i * 104_729) % 60_000) is None:
                missing += 1
        nones.append(missing)

    w = threading.Thread(target=writer)
    w.start()
    readers = [threading.Thread(target=reader, args=(k,)) for k in range(4)]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    w.join()
    assert sum(nones) <= 0.01 * 4 * 3000, nones
