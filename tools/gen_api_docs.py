"""Writes docs/api.md from the installed modules themselves (their signatures with defaults,
docstrings and module attributes) and from the `.pyi` stubs installed beside them (the type of
each parameter and result, and the typed dictionaries that results follow).

    .venv/bin/python tools/gen_api_docs.py           writes docs/api.md
    .venv/bin/python tools/gen_api_docs.py --check   exits 1 when docs/api.md is out of date

tests/test_api_docs.py runs the same comparison.
"""
import ast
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
module functions with their parameters and defaults, and module constants. Each parameter and
result shows the type that the `.pyi` stub beside the module gives it (what mypy and pyright
check a program against); the result dictionaries of fixed shape are typed dictionaries of the
stubs, listed with their keys (import them under `if TYPE_CHECKING:`, they do not exist at run
time). Any parameter may be passed by position or by keyword. The names that the modules bind
only for their own use (imported modules, `typing` names, loggers, classes of other modules) are
listed apart, [at the end](#names-the-modules-bind-for-their-own-use).

This page is generated from the modules by `tools/gen_api_docs.py`; `tests/test_api_docs.py`
fails when it is out of date.
"""

PICKLING = ("__reduce__", "__setstate__")
BOUND_TITLE = "Names the modules bind for their own use"


class Stub:
    """The parameter and result types of one module's `.pyi` stub, and its typed dictionaries."""

    def __init__(self, module: types.ModuleType):
        path = Path(module.__file__).with_name(module.__name__.rpartition(".")[2] + ".pyi")
        tree = ast.parse(path.read_text())
        self.functions: dict[str, ast.FunctionDef] = {}
        self.typed_dicts: dict[str, ast.ClassDef] = {}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = node
            elif isinstance(node, ast.ClassDef):
                if any(ast.unparse(b).endswith("TypedDict") for b in node.bases):
                    self.typed_dicts[node.name] = node
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        self.functions[f"{node.name}.{item.name}"] = item

    def types(self, qualname: str) -> dict[str, str]:
        """Parameter name (and "return") to the stub's annotation, as written there."""
        fn = self.functions.get(qualname)
        if fn is None:
            return {}
        args = fn.args
        params = [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]
        found = {a.arg: ast.unparse(a.annotation) for a in params if a is not None and a.annotation}
        if fn.returns is not None and qualname.rpartition(".")[2] not in ("__new__", "__init__"):
            found["return"] = ast.unparse(fn.returns)
        return found

    def typed_dict_lines(self) -> list[str]:
        lines = []
        for name, node in self.typed_dicts.items():
            lines += [f"### typed dictionary `{name}`", ""]
            doc = ast.get_docstring(node)
            if doc:
                lines += [" ".join(doc.split()), ""]
            lines += ["| key | type |", "|---|---|"]
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    kind = f"`{ast.unparse(item.annotation)}`"
                    if kind.startswith("`NotRequired["):
                        kind = f"`{kind[len('`NotRequired['):-2]}`, not always present"
                    lines.append(f"| `{item.target.id}` | {kind} |")
            lines.append("")
        return lines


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


def signature(fn, *, drop_receiver: bool, annotations: dict[str, str]) -> str:
    """`(name: type = default, ...) -> type`, from inspect.signature and the stub's types."""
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


def method_lines(name: str, fn, annotations: dict[str, str]) -> list[str]:
    """One list item: the method's signature and its docstring's first line, the rest below."""
    kind = ""
    if isinstance(fn, staticmethod):
        fn, kind = fn.__func__, "static method; "
    doc = doc_lines(fn)
    entry = f"- `{name}{signature(fn, drop_receiver=not kind, annotations=annotations)}`"
    if kind or doc:
        entry += ": " + kind + (doc[0] if doc else "")
    if not doc[1:]:
        return [entry]
    return [entry, "", *["  " + line if line else "" for line in doc[1:]], ""]


def class_section(name: str, cls: type, stub: Stub) -> list[str]:
    native = "__dict__" not in vars(cls)  # an extension type; a Python-level class has one
    constructor = signature(cls if native else cls.__init__, drop_receiver=True,
                            annotations=stub.types(f"{name}.{'__new__' if native else '__init__'}"))
    lines = [f"### class `{name}{constructor}`", "", *doc_lines(cls), ""]
    lines += ["Extension type: no instance `__dict__`; may be subclassed." if native
              else "Plain Python-level class.", ""]
    if "__class_getitem__" in vars(cls):
        lines += [f"Generic in the stubs: `{name}[T]` types it (and is a `types.GenericAlias` at run time).", ""]
    skipped = {"__doc__", "__module__", "__new__", "__init__", "__dict__", "__weakref__", "__class_getitem__",
               *PICKLING}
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
            typed = signature(v, drop_receiver=True, annotations=stub.types(f"{name}.{n}"))
            lines.append(f"- `{n}{typed}`: alias of `{first_name[id(v)]}` (the same function object)")
        else:
            lines += method_lines(n, v, stub.types(f"{name}.{n}"))
    if any(n in vars(cls) for n in PICKLING):
        lines.append("- `__reduce__()`, `__setstate__(state)`: pickling and copying an instance raise TypeError")
    return lines + [""]


def function_section(name: str, fn, stub: Stub) -> list[str]:
    return [f"### `{name}{signature(fn, drop_receiver=False, annotations=stub.types(name))}`", "",
            *doc_lines(fn), ""]


def is_bound_for_own_use(value) -> bool:
    """An imported module, a `typing` name, a logger or a class of another module."""
    return (isinstance(value, (types.ModuleType, logging.Logger))
            or getattr(value, "__module__", None) == "typing" or repr(value).startswith("typing.")
            or isinstance(value, type))


def module_names(module_name: str):
    """The module, its classes, its functions, its constants and the names bound for its own use."""
    module = importlib.import_module(module_name)
    public = {n: v for n, v in vars(module).items() if not n.startswith("_")}
    own = {n: v for n, v in public.items() if getattr(v, "__module__", None) == module_name}
    classes = {n: v for n, v in own.items() if isinstance(v, type)}
    functions = {n: v for n, v in own.items() if callable(v) and not isinstance(v, type)}
    rest = {n: v for n, v in public.items() if n not in classes and n not in functions}
    bound = {n: v for n, v in rest.items() if is_bound_for_own_use(v)}
    constants = {n: v for n, v in rest.items() if n not in bound}
    return module, classes, functions, constants, bound


def module_section(module_name: str) -> list[str]:
    module, classes, functions, constants, _ = module_names(module_name)
    stub = Stub(module)
    lines = [f"## `{module_name}`", "", *doc_lines(module), ""]
    for n, v in classes.items():
        lines += class_section(n, v, stub)
    for n, v in functions.items():
        lines += function_section(n, v, stub)
    lines += stub.typed_dict_lines()
    if constants:
        lines += ["### Module constants", "", "| name | value |", "|---|---|"]
        lines += [f"| `{n}` | {describe_value(v)} |" for n, v in constants.items()]
    return lines + [""]


def bound_section() -> list[str]:
    lines = [f"## {BOUND_TITLE}", "",
             "Module attributes that the modules bind while they load; not part of their API.", ""]
    for m in MODULES:
        bound = module_names(m)[4]
        lines += [f"### In `{m}`", "", "| name | value |", "|---|---|"]
        lines += [f"| `{n}` | {describe_value(v)} |" for n, v in bound.items()]
        lines.append("")
    return lines


def render() -> str:
    lines = [HEADER, "Modules:", ""]
    lines += [f"- [`{m}`](#{anchor(m)})" for m in MODULES]
    lines += [f"- [{BOUND_TITLE}](#{anchor(BOUND_TITLE)})", ""]
    for m in MODULES:
        lines += module_section(m)
    lines += bound_section()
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
