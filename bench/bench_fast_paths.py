"""What each fast path saves: every path's call against the same call made to take the general
way, in ns and in instructions per call (callgrind), each call checked to take (or not) its path
through the modules' private `__fast_paths__()`. Also the two ratios the fast paths are held to:
AtomicPointer.load() against AtomicCounter.store(7) in one process, and the counter's
compare_and_swap against its Cython twin.

Run directly it prints its tables (docs/architecture.md, "Performance internals", quotes them)."""
from __future__ import annotations

import contextlib
import gc
import sys
import threading
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (ROUNDS, TARGET_SECONDS, build_peers, callgrind_per_call, count_loops,  # noqa: E402
                     make_loop, measure, progress)

COUNT_N = 2000


@contextlib.contextmanager
def time_module(replacement):
    """sys.modules['time'] replaced for the duration (None: left as it is)."""
    saved = sys.modules["time"]
    if replacement is not None:
        sys.modules["time"] = replacement
    try:
        yield
    finally:
        sys.modules["time"] = saved


def environment():
    import time

    from orvane.memory import spanrest, synchrel
    from orvane.memory.memory_block import MemoryBlock
    from orvane.memory.spanrest import FastRedBlackTree
    from orvane.memory.synchrel import AtomicCounter, AtomicPointer, PerformanceTimer

    lock_type = type(threading.Lock())

    def reached(obj, index=0):
        return [r for r in gc.get_referents(obj) if type(r) in (lock_type, type(threading.RLock()))][index]

    saved, synchrel.threading = synchrel.threading, types.SimpleNamespace(Lock=threading.RLock)
    try:
        p_rlock = AtomicPointer(1)  # a lock of another type: __enter__/__exit__ through a with block
    finally:
        synchrel.threading = saved
    p, p_reached = AtomicPointer(1), AtomicPointer(1)
    t = FastRedBlackTree()
    for size in (64, 128, 2**40, 2**41):
        t.insert(size, MemoryBlock())
    tree, tree_reached = FastRedBlackTree(), FastRedBlackTree()
    for x in (tree, tree_reached):
        for size in (8, 16, 32, 300):
            x.insert(size, MemoryBlock())
    env = {"c": AtomicCounter(), "p": p, "pr": p_reached, "pg": p_rlock, "timer": PerformanceTimer(),
           "t": t, "big": 2**40 + 1, "tree": tree, "treer": tree_reached, "b": MemoryBlock(),
           "sc": AtomicCounter(), "cc": None, "keep": [reached(p_reached), reached(p_rlock),
                                                      reached(tree_reached)]}
    fake_time = types.SimpleNamespace(perf_counter_ns=time.perf_counter_ns)
    # (path, module, fast statement, general statement, sys.modules['time'] for the general one,
    #  what the general call does instead)
    paths = [
        ("lock_skip", synchrel, "p.load()", "pr.load()", None,
         "the lock taken through its entry points (someone holds a reference to it)"),
        ("lock_entry_points", synchrel, "pr.load()", "pg.load()", None,
         "__enter__/__exit__ looked up and called (a with block; an RLock, the nearest lock type)"),
        ("native_clock", synchrel, "timer.elapsed_ns()", "timer.elapsed_ns()", fake_time,
         "time.perf_counter_ns() called, its int subtracted"),
        ("receiver_only", synchrel, "c.increment()", "c.increment(1)", None,
         "binding and converting the delta"),
        ("small_int_key", spanrest, "t.find_best_fit(100)", "t.find_best_fit(big)", None,
         "the int conversion, _sanitize_size and the uint64 conversion"),
        ("remove_ge without write_lock", spanrest, "tree.remove_ge(1000)", "treer.remove_ge(1000)", None,
         "write_lock taken (a call that finds nothing: the section alone)"),
        ("insert and remove_ge without write_lock", spanrest, "tree.insert(200, b); tree.remove_ge(200)",
         "treer.insert(200, b); treer.remove_ge(200)", None,
         "write_lock taken by both"),
    ]
    return env, paths


def statements(paths):
    out = []
    for name, _, fast, general, fake, _ in paths:
        out.append((f"{name}|fast", fast, None))
        out.append((f"{name}|general", general, fake))
    out += [("ratio|load", "p.load()", None), ("ratio|store", "c.store(7)", None),
            ("cas|project", "c.compare_and_swap(0, 0)", None), ("cas|cython", "cc.compare_and_swap(0, 0)", None)]
    return out


def with_cython(env):
    build_peers()
    import peer_synchrel
    env["cc"] = peer_synchrel.AtomicCounter()


def count_inside(out_dir: Path):
    """Runs inside callgrind (see harness.count_loops)."""
    from harness import build_noop
    noop = build_noop()
    env, paths = environment()
    with_cython(env)
    for key, stmt, fake in statements(paths):
        with time_module(fake):
            count_loops(noop, env, [(key, stmt)], COUNT_N)


def run(report, noop):
    env, paths = environment()
    with_cython(env)
    stmts = statements(paths)
    progress(f"  timing {len(stmts)} calls, {3 * ROUNDS} rounds")
    plain = {key: make_loop(stmt, env) for key, stmt, fake in stmts if fake is None}
    ns = measure(plain, rounds=3 * ROUNDS, target=TARGET_SECONDS / 3)
    for key, stmt, fake in stmts:
        if fake is not None:
            with time_module(fake):
                ns.update(measure({key: make_loop(stmt, env)}, rounds=3 * ROUNDS, target=TARGET_SECONDS / 3))
    progress("  counting instructions under callgrind")
    instr = callgrind_per_call(Path(__file__), COUNT_N) or {}

    # Each fast call takes its path, each general one does not.
    for name, module, fast, general, fake, _ in paths:
        counted = "lock_skip" if "without write_lock" in name else name
        for stmt, taken, replaced in ((fast, True, None), (general, False, fake)):
            before = module.__fast_paths__().get(counted)
            if before is None:
                continue  # a path this build does not count
            with time_module(replaced):
                exec(stmt, env)
            assert (module.__fast_paths__()[counted] > before) == taken, (name, stmt)

    def i(key):
        return instr.get(key)

    lines = ["| fast path | general way | ns: fast / general | instructions: fast / general | saved a call |",
             "|---|---|---|---|---|"]
    for name, _, _, _, _, instead in paths:
        f, g = i(f"{name}|fast"), i(f"{name}|general")
        tf, tg = ns[f"{name}|fast"], ns[f"{name}|general"]
        if f is None or g is None:
            lines.append(f"| {name} | {instead} | {tf:.1f} / {tg:.1f} | n/a | n/a |")
        else:
            lines.append(f"| {name} | {instead} | {tf:.1f} / {tg:.1f} | {f:.0f} / {g:.0f} | "
                         f"{g - f:.0f} ({(g - f) / g:.0%}) |")
    report.section("What each fast path saves", "\n".join(lines))
    report.add("AtomicPointer.load()", ns["ratio|load"], "AtomicCounter.store(7)", ns["ratio|store"],
               "<= 1.3x", 1.3)
    report.add("AtomicCounter.compare_and_swap(0, 0)", ns["cas|project"], "its Cython twin", ns["cas|cython"],
               "<= 1.0x", 1.0)
    if instr:
        report.note(f"instructions a call: AtomicPointer.load() {i('ratio|load'):.0f}, AtomicCounter.store(7) "
                    f"{i('ratio|store'):.0f}; compare_and_swap(0, 0) {i('cas|project'):.0f}, "
                    f"its Cython twin {i('cas|cython'):.0f}")


if __name__ == "__main__":
    from harness import standalone
    standalone(run, count_inside)
