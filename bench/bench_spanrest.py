"""FastRedBlackTree against sortedcontainers.SortedKeyList and a bisect-managed list, at several
numbers of distinct sizes (each writer alone, and the pool's churn: remove_ge, then insert of
what it returned), plus concurrent read throughput."""
import bisect
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import (ROOT, ROUNDS, build_noop, callgrind_per_call, count_loops, progress,  # noqa: E402
                     reads_under_writer)

BATCH = 2000


def best_of(fn, rounds=ROUNDS):
    best = float("inf")
    for _ in range(rounds):
        best = min(best, fn())
    return best


class TreeCase:
    name = "FastRedBlackTree"

    def __init__(self, sizes):
        from orvane.memory.spanrest import FastRedBlackTree
        self.t = FastRedBlackTree()
        for s in sizes:
            self.t.insert(s, s)

    def insert(self, batch):
        ins = self.t.insert
        t0 = time.perf_counter_ns()
        for s in batch:
            ins(s, s)
        return time.perf_counter_ns() - t0

    def find(self, batch):
        f = self.t.find_best_fit
        t0 = time.perf_counter_ns()
        for s in batch:
            f(s)
        return time.perf_counter_ns() - t0

    def remove_ge(self, batch):
        r = self.t.remove_ge
        t0 = time.perf_counter_ns()
        for s in batch:
            r(s)
        return time.perf_counter_ns() - t0

    def churn(self, batch):
        r, ins = self.t.remove_ge, self.t.insert
        t0 = time.perf_counter_ns()
        for s in batch:
            size, block = r(s)
            if block is not None:
                ins(size, block)
        return time.perf_counter_ns() - t0

    def delete(self, batch):
        d = self.t.delete
        t0 = time.perf_counter_ns()
        for s in batch:
            d(s, s)
        return time.perf_counter_ns() - t0


class SortedKeyListCase:
    name = "SortedKeyList"

    def __init__(self, sizes):
        from sortedcontainers import SortedKeyList
        self.l = SortedKeyList(((s, s) for s in sizes), key=lambda item: item[0])

    def insert(self, batch):
        add = self.l.add
        t0 = time.perf_counter_ns()
        for s in batch:
            add((s, s))
        return time.perf_counter_ns() - t0

    def find(self, batch):
        lst, bk = self.l, self.l.bisect_key_left
        n = len(lst)
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bk(s)
            _ = lst[i] if i < n else None
        return time.perf_counter_ns() - t0

    def remove_ge(self, batch):
        lst, bk = self.l, self.l.bisect_key_left
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bk(s)
            if i < len(lst):
                lst.pop(i)
        return time.perf_counter_ns() - t0

    def churn(self, batch):
        lst, bk, add = self.l, self.l.bisect_key_left, self.l.add
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bk(s)
            if i < len(lst):
                add(lst.pop(i))
        return time.perf_counter_ns() - t0

    def delete(self, batch):
        rm = self.l.discard
        t0 = time.perf_counter_ns()
        for s in batch:
            rm((s, s))
        return time.perf_counter_ns() - t0


class BisectListCase:
    name = "bisect on a list"
    # Each insertion or removal moves half the list: at a million sizes that is some 0.3 ms a
    # call, as steady as memory moves are, so a short batch gives the same figure in far less time.
    LONG_LIST = 200_000
    SHORT_BATCH = 200

    def __init__(self, sizes):
        self.keys = sorted(sizes)
        self.vals = list(self.keys)

    def insert(self, batch):
        keys, vals = self.keys, self.vals
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bisect.bisect_left(keys, s)
            keys.insert(i, s)
            vals.insert(i, s)
        return time.perf_counter_ns() - t0

    def find(self, batch):
        keys, vals = self.keys, self.vals
        n = len(keys)
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bisect.bisect_left(keys, s)
            _ = vals[i] if i < n else None
        return time.perf_counter_ns() - t0

    def remove_ge(self, batch):
        keys, vals = self.keys, self.vals
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bisect.bisect_left(keys, s)
            if i < len(keys):
                del keys[i]
                del vals[i]
        return time.perf_counter_ns() - t0

    def churn(self, batch):
        keys, vals = self.keys, self.vals
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bisect.bisect_left(keys, s)
            if i < len(keys):
                size, block = keys.pop(i), vals.pop(i)
                j = bisect.bisect_left(keys, size)
                keys.insert(j, size)
                vals.insert(j, block)
        return time.perf_counter_ns() - t0

    def delete(self, batch):
        keys, vals = self.keys, self.vals
        t0 = time.perf_counter_ns()
        for s in batch:
            i = bisect.bisect_left(keys, s)
            if i < len(keys) and keys[i] == s and vals[i] == s:
                del keys[i]
                del vals[i]
        return time.perf_counter_ns() - t0


