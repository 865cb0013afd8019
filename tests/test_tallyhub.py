"""orvane.monitoring.tallyhub: CounterAggregator and create_aggregator."""
import math
import pickle
import threading

import pytest
from hypothesis import given, settings, strategies as st

from orvane.monitoring import tallyhub
from orvane.monitoring.tallyhub import CounterAggregator, create_aggregator

INF = math.inf
EMPTY = {"count": 0, "mean": 0.0, "variance": 0.0, "std": 0.0, "min": INF, "max": -INF}


def model_stats(values):
    """The statistics as the running sums give them (variance below zero reported as 0.0)."""
    if not values:
        return dict(EMPTY)
    s = sq = 0.0
    lo, hi = INF, -INF
    for x in values:
        s += x
        sq += x * x
        lo = x if x < lo else lo
        hi = x if x > hi else hi
    n = float(len(values))
    mean = s / n
    var = sq / n - mean * mean
    if var < 0.0:
        var = 0.0
    return {"count": len(values), "mean": mean, "variance": var, "std": math.sqrt(var) if var == var else var,
            "min": lo, "max": hi}


def same(a, b):
    assert list(a) == list(b)
    for k in a:
        x, y = a[k], b[k]
        assert type(x) is type(y), k
        assert x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)), (k, x, y)


class TestAggregator:
    def test_empty_and_simple(self):
        a = CounterAggregator(5)
        same(a.get_stats(0), EMPTY)
        a.update(0, 1.0)
        a.update(0, 3.0)
        same(a.get_stats(0), {"count": 2, "mean": 2.0, "variance": 1.0, "std": 1.0, "min": 1.0, "max": 3.0})
        b = CounterAggregator(1)
        b.update(0, 2)
        b.update(0, True)
        assert b.get_stats(0)["mean"] == 1.5

    def test_rounding_below_zero_reports_real_zero(self):
        a = CounterAggregator(1)
        for _ in range(3):
            a.update(0, 0.1)
        stats = a.get_stats(0)
        assert stats["variance"] == 0.0 and stats["std"] == 0.0 and type(stats["std"]) is float

    @pytest.mark.parametrize("value", [math.nan, math.inf])
    def test_nan_and_infinity(self, value):
        a = CounterAggregator(1)
        a.update(0, value)
        s = a.get_stats(0)
        assert s["count"] == 1 and math.isnan(s["variance"]) and math.isnan(s["std"])
        assert type(s["std"]) is float
        if value != value:
            assert (s["min"], s["max"]) == (INF, -INF)

    def test_range_checks(self, raises_exactly):
        a = CounterAggregator(5)
        raises_exactly(IndexError, "Counter ID 5 out of range", a.update, 5, 2.0)
        raises_exactly(IndexError, "Counter ID -1 out of range", a.get_stats, -1)
        raises_exactly(IndexError, "Counter ID 7 out of range", a.reset, 7)
        c = create_aggregator()
        c.update(999, 1.0)
        raises_exactly(IndexError, "Counter ID 1000 out of range", c.update, 1000, 1.0)
        z = CounterAggregator(0)
        assert z.get_all_stats() == [] and z.reset_all() is None
        raises_exactly(IndexError, "Counter ID 0 out of range", z.update, 0, 1.0)

    def test_listing_and_resets(self):
        a = CounterAggregator(5)
        a.update(3, 2.0)
        a.update(1, 4.0)
        listed = a.get_all_stats()
        assert [k for k, _ in listed] == [1, 3] and type(listed) is list
        assert listed[0][1] == a.get_stats(1)
        a.reset(1)
        assert [k for k, _ in a.get_all_stats()] == [3]
        a.reset_all()
        assert a.get_all_stats() == []

    @pytest.mark.parametrize("call,exc,message", [
        (lambda: CounterAggregator(-1), MemoryError, "Failed to allocate counter storage"),
        (lambda: CounterAggregator(2**31), OverflowError, "value too large to convert to int"),
        (lambda: create_aggregator("x"), TypeError, "an integer is required"),
        (lambda: CounterAggregator(1).update(0, 1.0, 2.0), TypeError,
         "update() takes exactly 2 positional arguments (3 given)"),
        (lambda: CounterAggregator(1).get_all_stats(1), TypeError,
         "get_all_stats() takes exactly 0 positional arguments (1 given)"),
        (lambda: CounterAggregator(1, 2), TypeError, "__cinit__() takes at most 1 positional argument (2 given)"),
        (lambda: CounterAggregator(1).update(0, "x"), TypeError, None),
        (lambda: CounterAggregator(1).update(2**31, 1.0), OverflowError, "value too large to convert to int"),
        (lambda: pickle.dumps(CounterAggregator(1)), TypeError, "no default __reduce__ due to non-trivial __cinit__"),
    ])
    def test_errors(self, call, exc, message):
        with pytest.raises(exc) as info:
            call()
        if message:
            assert str(info.value) == message

    def test_subclass_get_stats_is_used_and_checked(self):
        class Sub(CounterAggregator):
            def get_stats(self, counter_id):
                return {"id": counter_id}

        s = Sub(3)
        s.update(2, 1.0)
        assert s.get_all_stats() == [(2, {"id": 2})]

        class Bad(CounterAggregator):
            def get_stats(self, counter_id):
                return [counter_id]

        b = Bad(3)
        b.update(0, 1.0)
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            b.get_all_stats()

        class NoneStats(CounterAggregator):
            def get_stats(self, counter_id):
                return None

        n = NoneStats(2)
        n.update(1, 1.0)
        assert n.get_all_stats() == [(1, None)]

    def test_lock_released_after_errors(self):
        a = CounterAggregator(2)
        with pytest.raises(IndexError):
            a.update(9, 1.0)
        a.update(1, 1.0)  # would deadlock if the lock were left held
        assert a.get_stats(1)["count"] == 1

    def test_module_surface(self):
        assert [n for n in vars(tallyhub) if not n.startswith("__")] == [
            "CounterAggregator", "threading", "create_aggregator"]
        assert CounterAggregator.__doc__.startswith("Fast counter aggregation in compiled code.")
        assert CounterAggregator.update.__doc__.startswith("Update counter with new value.")
        assert not hasattr(tallyhub, "logger")

    def test_threads_exact_count_and_sum(self):
        a = CounterAggregator(4)
        n_threads, per = 8, 5_000

        def work():
            for i in range(per):
                a.update(i % 4, 1.0)

        threads = [threading.Thread(target=work) for _ in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for cid, stats in a.get_all_stats():
            assert stats["count"] == n_threads * per // 4
            assert stats["mean"] == 1.0 and stats["variance"] == 0.0


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 3), st.floats(allow_nan=True, allow_infinity=True) |
                          st.floats(-1e6, 1e6)), max_size=30))
def test_statistics_match_model(events):
    a = CounterAggregator(4)
    seen = {i: [] for i in range(4)}
    for cid, x in events:
        a.update(cid, x)
        seen[cid].append(x)
    for cid in range(4):
        same(a.get_stats(cid), model_stats(seen[cid]))
    assert [k for k, _ in a.get_all_stats()] == [k for k in range(4) if seen[k]]


def test_lock_comes_from_the_module_namespace(monkeypatch, raises_exactly):
    monkeypatch.delattr(tallyhub, "threading")
    raises_exactly(NameError, "name 'threading' is not defined", CounterAggregator, 1)
    import threading as real
    monkeypatch.setattr(tallyhub, "threading", real, raising=False)
    assert CounterAggregator(1).get_all_stats() == []
