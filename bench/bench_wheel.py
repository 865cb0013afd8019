"""The portable wheel's build against the everyday build, on the rows of `make bench`.

Both builds define the same modules, so each runs in its own interpreter: a worker subprocess runs
every suite of run_all.py against one build (the everyday build from the venv, or the wheel's from
the directory given, put first on PYTHONPATH) and reports ns/op as JSON. Workers alternate between
the builds (A B, B A, ...) and every row keeps its best figure per build, so slow drift of the
machine's load falls on both. The pure-Python peers are measured in both workers too: how far their
figures differ between the two runs shows the noise of the comparison.

    python bench/bench_wheel.py --wheel-site build/wheel-site   (make bench-wheel does this)
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PAIRS = int(os.environ.get("BENCH_WHEEL_PAIRS", "3"))
LIMIT = 1.05


def worker() -> int:
    sys.path.insert(0, str(HERE))
    import run_all
    from harness import Report, build_noop
    from orvane.memory import synchrel

    noop = build_noop()
    report = Report()
    only = os.environ.get("BENCH_SUITES")   # e.g. "bench_synchrel,bench_tasksift" for a quicker look
    for suite in run_all.SUITES:
        if not only or suite.__name__ in only.split(","):
            suite.run(report, noop)
    rows = [(r.operation, r.ns, r.peer, r.peer_ns) for r in report.rows]
    print("\n" + json.dumps({"module": synchrel.__file__, "rows": rows}))
    return 0


def run_worker(site: str | None) -> dict:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site:
        env["PYTHONPATH"] = site
    done = subprocess.run([sys.executable, __file__, "--worker"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"benchmark worker failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--wheel-site", help="directory the wheel is installed into (pip install --target)")
    args = parser.parse_args()
    if args.worker:
        return worker()
    if not args.wheel_site:
        parser.error("--wheel-site is required")
    site = str(Path(args.wheel_site).resolve())

    best: dict[str, dict[str, float]] = {"everyday": {}, "wheel": {}}
    peers: dict[str, dict[str, float]] = {"everyday": {}, "wheel": {}}
    order: list[str] = []
    files = {}
    for i in range(PAIRS):
        builds = ["everyday", "wheel"] if i % 2 == 0 else ["wheel", "everyday"]
        for build in builds:
            print(f"pair {i + 1}/{PAIRS}: {build} build", file=sys.stderr, flush=True)
            result = run_worker(site if build == "wheel" else None)
            files[build] = result["module"]
            for op, ns, peer, peer_ns in result["rows"]:
                if op not in order:
                    order.append(op)
                best[build][op] = min(best[build].get(op, float("inf")), ns)
                peers[build][peer] = min(peers[build].get(peer, float("inf")), peer_ns)
    if not files["wheel"].startswith(site) or files["everyday"].startswith(site):
        sys.exit(f"the workers did not load the builds they were given: {files}")

    from harness import machine

    lines = [f"Machine: {machine()}; best of {PAIRS} alternating runs per build", "",
             "| operation | everyday ns/op | wheel ns/op | wheel / everyday | within 1.05x |",
             "|---|---:|---:|---:|---|"]
    ratios = []
    for op in order:
        a, b = best["everyday"][op], best["wheel"][op]
        ratios.append(b / a)
        lines.append(f"| {op} | {a:.1f} | {b:.1f} | {b / a:.3f} | {'yes' if b / a <= LIMIT else 'no'} |")
    noise = [peers["wheel"][p] / peers["everyday"][p] for p in peers["everyday"] if p in peers["wheel"]]
    slower = [op for op, r in zip(order, ratios) if r > LIMIT]
    lines += ["",
              f"- Geometric mean of wheel / everyday over {len(ratios)} rows: "
              f"{statistics.geometric_mean(ratios):.3f}; rows slower than {LIMIT}x: {len(slower)}.",
              f"- The same pure-Python peers measured in both runs differ by a factor of "
              f"{min(noise):.3f} to {max(noise):.3f} (median {statistics.median(noise):.3f}): "
              f"the noise of this comparison.",
              f"- Everyday build: {files['everyday']}", f"- Wheel build: {files['wheel']}"]
    text = "\n".join(lines) + "\n"
    print(text)
    (HERE / "wheel_results.md").write_text("# The wheel's build against the everyday build\n\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
