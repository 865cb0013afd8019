"""The atomic primitives against the libraries a Python user picks for the same jobs: ft_utils
(AtomicInt64, AtomicReference, ConcurrentDeque) and cereggii (AtomicInt64, AtomicRef), side by
side in one process with the standard library's nearest tools, plus instructions per call from
callgrind. A library that is not installed loses its column, with the reason printed; the table
is still made.

Run directly with --count DIR (under callgrind, started by run()) it writes one callgrind dump
per loop into DIR."""
from __future__ import annotations

import importlib
import itertools
import subprocess
import sys
from collections import deque
from importlib import metadata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (build_noop, callgrind_per_call, count_loops, make_loop, measure,  # noqa: E402
                     progress, threaded)
from bench_synchrel import LockedInt  # noqa: E402

# The peer libraries, by distribution name, with the module that holds their primitives.
LIBRARIES = {"ft_utils": "ft_utils.concurrency", "cereggii": "cereggii"}
COLUMNS = ("project", "ft_utils", "cereggii", "other")
THREAD_COUNTS = (4, 8)
THREAD_OPS = 20_000
COUNT_N = 2000


# Each row: (operation, goal kind, {column: [(label, statement), ...]}). A goal kind "ahead"
# wants the project faster than every peer library, "near" within NEAR of the faster one.
NEAR = 1.15
ROWS = [
    ("increment, new value", "ahead", {
        "project": [("AtomicCounter.increment()", "c.increment()")],
        "ft_utils": [("AtomicInt64.incr()", "fa.incr()")],
        "cereggii": [("AtomicInt64.increment_and_get()", "ca.increment_and_get()")],
        "other": [("itertools.count", "next(it)"), ("int + Lock", "li.increment()")]}),
    ("load", "ahead", {
        "project": [("AtomicCounter.load()", "c.load()")],
        "ft_utils": [("AtomicInt64.get()", "fa.get()")],
        "cereggii": [("AtomicInt64.get()", "ca.get()")]}),
    ("compare-and-swap (fails)", "ahead", {
        "project": [("AtomicCounter.compare_and_swap(1, 2)", "c0.compare_and_swap(1, 2)")],
        "cereggii": [("AtomicInt64.compare_and_set(1, 2)", "ca0.compare_and_set(1, 2)")]}),
    ("pointer load", "", {
        "project": [("AtomicPointer.load()", "p.load()")],
        "ft_utils": [("AtomicReference.get()", "fr.get()")],
        "cereggii": [("AtomicRef.get()", "cr.get()")]}),
    ("pointer store", "near", {
        "project": [("AtomicPointer.store(x)", "p.store(x)")],
        "ft_utils": [("AtomicReference.set(x)", "fr.set(x)")],
        "cereggii": [("AtomicRef.set(x)", "cr.set(x)")]}),
    ("stack push + pop", "near", {
        "project": [("LockFreeStack.push(x); pop()", "s.push(x); s.pop()")],
        "ft_utils": [("ConcurrentDeque.append(x); pop()", "fd.append(x); fd.pop()")],
        "other": [("deque", "dq.append(x); dq.pop()")]}),
]
# The interpreter's floor for each single-thread row: a METH_NOARGS / METH_O / METH_FASTCALL
# no-op method taking the same arguments, which the interpreter's CALL specialises.
FLOORS = {
    "increment, new value": "obj.m0()", "load": "obj.m0()", "compare-and-swap (fails)": "obj.m2(1, 2)",
    "pointer load": "obj.m0()", "pointer store": "obj.m1(x)", "stack push + pop": "obj.m1(x); obj.m0()",
}
THREAD_ROW = {
    "project": [("AtomicCounter.increment()", "c.increment()")],
    "ft_utils": [("AtomicInt64.incr()", "fa.incr()")],
    "cereggii": [("AtomicInt64.increment_and_get()", "ca.increment_and_get()")],
    "other": [("int + Lock", "li.increment()")],
}


# Every call the tables make of each library, run once in a child interpreter first: a build of a
# library that crashes on this interpreter loses its column instead of ending the benchmark.
SMOKE = {
    "ft_utils": "import ft_utils.concurrency as ft; x = object(); fa = ft.AtomicInt64(0); fa.incr(); "
                "fa.get(); fr = ft.AtomicReference(x); fr.get(); fr.set(x); fd = ft.ConcurrentDeque(); "
                "fd.append(x); fd.pop()",
    "cereggii": "import cereggii as cg; x = object(); ca = cg.AtomicInt64(0); ca.get(); "
                "ca.increment_and_get(); ca.compare_and_set(1, 2); cr = cg.AtomicRef(x); cr.get(); cr.set(x)",
}


