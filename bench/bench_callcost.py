"""Per-call cost of the project's callables against a Cython build of the same signatures (the
twins in bench/peers) and the interpreter's floor (a PyMethodDef no-op taking the same
arguments): ns per call, and instructions per call counted by valgrind's callgrind, which a
shared, noisy machine does not disturb.

Run directly with --count DIR (under callgrind, started by run()) it writes one callgrind dump
per loop into DIR; run() starts that process itself when valgrind is installed."""
from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (ROUNDS, TARGET_SECONDS, build_noop, build_peers, callgrind_per_call,  # noqa: E402
                     count_loops, make_loop, measure, progress)

ARGS17 = "0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 2, 0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, True"

# (label, project statement, Cython statement, floor statement). Each candidate is called through
# a module or instance attribute, as callers do.
ROWS = [
    ("AtomicCounter.increment()", "c.increment()", "cc.increment()", "obj.m0()"),
    ("AtomicCounter.increment(delta=1)", "c.increment(delta=1)", "cc.increment(delta=1)", "obj.mk(delta=1)"),
    ("AtomicCounter.increment(5)", "c.increment(5)", "cc.increment(5)", "obj.m1(5)"),
    ("AtomicCounter.decrement()", "c.decrement()", "cc.decrement()", "obj.m0()"),
    ("AtomicCounter.load()", "c.load()", "cc.load()", "obj.m0()"),
    ("AtomicCounter.store(7)", "c.store(7)", "cc.store(7)", "obj.m1(7)"),
    ("AtomicCounter.compare_and_swap(0, 0)", "c.compare_and_swap(0, 0)", "cc.compare_and_swap(0, 0)",
     "obj.m2(0, 0)"),
    ("AtomicCounter.fetch_and_add(0)", "c.fetch_and_add(0)", "cc.fetch_and_add(0)", "obj.m1(0)"),
    ("vramwise.calculate_safe_limit", "v.calculate_safe_limit(10**9, 0.2)",
     "pv.calculate_safe_limit(10**9, 0.2)", "noop.f2(10**9, 0.2)"),
    ("vramwise.decide_allocation_strategy, fits", "v.decide_allocation_strategy(300, 1000, 0.2, True)",
     "pv.decide_allocation_strategy(300, 1000, 0.2, True)", "noop.f4(300, 1000, 0.2, True)"),
    ("vramwise.decide_allocation_strategy, chunked", "v.decide_allocation_strategy(3000, 1000, 0.2, True)",
     "pv.decide_allocation_strategy(3000, 1000, 0.2, True)", "noop.f4(3000, 1000, 0.2, True)"),
    ("vramwise.estimate_allocation_bytes(shape, 4)", "v.estimate_allocation_bytes(shape, 4)",
     "pv.estimate_allocation_bytes(shape, 4)", "noop.f2(shape, 4)"),
    ("vramwise.estimate_allocation_bytes(shape, 4, 1.1)", "v.estimate_allocation_bytes(shape, 4, 1.1)",
     "pv.estimate_allocation_bytes(shape, 4, 1.1)", "noop.f3(shape, 4, 1.1)"),
    ("vramwise.compute_chunk_shapes (4 chunks)", "v.compute_chunk_shapes(cshape, 8, 100)",
     "pv.compute_chunk_shapes(cshape, 8, 100)", "noop.f3(cshape, 8, 100)"),
    ("vramwise.calculate_optimal_chunks", "v.calculate_optimal_chunks(2500, 1000, 0.0)",
     "pv.calculate_optimal_chunks(2500, 1000, 0.0)", "noop.f3(2500, 1000, 0.0)"),
    ("vramwise.is_oom_error", "v.is_oom_error(msg, 'RuntimeError')", "pv.is_oom_error(msg, 'RuntimeError')",
     "noop.f2(msg, 'RuntimeError')"),
    ("vramwise.is_chunkable_operation", "v.is_chunkable_operation('matmul')",
     "pv.is_chunkable_operation('matmul')", "noop.f1('matmul')"),
    ("vramwise.score_gpu_suitability", "v.score_gpu_suitability(3000, 'zeros', 10000, 0.2)",
     "pv.score_gpu_suitability(3000, 'zeros', 10000, 0.2)", "noop.f4(3000, 'zeros', 10000, 0.2)"),
    ("vramwise.calculate_memory_pressure", "v.calculate_memory_pressure(250, 1000)",
     "pv.calculate_memory_pressure(250, 1000)", "noop.f2(250, 1000)"),
    ("vramwise.recommend_headroom(0.7)", "v.recommend_headroom(0.7)", "pv.recommend_headroom(0.7)",
     "noop.f1(0.7)"),
    ("tasksift.normalize_scores", "ts.normalize_scores(3, 0, 0, 1, 0)", "pt.normalize_scores(3, 0, 0, 1, 0)",
     "noop.f5(3, 0, 0, 1, 0)"),
    ("tasksift.calculate_gpu_suitability", "ts.calculate_gpu_suitability(0.8, 0.5, 0.5, True, '8.6')",
     "pt.calculate_gpu_suitability(0.8, 0.5, 0.5, True, '8.6')", "noop.f5(0.8, 0.5, 0.5, True, '8.6')"),
    ("tasksift.estimate_gpu_speedup", "ts.estimate_gpu_speedup(0.9, 1.0, True)",
     "pt.estimate_gpu_speedup(0.9, 1.0, True)", "noop.f3(0.9, 1.0, True)"),
    ("tasksift.calculate_parallelization_potential", "ts.calculate_parallelization_potential(0.5, 3.0, 1.0, 0.5)",
     "pt.calculate_parallelization_potential(0.5, 3.0, 1.0, 0.5)", "noop.f4(0.5, 3.0, 1.0, 0.5)"),
    ("tasksift.determine_workload_pattern (17 args)", f"ts.determine_workload_pattern({ARGS17})",
     f"pt.determine_workload_pattern({ARGS17})", f"noop.f5({ARGS17})"),
    ("tasksift.update_adaptive_threshold", "ts.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)",
     "pt.update_adaptive_threshold(0.5, 0.9, 0.05, 0.1, 0.9)", "noop.f5(0.5, 0.9, 0.05, 0.1, 0.9)"),
    ("tasksift.score_indicators (short text)", "ts.score_indicators(snippet, 'f')",
     "pt.score_indicators(snippet, 'f')", "noop.f2(snippet, 'f')"),
    ("tasksift.score_framework_patterns (short text)", "ts.score_framework_patterns(snippet)",
     "pt.score_framework_patterns(snippet)", "noop.f1(snippet)"),
    ("tasksift.quick_framework_score (short text)", "ts.quick_framework_score(snippet, 'numpy')",
     "pt.quick_framework_score(snippet, 'numpy')", "noop.f2(snippet, 'numpy')"),
]

