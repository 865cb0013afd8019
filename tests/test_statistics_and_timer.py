"""LockFreeStatistics and PerformanceTimer."""
import threading

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from orvane.memory.synchrel import AtomicCounter, LockFreeStatistics, PerformanceTimer

COUNTERS = ["total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
            "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
            "fallback_allocations", "alignment_padding_bytes", "total_allocation_time_ns",
            "total_deallocation_time_ns"]
KEYS = ["total_allocations", "total_deallocations", "current_allocations", "bytes_allocated",
        "bytes_reserved", "peak_allocations", "peak_bytes_allocated", "bucketed_allocations",
        "fallback_allocations", "bucketed_allocation_ratio", "alignment_padding_bytes",
        "average_allocation_time_ns", "average_deallocation_time_ns", "allocation_mode"]


def zero_snapshot():
    snap = {k: 0 for k in KEYS}
    snap.update(bucketed_allocation_ratio="0.0%", average_allocation_time_ns=0.0,
                average_deallocation_time_ns=0.0, allocation_mode="lock-free C11 atomics")
    return snap


class TestStatistics:
    def test_fresh_snapshot(self):
        snap = LockFreeStatistics().get_snapshot()
        assert list(snap) == KEYS and snap == zero_snapshot()

    def test_record_sequence(self):
        s = LockFreeStatistics()
        s.record_allocation(100)
        s.record_allocation(50, False, 8, 1000)
        s.record_allocation(30, True, 0, 500)
        snap = s.get_snapshot()
        assert {k: snap[k] for k in ("total_allocations", "current_allocations", "bytes_allocated",
                                     "bucketed_allocations", "fallback_allocations",
                                     "bucketed_allocation_ratio", "alignment_padding_bytes",
                                     "average_allocation_time_ns", "peak_allocations",
                                     "peak_bytes_allocated")} == {
            "total_allocations": 3, "current_allocations": 3, "bytes_allocated": 180,
            "bucketed_allocations": 2, "fallback_allocations": 1, "bucketed_allocation_ratio": "66.7%",
            "alignment_padding_bytes": 8, "average_allocation_time_ns": 500.0,
            "peak_allocations": 3, "peak_bytes_allocated": 180}
        s.record_deallocation(100, 40)
        snap = s.get_snapshot()
        assert (snap["total_deallocations"], snap["current_allocations"], snap["bytes_allocated"],
                snap["average_deallocation_time_ns"], snap["peak_allocations"],
                snap["peak_bytes_allocated"]) == (1, 2, 80, 40.0, 3, 180)
        s._update_peaks(2, 500)
        assert (s.peak_allocations.load(), s.peak_bytes_allocated.load()) == (3, 500)
        s.reset()
        assert s.get_snapshot() == zero_snapshot() and s.bucketed_allocations.load() == 0

    def test_non_positive_padding_and_time_ignored(self):
        s = LockFreeStatistics()
        s.record_allocation(10, padding=-5, time_ns=-1)
        assert s.alignment_padding_bytes.load() == 0 and s.total_allocation_time_ns.load() == 0

    def test_aliases_are_first_definitions(self, raises_exactly):
        L = LockFreeStatistics
        assert L.py_record_allocation is not L.record_allocation
        assert L.py_record_deallocation is not L.record_deallocation
        s = L()
        raises_exactly(TypeError, "record_allocation() takes at least 2 positional arguments (1 given)",
                       s.py_record_allocation, 5)
        raises_exactly(TypeError, "record_allocation() takes at least 1 positional argument (0 given)",
                       s.record_allocation)
        assert L.record_allocation.__annotations__ == {
            "size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int", "return": "None"}
        assert L.py_record_allocation.__annotations__ == {
            "size": "int", "is_bucketed": "bool", "padding": "int", "time_ns": "int"}
        methods = [n for n, v in vars(L).items() if callable(v) and not n.startswith("__")]
        assert methods == ["record_allocation", "record_deallocation", "py_record_allocation",
                           "py_record_deallocation", "_update_peaks", "get_snapshot", "reset"]

    def test_py_record_touches_three_public_counters(self):
        s = LockFreeStatistics()
        s.py_record_allocation(64, True)
        snap = s.get_snapshot()
        assert (snap["total_allocations"], snap["current_allocations"], snap["bytes_allocated"]) == (1, 1, 64)
        assert snap["bucketed_allocations"] == 0 and snap["peak_allocations"] == 0
        s.py_record_deallocation(64, 5)
        snap = s.get_snapshot()
        assert (snap["total_deallocations"], snap["current_allocations"], snap["bytes_allocated"]) == (1, 0, 0)

    def test_py_record_overflow_changes_nothing(self):
        s = LockFreeStatistics()
        with pytest.raises(OverflowError):
            s.py_record_allocation(1, True, 2**63)
        with pytest.raises(TypeError, match="Argument 'time_ns' has incorrect type"):
            s.py_record_allocation(2**64, True, 0, "x")
        assert s.get_snapshot() == zero_snapshot()

    def test_deleted_counter(self):
        s = LockFreeStatistics()
        del s.bytes_reserved
        assert s.bytes_reserved is None
        with pytest.raises(AttributeError):
            s.get_snapshot()

    def test_replaced_counter_is_looked_up(self):
        calls = []

        class Recording(AtomicCounter):
            def increment(self, delta=1):
                calls.append(delta)
                return super().increment(delta)

        s = LockFreeStatistics()
        s.bytes_allocated = Recording()
        s.record_allocation(40)
        s.record_allocation(2)
        assert calls == [40, 2] and s.get_snapshot()["bytes_allocated"] == 42

    def test_subclass_update_peaks_is_used(self):
        seen = []

        class Sub(LockFreeStatistics):
            def _update_peaks(self, a, b):
                seen.append((a, b))

        s = Sub()
        s.record_allocation(8)
        assert seen == [(1, 8)] and s.peak_allocations.load() == 0

    def test_threads_keep_totals_exact_and_peaks_monotone(self):
        s = LockFreeStatistics()
        n, per = 6, 5_000
        stop = threading.Event()
        peaks = []

        def watcher():
            while not stop.is_set():
                peaks.append(s.peak_allocations.load())

        def work():
            for _ in range(per):
                s.record_allocation(16, time_ns=2)
                s.record_deallocation(16, 1)

        w = threading.Thread(target=watcher)
        w.start()
        threads = [threading.Thread(target=work) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stop.set()
        w.join()
        snap = s.get_snapshot()
        assert snap["total_allocations"] == n * per and snap["total_deallocations"] == n * per
        assert snap["current_allocations"] == 0 and snap["bytes_allocated"] == 0
        assert snap["average_allocation_time_ns"] == 2.0
        assert 1 <= snap["peak_allocations"] <= n
        assert peaks == sorted(peaks)


class TestTimer:
    def test_readings(self, raises_exactly):
        t = PerformanceTimer(1, 2)
        import time
        assert t.elapsed_ns() >= time.perf_counter_ns() - 10**9  # start time 0: raw counter
        t.start()
        ns = t.elapsed_ns()
        assert type(ns) is int and ns >= 0
        us1, us2 = t.elapsed_us(), t.elapsed_us()
        assert type(us1) is float and us2 >= us1
        assert type(t.elapsed_ms()) is float
        raises_exactly(TypeError, "start() takes exactly 0 positional arguments (1 given)", t.start, 0)

    def test_subclass_override(self):
        class Fixed(PerformanceTimer):
            def elapsed_ns(self):
                return 2500

        assert Fixed().elapsed_us() == 2.5 and Fixed().elapsed_ms() == 0.0025

    @pytest.mark.parametrize("bind_anew", [False, True])
    def test_time_taken_from_sys_modules(self, monkeypatch, bind_anew):
        import sys
        import types
        fake = types.SimpleNamespace(perf_counter_ns=lambda: 1234)
        t = PerformanceTimer()
        t.elapsed_ns()  # a reading with the interpreter's own clock first
        if bind_anew:  # removed, then put back: a new entry of sys.modules
            monkeypatch.delitem(sys.modules, "time")
        monkeypatch.setitem(sys.modules, "time", fake)
        assert t.elapsed_ns() == 1234
        monkeypatch.undo()
        assert t.elapsed_ns() > 10**6

    @pytest.mark.parametrize("entry", ["None", "missing, import refused"])
    def test_time_that_cannot_be_imported_raises_what_import_raises(self, monkeypatch, entry):
        import sys

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "time":
                    raise ImportError("no time here")

        if entry == "None":
            monkeypatch.setitem(sys.modules, "time", None)
        else:
            monkeypatch.delitem(sys.modules, "time")
            monkeypatch.setattr(sys, "meta_path", [Refuse(), *sys.meta_path])
        with pytest.raises(ImportError) as expected:
            import time  # noqa: F401
        t = PerformanceTimer()
        for method in (t.start, t.elapsed_ns, t.elapsed_us, t.elapsed_ms):
            with pytest.raises(ImportError) as got:
                method()
            assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))

    @pytest.mark.parametrize("patch", ["attribute", "namespace", "module class"])
    def test_replaced_clock_is_called(self, monkeypatch, patch):
        """Every way of replacing time.perf_counter_ns after readings with the interpreter's
        own clock is seen by the next reading; undoing it brings the real clock back."""
        import time
        import types
        calls = []

        def fake():
            calls.append(1)
            return 10**6 + len(calls)

        t = PerformanceTimer()
        t.start()
        t.elapsed_ns()
        if patch == "attribute":
            monkeypatch.setattr(time, "perf_counter_ns", fake)
        elif patch == "namespace":
            monkeypatch.setitem(vars(time), "perf_counter_ns", fake)
        else:
            class Patched(types.ModuleType):
                perf_counter_ns = property(lambda self: fake)
            monkeypatch.setattr(time, "__class__", Patched)
        t.start()
        assert calls == [1] and t.elapsed_ns() == 1 and calls == [1, 1]
        assert PerformanceTimer().elapsed_ns() == 10**6 + 3
        monkeypatch.undo()
        before = time.perf_counter_ns()
        assert before - 10**6 <= t.elapsed_ns() <= time.perf_counter_ns() - 10**6
        assert len(calls) == 3


