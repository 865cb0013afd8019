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
    text = API.read_text()
    start = text.index(f"\n## `{name}`\n")
    end = text.find("\n## `", start + 1)
    return text[start:end if end > 0 else None]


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