def load_libraries() -> tuple[dict, dict[str, str]]:
    """The peer modules that import and work, and for the others why not."""
    found, missing = {}, {}
    for dist, module in LIBRARIES.items():
        probe = subprocess.run([sys.executable, "-c", SMOKE[dist]], capture_output=True, text=True)
        last = (probe.stderr.strip().splitlines() or [f"exit status {probe.returncode}"])[-1]
        if probe.returncode < 0:
            missing[dist] = (f"crashes on CPython {sys.version_info[0]}.{sys.version_info[1]} "
                             f"(signal {-probe.returncode})")
        elif probe.returncode != 0:
            missing[dist] = last
        else:
            found[dist] = importlib.import_module(module)
    return found, missing


def versions(found) -> str:
    parts = []
    for dist in found:
        try:
            parts.append(f"{dist} {metadata.version(dist)}")
        except metadata.PackageNotFoundError:
            parts.append(dist)
    return ", ".join(parts)


def environment(noop, found) -> dict:
    from orvane.memory.synchrel import AtomicCounter, AtomicPointer, LockFreeStack

    x = object()
    env = {"c": AtomicCounter(), "c0": AtomicCounter(), "p": AtomicPointer(x), "s": LockFreeStack(),
           "x": x, "it": itertools.count(), "li": LockedInt(), "dq": deque(), "obj": noop.Noop()}
    if "ft_utils" in found:
        ft = found["ft_utils"]
        env.update(fa=ft.AtomicInt64(0), fr=ft.AtomicReference(x), fd=ft.ConcurrentDeque())
    if "cereggii" in found:
        cg = found["cereggii"]
        env.update(ca=cg.AtomicInt64(0), ca0=cg.AtomicInt64(0), cr=cg.AtomicRef(x))
    return env


def present(columns: dict, found) -> dict:
    """The row's candidates whose library is installed."""
    return {col: cands for col, cands in columns.items()
            if col in ("project", "other") or col in found}


def statements(found) -> list[tuple[str, str]]:
    """(key, statement) of every single-thread candidate and floor, in a fixed order."""
    out = []
    for op, _, columns in ROWS:
        for col, cands in present(columns, found).items():
            out += [(f"{op}|{col}|{label}", stmt) for label, stmt in cands]
        out.append((f"{op}|floor", FLOORS[op]))
    return out


def count_inside(out_dir: Path):
    """Runs inside callgrind (see harness.count_loops)."""
    noop = build_noop()
    found, _ = load_libraries()
    count_loops(noop, environment(noop, found), statements(found), COUNT_N)


def judge(kind: str, mine: float, peers: list[float]) -> tuple[str, bool | None]:
    if not kind or not peers:
        return "", None
    best = min(peers)
    if kind == "ahead":
        return "ahead of both libraries", mine < best
    return f"<= {NEAR}x the faster library", mine <= NEAR * best


def cell(values: dict, col: str, cands, fmt) -> str:
    if not cands:
        return "—"
    return "<br>".join(f"{fmt(values[(col, label)])} ({label})" if col == "other" else fmt(values[(col, label)])
                       for label, _ in cands)


def rank(values: dict, col_labels) -> str:
    mine = values[col_labels[0]]
    everyone = [values[k] for k in col_labels]
    return f"{1 + sum(v < mine for v in everyone)} of {len(everyone)}"


