"""The shared module frame, seen through orvane.memory.synchrel: import, binding, conversion,
callable attributes and pickling refusal."""
import copy
import re
import pickle
import warnings

import pytest

from conftest import run_python
from orvane.memory import synchrel
from orvane.memory.synchrel import AtomicCounter, AtomicCounterWrapper

TE, OE = TypeError, OverflowError


class TestImport:
    def test_public_names_in_binding_order(self):
        names = [n for n in vars(synchrel) if not n.startswith("__")]
        assert names == ["AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics",
                         "PerformanceTimer", "threading", "time", "Optional", "TypeVar", "Generic",
                         "AtomicCounterWrapper", "logging", "logger", "_counter_api",
                         "CYTHON_ATOMICS_AVAILABLE"]
        assert synchrel.CYTHON_ATOMICS_AVAILABLE is True
        assert synchrel.logger.name == "orvane.memory.synchrel"
        assert synchrel.__builtins__ is __import__("builtins")
        assert "synchronization" in synchrel.__doc__.lower()

    def test_reimport_gives_same_module_and_one_log_record(self):
        result = run_python("""
            import logging, sys
            records = []
            class H(logging.Handler):
                def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
            logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)
            import orvane.memory.synchrel as first
            first.AtomicCounter  # touch
            del sys.modules["orvane.memory.synchrel"]
            import orvane.memory.synchrel as second
            assert first is second, "different module objects"
            assert sys.modules["orvane.memory.synchrel"] is first
            print(records)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == repr([("orvane.memory.synchrel", "INFO",
                                               "Orvane Cython Synchrel loaded - C11 atomics active (10-20\u00d7 speedup)")])

    # A legacy subinterpreter (shared GIL, no extension check) reaches create, which refuses it;
    # an isolated one is refused by the interpreter itself, from the module's declared slot.
    # Either way the subinterpreter leaves nothing behind: importing there first, then in the
    # main interpreter, works.
    @pytest.mark.parametrize("main_first", [True, False], ids=["main first", "subinterpreter first"])
    @pytest.mark.parametrize("isolated, message", [
        (False, "Interpreter change detected - this module can only be loaded into one "
                "interpreter per process."),
        (True, "module orvane.memory.synchrel does not support loading in subinterpreters"),
    ])
    def test_second_interpreter_is_refused(self, isolated, message, main_first):
        result = run_python(f"""
            if {main_first}:
                import orvane.memory.synchrel
            try:
                import _interpreters as interpreters  # 3.13 and later
            except ImportError:
                import _xxsubinterpreters as interpreters
            code = "import orvane.memory.synchrel"
            if hasattr(interpreters, "new_config"):
                iid = interpreters.create(interpreters.new_config("isolated" if {isolated} else "legacy"))
                failure = interpreters.run_string(iid, code)
                print(failure and f"{{failure.type.__name__}}: {{failure.msg}}")
            else:
                iid = interpreters.create(isolated={isolated})
                try:
                    interpreters.run_string(iid, code)
                    print(None)
                except Exception as e:
                    print(e)
            interpreters.destroy(iid)
            import sys, orvane.memory.synchrel as m
            assert m.AtomicCounter(3).load() == 3 and sys.modules[m.__name__] is m
        """)
        assert result.returncode == 0, result.stderr
        # 3.12 reports "<class 'ImportError'>: ...", later versions "ImportError: ...".
        assert re.fullmatch(r"(<class ')?ImportError'?>?: (.*)", result.stdout.strip())[2] == message


class TestBinding:
    CASES = [
        (lambda c: c.load(1), TE, "load() takes exactly 0 positional arguments (1 given)"),
        (lambda c: c.load(x=1), TE, "load() got an unexpected keyword argument 'x'"),
        (lambda c: c.increment(1, 2), TE, "increment() takes at most 1 positional argument (2 given)"),
        (lambda c: c.increment(d=1), TE, "increment() got an unexpected keyword argument 'd'"),
        (lambda c: c.compare_and_swap(1), TE,
         "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
        (lambda c: c.compare_and_swap(new_value=1), TE,
         "compare_and_swap() takes exactly 2 positional arguments (0 given)"),
        (lambda c: c.compare_and_swap(1, expected=1), TE,
         "compare_and_swap() got multiple values for keyword argument 'expected'"),
        (lambda c: c.store(), TE, "store() takes exactly 1 positional argument (0 given)"),
        (lambda c: c.py_store(), TE, "store() takes exactly 1 positional argument (0 given)"),
        (lambda c: AtomicCounter(1, 2), TE, "__cinit__() takes at most 1 positional argument (2 given)"),
        (lambda c: AtomicCounter(start=1), TE, "__cinit__() got an unexpected keyword argument 'start'"),
        (lambda c: AtomicCounter.load(), TE, "load() needs an argument"),
        (lambda c: AtomicCounter.increment(delta=1), TE, "increment() needs an argument"),
        (lambda c: type(AtomicCounter.load).__call__(AtomicCounter.load), TE,
         "unbound method AtomicCounter.load() needs an argument"),
        (lambda c: type(AtomicCounter.load).__call__(AtomicCounter.store, c, **{1: 2}), TE,
         "store() keywords must be strings"),
        (lambda c: AtomicCounterWrapper.load(), TE, "load() takes exactly 1 positional argument (0 given)"),
        (lambda c: AtomicCounterWrapper(1, 2), TE, "__init__() takes at most 2 positional arguments (3 given)"),
    ]

    @pytest.mark.parametrize("call,exc,message", CASES)
    def test_messages(self, call, exc, message, raises_exactly):
        raises_exactly(exc, message, call, AtomicCounter(3))

    def test_keywords_bind_by_name(self):
        c = AtomicCounter(initial_value=4)
        assert c.compare_and_swap(new_value=9, expected=4) is True
        assert c.increment(delta=1) == 10

        class S(str):
            pass

        assert c.increment(**{S("delta"): 2}) == 12
        assert AtomicCounter.increment(c, 1) == 13

    def test_defaults_fill_every_call_form(self, raises_exactly):
        """Defaults left out after positional arguments, after keywords, or entirely."""
        from orvane.gpu import vramwise as v
        f = v.calculate_optimal_chunks  # (total_bytes, available_bytes, headroom_ratio, min_chunks=1, max_chunks=1000)
        assert f(2500, 1000, 0.0) == 3
        assert f(2500, 1000, 0.0, 5) == 5
        assert f(2500, 1000, 0.0, 1, 2) == 2
        assert f(2500, 1000, headroom_ratio=0.0, max_chunks=2) == 2
        assert f(max_chunks=2, headroom_ratio=0.0, available_bytes=1000, total_bytes=2500) == 2
        assert f(2500, 1000, 0.0, min_chunks=4) == 4
        raises_exactly(TE, "calculate_optimal_chunks() takes at least 3 positional arguments (2 given)",
                       f, 2500, 1000)
        raises_exactly(TE, "calculate_optimal_chunks() takes at least 3 positional arguments (2 given)",
                       f, 2500, 1000, max_chunks=2)
        raises_exactly(TE, "calculate_optimal_chunks() got multiple values for keyword argument 'min_chunks'",
                       f, 2500, 1000, 0.0, 1, min_chunks=2)
        c = AtomicCounter(1)
        assert c.increment() == 2 and c.decrement() == 1 and AtomicCounter.increment(c) == 2

    def test_foreign_receiver_refused(self):
        with pytest.raises(TypeError):
            AtomicCounter.load(5)
        with pytest.raises(TypeError):
            AtomicCounter.increment("x", 1)
        # Every call form, including those that take the defaults, checks the receiver first:
        # nothing is written into the foreign object.
        buf = bytearray(64)
        for call in (lambda: AtomicCounter.increment(buf), lambda: AtomicCounter.decrement(buf),
                     lambda: AtomicCounter.increment.__get__(buf)(), lambda: AtomicCounter.increment(buf, 1),
                     lambda: AtomicCounter.increment(buf, delta=1), lambda: AtomicCounter.store(buf, 7)):
            with pytest.raises(TypeError, match="doesn't apply to a 'bytearray' object"):
                call()
        assert buf == bytearray(64)

    def test_constructor_args_reach_subclass_init(self):
        seen = []

        class Sub(AtomicCounter):
            def __init__(self, initial_value=0):
                seen.append(initial_value)

        assert Sub(7).load() == 7 and seen == [7]
        assert Sub(initial_value=8).increment() == 9


class _Int:
    def __init__(self, v): self.v = v
    def __int__(self): return self.v


class _IntSub(int):
    pass


class TestConversion:
    @pytest.mark.parametrize("value,stored", [
        (True, 1), (2.9, 2), (-2.9, -2), (_Int(5), 5), (2**63 - 1, 2**63 - 1), (-2**63, -2**63),
    ])
    def test_int64_accepted(self, value, stored):
        c = AtomicCounter()
        c.store(value)
        assert c.load() == stored

    @pytest.mark.parametrize("value,exc,message", [
        ("1", TE, "an integer is required"),
        (None, TE, "an integer is required"),
        (_Int("x"), TE, "__int__ returned non-int (type str)"),
        (2**63, OE, None),
        (-2**63 - 1, OE, None),
        (float("nan"), ValueError, None),
    ])
    def test_int64_refused(self, value, exc, message):
        c = AtomicCounter(5)
        with pytest.raises(exc) as info:
            c.store(value)
        if message:
            assert str(info.value) == message
        assert c.load() == 5

    # The four native integer kinds around the edges of the interpreter's compact (one-digit)
    # ints, which are read inline, and of each kind's range, which the shared routine checks.
    EDGES = [-2**64, -2**63 - 1, -2**63, -2**32, -2**31 - 1, -2**31, -2**30, -(2**30 - 1), -1, 0,
             True, 2**30 - 1, 2**30, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
             2**64]
    KINDS = {  # name: (lowest, highest, message below, message above; None: the interpreter's)
        "int32": (-2**31, 2**31 - 1, "value too large to convert to int", "value too large to convert to int"),
        "uint32": (0, 2**32 - 1, "can't convert negative value to uint32_t", "value too large to convert to uint32_t"),
        "int64": (-2**63, 2**63 - 1, None, None),
        "uint64": (0, 2**64 - 1, "can't convert negative value to uint64_t", None),
    }

    @pytest.mark.parametrize("kind", list(KINDS))
    def test_integer_kinds_at_their_edges(self, kind):
        from orvane.gpu import vramwise
        from orvane.memory.spanrest import FastRedBlackTree

        def through(v):  # a callable that shows the converted value (or only accepts it)
            if kind == "int32":
                return vramwise.estimate_allocation_bytes((v,), 1), max(int(v), 0)
            if kind == "uint32":
                return FastRedBlackTree(v) is not None, True
            if kind == "int64":
                c = AtomicCounter()
                c.store(v)
                return c.load(), int(v)
            return vramwise.calculate_memory_pressure(v, 2**64 - 1), min(float(v) / float(2**64 - 1), 1.0)

        lo, hi, below, above = self.KINDS[kind]
        for v in self.EDGES:
            if lo <= v <= hi:
                got, expected = through(v)
                assert got == expected, (kind, v)
                continue
            with pytest.raises(OverflowError) as info:
                through(v)
            message = below if v < lo else above
            if message is not None:
                assert str(info.value) == message, (kind, v)

    def test_int_subclass_from_int_warns(self):
        c = AtomicCounter()
        with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type _IntSub\)\.  The ability"):
            c.store(_Int(_IntSub(4)))
        assert c.load() == 4
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                c.store(_Int(_IntSub(9)))
        assert c.load() == 4

    def test_index_alone_is_not_enough(self):
        class OnlyIndex:
            def __index__(self): return 3

        with pytest.raises(TypeError, match="an integer is required"):
            AtomicCounter(OnlyIndex())

    @pytest.mark.parametrize("value,result", [(3, 3), (3.7, 3), (True, 1), (_IntSub(6), 6)])
    def test_int_object_parameter(self, value, result):
        w = AtomicCounterWrapper(value)
        assert w.load() == result and type(w.load()) is int

    @pytest.mark.parametrize("value,got", [("3", "str"), (None, "NoneType"), ([1], "list")])
    def test_int_object_parameter_refused(self, value, got, raises_exactly):
        raises_exactly(TE, f"Argument 'initial_value' has incorrect type (expected int, got {got})",
                       AtomicCounterWrapper, value)
        raises_exactly(TE, f"Argument 'delta' has incorrect type (expected int, got {got})",
                       AtomicCounterWrapper(1).increment, value)

    def test_int_result_rule(self, raises_exactly):
        class Fake:
            def py_load(self): return 2.5
            def py_increment(self, d): return "x"
            def py_fetch_and_add(self, d): return None
            def py_compare_and_swap(self, e, n): return "unchanged"

        w = AtomicCounterWrapper()
        w._counter = Fake()
        assert w.load() == 2 and type(w.load()) is int
        raises_exactly(TE, "Expected int, got str", w.increment)
        assert w.fetch_and_add(1) is None
        assert w.compare_and_swap(1, 2) == "unchanged"


class TestCallableAttributes:
    def test_docstrings_names_annotations(self):
        f = AtomicCounter.compare_and_swap
        assert (f.__name__, f.__qualname__, f.__module__) == (
            "compare_and_swap", "AtomicCounter.compare_and_swap", "orvane.memory.synchrel")
        assert f.__doc__ == "Atomically compare and swap."
        assert f.__annotations__ == {"return": "bool"}
        assert AtomicCounter.store.__annotations__ == {}
        assert AtomicCounter.__doc__.startswith("Lock-free atomic counter using GCC __atomic_* builtins.")
        w = AtomicCounterWrapper.compare_and_swap
        assert w.__annotations__ == {"expected": "int", "new_value": "int", "return": "bool"}
        assert w.__doc__ is None
        assert AtomicCounterWrapper.__doc__ == "Python wrapper for Cython AtomicCounter (backward compatibility)."

    def test_aliases_are_the_same_objects(self):
        for name in ["load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]:
            assert getattr(AtomicCounter, "py_" + name) is getattr(AtomicCounter, name)
            assert AtomicCounter.__dict__["py_" + name] is AtomicCounter.__dict__[name]

    def test_binding_like_python_methods(self):
        c = AtomicCounter(1)
        bound = c.increment
        assert bound.__self__ is c and bound.__func__ is AtomicCounter.increment
        assert bound() == 2
        assert staticmethod(AtomicCounter.load).__get__(c, AtomicCounter) is AtomicCounter.load

    def test_no_instance_dict_and_immutable_type(self):
        c = AtomicCounter()
        assert not hasattr(c, "__dict__")
        with pytest.raises(AttributeError):
            c.extra = 1
        with pytest.raises(TypeError):
            AtomicCounter.load = None


class TestPickling:
    @pytest.mark.parametrize("op", [pickle.dumps, copy.copy, copy.deepcopy])
    def test_refused(self, op, raises_exactly):
        class Sub(AtomicCounter):
            pass

        for obj in (AtomicCounter(1), Sub(2)):
            raises_exactly(TE, "no default __reduce__ due to non-trivial __cinit__", op, obj)

    def test_setstate_takes_one_argument(self, raises_exactly):
        c = AtomicCounter()
        raises_exactly(TE, "no default __reduce__ due to non-trivial __cinit__", c.__setstate__, {})
        raises_exactly(TE, "__setstate__() takes exactly 1 positional argument (0 given)", c.__setstate__)
