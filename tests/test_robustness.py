"""Every public callable of every built module, called with random arguments of many types:
only results or ordinary Python exceptions may come out (never a crash, a sanitizer report or
a SystemError, which is also what a result returned with an exception set becomes)."""
import importlib
import inspect
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

MODULES = ["orvane.memory.synchrel", "orvane.memory.spanrest", "orvane.plugins.analyzer.tasksift",
           "orvane.monitoring.tallyhub", "orvane.gpu.vramwise"]

# Calls that would legitimately take unbounded time or memory for some huge argument are given
# a cap on integer arguments instead of being left out.
INT_CAP = {"compute_chunk_shapes": 10_000, "create_aggregator": 10_000, "CounterAggregator": 10_000}


def built_modules():
    found = []
    for name in MODULES:
        try:
            found.append(importlib.import_module(name))
        except ModuleNotFoundError:
            continue
    return found


def instance_of(cls):
    for args in ((), (4,)):
        try:
            return cls(*args)
        except Exception:
            continue
    return None


def targets():
    out = []
    for module in built_modules():
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
                continue
            if isinstance(obj, type):
                out.append((f"{module.__name__}.{name}", obj, name))
                inst = instance_of(obj)
                for attr, member in vars(obj).items():
                    if not callable(member) or isinstance(member, type):
                        continue
                    if attr.startswith("__") and attr not in ("__init__", "__setstate__", "__reduce__"):
                        continue
                    out.append((f"{name}.{attr} (class)", member, attr))
                    if inst is not None:
                        out.append((f"{name}.{attr} (instance)", getattr(inst, attr), attr))
            elif callable(obj):
                out.append((f"{module.__name__}.{name}", obj, name))
    return out


class Raises:
    def __int__(self): raise ZeroDivisionError("int")
    def __float__(self): raise ZeroDivisionError("float")
    def __index__(self): raise ZeroDivisionError("index")
    def __bool__(self): raise ZeroDivisionError("bool")
    def __eq__(self, other): raise ZeroDivisionError("eq")
    def __len__(self): raise ZeroDivisionError("len")
    __hash__ = object.__hash__


class Odd:
    def __int__(self): return "x"
    def __float__(self): return "y"
    def __index__(self): return 2.5
    def __bool__(self): return 3
    def __eq__(self, other): return Odd()
    __hash__ = object.__hash__


class IntSub(int):
    pass


class StrSub(str):
    pass


class FromIntSub:
    def __int__(self): return IntSub(7)
    def __float__(self): return 1.5


BOUNDARIES = [0, 1, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**53, 2**53 + 1,
              2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30, -10**30]

scalars = st.one_of(
    st.sampled_from(BOUNDARIES),
    st.integers(min_value=-2**70, max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324]),
    st.text(max_size=20),
    st.text(max_size=10).map(StrSub),
    st.binary(max_size=10),
    st.none(),
    st.booleans(),
    st.builds(IntSub, st.sampled_from(BOUNDARIES)),
    st.sampled_from([Raises(), Odd(), FromIntSub(), object(), 1j]),
)
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner), st.dictionaries(st.text(max_size=5), inner, max_size=3)),
    max_leaves=6)


def capped(value, cap):
    """Caps integers, also inside tuples and lists, for calls whose work grows with them."""
    if cap is None:
        return value
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > cap:
        return cap
    if type(value) in (tuple, list):
        return type(value)(capped(v, cap) for v in value)
    return value


TARGETS = targets()
EXAMPLES = int(os.environ.get("ORVANE_FUZZ_EXAMPLES", "60"))


@pytest.mark.parametrize("label,fn,name", TARGETS, ids=[t[0] for t in TARGETS])
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
@given(data=st.data())
def test_random_calls(label, fn, name, data):
    if label.endswith("(instance)") and hasattr(fn, "__self__"):
        # A fresh instance per example: what one example stores is not the next one's state.
        fn = getattr(instance_of(type(fn.__self__)), name)
    try:
        params = list(inspect.signature(fn).parameters)
    except (TypeError, ValueError):
        params = []
    cap = INT_CAP.get(name)
    args = [capped(v, cap) for v in data.draw(st.lists(values, max_size=5), label="args")]
    pool = params + ["bogus", "self"]
    kw_names = data.draw(st.lists(st.sampled_from(pool), max_size=3, unique=True), label="kw")
    kwargs = {k: capped(data.draw(values, label=k), cap) for k in kw_names}
    try:
        fn(*args, **kwargs)
    except SystemError as e:  # a native error path that forgot to set an exception
        raise AssertionError(f"{label}: SystemError {e}") from e
    except (Exception, Warning):
        pass
