"""The README's examples run as written, and the values that their comments give are the ones
the calls return."""
import ast
import io
import math
import re
import tokenize
from pathlib import Path

import pytest

from conftest import MODULES

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(markdown):
    return re.findall(r"^```python\n(.*?)^```", markdown, flags=re.S | re.M)


def comments(code):
    """Line number -> the text of the comment on that line."""
    return {tok.start[0]: tok.string[1:].strip() for tok in tokenize.generate_tokens(io.StringIO(code).readline)
            if tok.type == tokenize.COMMENT}


def same(value, expected):
    if isinstance(expected, float):
        return isinstance(value, float) and math.isclose(value, expected, rel_tol=1e-12)
    if isinstance(expected, (tuple, list)):
        return (type(value) is type(expected) and len(value) == len(expected)
                and all(same(v, e) for v, e in zip(value, expected)))
    if isinstance(expected, dict):
        return (isinstance(value, dict) and value.keys() == expected.keys()
                and all(same(value[k], expected[k]) for k in expected))
    return type(value) is type(expected) and value == expected


def run_example(code):
    """Runs `code` statement by statement; an expression whose line ends in a comment holding a
    Python literal must evaluate to that value. Returns how many values were checked."""
    namespace, checked = {}, 0
    notes = comments(code)
    for node in ast.parse(code).body:
        try:
            expected = ast.literal_eval(notes.get(node.end_lineno, ""))
        except (ValueError, SyntaxError):
            expected = check = None
        else:
            check = isinstance(node, ast.Expr)
        if check:
            value = eval(compile(ast.Expression(node.value), "README.md", "eval"), namespace)
            assert same(value, expected), (ast.unparse(node), value, expected)
            checked += 1
        else:
            exec(compile(ast.Module([node], []), "README.md", "exec"), namespace)
    return checked


def test_readme_examples_run_as_written():
    # One example per module, in the order of the module table, each giving at least one value.
    blocks = python_blocks(README.read_text())
    assert len(blocks) == len(MODULES)
    for code, name in zip(blocks, MODULES):
        assert name in code.replace(" import ", "."), name
        assert run_example(code) >= 1, code


@pytest.mark.parametrize("code,message", [
    ("x = 2\nx + 1   # 4\n", "x + 1"),
    ("(1, 0.30000001)   # (1, 0.3)\n", "(1, 0.30000001)"),
    ("{'a': 1}   # {'a': 1.0}\n", "{'a': 1}"),
])
def test_a_wrong_value_in_an_example_fails(code, message):
    with pytest.raises(AssertionError, match=re.escape(message)):
        run_example(code)


RESULTS = README.parent / "bench" / "results.md"
PERFORMANCE = README.parent / "docs" / "performance.md"


def results_rows():
    """(operation, peer) -> (ns, peer ns, ratio), as bench/results.md writes them."""
    rows = {}
    for line in RESULTS.read_text().splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) >= 5 and re.fullmatch(r"[\d.]+", cells[1]) and re.fullmatch(r"[\d.]+", cells[3]):
            rows.setdefault((cells[0], cells[2]), []).append((cells[1], cells[3], cells[4]))
    return rows


def table_after(text, heading):
    section = text[text.index(heading):]
    section = section[:section.find("\n## ", 1)]
    return [[c.strip() for c in line.strip().strip("|").split("|")]
            for line in section.splitlines() if line.startswith("| `")]


def test_performance_figures_are_those_of_bench_results():
    results = results_rows()
    glance = table_after(README.read_text(), "## Performance at a glance")
    quoted = [(op.strip("`"), peer, ns, peer_ns, ratio) for op, ns, peer, peer_ns, ratio in glance]
    for _, op, ns, alternative, ratio in table_after(PERFORMANCE.read_text(), "# Performance"):
        peer, peer_ns = re.fullmatch(r"(.+): ([\d.]+) ns", alternative).groups()
        quoted.append((op.strip("`"), peer, ns.removesuffix(" ns"), peer_ns, ratio))
    assert len(glance) == 5 and len(quoted) > 5
    for op, peer, ns, peer_ns, ratio in quoted:
        assert results.get((op, peer)) == [(ns, peer_ns, ratio)], (op, peer)