# Rows against a plain peer other than Cython: (label, project, peer label, peer, goal ratio).
PLAIN_ROWS = [
    ("AtomicCounter.increment()", "c.increment()", "METH_NOARGS built-in returning the new value",
     "pc.increment()", 1.25),
    ("PerformanceTimer.elapsed_ns()", "t.elapsed_ns()", "time.perf_counter_ns()", "perf()", 1.2),
    ("AtomicPointer.load()", "p.load()", "no-op method, 0 args", "obj.m0()", 3.0),
    ("AtomicPointer.store(x)", "p.store(x)", "no-op method, 1 arg", "obj.m1(x)", 3.0),
    ("CounterAggregator.update(3, 1.5)", "agg.update(3, 1.5)", "no-op method, 2 args",
     "obj.m2(3, 1.5)", 3.0),
    ("LockFreeStack.push(x) + pop()", "s.push(x); s.pop()", "deque append(x) + pop()",
     "dq.append(x); dq.pop()", 2.0),
    ("LockFreeStatistics.get_snapshot()", "st.get_snapshot()", "plain-Python statistics class",
     "pst.get_snapshot()", 1 / 3),
    # A count changed since the last snapshot: the whole dict is built again.
    ("LockFreeStatistics.get_snapshot(), a count changed", "st2.bytes_reserved.increment(); st2.get_snapshot()",
     "plain-Python statistics class", "pst2.bytes_reserved += 1; pst2.get_snapshot()", 1.0),
]

KINDS = ("project", "cython", "floor")