# (operation, number of sizes, peer) -> (goal, the ratio tree / peer that meets it).
GOALS = {
    ("insert", 10**3, "bisect"): ("<= 1x bisect on a list", 1.0),
    ("insert", 10**5, "SortedKeyList"): ("<= 0.33x SortedKeyList", 0.33),
    ("insert", 10**6, "SortedKeyList"): ("<= 0.33x SortedKeyList", 0.33),
    ("find_best_fit", 10**5, "SortedKeyList"): ("<= 0.5x SortedKeyList", 0.5),
    ("remove_ge", 10**5, "SortedKeyList"): ("<= 0.5x SortedKeyList", 0.5),
    ("remove_ge + insert", 10**5, "SortedKeyList"): ("<= 0.25x SortedKeyList", 0.25),
}


def measure_size(n, rng):
    sizes = rng.sample(range(0, 4 * n, 2), n)  # even sizes; the batches use fresh odd ones
    cases = [TreeCase(sizes), SortedKeyListCase(sizes), BisectListCase(sizes)]
    results = {c.name: {} for c in cases}
    for _ in range(ROUNDS):
        full_batch = [rng.randrange(0, 4 * n) | 1 for _ in range(BATCH)]
        full_batch = list(dict.fromkeys(full_batch))
        for c in cases:  # interleaved: insert, find, remove_ge, then insert + delete
            r = results[c.name]
            if isinstance(c, BisectListCase) and n >= c.LONG_LIST:
                batch = full_batch[:c.SHORT_BATCH]
            else:
                batch = full_batch
            r["insert"] = min(r.get("insert", float("inf")), c.insert(batch) / len(batch))
            r["find_best_fit"] = min(r.get("find_best_fit", float("inf")), c.find(batch) / len(batch))
            r["remove_ge"] = min(r.get("remove_ge", float("inf")), c.remove_ge(batch) / len(batch))
            c.insert(batch)
            r["delete"] = min(r.get("delete", float("inf")), c.delete(batch) / len(batch))
            r["remove_ge + insert"] = min(r.get("remove_ge + insert", float("inf")), c.churn(batch) / len(batch))
    return results


def python_read_throughput(seconds=1.0, writer_pause=0.0005):
    """4 Python reader threads and 1 writer thread that changes the tree about every half
    millisecond. Returns (reads per second, share of reads that gave up): every request below the
    largest size has an answer, so a None result means the finder gave up after its retries."""
    from orvane.memory.spanrest import FastRedBlackTree
    t = FastRedBlackTree()
    for s in range(0, 20002, 2):
        t.insert(s, s)
    step = {"k": 1}

    def write_once():
        k = step["k"]
        t.insert(k, k)
        t.remove_ge(k)
        step["k"] = (k + 2) % 20000
        time.sleep(writer_pause)

    requests = [[(i * 4 + r) % 20000 for i in range(5000)] for r in range(4)]
    return reads_under_writer(t.find_best_fit, requests, write_once, seconds)


def native_read_probe():
    """Builds and runs the C++ probe: 4 walker threads and 1 writer on the core, a mutex standing
    for the interpreter lock. Returns its output line."""
    out = ROOT / "build" / "bench" / "tree_readers_probe"
    out.parent.mkdir(parents=True, exist_ok=True)
    src = ROOT / "bench" / "tree_readers_probe.cpp"
    core = ROOT / "src" / "orvane" / "memory" / "spanrest" / "free_block_tree.cpp"
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", f"-I{ROOT / 'src'}", str(src), str(core),
                    "-o", str(out)], check=True)
    return subprocess.run([str(out)], check=True, capture_output=True, text=True).stdout.strip()


# --- instruction counts -------------------------------------------------------------------
# The writers' instructions per operation under callgrind, which the load of a shared machine
# does not disturb (cache misses, which grow with the number of sizes, are not in them).

COUNT_N = 500
COUNT_SIZES = (10**3, 10**5)