@pytest.mark.parametrize("total,bucketed,time_total", [
    (3, 2, 1000), (7, 7, 1), (3 * 2**60, 2**60 + 1, 2**62 + 3), (2**53 + 1, 2**53 - 1, 2**63 - 1),
    (-5, 3, 10),
])
def test_snapshot_arithmetic_matches_python(total, bucketed, time_total):
    """Native and generic paths give Python's own int / int results."""

    class Plain(AtomicCounter):
        pass

    exact, generic = LockFreeStatistics(), LockFreeStatistics()
    generic.total_allocations = Plain()
    for s in (exact, generic):
        s.total_allocations.store(total)
        s.bucketed_allocations.store(bucketed)
        s.total_allocation_time_ns.store(time_total)
        s.total_deallocations.store(total)
        s.total_deallocation_time_ns.store(time_total)
    expected_ratio = f"{(bucketed / total * 100.0 if total > 0 else 0.0):.1f}%"
    expected_avg = time_total / total if total > 0 else 0.0
    for s in (exact, generic):
        snap = s.get_snapshot()
        assert snap["bucketed_allocation_ratio"] == expected_ratio
        assert snap["average_allocation_time_ns"] == expected_avg
        assert snap["average_deallocation_time_ns"] == expected_avg


@settings(max_examples=300, deadline=None)
@given(values=st.lists(st.one_of(st.integers(-(2**53) + 1, 2**53 - 1),
                                 st.integers(-(2**63), 2**63 - 1)), min_size=12, max_size=12),
       changed=st.integers(0, 11))
