"""The reference-leak pass, like CPython's `regrtest -R W:N` (`pytest --leak-rounds=W:N` on a
debug interpreter; `make test-refleak`).

Each test that passes runs W more times to warm up (caches, interned strings, lazily built
types), then N times counted: before and after each counted run, with caches cleared and the
garbage collected, `sys.gettotalrefcount()` and `sys.getallocatedblocks()`. A test whose every
counted run leaves more references, or more memory blocks, than it found fails. A lone growth
is noise (a dict resizing, a free list refilling); growth in every run is a leak.

What gives no steady totals is left out after its first run, and the summary says which tests
and why: a test that starts a thread (its work may end in another round), or a child process
(its work is not in this process's totals). Hypothesis draws the same examples in every round.
"""
import gc
import linecache
import os
import re
import subprocess
import sys
import threading
import warnings

import pytest
from _pytest.runner import runtestprotocol

# Tests left out by hand, with why (the automatic reasons cover the rest).
LEFT_OUT = {
}


def _clear_caches():
    # Hypothesis keeps a ConjectureData per Random in a weak-keyed dict whose values hold their
    # keys, so one entry per run of a @given test stays; and a strategy drawn from new arguments
    # in each example (st.sampled_from(a list built there)) fills its cache of 1024 strategies
    # over several rounds. Its growth, not the test's.
    from hypothesis.internal.conjecture import data as conjecture_data
    from hypothesis.strategies._internal import utils as strategy_utils
    getattr(conjecture_data, "_DRAW_CHOICE_DATA", {}).clear()
    strategy_utils.clear_strategy_cache()
    re.purge()
    linecache.clearcache()
    clear_internal = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache
    clear_internal()
    for _ in range(3):
        gc.collect()


def _totals():
    _clear_caches()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


class _Watch:
    """Records whether the code run under it starts a thread or a child process."""

    def __init__(self):
        self.reason = None

    def __enter__(self):
        self.saved = threading.Thread.start, subprocess.Popen.__init__, os.fork
        thread_start, popen_init, fork = self.saved
        watch = self

        def start(thread, *a, **k):
            watch.reason = watch.reason or "starts a thread"
            return thread_start(thread, *a, **k)

        def popen(proc, *a, **k):
            watch.reason = watch.reason or "runs a child process"
            return popen_init(proc, *a, **k)

        def forked():
            watch.reason = watch.reason or "forks"
            return fork()

        threading.Thread.start, subprocess.Popen.__init__, os.fork = start, popen, forked
        return self

    def __exit__(self, *exc):
        threading.Thread.start, subprocess.Popen.__init__, os.fork = self.saved


class LeakPass:
    def __init__(self, warmups, runs):
        self.warmups, self.runs = warmups, runs
        self.checked = 0
        self.left_out = {}   # reason -> node ids
        self.leaks = []

    def _leave_out(self, item, reason):
        self.left_out.setdefault(reason, []).append(item.nodeid)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        with _Watch() as watch:
            reports = runtestprotocol(item, nextitem=nextitem, log=False)
        passed = all(r.passed for r in reports)
        reason = LEFT_OUT.get(item.nodeid.split("[")[0]) or watch.reason
        if passed and reason:
            self._leave_out(item, reason)
        elif passed:
            deltas = self._repeat(item, nextitem)
            if isinstance(deltas, str):
                self._leave_out(item, deltas)
            else:
                self.checked += 1
                leak = self._leak(deltas)
                if leak:
                    self.leaks.append((item.nodeid, leak))
                    call = next(r for r in reports if r.when == "call")
                    call.outcome, call.longrepr = "failed", f"reference-leak pass: {leak}"
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def _repeat(self, item, nextitem):
        refs, blocks = [], []
        before = None
        for round_ in range(self.warmups + self.runs):
            if round_ == self.warmups:
                before = _totals()
            # The warnings a round raises are dropped with it (pytest's own record of the
            # first run's warnings would grow by each round's).
            with warnings.catch_warnings(record=True):
                reports = runtestprotocol(item, nextitem=nextitem, log=False)
            if not all(r.passed for r in reports):
                return "not the same outcome in every round"
            if round_ >= self.warmups:
                # One count between rounds: each round's totals are where the next one starts.
                after = _totals()
                refs.append(after[0] - before[0])
                blocks.append(after[1] - before[1])
                before = after
        return refs, blocks

    @staticmethod
    def _leak(deltas):
        refs, blocks = deltas
        found = []
        if all(d >= 1 for d in refs):
            found.append(f"references grew in every counted round: {refs}")
        if all(d >= 1 for d in blocks):
            found.append(f"memory blocks grew in every counted round: {blocks}")
        return "; ".join(found)

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("reference-leak pass")
        tr.write_line(f"{self.checked} tests checked ({self.warmups} warm-up and {self.runs} counted"
                      f" rounds each), {len(self.leaks)} leaking")
        for reason, ids in sorted(self.left_out.items()):
            tr.write_line(f"left out, {reason}: {len(ids)}")
            if tr.config.getoption("verbose") > 0:
                for nodeid in ids:
                    tr.write_line(f"    {nodeid}")
        for nodeid, leak in self.leaks:
            tr.write_line(f"LEAK {nodeid}: {leak}")


def configure(config, spec):
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--leak-rounds needs a debug interpreter (sys.gettotalrefcount)")
    warmups, runs = (int(n) for n in spec.split(":"))
    from hypothesis import settings
    settings.register_profile("leak-pass", derandomize=True, database=None)
    settings.load_profile("leak-pass")
    config.pluginmanager.register(LeakPass(warmups, runs), "leak_pass")
