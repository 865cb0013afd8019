"""Fuzz targets: each takes the fuzzer's bytes, turns them into calls on one module and checks
every result against the plain-Python model in tests/ (or, for the argument binder, against
inspect's binding of the same arguments). A mismatch is an AssertionError; a crash or a sanitizer
report ends the process.

`make fuzz` runs them under atheris (tests/fuzz/run.py); every pass of the suite replays the
inputs kept in tests/fuzz/corpus/<target>/ (tests/test_fuzz_corpora.py), which need no atheris.
"""
import inspect
import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from orvane.gpu import vramwise as v  # noqa: E402
from orvane.memory.memory_block import MemoryBlock  # noqa: E402
from orvane.memory.spanrest import FastRedBlackTree  # noqa: E402
from orvane.monitoring.tallyhub import CounterAggregator  # noqa: E402
from orvane.plugins.analyzer import tasksift as ts  # noqa: E402

from rb_model import TreeModel  # noqa: E402
from tasksift_model import FRAMEWORKS, INDICATORS, model_frameworks, model_indicators  # noqa: E402
import vramwise_model as vm  # noqa: E402


class Draw:
    """Values drawn from the input front to back; past its end every draw reads zeros, so any
    input is a whole program and a shorter one a shorter program."""

    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def more(self):
        return self.pos < len(self.data)

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk.ljust(n, b"\0")

    def byte(self):
        return self.take(1)[0]

    def uint(self, nbytes):
        return int.from_bytes(self.take(nbytes), "little")

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def number(self, specials=()):
        """An int: one of `specials`, a small one, or any of 64 bits."""
        kind = self.byte() % 4
        if kind == 0 and specials:
            return self.pick(specials)
        if kind <= 1:
            return self.byte() - 8
        return self.uint(8) - (2**63 if kind == 3 else 0)

    def real(self):
        kind = self.byte() % 4
        if kind == 0:
            return self.pick([0.0, -0.0, 0.2, 0.5, 0.99, 1.0, math.nan, math.inf, -math.inf, 5e-324])
        if kind == 1:
            return (self.byte() - 64) / 32
        return struct.unpack("<d", self.take(8))[0]

    def text(self, words=(), limit=64):
        """Pieces: keywords (in any case) and raw UTF-8 (invalid bytes replaced), so that the
        fuzzer reaches matches quickly as well as any code point."""
        pieces = []
        for _ in range(self.byte() % 8):
            if words and self.byte() % 2:
                word = self.pick(words)
                pieces.append(word.upper() if self.byte() % 3 == 0 else word)
            else:
                pieces.append(self.take(self.byte() % limit).decode("utf-8", "replace"))
        return "".join(pieces)

    def maybe_text(self, words=()):
        return None if self.byte() % 5 == 0 else self.text(words)


# --- tasksift -----------------------------------------------------------------------------

KEYWORDS = sorted({kw for kws in INDICATORS + FRAMEWORKS for kw in kws} | {"\u0130", "\u212a", "\u00df"})


def tasksift(data: bytes):
    d = Draw(data)
    code, name = d.maybe_text(KEYWORDS), d.maybe_text(KEYWORDS)
    assert ts.score_indicators(code or "", name) == model_indicators(code or "", name)
    assert ts.score_framework_patterns(code or "") == model_frameworks(code or "")
    ts.quick_framework_score(code or "", d.pick(["numpy", "pandas", "sklearn", name]))


# --- vramwise -----------------------------------------------------------------------------

U64 = [0, 1, 2**53, 2**53 + 1, vm.MAX63, vm.MAX63 + 1, vm.MAX64]


def _same(got, want):
    assert got == want or (isinstance(got, float) and math.isnan(got) and math.isnan(want)), (got, want)


def vramwise(data: bytes):
    d = Draw(data)
    while True:
        a, b = d.number(U64) % 2**64, d.number(U64) % 2**64
        h = d.real()
        op = d.byte() % 8
        if op == 0:
            shape = tuple(d.number([0, 2**31 - 1]) % 2**31 for _ in range(d.byte() % 5))
            if d.byte() % 4 == 0:
                shape = tuple(-x for x in shape)
            es, factor = d.uint(4) % 2**31, d.real()
            assert v.estimate_allocation_bytes(shape, es, factor) == vm.m_estimate(shape, es, factor)
        elif op == 1:
            chunkable = bool(d.byte() % 2)
            assert v.calculate_safe_limit(b, h) == vm.m_safe(b, h)
            assert v.decide_allocation_strategy(a, b, h, chunkable) == vm.m_decide(a, b, h, chunkable)
        elif op == 2:
            lo, hi = d.number() % 2**31 - 2**30, d.number() % 2**31 - 2**30
            assert v.calculate_optimal_chunks(a, b, h, lo, hi) == vm.m_optimal(a, b, h, lo, hi)
        elif op == 3:
            base = d.real()
            _same(v.calculate_memory_pressure(a, b), vm.m_pressure(a, b))
            _same(v.recommend_headroom(h, base), vm.m_headroom(h, base))
        elif op == 4:
            shape = tuple(d.byte() % 41 for _ in range(1 + d.byte() % 3))
            es, budget = 1 + d.byte() % 16, 1 + d.uint(2)
            got = v.compute_chunk_shapes(shape, es, budget)
            assert got == vm.m_chunks(shape, es, budget) and sum(c[0] for c in got) == shape[0]
        elif op == 5:
            kind = d.pick(vm.CHUNKABLE + vm.NON_CHUNKABLE + ["custom", None])
            _same(v.score_gpu_suitability(a, kind, b, h), vm.m_score(a, kind, b, h))
        elif op == 6:
            message = d.maybe_text(["out of memory", "cuda", "memory", "allocat", "failed", "gpu",
                                    "insufficient", "OutOfMemoryError"])
            kind = d.maybe_text(["OutOfMemoryError", "RuntimeError"])
            assert v.is_oom_error(message, kind) is vm.m_is_oom(message, kind)
        else:
            kind = d.maybe_text(vm.CHUNKABLE + vm.NON_CHUNKABLE)
            assert v.is_chunkable_operation(kind) is (kind in vm.CHUNKABLE)
        if not d.more():
            return