def count_statements():
    """(key, statement) per writer row, number of sizes and structure. `k` is a size that none of
    them holds, `rq` an endless cycle of requests that each structure can answer. The bisect list
    is left out: valgrind counts a memory move's every step as an instruction, which the
    processor's block moves are not."""
    rows = {
        "insert + delete of a new size": {
            "FastRedBlackTree": "t.insert(k, b); t.delete(k, b)",
            "SortedKeyList": "l.add((k, b)); l.discard((k, b))"},
        "remove_ge + insert": {
            "FastRedBlackTree": "sz, blk = t.remove_ge(next(rq)); t.insert(sz, blk)",
            "SortedKeyList": "l.add(l.pop(bk(next(rq))))"},
        "find_best_fit": {
            "FastRedBlackTree": "t.find_best_fit(next(rq))",
            "SortedKeyList": "l.__getitem__(bk(next(rq)))"},
    }
    return [(f"{op}|{n}|{name}", stmt.replace("t.", f"t{n}.").replace("l.", f"l{n}.")
             .replace("(rq)", f"(rq{n})")
             .replace("bk(", f"bk{n}("))
            for op, by_name in rows.items() for n in COUNT_SIZES for name, stmt in by_name.items()]


def count_inside(out_dir: Path):
    """Runs inside callgrind (see harness.count_loops)."""
    import itertools

    from sortedcontainers import SortedKeyList

    from orvane.memory.spanrest import FastRedBlackTree
    noop = build_noop()
    rng = random.Random(7)
    env = {"b": object(), "k": 1}
    for n in COUNT_SIZES:
        sizes = rng.sample(range(2, 4 * n, 2), n)  # even sizes: k = 1 is new to every structure
        t = FastRedBlackTree()
        for size in sizes:
            t.insert(size, size)
        skl = SortedKeyList(((size, size) for size in sizes), key=lambda item: item[0])
        requests = itertools.cycle([rng.randrange(max(sizes)) for _ in range(997)])
        env.update({f"t{n}": t, f"l{n}": skl, f"bk{n}": skl.bisect_key_left, f"rq{n}": requests})
    count_loops(noop, env, count_statements(), COUNT_N)


# The same loops at commit 799b769, before the statistics were counted natively and insert
# could skip write_lock (CPython 3.12, PYTHONHASHSEED=0), with the goals set against them.
BEFORE_NATIVE_STATISTICS = {
    ("insert + delete of a new size", 10**3): (6464, 0.6),
    ("remove_ge + insert", 10**3): (6607, 0.65),
    ("find_best_fit", 10**3): (1544, 0.75),
}


