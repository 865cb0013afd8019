"""The main job: the five native modules working together as the product's own code uses them.

1. A memory pool simulation: worker threads take and return blocks of varied sizes. The pool
   keeps its free blocks in a FastRedBlackTree (best fit by remove_ge, returned blocks inserted
   again), records every event in LockFreeStatistics, and measures latencies with
   PerformanceTimer into a CounterAggregator.
2. A workload analysis of real Python source (the running interpreter's standard library unless
   a directory is given): every file is scored and classified into a workload pattern code.
3. GPU memory planning for a table of array shapes against a chosen device size.

Exits with status 1 when any consistency check fails, and with status 2 when --source is not a
directory holding Python files.
"""
from __future__ import annotations

import argparse
import random
import sys
import sysconfig
import threading
from collections import Counter, defaultdict
from pathlib import Path

from orvane.gpu import vramwise
from orvane.memory.memory_block import MemoryBlock
from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import LockFreeStatistics, PerformanceTimer
from orvane.monitoring.tallyhub import CounterAggregator
from orvane.plugins.analyzer import tasksift

PATTERN_NAMES = {0: "MIXED", 1: "CPU_INTENSIVE", 2: "MEMORY_INTENSIVE", 3: "PARALLEL_FRIENDLY",
                 4: "SEQUENTIAL", 5: "GPU_SUITABLE", 6: "GPU_COMPUTE_INTENSIVE", 7: "GPU_MEMORY_BOUND",
                 8: "NUMPY_VECTORIZED", 9: "NUMPY_LINALG", 10: "PANDAS_DATAFRAME", 11: "PANDAS_GROUPBY",
                 12: "SKLEARN_TRAINING", 13: "SKLEARN_INFERENCE"}
TAKE_LATENCY, RETURN_LATENCY = 0, 1
SIZE_CLASSES = [64, 128, 256, 512, 1024, 4096, 16384, 65536]


class Checks:
    def __init__(self):
        self.failed = []

    def expect(self, ok: bool, what: str):
        print(f"    [{'ok' if ok else 'FAILED'}] {what}")
        if not ok:
            self.failed.append(what)


