"""Side-by-side timing: every candidate of a row is measured in the same process, interleaved
round by round, and the best round is kept (the least disturbed by other load)."""
from __future__ import annotations

import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
TARGET_SECONDS = float(os.environ.get("BENCH_ROUND_SECONDS", "0.02"))
_STARTED = time.monotonic()


def progress(text: str) -> None:
    """One line on stderr with the time since the bench started, so that a long run shows where
    it is (stdout stays the table)."""
    elapsed = time.monotonic() - _STARTED
    print(f"[{int(elapsed) // 60:2d}:{int(elapsed) % 60:02d}] {text}", file=sys.stderr, flush=True)


def build_noop():
    """Compiles the no-op extension into build/bench and imports it."""
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / ("_noop" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = ROOT / "bench" / "noop" / "noop.c"
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["gcc", "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
                        str(source), "-o", str(target)], check=True)
    sys.path.insert(0, str(out_dir))
    import _noop
    return _noop


def build_peers():
    """Translates the Cython twins in bench/peers with Cython's default directives, compiles them
    with the optimisation level of the project's own release build and puts them on sys.path."""
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    cython = Path(sys.executable).parent / "cython"
    include = sysconfig.get_paths()["include"]
    for pyx in sorted((ROOT / "bench" / "peers").glob("*.pyx")):
        target = out_dir / (pyx.stem + sysconfig.get_config_var("EXT_SUFFIX"))
        if target.exists() and target.stat().st_mtime >= pyx.stat().st_mtime:
            continue
        c_file = out_dir / (pyx.stem + ".c")
        subprocess.run([str(cython), "-3", str(pyx), "-o", str(c_file)], check=True)
        subprocess.run(["gcc", "-O3", "-DNDEBUG", "-shared", "-fPIC", f"-I{include}", str(c_file),
                        "-o", str(target)], check=True)
    if str(out_dir) not in sys.path:
        sys.path.insert(0, str(out_dir))