def test_snapshot_native_and_generic_formulas_agree(values, changed):
    """The native snapshot (double arithmetic, its caches) and the generic one (the counters'
    load() in Python arithmetic) give the same dict, first, unchanged and after a change."""

    class Plain(AtomicCounter):
        pass

    native, generic = LockFreeStatistics(), LockFreeStatistics()
    generic.total_allocations = Plain()
    for s in (native, generic):
        for name, value in zip(COUNTERS, values):
            getattr(s, name).store(value)
    for _ in range(3):
        assert native.get_snapshot() == generic.get_snapshot()
    for s in (native, generic):
        getattr(s, COUNTERS[changed]).store(values[changed] // 2 + 1)
    assert native.get_snapshot() == generic.get_snapshot()
    assert native.get_snapshot() == generic.get_snapshot()


@settings(max_examples=400, deadline=None)
@example(total=16, bucketed=1).via("tie, rounds to even: 6.2")
@example(total=16, bucketed=3).via("tie, rounds to even: 18.8")
@example(total=10**16, bucketed=-1).via("negative zero")
@example(total=1, bucketed=2**53 - 1).via("largest exact count")
@given(total=st.integers(1, 2**53 - 1), bucketed=st.integers(-(2**53) + 1, 2**53 - 1))
def test_snapshot_ratio_text_matches_python_formatting(total, bucketed):
    """The ratio's one-decimal text is Python's own, ties and negative zero included."""
    s = LockFreeStatistics()
    s.total_allocations.store(total)
    s.bucketed_allocations.store(bucketed)
    assert s.get_snapshot()["bucketed_allocation_ratio"] == f"{bucketed / total * 100.0:.1f}%"


def test_snapshot_dicts_are_independent_and_tracked_like_dicts():
    """Each snapshot is a new plain dict; one holding a container is seen by the collector."""
    import gc

    s = LockFreeStatistics()
    first = s.get_snapshot()
    first["total_allocations"] = -1
    first["extra"] = 1
    second = s.get_snapshot()
    assert second == zero_snapshot() and list(second) == KEYS and type(second) is dict
    # As a dict of ints built in Python: untracked until 3.13, tracked from 3.14 on.
    assert gc.is_tracked(second) == gc.is_tracked(dict.fromkeys(KEYS, 0))

    class ListCounter:
        def load(self):
            return [1]

    s.bytes_reserved = ListCounter()
    snap = s.get_snapshot()
    assert snap["bytes_reserved"] == [1] and gc.is_tracked(snap)
    cycle = s.get_snapshot()
    cycle["bytes_reserved"].append(cycle)
    del cycle
    assert gc.collect() >= 2

    # The same verdict as a dict built by insertion: a static type is of a collected kind, yet
    # never collected; a heap type is collected.
    for value in (int, type("Heap", (), {})):
        s.bytes_reserved = type("Counter", (), {"load": lambda self, v=value: v})()
        snap = s.get_snapshot()
        assert gc.is_tracked(snap) == gc.is_tracked({k: v for k, v in snap.items()}), value


def test_snapshot_reuses_an_unchanged_count_and_releases_it():
    """A count unchanged since the last snapshot is the same int object; a changed one is new and
    right; the instance lets go of the ints it kept when it goes."""
    import sys

    s = LockFreeStatistics()
    s.bytes_allocated.store(10**12)
    first = s.get_snapshot()["bytes_allocated"]
    assert s.get_snapshot()["bytes_allocated"] is first == 10**12
    s.record_allocation(5)
    second = s.get_snapshot()
    assert second["bytes_allocated"] == 10**12 + 5 and second["total_allocations"] == 1
    s.reset()
    assert s.get_snapshot() == zero_snapshot()
    s.bytes_allocated.store(10**12 + 5)
    kept = s.get_snapshot()["bytes_allocated"]
    held = sys.getrefcount(kept)
    del s
    assert sys.getrefcount(kept) == held - 1


def test_repeated_snapshots_stay_private_and_follow_every_change():
    """Snapshots of unchanged counts may share work, never a dict: a caller's change to one shows
    in no later snapshot, and counts that change, then return, give their own values each time."""
    s = LockFreeStatistics()
    s.record_allocation(100, True, 8, 5)
    expected = s.get_snapshot()
    for _ in range(4):
        snap = s.get_snapshot()
        assert snap == expected and list(snap) == KEYS
        snap["total_allocations"] = -1
        snap.pop("allocation_mode")
    s.record_deallocation(100, 3)
    changed = s.get_snapshot()
    assert changed["total_deallocations"] == 1 and changed["average_deallocation_time_ns"] == 3.0
    assert s.get_snapshot() == s.get_snapshot() == changed
    s.total_deallocations.store(0)
    s.total_deallocation_time_ns.store(0)
    s.current_allocations.store(1)
    s.bytes_allocated.store(100)
    assert s.get_snapshot() == s.get_snapshot() == expected