def human(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if abs(n) < 1024 or unit == "TiB":
            return f"{n:,.1f} {unit}" if unit != "B" else f"{int(n):,} B"
        n /= 1024
    return str(n)


# --- 1. memory pool ---------------------------------------------------------------------------

class Pool:
    """A free list of blocks by size: best fit from the tree, new blocks when none fits."""

    def __init__(self):
        self.free = FastRedBlackTree(sample_rate=10)
        self.stats = LockFreeStatistics()
        self.latency = CounterAggregator(2)
        self.created = 0
        self.created_lock = threading.Lock()

    def take(self, size: int):
        timer = PerformanceTimer()
        timer.start()
        found_size, block = self.free.remove_ge(size)
        bucketed = block is not None
        if block is None:
            block = MemoryBlock()
            block.size = found_size = size
            with self.created_lock:
                self.created += 1
        elapsed = timer.elapsed_ns()
        self.stats.record_allocation(found_size, bucketed, found_size - size, elapsed)
        self.latency.update(TAKE_LATENCY, elapsed)
        return block

    def give_back(self, block):
        timer = PerformanceTimer()
        timer.start()
        self.free.insert(block.size, block)
        elapsed = timer.elapsed_ns()
        self.stats.record_deallocation(block.size, elapsed)
        self.latency.update(RETURN_LATENCY, elapsed)


def run_pool(threads: int, operations: int, seed: int, checks: Checks):
    print(f"\n1. Memory pool: {threads} threads x {operations:,} take/return cycles")
    pool = Pool()
    errors = []

    def worker(index: int):
        rng = random.Random(seed + index)
        held = []
        try:
            for _ in range(operations):
                if held and (len(held) > 16 or rng.random() < 0.45):
                    pool.give_back(held.pop(rng.randrange(len(held))))
                else:
                    size = rng.choice(SIZE_CLASSES) - rng.randrange(0, 48)
                    block = pool.take(size)
                    if block.size < size:
                        errors.append(f"block of {block.size} bytes handed out for {size}")
                    held.append(block)
            for block in held:
                pool.give_back(block)
        except Exception as e:  # reported as a failed check below
            errors.append(repr(e))

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    snap = pool.stats.get_snapshot()
    tree_stats = pool.free.get_stats()
    take, give = pool.latency.get_stats(TAKE_LATENCY), pool.latency.get_stats(RETURN_LATENCY)
    dist = pool.free.get_size_distribution()
    print(f"    blocks created: {pool.created:,}; free blocks in the tree: {len(pool.free):,} "
          f"over {len(dist)} sizes, tree height {tree_stats['height']}")
    print(f"    allocations {snap['total_allocations']:,} ({snap['bucketed_allocation_ratio']} reused), "
          f"deallocations {snap['total_deallocations']:,}, peak live {snap['peak_allocations']:,} blocks / "
          f"{human(snap['peak_bytes_allocated'])}, padding {human(snap['alignment_padding_bytes'])}")
    print(f"    take latency   mean {take['mean']:8.0f} ns  std {take['std']:8.0f}  "
          f"min {take['min']:6.0f}  max {take['max']:10.0f}  (n={take['count']:,})")
    print(f"    return latency mean {give['mean']:8.0f} ns  std {give['std']:8.0f}  "
          f"min {give['min']:6.0f}  max {give['max']:10.0f}  (n={give['count']:,})")
    checks.expect(not errors, f"every handed-out block is large enough ({len(errors)} problems)")
    checks.expect(len(pool.free) == pool.created, "every block created is back in the free tree")
    checks.expect(sum(dist.values()) == len(pool.free), "size distribution adds up to the block count")
    checks.expect(snap["total_allocations"] == snap["total_deallocations"] and snap["current_allocations"] == 0,
                  "allocations and deallocations balance")
    checks.expect(snap["bytes_allocated"] == 0, "no bytes left allocated")
    checks.expect(snap["bucketed_allocations"] + snap["fallback_allocations"] == snap["total_allocations"],
                  "reused plus newly created blocks equal all allocations")
    checks.expect(snap["fallback_allocations"] == pool.created, "new blocks are exactly the fallback allocations")
    checks.expect(take["count"] == snap["total_allocations"] and give["count"] == snap["total_deallocations"],
                  "every event has a latency sample")
    checks.expect(tree_stats["total_insertions"] - tree_stats["total_deletions"] == len(pool.free),
                  "tree statistics agree with its contents")
    return take, give


# --- 2. workload analysis ---------------------------------------------------------------------

def classify(code: str, name: str) -> int:
    cpu, mem, par, gpu_op, large, embarrassing, sequential = tasksift.score_indicators(code, name)
    n_cpu, n_mem, n_par, n_gpu, n_large = tasksift.normalize_scores(cpu, mem, par, gpu_op, large)
    numpy_s, pandas_s, sklearn_s = tasksift.score_framework_patterns(code)
    numpy_s = max(numpy_s, tasksift.quick_framework_score(code, "numpy"))
    suitability = tasksift.calculate_gpu_suitability(n_gpu, n_large, n_cpu, True, "8.6")
    potential = tasksift.calculate_parallelization_potential(n_par, embarrassing, sequential, 0.0)
    return tasksift.determine_workload_pattern(
        n_cpu, n_mem, potential, suitability, n_gpu, numpy_s, pandas_s, sklearn_s, sequential,
        embarrassing, 0.6, 0.6, 0.7, 0.5, 0.5, 0.5, True)


def python_files(source: Path) -> list[Path]:
    return sorted(p for p in source.rglob("*.py") if p.is_file())


def run_analysis(source: Path, files: list[Path], max_files: int, checks: Checks):
    if max_files:
        files = files[:max_files]
    print(f"\n2. Workload analysis of {len(files):,} Python files under {source}")
    patterns = Counter()
    examples = defaultdict(list)
    total_bytes = 0
    for i, path in enumerate(files, 1):
        try:
            code = path.read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        total_bytes += len(code)
        code_id = classify(code, path.stem)
        patterns[code_id] += 1
        if len(examples[code_id]) < 3:
            examples[code_id].append(str(path.relative_to(source)))
        if sys.stdout.isatty():
            if i % 25 == 0 or i == len(files):
                print(f"\r    scored {i:,}/{len(files):,} files ({human(total_bytes)})", end="", flush=True)
        elif i == len(files) or i % max(1, len(files) // 4) == 0:
            print(f"    scored {i:,}/{len(files):,} files ({human(total_bytes)})", flush=True)
    if sys.stdout.isatty():
        print()
    print(f"    {'code':>4}  {'pattern':<22} {'files':>6}  examples")
    for code_id, count in sorted(patterns.items()):
        print(f"    {code_id:>4}  {PATTERN_NAMES[code_id]:<22} {count:>6}  {', '.join(examples[code_id])}")
    checks.expect(sum(patterns.values()) == len(files), "every file was classified")
    checks.expect(all(c in PATTERN_NAMES and c not in (9, 11, 13) for c in patterns),
                  "only pattern codes the classifier produces")


# --- 3. GPU memory planning -------------------------------------------------------------------

SHAPES = [("embedding table", (50_000, 1024), 4, "zeros"), ("image batch", (256, 3, 224, 224), 4, "random.randn"),
          ("noise field", (60_000, 32_768), 4, "random.randn"),
          ("covariance", (40_000, 40_000), 8, "matmul"), ("token ids", (4096, 8192), 8, "arange"),
          ("volume", (2048, 2048, 512), 2, "fft"), ("tiny", (10,), 8, "ones")]


def run_planning(device_gb: float, used_gb: float, checks: Checks):
    total = int(device_gb * 2**30)
    used = int(min(used_gb, device_gb) * 2**30)
    pressure = vramwise.calculate_memory_pressure(used, total)
    headroom = vramwise.recommend_headroom(pressure)
    available = total - used
    safe = vramwise.calculate_safe_limit(available, headroom)
    print(f"\n3. GPU memory planning: device {human(total)}, {human(used)} in use -> pressure {pressure:.2f}, "
          f"recommended headroom {headroom:.2f}, safe limit {human(safe)}")
    print(f"    {'array':<16} {'shape':<22} {'estimate':>12}  {'decision':<46} {'chunks':>6} {'suit.':>5}")
    for label, shape, itemsize, op in SHAPES:
        estimate = vramwise.estimate_allocation_bytes(shape, itemsize, 1.1)
        chunkable = vramwise.is_chunkable_operation(op)
        code, chunk_size, count, message = vramwise.decide_allocation_strategy(estimate, available, headroom, chunkable)
        shapes = vramwise.compute_chunk_shapes(shape, itemsize, chunk_size) if code == 1 else [shape]
        score = vramwise.score_gpu_suitability(estimate, op, available, headroom)
        print(f"    {label:<16} {str(shape):<22} {human(estimate):>12}  {message:<46} {len(shapes):>6} {score:>5.2f}")
        rows = sum(s[0] for s in shapes) if shape else 1
        checks.expect(rows == shape[0], f"{label}: chunk rows add up to {shape[0]:,}")
        if code == 1:
            checks.expect(count == vramwise.calculate_optimal_chunks(estimate, available, headroom, 1, 2**31 - 1),
                          f"{label}: pass count agrees with calculate_optimal_chunks")
    print(f"    'CUDA out of memory' recognised as OOM: "
          f"{vramwise.is_oom_error('CUDA out of memory. Tried to allocate 2.00 GiB', 'RuntimeError')}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4, help="pool worker threads (default 4)")
    parser.add_argument("--operations", type=int, default=20_000, help="take/return cycles per thread")
    parser.add_argument("--source", type=Path, default=Path(sysconfig.get_paths()["stdlib"]),
                        help="directory of Python source to analyse (default: the standard library)")
    parser.add_argument("--max-files", type=int, default=0, help="analyse at most this many files (0: all)")
    parser.add_argument("--device-gb", type=float, default=16.0, help="GPU memory size in GiB")
    parser.add_argument("--used-gb", type=float, default=6.0, help="GPU memory already in use in GiB")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    # Checked before the pool runs: an empty analysis would otherwise pass every check.
    if not args.source.is_dir():
        parser.error(f"--source {args.source}: no such directory")
    files = python_files(args.source)
    if not files:
        parser.error(f"--source {args.source}: holds no Python file (*.py)")

    checks = Checks()
    run_pool(args.threads, args.operations, args.seed, checks)
    run_analysis(args.source, files, args.max_files, checks)
    run_planning(args.device_gb, args.used_gb, checks)
    if checks.failed:
        print(f"\n{len(checks.failed)} consistency check(s) FAILED")
        return 1
    print("\nAll consistency checks passed.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
