"""Runs every benchmark in one process and prints (and writes) the table of ns/op and ratios.

    python bench/run_all.py                          (make bench: every suite, writes results.md)
    python bench/run_all.py bench_peers bench_synchrel   (only those suites; prints, writes nothing)
"""
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Report, build_noop, progress  # noqa: E402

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
    # One chart: the tree against its peers as the sizes grow. The rest reads better as the table.
    try:
        bench_spanrest.write_scaling_chart(here / "results.md")
    except ImportError:
        print("matplotlib is not installed: no chart written")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
