"""Runs every benchmark in one process and prints (and writes) the table of ns/op and ratios.

    python bench/run_all.py                          (make bench: every suite, writes results.md)
    python bench/run_all.py bench_peers bench_synchrel   (only those suites; prints, writes nothing)
"""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Report, build_noop, machine, progress  # noqa: E402

import bench_synchrel  # noqa: E402
import bench_peers  # noqa: E402
import bench_tallyhub_vramwise  # noqa: E402
import bench_spanrest  # noqa: E402
import bench_tree_threads  # noqa: E402
import bench_tasksift  # noqa: E402
import bench_callcost  # noqa: E402
import bench_fast_paths  # noqa: E402

SUITES = [bench_synchrel, bench_peers, bench_spanrest, bench_tree_threads, bench_tasksift, bench_tallyhub_vramwise,
          bench_callcost, bench_fast_paths]
SUITES.append(__import__("bench_gc"))  # gc.collect() with a tree of 10^6 blocks against a list


def write_chart(report: Report, path: Path) -> None:
    """A bar per row: the ratio to its peer on a log scale, coloured by whether its goal is met."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = report.rows
    labels = [f"{r.operation}  vs  {r.peer}" for r in rows]
    colors = ["#2a9d55" if r.met else "#c0392b" if r.met is False else "#7f8c8d" for r in rows]
    fig, ax = plt.subplots(figsize=(13, 0.28 * len(rows) + 1.5))
    ax.barh(range(len(rows)), [r.ratio for r in rows], color=colors)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(rows)), labels, fontsize=7)
    ax.invert_yaxis()
    ax.set_xlabel("ns/op relative to the peer (lower is faster; green: goal met, red: missed, grey: no goal)")
    ax.set_title(machine(), fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv: list[str]) -> int:
    unknown = set(argv) - {s.__name__ for s in SUITES}
    if unknown:
        sys.exit(f"unknown suites {sorted(unknown)}; known: {[s.__name__ for s in SUITES]}")
    suites = [s for s in SUITES if not argv or s.__name__ in argv]
    noop = build_noop()
    report = Report()
    for k, suite in enumerate(suites, 1):
        progress(f"table {k}/{len(suites)}: {suite.__name__}")
        started = time.monotonic()
        suite.run(report, noop)
        progress(f"table {k}/{len(suites)}: {suite.__name__} done in {time.monotonic() - started:.0f} s")
    text = report.markdown()
    print(text)
    if argv:
        return 0
    here = Path(__file__).resolve().parent
    (here / "results.md").write_text("# Benchmark results\n\n" + text)
    try:
        write_chart(report, here / "results.png")
        bench_spanrest.write_scaling_chart(here / "results.md")
    except ImportError:
        print("matplotlib is not installed: no charts written")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
