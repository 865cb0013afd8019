"""Runs every benchmark in one process and prints (and writes) the table of ns/op and ratios."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Report, build_noop  # noqa: E402

import bench_synchrel  # noqa: E402
import bench_tallyhub_vramwise  # noqa: E402
import bench_spanrest  # noqa: E402
import bench_tasksift  # noqa: E402

SUITES = [bench_synchrel, bench_spanrest, bench_tasksift, bench_tallyhub_vramwise]


def main() -> int:
    noop = build_noop()
    report = Report()
    for suite in SUITES:
        suite.run(report, noop)
    text = report.markdown()
    print(text)
    (Path(__file__).resolve().parent / "results.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