def environment(noop):
    build_peers()
    import peer_synchrel
    import peer_tasksift
    import peer_vramwise
    from orvane.gpu import vramwise
    from collections import deque

    from bench_synchrel import PyStats
    from orvane.memory.synchrel import (AtomicCounter, AtomicPointer, LockFreeStack,
                                        LockFreeStatistics, PerformanceTimer)
    from orvane.monitoring.tallyhub import CounterAggregator
    from orvane.plugins.analyzer import tasksift

    stats, py_stats, stats2, py_stats2 = LockFreeStatistics(), PyStats(), LockFreeStatistics(), PyStats()
    for s in (stats, py_stats, stats2, py_stats2):
        s.record_allocation(100)

    return {"c": AtomicCounter(), "cc": peer_synchrel.AtomicCounter(), "obj": noop.Noop(),
            "pc": noop.PlainCounter(), "noop": noop, "v": vramwise, "pv": peer_vramwise,
            "ts": tasksift, "pt": peer_tasksift, "shape": (1024, 1024), "cshape": (10, 4),
            "msg": "CUDA error: device memory exhausted", "t": PerformanceTimer(),
            "perf": time.perf_counter_ns, "snippet": "import numpy as np\nx = np.zeros(3)\n",
            "x": object(), "p": AtomicPointer(1), "agg": CounterAggregator(16), "s": LockFreeStack(),
            "dq": deque(), "st": stats, "pst": py_stats,
            "st2": stats2, "pst2": py_stats2}


def statements():
    """Every (key, statement) measured, in a fixed order."""
    out = []
    for label, *stmts in ROWS:
        out += [(f"{label}|{k}", s) for k, s in zip(KINDS, stmts)]
    for label, mine, peer_label, peer, _ in PLAIN_ROWS:
        out += [(f"{label}|project", mine), (f"{label}|{peer_label}", peer)]
    return list(dict(out).items())


# --- instruction counts -------------------------------------------------------------------

COUNT_N = 2000


def count_inside(out_dir: Path):
    """Runs inside callgrind (see harness.count_loops)."""
    noop = build_noop()
    count_loops(noop, environment(noop), statements(), COUNT_N)


def count_instructions() -> dict[str, float] | None:
    """Instructions per call for every statement, or None when valgrind is not installed."""
    return callgrind_per_call(Path(__file__), COUNT_N)


# --- report -------------------------------------------------------------------------------

def run(report, noop):
    env = environment(noop)
    loops = {key: make_loop(stmt, env) for key, stmt in statements()}
    # Calls of 10 to 100 ns are at the mercy of other load on a shared machine: three times the
    # usual rounds, each a third as long, give every candidate more chances at an undisturbed one.
    progress(f"  timing {len(loops)} calls, {3 * ROUNDS} rounds")
    ns = measure(loops, rounds=3 * ROUNDS, target=TARGET_SECONDS / 3)
    progress("  counting instructions under callgrind")
    instr = count_instructions()

    def fmt(values, digits):
        return " / ".join("n/a" if v is None else f"{v:.{digits}f}" for v in values)

    lines = ["| call | ns: project / Cython / floor | instructions: project / Cython / floor | "
             "<= 1.0x Cython (instr, ns) |", "|---|---|---|---|"]
    for label, *_ in ROWS:
        t = [ns[f"{label}|{k}"] for k in KINDS]
        i = [instr.get(f"{label}|{k}") if instr else None for k in KINDS]
        met_i = "n/a" if i[0] is None else ("yes" if i[0] <= i[1] else "no")
        met_t = "yes" if t[0] <= t[1] else "no"
        lines.append(f"| {label} | {fmt(t, 1)} | {fmt(i, 0)} | {met_i}, {met_t} |")
    lines += ["", "| call | peer | ns: project / peer | instructions: project / peer | goal | met (instr, ns) |",
              "|---|---|---|---|---|---|"]
    for label, _, peer_label, _, limit in PLAIN_ROWS:
        t = [ns[f"{label}|project"], ns[f"{label}|{peer_label}"]]
        i = [instr.get(f"{label}|project"), instr.get(f"{label}|{peer_label}")] if instr else [None, None]
        met_i = "n/a" if i[0] is None else ("yes" if i[0] <= limit * i[1] else "no")
        met_t = "yes" if t[0] <= limit * t[1] else "no"
        lines.append(f"| {label} | {peer_label} | {fmt(t, 1)} | {fmt(i, 0)} | <= {limit:.3g}x | {met_i}, {met_t} |")
    if instr is None:
        lines += ["", "valgrind is not installed: no instruction counts."]
    report.section("Per-call cost against Cython and the floor", "\n".join(lines))


if __name__ == "__main__":
    from harness import standalone
    standalone(run, count_inside)
