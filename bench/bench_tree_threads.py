"""FastRedBlackTree shared by several Python threads: total throughput of find_best_fit and of a
remove_ge + insert churn at 1, 4 and 8 threads, against the same work done with bisect on a
sorted list plus a dict behind one threading.Lock; the share of finder results lost to a writer
in a tight loop; and the demo pool's take and return latency."""
import bisect
import contextlib
import io
import random
import sys
import threading
import time

from harness import ROOT, ROUNDS, progress, reads_under_writer

BLOCKS = 10_000
OPS = 10_000
THREADS = (1, 4, 8)


def block_sizes():
    return [64 + (65_600 - 64) * i // (BLOCKS - 1) for i in range(BLOCKS)]


def requests(seed, n=OPS):
    rng = random.Random(seed)
    return [rng.randrange(1, 65_600) for _ in range(n)]


class TreePool:
    def __init__(self):
        from orvane.memory.memory_block import MemoryBlock
        from orvane.memory.spanrest import FastRedBlackTree
        self.t = FastRedBlackTree()
        for s in block_sizes():
            self.t.insert(s, MemoryBlock())

    def find(self, sizes):
        f = self.t.find_best_fit
        for s in sizes:
            f(s)

    def churn(self, sizes):
        remove_ge, insert = self.t.remove_ge, self.t.insert
        for s in sizes:
            size, block = remove_ge(s)
            if block is not None:
                insert(size, block)


class BisectPool:
    """The obvious pure-Python free list: sorted sizes, a dict of blocks per size, one lock."""

    def __init__(self):
        from orvane.memory.memory_block import MemoryBlock
        self.keys = []
        self.blocks = {}
        self.lock = threading.Lock()
        for s in block_sizes():
            self._insert(s, MemoryBlock())

    def _insert(self, size, block):
        chain = self.blocks.get(size)
        if chain is None:
            bisect.insort(self.keys, size)
            self.blocks[size] = [block]
        else:
            chain.append(block)

    def find(self, sizes):
        keys, blocks, lock = self.keys, self.blocks, self.lock
        for s in sizes:
            with lock:
                i = bisect.bisect_left(keys, s)
                _ = blocks[keys[i]][0] if i < len(keys) else None

    def churn(self, sizes):
        keys, blocks, lock = self.keys, self.blocks, self.lock
        for s in sizes:
            with lock:
                i = bisect.bisect_left(keys, s)
                if i == len(keys):
                    continue
                size = keys[i]
                chain = blocks[size]
                block = chain.pop()
                if not chain:
                    del keys[i]
                    del blocks[size]
            with lock:
                self._insert(size, block)


def threaded_ns_per_op(pool, workload, threads):
    """Wall time over all threads' operations, ns per operation (lower is more throughput)."""
    work = getattr(pool, workload)
    # Every thread does OPS operations (some 10 ms and more), so that runs are long against the
    # interpreter's 5 ms switch interval.
    loads = [requests(1000 * threads + k) for k in range(threads)]
    total = sum(len(x) for x in loads)
    barrier = threading.Barrier(threads + 1)

    def run(sizes):
        barrier.wait()
        work(sizes)

    ts = [threading.Thread(target=run, args=(x,)) for x in loads]
    for t in ts:
        t.start()
    barrier.wait()
    start = time.perf_counter_ns()
    for t in ts:
        t.join()
    return (time.perf_counter_ns() - start) / total


def throughput(report):
    pools = {"tree": TreePool(), "bisect": BisectPool()}
    best = {}
    for k in range(ROUNDS):
        progress(f"  round {k + 1}/{ROUNDS}: find and churn, 1/4/8 threads, tree and bisect pool")
        for workload in ("find", "churn"):
            for name, pool in pools.items():
                for n in THREADS:
                    key = (name, workload, n)
                    best[key] = min(best.get(key, float("inf")), threaded_ns_per_op(pool, workload, n))
    def threads_label(n):
        return f"{n} thread" + ("s" if n > 1 else "")

    labels = {"find": "FastRedBlackTree.find_best_fit", "churn": "FastRedBlackTree remove_ge + insert"}
    for workload, label in labels.items():
        single = best[("tree", workload, 1)]
        for n in THREADS[1:]:
            report.add(f"{label}, {threads_label(n)} (total)", best[("tree", workload, n)],
                       "same, 1 thread", single, ">= 0.9x the 1-thread throughput", 1 / 0.9)
        for n in THREADS:
            goal, limit = ("", None)
            if workload == "churn" and n == 4:
                goal, limit = ">= 4x the bisect pool's throughput", 0.25
            report.add(f"{label}, {threads_label(n)} (total)", best[("tree", workload, n)],
                       f"bisect + dict under one Lock, {threads_label(n)}", best[("bisect", workload, n)],
                       goal, limit)


def none_share_under_busy_writer(seconds=1.0):
    """4 finder threads over 10,000 blocks that are never removed, while a writer loops on
    insert + remove_ge of a size of its own without pause. Every request has an answer, so a None
    is a search that gave up."""
    pool = TreePool()
    from orvane.memory.memory_block import MemoryBlock
    block = MemoryBlock()

    def write_once():
        pool.t.insert(30_001, block)
        pool.t.remove_ge(30_001)

    return reads_under_writer(pool.t.find_best_fit, [requests(k) for k in range(4)], write_once, seconds)


def demo_pool_latency(threads=4, operations=20_000):
    sys.path.insert(0, str(ROOT / "demo"))
    import run_demo
    with contextlib.redirect_stdout(io.StringIO()):
        take, give = run_demo.run_pool(threads, operations, 1, run_demo.Checks())
    return take["mean"], give["mean"]


def run(report, noop):
    throughput(report)
    progress("  finders under a busy writer, then the demo pool's latency")
    reads, share = none_share_under_busy_writer()
    met = "met" if share < 0.01 else "MISSED"
    report.note(f"FastRedBlackTree.find_best_fit from 4 threads while a writer loops on insert + remove_ge "
                f"of another size without pause: {reads:,.0f} reads/s, {share:.2%} None (goal < 1%: {met}).")
    take, give = demo_pool_latency()
    met = "met" if max(take, give) <= 3000 else "MISSED"
    report.note(f"Demo pool, 4 threads x 20,000 cycles: mean take latency {take / 1000:.2f} us, mean return "
                f"latency {give / 1000:.2f} us (goal <= 3 us: {met}).")
