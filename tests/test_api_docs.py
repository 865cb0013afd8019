"""docs/api.md is what tools/gen_api_docs.py makes of the modules as built, and it names every
public name, class member and default."""
import importlib
import importlib.util
import inspect
import re
from pathlib import Path

import pytest

from conftest import MODULES

ROOT = Path(__file__).resolve().parent.parent
API = ROOT / "docs" / "api.md"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_api_docs", ROOT / "tools" / "gen_api_docs.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return generator


def test_api_reference_is_up_to_date():
    generator = load_generator()
    assert generator.MODULES == MODULES
    assert API.read_text() == generator.render(), \
        "docs/api.md is out of date: run .venv/bin/python tools/gen_api_docs.py"


def module_section(name):
    """The module's own section and its part of the names bound for the modules' own use."""
    text = API.read_text()
    start = text.index(f"\n## `{name}`\n")
    end = text.find("\n## ", start + 1)
    bound = text.index(f"\n### In `{name}`\n")
    return text[start:end if end > 0 else None] + text[bound:text.find("\n### ", bound + 1)]


@pytest.mark.parametrize("name", MODULES)
def test_api_reference_names_every_public_name_and_default(name):
    # Independent of the generator: whatever it skips by mistake shows here.
    module = importlib.import_module(name)
    section = module_section(name)
    missing = []

    def expect(text, what):
        if text not in section:
            missing.append(what)

    def expect_defaults(fn, what):
        for p in inspect.signature(fn).parameters.values():
            if p.default is not p.empty and not re.search(rf"\b{p.name}(: [^=,)]+)? ?= ?{re.escape(repr(p.default))}",
                                                          section):
                missing.append(f"{what}: default of {p.name}")

    for attr, value in vars(module).items():
        if attr.startswith("_"):
            continue
        expect(f"`{attr}", attr)
        if isinstance(value, type) and value.__module__ == name:
            expect_defaults(value if "__dict__" not in vars(value) else value.__init__, attr)
            for member, v in vars(value).items():
                if member.startswith("__") and member.endswith("__"):
                    continue
                expect(f"`{member}", f"{attr}.{member}")
                if callable(v) or isinstance(v, staticmethod):
                    expect_defaults(getattr(value, member), f"{attr}.{member}")
        elif callable(value) and getattr(value, "__module__", None) == name:
            expect_defaults(value, attr)
            first_line = (value.__doc__ or "").strip().splitlines()[0]
            expect(first_line, f"{attr} docstring")
    assert missing == []


@pytest.mark.parametrize("name", MODULES)
def test_api_reference_shows_the_stub_types(name):
    # Every annotated parameter and result of the stub, as the stub writes it.
    import ast
    module = importlib.import_module(name)
    stub = Path(module.__file__).with_name(name.rpartition(".")[2] + ".pyi")
    section = module_section(name)
    missing = []
    for node in ast.walk(ast.parse(stub.read_text())):
        if not isinstance(node, ast.FunctionDef) or node.name.startswith("_") and node.name != "__new__":
            continue
        for arg in [*node.args.args, *node.args.kwonlyargs, node.args.vararg, node.args.kwarg]:
            if arg is not None and arg.annotation is not None and f"{arg.arg}: {ast.unparse(arg.annotation)}" not in section:
                missing.append(f"{node.name}: {arg.arg}")
        if node.returns is not None and node.name not in ("__new__", "__init__") \
                and f"-> {ast.unparse(node.returns)}" not in section:
            missing.append(f"{node.name}: result")
    assert missing == []