def instruction_table() -> str | None:
    counts = callgrind_per_call(Path(__file__), COUNT_N)
    if counts is None:
        return None
    names = ("FastRedBlackTree", "SortedKeyList")
    lines = ["| instructions per operation | FastRedBlackTree | SortedKeyList | tree / SortedKeyList "
             "| tree at 799b769 | now / 799b769 | goal |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for key, _ in count_statements():
        op, n, name = key.split("|")
        if name != names[0]:
            continue
        c = [counts.get(f"{op}|{n}|{x}") for x in names]
        if None in c:
            continue
        row = f"| {op}, n={int(n):,} | {c[0]:.0f} | {c[1]:.0f} | {c[0] / c[1]:.2f} |"
        before = BEFORE_NATIVE_STATISTICS.get((op, int(n)))
        if before is None or sys.version_info[:2] != (3, 12):
            row += " | | |"
        else:
            ratio = c[0] / before[0]
            row += f" {before[0]:,} | {ratio:.2f} | <= {before[1]}x: {'met' if ratio <= before[1] else 'MISSED'} |"
        lines.append(row)
    return "\n".join(lines)


def run(report, noop):
    rng = random.Random(42)
    counts = [10**3, 10**4, 10**5] + ([10**6] if os.environ.get("BENCH_SKIP_MILLION") != "1" else [])
    for n in counts:
        progress(f"  {n:,} sizes: tree, SortedKeyList and bisect, {ROUNDS} rounds")
        results = measure_size(n, rng)
        tree = results["FastRedBlackTree"]
        for op in ("insert", "find_best_fit", "remove_ge", "delete", "remove_ge + insert"):
            goal, limit = GOALS.get((op, n, "SortedKeyList"), ("", None))
            label = f"FastRedBlackTree {op}" if " " in op else f"FastRedBlackTree.{op}"
            report.add(f"{label}, n={n:,}", tree[op], "SortedKeyList",
                       results["SortedKeyList"][op], goal, limit)
            goal, limit = GOALS.get((op, n, "bisect"), ("", None))
            report.add(f"{label}, n={n:,}", tree[op], "bisect on a list",
                       results["bisect on a list"][op], goal, limit)
    progress("  reads under a writer: Python threads, then the native probe")
    reads, gave_up = python_read_throughput()
    report.note(f"FastRedBlackTree.find_best_fit from 4 Python threads while 1 writer thread changes the tree "
                f"every 0.5 ms: {reads:,.0f} reads/s in total, {gave_up:.1%} of reads gave up after their retries "
                f"(the interpreter lock serialises the Python side).")
    report.note("Native core, 4 walker threads and 1 writer (a mutex stands for the interpreter lock): "
                + native_read_probe())
    progress("  the writers' instructions under callgrind")
    table = instruction_table()
    if table is not None:
        report.section("Tree writers: instructions per operation (callgrind)", table +
                       "\n\nLoop overhead included for every candidate; a new size is inserted and deleted "
                       "again so that the structure keeps its size. Memory stalls, which grow with the number "
                       "of sizes, are not instructions: the ns rows above carry them. The bisect list is not "
                       "counted: valgrind counts every step of a memory move, which the processor does in "
                       "blocks.")


# --- the chart: ns per operation against the number of sizes --------------------------------
# Drawn from the tree's rows of a results table (bench/results.md), so that it shows exactly the
# figures of the table it stands beside.

CHART = ROOT / "docs" / "tree-scaling.png"
OPERATIONS = ("insert", "find_best_fit", "remove_ge", "delete", "remove_ge + insert")
STRUCTURES = {"FastRedBlackTree": "#1f6fb4", "SortedKeyList": "#e07b00", "bisect on a list": "#7f7f7f"}
TREE_ROW = re.compile(r"^\| FastRedBlackTree[. ](?P<op>[^,|]+), n=(?P<n>[\d,]+) \| (?P<ns>[\d.]+) \| "
                      r"(?P<peer>[^|]+?) \| (?P<peer_ns>[\d.]+) \|", re.M)


def scaling_rows(results: str) -> dict[str, dict[str, dict[int, float]]]:
    """operation -> structure -> number of sizes -> ns/op, from the tree's rows of a results table."""
    data = {op: {name: {} for name in STRUCTURES} for op in OPERATIONS}
    for m in TREE_ROW.finditer(results):
        if m["op"] in data and m["peer"] in STRUCTURES:
            n = int(m["n"].replace(",", ""))
            data[m["op"]]["FastRedBlackTree"][n] = float(m["ns"])
            data[m["op"]][m["peer"]][n] = float(m["peer_ns"])
    if not any(data[op]["FastRedBlackTree"] for op in OPERATIONS):
        raise ValueError("no FastRedBlackTree rows in the results table")
    return data


def write_scaling_chart(results: Path, out: Path = CHART) -> None:
    """One panel per writer or finder: ns per operation (log) against the number of sizes (log)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    text = results.read_text()
    data = scaling_rows(text)
    run = re.search(r"^Machine: (.*)$", text, re.M)
    fig, axes = plt.subplots(1, len(OPERATIONS), figsize=(15, 3.9), sharey=True)
    for ax, op in zip(axes, OPERATIONS):
        for name, color in STRUCTURES.items():
            points = sorted(data[op][name].items())
            if points:
                ax.plot(*zip(*points), marker="o", color=color, label=name,
                        linewidth=2.2 if name == "FastRedBlackTree" else 1.4)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(op, fontsize=10)
        ax.set_xlabel("number of sizes")
        ax.grid(True, which="major", linewidth=0.5, alpha=0.5)
    axes[0].set_ylabel("ns per operation (lower is faster)")
    axes[0].legend(fontsize=8, loc="upper left")
    source = results.resolve().relative_to(ROOT) if results.resolve().is_relative_to(ROOT) else results.name
    fig.suptitle(f"FastRedBlackTree against its peers, {source}"
                 + (f" ({run[1]})" if run else ""), fontsize=10)
    fig.tight_layout()
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--count":
        count_inside(Path(sys.argv[2]))
    elif len(sys.argv) >= 2 and sys.argv[1] == "--chart":
        # The chart again from a results table (default bench/results.md), without measuring.
        write_scaling_chart(Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "bench" / "results.md")