def _loop(fn, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        fn()
    return time.perf_counter_ns() - start


def make_loop(stmt: str, setup: dict, n_hint: int | None = None):
    """Compiles `stmt` into an unrolled loop body; returns f(n) -> elapsed ns for n ops."""
    unroll = 10
    body = "\n".join("        " + stmt for _ in range(unroll))
    src = f"def run(n):\n    _t = _perf()\n    for _ in range(n // {unroll}):\n{body}\n    return _perf() - _t\n"
    ns = dict(setup)
    ns["_perf"] = time.perf_counter_ns
    exec(src, ns)
    return ns["run"]


def calibrate(run, target: float = TARGET_SECONDS) -> int:
    if getattr(run, "fixed_work", False):
        return 1  # its work does not depend on n
    # From one unrolled pass up: a call of milliseconds needs no more to fill a round.
    n = 10
    while True:
        elapsed = run(n)
        if elapsed > target * 1e9 or n >= 10_000_000:
            return n
        n *= 4


def measure(candidates: dict[str, object], rounds: int = ROUNDS,
            target: float = TARGET_SECONDS) -> dict[str, float]:
    """candidates: label -> run(n) callable returning elapsed ns. Returns best ns/op each, over
    `rounds` rounds of about `target` seconds per candidate."""
    sizes = {k: calibrate(run, target) for k, run in candidates.items()}
    best = {k: float("inf") for k in candidates}
    for _ in range(rounds):
        for k, run in candidates.items():
            n = sizes[k]
            best[k] = min(best[k], run(n) / n)
    return best


def count_loops(noop, env: dict, statements, n: int) -> None:
    """Runs inside callgrind: for each (key, statement), loops of n and 2n calls, each dumped on
    its own; the difference divided by n is the cost of one call (loop overhead included, as for
    every candidate)."""
    noop.callgrind_start()
    for key, stmt in statements:
        run = make_loop(stmt, env)
        for _ in range(3):  # let the interpreter specialise the loop first
            run(max(10, n // 10))
        for count in (n, 2 * n):
            noop.callgrind_zero()
            run(count)
            noop.callgrind_dump(f"{count}|{key}")


def callgrind_per_call(script: Path, n: int) -> dict[str, float] | None:
    """Runs `python script --count DIR` under callgrind (the script calls count_loops there) and
    returns instructions per call by key, or None when valgrind is not installed or
    BENCH_CALLGRIND=0."""
    valgrind = shutil.which("valgrind")
    if valgrind is None or os.environ.get("BENCH_CALLGRIND", "1") == "0":
        return None
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp)
        subprocess.run([valgrind, "--tool=callgrind", "--instr-atstart=no", "--collect-jumps=no",
                        f"--callgrind-out-file={out}/cg.out", sys.executable, str(script), "--count", str(out)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        totals: dict[str, dict[int, int]] = {}
        for dump in out.glob("cg.out*"):
            text = dump.read_text(errors="replace")
            trigger = re.search(r"^desc: Trigger: Client Request: (\d+)\|(.*)$", text, re.M)
            summary = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
            if trigger and summary:
                totals.setdefault(trigger.group(2), {})[int(trigger.group(1))] = int(summary.group(1))
    return {key: (by_n[2 * n] - by_n[n]) / n for key, by_n in totals.items() if len(by_n) == 2}


def threaded(stmt: str, setup: dict, threads: int = 8, ops: int = 20_000):
    """run(n) for `threads` threads doing `ops` each; n is ignored (ns per op over all ops)."""
    single = make_loop(stmt, setup)

    def run(_n=None):
        barrier = threading.Barrier(threads + 1)

        def work():
            barrier.wait()
            single(ops)

        ts = [threading.Thread(target=work) for _ in range(threads)]
        for t in ts:
            t.start()
        start = time.perf_counter_ns()
        barrier.wait()
        for t in ts:
            t.join()
        return (time.perf_counter_ns() - start)

    total = threads * ops

    def per_op(n):
        return run() * n / total

    per_op.fixed_work = True
    return per_op


def reads_under_writer(find, request_lists, write_once, seconds=1.0):
    """One reader thread per list of requests calls `find` on them in a loop while one writer
    thread calls `write_once` in a loop, for `seconds`. Returns (finds per second, share of finds
    that returned None)."""
    stop = threading.Event()
    reads, nones = [0] * len(request_lists), [0] * len(request_lists)

    def reader(k):
        sizes = request_lists[k]
        n = missed = 0
        while not stop.is_set():
            if find(sizes[n % len(sizes)]) is None:
                missed += 1
            n += 1
        reads[k], nones[k] = n, missed

    def writer():
        while not stop.is_set():
            write_once()

    ts = [threading.Thread(target=reader, args=(k,)) for k in range(len(request_lists))]
    ts.append(threading.Thread(target=writer))
    for t in ts:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in ts:
        t.join()
    return sum(reads) / seconds, sum(nones) / max(1, sum(reads))


@dataclass
class Row:
    operation: str
    ns: float
    peer: str
    peer_ns: float
    goal: str
    met: bool | None

    @property
    def ratio(self) -> float:
        return self.ns / self.peer_ns if self.peer_ns else float("nan")


@dataclass
class Report:
    rows: list[Row] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    sections: list[tuple[str, str]] = field(default_factory=list)

    def section(self, title: str, markdown: str):
        """A table of its own, printed after the main table."""
        self.sections.append((title, markdown))

    def note(self, text: str):
        """A measured figure that is not a ratio against a peer."""
        self.notes.append(text)

    def add(self, operation, ns, peer, peer_ns, goal="", limit=None):
        """limit: the ratio (operation / peer) that meets the goal, or None for no goal."""
        ratio = ns / peer_ns if peer_ns else float("nan")
        met = None if limit is None else ratio <= limit
        self.rows.append(Row(operation, ns, peer, peer_ns, goal, met))

    def markdown(self) -> str:
        lines = [f"Machine: {machine()}", "",
                 "| operation | ns/op | peer | peer ns/op | ratio | goal | met |",
                 "|---|---:|---|---:|---:|---|---|"]
        for r in self.rows:
            met = "" if r.met is None else ("yes" if r.met else "no")
            lines.append(f"| {r.operation} | {r.ns:.1f} | {r.peer} | {r.peer_ns:.1f} | {r.ratio:.2f} | {r.goal} | {met} |")
        if self.notes:
            lines += [""] + [f"- {n}" for n in self.notes]
        for title, text in self.sections:
            lines += ["", f"## {title}", "", text]
        return "\n".join(lines) + "\n"


def machine() -> str:
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{platform.system()} {platform.machine()}, {os.cpu_count()} cores ({cpu}), "
            f"CPython {platform.python_version()}")


def standalone(run, count_inside) -> None:
    """The entry point of a table that also counts instructions: `--count DIR` runs its loops
    inside callgrind (see count_loops); otherwise the table alone is printed, not written."""
    if len(sys.argv) == 3 and sys.argv[1] == "--count":
        count_inside(Path(sys.argv[2]))
    else:
        report = Report()
        run(report, build_noop())
        print(report.markdown())
