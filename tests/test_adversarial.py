"""Attacks a hostile user could make on the modules' thread, exit, fork and re-entry handling,
each a fault found once: in a subprocess wherever the process could die or hang."""
import inspect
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


@pytest.mark.parametrize("writer", ["delete with a slow __eq__", "clear with slow finalisers"])
def test_fork_while_a_writer_runs_python_code_in_its_section(writer):
    # The writer holds write_lock and keeps the counter odd while its Python code lets the
    # forking thread run; the child has no such thread, and must still be able to use the tree.
    r = run_python(f"""
        import threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)   # fork of a threaded process
        from child_helpers import child_status, fork_child
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        for i in range(100): t.insert(100 + i, MemoryBlock())
        class Slow:
            def __eq__(self, other): time.sleep(0.002); return False
        class Fin:
            def __del__(self): time.sleep(0.002)
        t.insert(64, Slow())
        def loop():
            while True:
                if {writer.startswith("delete")!r}:
                    t.delete(64, object())
                else:
                    t.insert(8, Fin()); t.insert(8, Fin()); t.clear(); t.insert(64, Slow())
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.05)
        def check():
            block = MemoryBlock()
            ok = (t.insert(8, block) and t.find_best_fit(8) is not None
                  and t.remove_ge(8) == (8, block) and isinstance(t.get_size_distribution(), dict))
            t.clear()
            return ok and t.size() == 0
        failed = 0
        for _ in range(5):
            time.sleep(0.01)
            failed += child_status(fork_child(check)) != 0
        print(failed)
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0"


def test_fork_while_writers_wait_for_each_other():
    # Writers whose blocks compare through a generated __eq__ hand the interpreter lock over
    # inside their sections; a thread waiting for write_lock may then hold the native lock
    # before it is recorded anywhere. Children forked at any such moment must get a usable tree.
    r = run_python("""
        import threading, time, warnings
        from dataclasses import dataclass
        warnings.simplefilter("ignore", DeprecationWarning)   # fork of a threaded process
        from child_helpers import child_status, fork_child
        from orvane.memory.spanrest import FastRedBlackTree
        @dataclass
        class Block:
            n: int
        t = FastRedBlackTree()
        stop = False
        def loop(seed):
            i = 0
            while not stop:
                i += 1
                t.insert(64 + i % 7, Block(i)); t.delete(64 + i % 5, Block(i - 3))
                if i % 50 == 0: t.remove_ge(64 + seed)
        threads = [threading.Thread(target=loop, args=(k,)) for k in range(4)]
        for th in threads: th.start()
        def check():
            ok = t.insert(8, Block(-1)) and t.find_best_fit(8) == Block(-1)
            ok = ok and t.remove_ge(8) == (8, Block(-1))
            t.clear()
            return ok and t.size() == 0
        pids = []
        for _ in range(40):
            time.sleep(0.02)
            pids.append(fork_child(check))
        stop = True
        for th in threads: th.join()
        print(sum(child_status(pid) != 0 for pid in pids))
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0"


def test_fork_from_inside_a_writer_section():
    # The forking thread goes on inside its section in the child: a thread started there must
    # wait for that section, not take the tree from under it.
    r = run_python("""
        import os, signal
        from child_helpers import child_status, start_waiting
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        child = []
        class Forker:
            def __eq__(self, other):
                pid = os.fork()
                if pid == 0:
                    signal.alarm(10)
                    child.extend(start_waiting(lambda: t.insert(8, MemoryBlock())))
                else:
                    child.append(child_status(pid))
                return False
        t.insert(64, Forker())
        t.delete(64, object())
        if len(child) == 3:
            th, done, early = child
            th.join()
            os._exit(0 if early == [] and done == [True] and t.size() == 2 else 1)
        print(child)
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "[0]"


@pytest.mark.parametrize("made", ["in the parent", "in the child"])
def test_a_write_lock_held_in_the_child_keeps_writers_out(made):
    # A lock that nobody held at the fork stays the tree's in the child: holding it there (the
    # tree's own, or a reference kept from before) makes a writer wait as in any process.
    r = run_python(f"""
        import gc, threading
        from child_helpers import child_status, fork_child, start_waiting
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        def write_lock(t):
            return [r for r in gc.get_referents(t) if type(r) is type(threading.Lock())][0]
        t = FastRedBlackTree() if {made == "in the parent"!r} else None
        kept = write_lock(t) if t is not None else None
        def check(t=t):
            if t is None:
                t = FastRedBlackTree()
            else:
                t.insert(4, MemoryBlock())   # the first writer of the child
            lock = kept or write_lock(t)
            lock.acquire()
            th, done, early = start_waiting(lambda: t.insert(8, MemoryBlock()))
            lock.release()
            th.join()
            return early == [] and done == [True] and write_lock(t) is lock
        print(child_status(fork_child(check)))
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0"


def test_fork_while_another_thread_holds_the_trees_locks():
    # Taken from outside (both reachable through gc.get_referents) by a thread the child does
    # not have: the child's writers, get_stats and reset_circuit_breaker go on all the same.
    r = run_python("""
        import gc, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)   # fork of a threaded process
        from child_helpers import child_status, fork_child
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        locks = [r for r in gc.get_referents(t) if type(r) is type(threading.Lock())]
        held, done = threading.Event(), threading.Event()
        def hold():
            for lock in locks: lock.acquire()
            held.set(); done.wait()
            for lock in locks: lock.release()
        th = threading.Thread(target=hold); th.start(); held.wait()
        status = child_status(fork_child(lambda: (
            t.insert(8, MemoryBlock()) and t.get_stats()["node_count"] == 1
            and t.reset_circuit_breaker() is None and t.get_size_distribution() == {8: 1})))
        done.set(); th.join()
        print(status)
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0"


def test_fork_while_stats_sections_run_python_code():
    # get_stats and reset_circuit_breaker hold stats_lock while a key of the statistics dict
    # runs its __eq__. In the child, a section of a thread left behind never ends; the forking
    # thread's own section (it forked from that __eq__) goes on, and others wait for it.
    r = run_python("""
        import gc, os, signal, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)   # fork of a threaded process
        from child_helpers import child_status, fork_child, start_waiting
        from orvane.memory.spanrest import FastRedBlackTree
        t = FastRedBlackTree()
        stats = next(r for r in gc.get_referents(t) if type(r) is dict)
        fork_here, forked = [], []
        class Slow(str):
            def __hash__(self):
                return hash("circuit_breaker_trips")
            def __eq__(self, other):
                if fork_here and fork_here.pop():
                    pid = os.fork()
                    if pid == 0:   # another thread of the child must wait for this section
                        signal.alarm(10)
                        forked.append(("child", *start_waiting(t.get_stats)))
                    else:
                        forked.append(("parent", child_status(pid)))
                else:
                    time.sleep(0.002)
                return str.__eq__(self, other)
        stats[Slow("slow")] = 0
        stop = False
        def loop():
            while not stop:
                t.get_stats(); t.reset_circuit_breaker()
        threads = [threading.Thread(target=loop) for _ in range(2)]
        for th in threads: th.start()
        bad = 0
        for _ in range(10):
            time.sleep(0.01)
            bad += child_status(fork_child(
                lambda: t.get_stats()["is_valid"] and t.reset_circuit_breaker() is None)) != 0
        stop = True
        for th in threads: th.join()
        fork_here.append(True)
        t.reset_circuit_breaker()
        if forked[0][0] == "child":
            _, th, done, early = forked[0]
            th.join()
            os._exit(0 if early == [] and len(done) == 1 else 1)
        print(bad, forked)
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0 [('parent', 0)]"


def test_every_class_called_from_finalisers_late_in_interpreter_exit():
    # Finalisers run by the collections of interpreter shutdown, the last one after sys.modules
    # is gone, call every class and function: each call completes or raises; none ends the
    # process from inside the interpreter.
    r = run_python("""
        import gc, os, sys, threading
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        from orvane.memory.synchrel import (AtomicCounter, AtomicPointer, LockFreeStack,
                                            LockFreeStatistics, PerformanceTimer)
        from orvane.monitoring.tallyhub import CounterAggregator
        from orvane.plugins.analyzer import tasksift
        from orvane.gpu import vramwise
        timer, stats, tree = PerformanceTimer(), LockFreeStatistics(), FastRedBlackTree()
        calls = [
            timer.start, timer.elapsed_ns, timer.elapsed_us, PerformanceTimer,
            lambda: stats.record_allocation(64, True, 8, 5), stats.get_snapshot, stats.reset,
            lambda: AtomicCounter(1).increment(), lambda: AtomicPointer(1).store(2),
            lambda: LockFreeStack().push(1), FastRedBlackTree,
            lambda: tree.insert(64, MemoryBlock()), lambda: tree.find_best_fit(8),
            lambda: tree.remove_ge(8), tree.get_stats, tree.reset_circuit_breaker,
            tree.get_size_distribution, tree.clear,
            lambda: CounterAggregator(4).update(1, 2.0),
            lambda: tasksift.normalize_scores(3, 0, 0, 1, 0),
            lambda: tasksift.score_indicators("import numpy", "f"),
            lambda: vramwise.calculate_safe_limit(10**9, 0.2),
            lambda: vramwise.is_oom_error("CUDA out of memory", "RuntimeError"),
        ]
        def report(text, _write=os.write):
            _write(1, (text + "\\n").encode())
        class Late:
            def __init__(self, where):
                self.where, self.me = where, self
            def __del__(self, calls=calls, report=report, len=len, BaseException=BaseException,
                        Exception=Exception):
                done = 0
                for call in calls:
                    try:
                        call()
                    except Exception:
                        pass
                    except BaseException:
                        report("not an ordinary exception")
                    done += 1
                report(self.where + " " + ("all" if done == len(calls) else "some"))
        gc.disable()   # every cycle waits for the collections of the shutdown
        Late("main"); x = Late("module global"); sys.keep = Late("sys")
        threading.keep = Late("threading")
        class Holder: pass
        Holder.keep = Late("class")
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert sorted(r.stdout.split("\n")[:-1]) == [
        "class all", "main all", "module global all", "sys all", "threading all"]


def test_one_failed_allocation_never_leaves_an_instance_lock_held():
    # Every allocation of one warmed-up call fails in turn; whatever that call raised, the next
    # calls (from another thread, so that a held lock shows as a timeout) complete.
    r = run_python("""
        import threading
        from child_helpers import failing_allocations
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        from orvane.memory.synchrel import AtomicPointer, LockFreeStack
        from orvane.monitoring.tallyhub import create_aggregator
        hung = []
        for name in ["insert", "clear", "get_size_distribution", "get_stats", "push", "store", "update"]:
            for k in range(1, 12):
                t, s, p, a = FastRedBlackTree(), LockFreeStack(), AtomicPointer(), create_aggregator(2)
                block = MemoryBlock()
                call = {"insert": lambda: t.insert(64, block), "clear": t.clear,
                        "get_size_distribution": t.get_size_distribution, "get_stats": t.get_stats,
                        "push": lambda: s.push(1), "store": lambda: p.store(block),
                        "update": lambda: a.update(0, 1.5)}[name]
                for _ in range(3): call()
                with failing_allocations(k, k + 1):
                    call()
                done = []
                th = threading.Thread(daemon=True, target=lambda: done.append(
                    (call(), t.insert(8, block), s.push(2), p.load(), a.update(1, 2.0))))
                th.start(); th.join(5)
                if not done: hung.append((name, k))
        print(hung)
    """, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "[]"


class Shadow:
    """A key equal to `key` once armed, hashed like it: planted ahead of `key` in a dict, every
    lookup of `key` meets it first and finds its value."""

    def __init__(self, key):
        self.key, self.armed = key, False

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        return self.armed and other == self.key


@pytest.mark.parametrize("where, key, fake, run", [
    ("vars(spanrest)", "time", "types.SimpleNamespace(perf_counter_ns=clock)", "tree"),
    ("vars(time)", "perf_counter_ns", "clock", "tree"),
    ("vars(time)", "perf_counter_ns", "clock", "timer"),
    ("sys.modules", "time", "types.SimpleNamespace(perf_counter_ns=clock)", "timer"),
], ids=["tree: time global", "tree: time.perf_counter_ns", "timer: time.perf_counter_ns",
        "timer: sys.modules['time']"])
def test_a_key_that_wins_the_lookup_of_the_clock_is_obeyed_on_every_call(where, key, fake, run):
    # Whatever a lookup of the name finds is what the call uses, however many calls came before
    # (nothing remembered from earlier calls may bring the shadowed item back). In a subprocess:
    # the planting reorders the namespace.
    code = inspect.getsource(Shadow) + textwrap.dedent(f"""
        import sys, time, types
        from orvane.memory import spanrest
        from orvane.memory.spanrest import FastRedBlackTree
        from orvane.memory.synchrel import PerformanceTimer
        calls = []
        def clock():
            calls.append(1)
            return 10**6
        d = {where}
        own = d.pop({key!r})
        shadow = Shadow({key!r})
        d[shadow] = {fake}  # takes the slot the key left, ahead of it once bound again
        d[{key!r}] = own
        shadow.armed = True
        assert d[{key!r}] is not own
        if {run!r} == "tree":
            t = FastRedBlackTree()
            for _ in range(100):
                t.insert(8, 1)
        else:
            t = PerformanceTimer()
            for _ in range(100):
                t.elapsed_ns()
        del d[shadow]
        print(len(calls))
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["100"]


@pytest.mark.parametrize("key, op", [
    ("total_insertions", lambda t: t.insert(8, 1)),
    ("total_deletions", lambda t: t.remove_ge(8)),
], ids=["insert", "remove_ge"])
def test_a_key_that_wins_the_lookup_of_a_statistic_is_the_one_updated(key, op):
    # The statistics dict is reachable; bringing it up to date reads and stores the item a
    # lookup finds.
    import gc
    from orvane.memory.spanrest import FastRedBlackTree
    t = FastRedBlackTree()
    t.insert(8, 1)
    t.insert(8, 1)
    t.get_stats()
    stats = next(r for r in gc.get_referents(t) if type(r) is dict)
    # The shadow where "total_blocks" stood, the other keys where they stood, so each key lies
    # at its usual position with the shadow ahead of it.
    items = sorted(stats.items(), key=lambda kv: kv[0] == "total_blocks")
    stats.clear()
    shadow = Shadow(key)
    stats[shadow] = 100
    stats.update(items)
    shadow.armed = True
    op(t)
    op(t)
    assert t.get_stats()[key] == 102 and stats[key] == 102
