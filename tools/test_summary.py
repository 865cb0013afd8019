"""The closing summary of `make test`: one line per pass, from what tools/test_pass.sh left.

    python tools/test_summary.py RESULTS_DIR PASS...

PASS names every pass that should have run, in order; one without a status file is listed as
not run. Counts come from the pass's JUnit reports (NAME.xml, NAME-*.xml), when it wrote any.
Exits 1 when a pass failed or did not run.
"""
from __future__ import annotations

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def counts(results: Path, name: str) -> tuple[int, int, int] | None:
    """Passed, failed (failures and errors) and skipped over the pass's JUnit reports."""
    reports = [results / f"{name}.xml", *sorted(results.glob(f"{name}-*.xml"))]
    total = None
    for report in reports:
        if not report.is_file():
            continue
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError:
            continue
        suites = [root] if root.tag == "testsuite" else root.iter("testsuite")
        for suite in suites:
            tests, failed, skipped = (int(suite.get(k, 0)) for k in ("tests", "failures", "skipped"))
            failed += int(suite.get("errors", 0))
            p, f, s = total or (0, 0, 0)
            total = (p + tests - failed - skipped, f + failed, s + skipped)
    return total


def main(argv: list[str]) -> int:
    results, names = Path(argv[1]), argv[2:]
    rows, bad = [], []
    for name in names:
        status_file = results / f"{name}.status"
        if not status_file.is_file():
            rows.append((name, "", "", "", "", "not run"))
            bad.append(name)
            continue
        status, ms = (int(x) for x in status_file.read_text().split())
        c = counts(results, name)
        outcome = "ok" if status == 0 else f"FAILED (exit {status})"
        if status:
            bad.append(name)
        p, f, s = (str(x) for x in c) if c else ("-", "-", "-")
        rows.append((name, p, f, s, f"{ms / 1000:.0f} s", outcome))
    width = max(len(r[0]) for r in rows) if rows else 4
    print("\n=== make test: summary ===")
    print(f"{'pass':<{width}}  {'passed':>6} {'failed':>6} {'skipped':>7} {'time':>7}  result")
    for name, p, f, s, t, outcome in rows:
        print(f"{name:<{width}}  {p:>6} {f:>6} {s:>7} {t:>7}  {outcome}")
    if bad:
        print(f"make test FAILED: {', '.join(bad)}")
        return 1
    print(f"make test: all {len(names)} passes ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
