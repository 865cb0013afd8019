"""Writes docs/api.md from the installed modules themselves: their signatures (with defaults),
`__annotations__`, docstrings and module attributes.

    .venv/bin/python tools/gen_api_docs.py           writes docs/api.md
    .venv/bin/python tools/gen_api_docs.py --check   exits 1 when docs/api.md is out of date

tests/test_api_docs.py runs the same comparison.
"""
import importlib
import inspect
import logging
import sys
import types
from pathlib import Path

MODULES = ["orvane.memory.synchrel", "orvane.memory.spanrest", "orvane.plugins.analyzer.tasksift",
           "orvane.monitoring.tallyhub", "orvane.gpu.vramwise"]
OUTPUT = Path(__file__).resolve().parent.parent / "docs" / "api.md"

HEADER = """\
# API reference

Every public name of the five modules: classes with their constructors, methods and attributes,
module functions with their parameters and defaults, and module attributes. Annotations are
shown where a callable carries them in `__annotations__` (strings, as at run time); many native
methods carry none, and their parameters are still converted (to integers, floats or truth
values) as the docstrings and the `.pyi` stubs beside each module say. Any parameter may be
passed by position or by keyword.

This page is generated from the modules by `tools/gen_api_docs.py`; `tests/test_api_docs.py`
fails when it is out of date.
"""

PICKLING = ("__reduce__", "__setstate__")


def anchor(text: str) -> str:
    """The anchor GitHub gives a heading whose text is `text`."""
    return "".join(c for c in text.lower() if c.isalnum() or c in "-_ ").replace(" ", "-")


def doc_lines(obj) -> list[str]:
    """The docstring as Markdown: its first line as a sentence, the rest as preformatted text."""
    doc = inspect.cleandoc(obj.__doc__ or "")
    if not doc:
        return []
    first, _, rest = doc.partition("\n")
    lines = [first]
    rest = rest.strip("\n")
    if rest:
        lines += ["", "```text", *rest.splitlines(), "```"]
    return lines


def signature(fn, *, drop_receiver: bool) -> str:
    """`(name: annotation = default, ...) -> return`, from inspect.signature and __annotations__."""
    annotations = getattr(fn, "__annotations__", None) or {}
    params = list(inspect.signature(fn).parameters.values())
    if drop_receiver and params and params[0].name in ("self", "cls"):
        params = params[1:]
    parts = []
    for p in params:
        text = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "") + p.name
        if p.name in annotations:
            text += f": {annotations[p.name]}"
        if p.default is not p.empty:
            text += f" = {p.default!r}" if p.name in annotations else f"={p.default!r}"
        parts.append(text)
    result = f"({', '.join(parts)})"
    if "return" in annotations:
        result += f" -> {annotations['return']}"
    return result


def describe_value(value) -> str:
    if isinstance(value, types.ModuleType):
        return f"the module `{value.__name__}`"
    if isinstance(value, type):
        return f"the class `{value.__module__}.{value.__qualname__}`"
    if isinstance(value, logging.Logger):
        return f"a `logging.Logger` named `{value.name}`"
    if isinstance(value, (bool, int, float, str)):
        return f"`{value!r}`"
    text = repr(value)
    if text.startswith("typing."):
        return f"`{text}`"
    return f"a `{type(value).__name__}`"


def method_lines(name: str, fn) -> list[str]:
    """One list item: the method's signature and its docstring's first line, the rest below."""
    kind = ""
    if isinstance(fn, staticmethod):
        fn, kind = fn.__func__, "static method; "
    doc = doc_lines(fn)
    entry = f"- `{name}{signature(fn, drop_receiver=not kind)}`"
    if kind or doc:
        entry += ": " + kind + (doc[0] if doc else "")
    if not doc[1:]:
        return [entry]
    return [entry, "", *["  " + line if line else "" for line in doc[1:]], ""]


def class_section(name: str, cls: type) -> list[str]:
    native = "__dict__" not in vars(cls)  # an extension type; a Python-level class has one
    constructor = signature(cls if native else cls.__init__, drop_receiver=True)
    lines = [f"### class `{name}{constructor}`", "", *doc_lines(cls), ""]
    lines += ["Extension type: no instance `__dict__`; may be subclassed." if native
              else "Plain Python-level class.", ""]
    skipped = {"__doc__", "__module__", "__new__", "__init__", "__dict__", "__weakref__", *PICKLING}
    members = [(n, v) for n, v in vars(cls).items() if n not in skipped]
    # Named members in the class's order; slot methods (__len__, __repr__, ...) after them, sorted.
    slots = sorted((n, v) for n, v in members if isinstance(v, types.WrapperDescriptorType))
    members = [(n, v) for n, v in members if not isinstance(v, types.WrapperDescriptorType)] + slots
    first_name = {}
    instance = None
    for n, v in members:
        if inspect.isdatadescriptor(v) and not callable(v):
            instance = instance if instance is not None else cls()
            held = type(getattr(instance, n)).__name__
            lines.append(f"- `{n}`: read-write attribute, an `{held}` in a new instance")
        elif first_name.setdefault(id(v), n) != n:
            lines.append(f"- `{n}{signature(v, drop_receiver=True)}`: alias of `{first_name[id(v)]}` "
                         "(the same function object)")
        else:
            lines += method_lines(n, v)
    if any(n in vars(cls) for n in PICKLING):
        lines.append("- `__reduce__()`, `__setstate__(state)`: pickling and copying an instance raise TypeError")
    return lines + [""]


def function_section(name: str, fn) -> list[str]:
    return [f"### `{name}{signature(fn, drop_receiver=False)}`", "", *doc_lines(fn), ""]


def module_section(module_name: str) -> list[str]:
    module = importlib.import_module(module_name)
    public = {n: v for n, v in vars(module).items() if not n.startswith("_")}
    own = {n: v for n, v in public.items() if getattr(v, "__module__", None) == module_name}
    classes = {n: v for n, v in own.items() if isinstance(v, type)}
    functions = {n: v for n, v in own.items() if callable(v) and not isinstance(v, type)}
    attributes = {n: v for n, v in public.items() if n not in classes and n not in functions}
    lines = [f"## `{module_name}`", "", *doc_lines(module), ""]
    for n, v in classes.items():
        lines += class_section(n, v)
    for n, v in functions.items():
        lines += function_section(n, v)
    lines += ["### Module attributes", "", "| name | value |", "|---|---|"]
    lines += [f"| `{n}` | {describe_value(v)} |" for n, v in attributes.items()]
    return lines + [""]


def render() -> str:
    lines = [HEADER, "Modules:", ""]
    lines += [f"- [`{m}`](#{anchor(m)})" for m in MODULES]
    lines.append("")
    for m in MODULES:
        lines += module_section(m)
    text = "\n".join(lines)
    while "\n\n\n" in text:
        text = text.replace("\n\n\n", "\n\n")
    return text.rstrip("\n") + "\n"


def main(argv: list[str]) -> int:
    text = render()
    if "--check" in argv:
        if OUTPUT.read_text() != text:
            print(f"{OUTPUT} is out of date: run tools/gen_api_docs.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