def run(report, noop):
    found, missing = load_libraries()
    for dist, why in missing.items():
        progress(f"  {dist} is not installed, its column is skipped ({why})")
    env = environment(noop, found)

    progress(f"  timing {len(ROWS)} rows, one thread")
    loops = {key: make_loop(stmt, env) for key, stmt in statements(found)}
    ns_by_key = measure(loops)
    progress("  counting instructions under callgrind")
    instr_by_key = callgrind_per_call(Path(__file__), COUNT_N)

    def split(by_key, op):
        return {tuple(k.split("|")[1:]): v for k, v in by_key.items() if k.startswith(op + "|") and "|floor" not in k}

    lines = ["| operation | this project | ft_utils | cereggii | other | project's rank | goal | met |",
             "|---|---:|---:|---:|---|---|---|---|"]
    instr_lines = ["| operation | this project | ft_utils | cereggii | other | floor: no-op method |",
                   "|---|---:|---:|---:|---|---:|"]
    for op, kind, columns in ROWS:
        cols = present(columns, found)
        ns = split(ns_by_key, op)
        keys = [(col, label) for col, cands in cols.items() for label, _ in cands]
        peer_ns = [ns[(col, label)] for col in found if col in cols for label, _ in cols[col]]
        mine = ns[keys[0]]
        goal, met = judge(kind, mine, peer_ns)
        row = [cell(ns, col, cols.get(col), lambda v: f"{v:.1f}") for col in COLUMNS[:3]]
        other = cell(ns, "other", cols.get("other"), lambda v: f"{v:.1f}") if "other" in cols else ""
        lines.append(f"| {op} | {' | '.join(row)} | {other} | {rank(ns, keys)} | {goal} | "
                     f"{'' if met is None else 'yes' if met else 'no'} |")
        if peer_ns and kind:
            best_dist = min((col for col in found if col in cols), key=lambda col: ns[(col, cols[col][0][0])])
            report.add(f"{cols['project'][0][0]} ({op})", mine, f"{best_dist} {cols[best_dist][0][0]}",
                       min(peer_ns), goal, (1 - 1e-9) if kind == "ahead" else NEAR)
        if instr_by_key:
            ins = split(instr_by_key, op)
            row = [cell(ins, col, cols.get(col), lambda v: f"{v:.0f}") for col in COLUMNS[:3]]
            other = cell(ins, "other", cols.get("other"), lambda v: f"{v:.0f}") if "other" in cols else ""
            instr_lines.append(f"| {op} | {' | '.join(row)} | {other} | {instr_by_key[f'{op}|floor']:.0f} |")

    for threads in THREAD_COUNTS:
        progress(f"  {threads} threads on one counter")
        op = f"{threads} threads, one counter, per increment"
        cols = present(THREAD_ROW, found)
        runs = {(col, label): threaded(stmt, env, threads=threads, ops=THREAD_OPS)
                for col, cands in cols.items() for label, stmt in cands}
        ns = measure(runs)
        keys = list(runs)
        peer_ns = [ns[(col, label)] for col in found for label, _ in cols[col]]
        goal, met = judge("ahead", ns[keys[0]], peer_ns)
        row = [cell(ns, col, cols.get(col), lambda v: f"{v:.1f}") for col in COLUMNS[:3]]
        other = cell(ns, "other", cols["other"], lambda v: f"{v:.1f}")
        lines.append(f"| {op} | {' | '.join(row)} | {other} | {rank(ns, keys)} | {goal} | "
                     f"{'' if met is None else 'yes' if met else 'no'} |")
        if peer_ns:
            best_dist = min(found, key=lambda col: ns[(col, cols[col][0][0])])
            report.add(f"AtomicCounter.increment(), {threads} threads on one counter", ns[keys[0]],
                       f"{best_dist} {cols[best_dist][0][0]}, {threads} threads", min(peer_ns), goal, 1 - 1e-9)

    notes = ["", f"ns per call, best of the rounds, every candidate timed in the same process, interleaved "
                 f"round by round. Libraries: {versions(found) or 'none installed'}."]
    for dist, why in missing.items():
        notes.append(f"{dist} cannot be used here ({why}): its column is empty.")
    if instr_by_key:
        notes += ["", "Instructions per call (callgrind, loop overhead included for every candidate):", "",
                  *instr_lines, "",
                  "The floor is a no-op method defined in C with the same arguments (METH_NOARGS, METH_O or "
                  "METH_FASTCALL), whose calls the interpreter specialises. The project's methods are function "
                  "objects of their own that carry `__annotations__` and are reached through the interpreter's "
                  "generic call path; the difference between a row's floor and the project's figure is what "
                  "the call itself costs beyond the work."]
    else:
        notes += ["", "valgrind is not installed: no instruction counts."]
    report.section("Against the atomic-primitive libraries", "\n".join(lines + notes))


if __name__ == "__main__":
    from harness import standalone
    standalone(run, count_inside)
