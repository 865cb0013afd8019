"""Attacks a hostile user could make on the modules' thread, exit, fork and re-entry handling,
each a fault found once: in a subprocess wherever the process could die or hang."""
import textwrap

import pytest

from conftest import run_python

# Daemon threads loop in a tree's writers (a slow __eq__ and a slow finaliser make them give the
# interpreter lock away inside the writer section) while the main thread returns.
_DAEMON_WRITERS = """
    import threading, time
    from orvane.memory.memory_block import MemoryBlock
    from orvane.memory.spanrest import FastRedBlackTree
    class Slow:
        def __eq__(self, other):
            time.sleep(0.001)
            return False
    class Fin:
        def __del__(self):
            time.sleep(0.0005)
    def loop():
        t = FastRedBlackTree()
        t.insert(64, Slow())
        while True:
            t.delete(64, object())
            t.insert(8, Fin()); t.remove_ge(8)
    def start():
        for _ in range(4): threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
"""

def test_daemon_threads_at_exit_with_the_exit_handlers_cleared():
    # The guards of a thread unwound at exit must know it without help from an exit handler
    # that Python code can unregister.
    code = textwrap.dedent(_DAEMON_WRITERS) + "import atexit\natexit._clear()\nstart()\n"
    for _ in range(3):
        r = run_python(code, timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]


def test_peak_update_with_a_counter_that_never_swaps_can_be_interrupted():
    # A replacement counter made of built-in callables whose compare_and_swap never succeeds:
    # the maximum loop runs no bytecode, so it must check for signals itself.
    r = run_python("""
        import operator, signal, types
        from orvane.memory.synchrel import LockFreeStatistics
        st = LockFreeStatistics()
        st.peak_bytes_allocated = types.SimpleNamespace(load=int, compare_and_swap=operator.and_)
        def stop(*_): raise TimeoutError("interrupted")
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            st._update_peaks(5, 5)
        except TimeoutError as e:
            print(e)
    """, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "interrupted"


def test_finders_called_from_inside_the_trees_own_writer():
    # A block's __eq__ (run by delete) and a finaliser (run by clear) call the finders on the
    # tree this thread is changing: the writer cannot finish while they wait, and it runs Python
    # code only with the tree in shape, so they answer from the tree instead of backing off
    # until they give up.
    from orvane.memory.memory_block import MemoryBlock
    from orvane.memory.spanrest import FastRedBlackTree

    t = FastRedBlackTree()
    kept = [MemoryBlock(), MemoryBlock()]
    t.insert(100, kept[0])
    t.insert(100, kept[1])
    seen = []

    class Block:
        def __eq__(self, other):
            seen.append((t.find_best_fit(90), t.find_all_exact(100)))
            return False

        def __del__(self):
            seen.append((t.find_best_fit(0), t.find_all_exact(64)))

    t.insert(64, Block())
    assert t.delete(64, object()) is False
    assert seen == [(kept[0], kept)]
    t.clear()
    assert seen[1:] == [(None, [])]
    t.insert(32, MemoryBlock())
    assert t.find_best_fit(0) is not None and t.get_size_distribution() == {32: 1}