# --- the free-block tree --------------------------------------------------------------------

TREE_SIZES = [0, 1, 2, 3, 8, 16, 40, 2**63 - 1, 2**63, 2**64 - 1]


def _tree_agrees(tree, model):
    assert list(tree.get_size_distribution().items()) == list(model.distribution().items())
    stats = tree.get_stats()
    expected = dict(model.stats, node_count=model.count, height=model.height(), is_valid=True,
                    sampled_operations=stats["sampled_operations"])
    assert stats == expected and len(tree) == model.count
    model.check()


def tree(data: bytes):
    d = Draw(data)
    t, model = FastRedBlackTree(sample_rate=1), TreeModel()
    blocks = [MemoryBlock() for _ in range(6)]
    while d.more():
        op, size, b = d.byte() % 6, d.pick(TREE_SIZES + list(range(4, 40))), blocks[d.byte() % 6]
        if op == 0 or op == 1:
            assert t.insert(size, b) is model.insert(size, b)
        elif op == 2:
            assert t.delete(size, b) is model.delete(size, b)
        elif op == 3:
            size = size if d.byte() % 4 else -1 - d.byte()
            assert t.remove_ge(size) == model.remove_ge(size)
        elif op == 4:
            assert t.find_best_fit(size) is model.find_best_fit(size)
            assert t.find_all_exact(size) == model.find_all_exact(size)
        elif model.count > 30:
            t.clear()
            model = TreeModel()
        _tree_agrees(t, model)


# --- tallyhub -------------------------------------------------------------------------------

def tallyhub(data: bytes):
    from test_tallyhub import model_stats, same

    d = Draw(data)
    n = 1 + d.byte() % 8
    a, seen = CounterAggregator(n), {i: [] for i in range(n)}
    while d.more():
        op, cid = d.byte() % 8, d.byte() % (n + 2) - 1
        inside = 0 <= cid < n
        try:
            if op < 5:
                x = d.real()
                a.update(cid, x)
                seen[cid].append(x)
            elif op == 5:
                same(a.get_stats(cid), model_stats(seen[cid]))
            elif op == 6:
                a.reset(cid)
                seen[cid] = []
            else:
                a.reset_all()
                seen = {i: [] for i in range(n)}
        except (IndexError, ValueError, KeyError):
            assert not inside, (op, cid)
        else:
            assert inside or op == 7, (op, cid)
    for cid in range(n):
        same(a.get_stats(cid), model_stats(seen[cid]))
    assert [k for k, _ in a.get_all_stats()] == [k for k in range(n) if seen[k]]


# --- the argument binder --------------------------------------------------------------------

# The binder's own messages: the only TypeErrors that say the arguments did not bind.
BINDER_ERROR = re.compile(r"\(\) (takes .* positional argument|keywords must be strings|"
                          r"got an unexpected keyword argument|got multiple values for keyword)")
ARGUMENTS = [0, 1, 3, -1, 2**64, 0.5, math.nan, "zeros", "", None, True, (2, 3), [1], b"x", object()]


def _callables():
    from test_robustness import TARGETS, INT_CAP, capped

    table = []
    for label, fn, name in TARGETS:
        # A method taken from its class checks its receiver before binding: no oracle there.
        try:
            signature = None if label.endswith("(class)") else inspect.signature(fn)
        except (TypeError, ValueError):
            signature = None
        table.append((label, fn, name, signature, lambda x, cap=INT_CAP.get(name): capped(x, cap)))
    return table


_CALLABLES = []


def instance_of(cls):
    from test_robustness import instance_of as make

    return make(cls)


def binder(data: bytes):
    if not _CALLABLES:
        _CALLABLES.extend(_callables())
    d = Draw(data)
    label, fn, name, signature, cap = d.pick(_CALLABLES)
    if label.endswith("(instance)") and hasattr(fn, "__self__"):
        # A fresh instance per input: an input's outcome does not depend on those before it.
        fn = getattr(instance_of(type(fn.__self__)), name)
    names = list(signature.parameters) if signature else []
    args = [cap(d.pick(ARGUMENTS)) for _ in range(d.byte() % 6)]
    kwargs = {}
    for _ in range(d.byte() % 4):
        kwargs[d.pick(names + ["bogus", "self", "args"])] = cap(d.pick(ARGUMENTS))
    if signature is not None:
        try:
            signature.bind(*args, **kwargs)
            binds = True
        except TypeError:
            binds = False
    try:
        fn(*args, **kwargs)
    except SystemError as e:  # an error path that returned NULL without an exception
        raise AssertionError(f"{label}: SystemError {e}") from e
    except TypeError as e:
        if signature is not None:
            assert binds is not bool(BINDER_ERROR.search(str(e))), (label, args, kwargs, str(e))
    except (Exception, Warning):
        assert signature is None or binds, (label, args, kwargs)
    else:
        assert signature is None or binds, (label, args, kwargs)


TARGETS = {"tasksift": tasksift, "vramwise": vramwise, "tree": tree, "tallyhub": tallyhub,
           "binder": binder}
