"""Type stubs cover every public name, and their parameters match the callables' own;
help() and inspect.signature work on every callable."""
import ast
import importlib
import inspect
import pydoc
from pathlib import Path

import pytest

from conftest import MODULES


def stub_of(module):
    path = Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    return ast.parse(path.read_text())


def stub_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            for a in node.names:
                names[a.asname or a.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
    return names


def stub_params(fn_node):
    a = fn_node.args
    params = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]
    if a.vararg:
        params.append("*" + a.vararg.arg)
    if a.kwarg:
        params.append("**" + a.kwarg.arg)
    return params


def real_params(obj):
    out = []
    for p in inspect.signature(obj).parameters.values():
        prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}.get(p.kind, "")
        out.append(prefix + p.name)
    return out


@pytest.fixture(params=MODULES)
def module(request):
    return importlib.import_module(request.param)


def test_stub_is_installed_with_marker(module):
    root = Path(importlib.import_module("orvane").__file__).parent
    assert (root / "py.typed").exists()
    stub_of(module)


def test_every_public_name_has_a_stub_entry(module):
    names = stub_names(stub_of(module))
    public = [n for n in vars(module) if not n.startswith("__")]
    assert [n for n in public if n not in names] == []


def test_stub_parameters_match(module):
    names = stub_names(stub_of(module))
    for name, node in names.items():
        if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            continue   # imports and annotated names; the stubs' own typing imports have no value
        if any(ast.unparse(d) == "type_check_only" for d in getattr(node, "decorator_list", [])):
            assert not hasattr(module, name), name   # a typed dictionary of the stubs only
            continue
        obj = getattr(module, name)
        if isinstance(node, ast.FunctionDef):
            assert stub_params(node) == real_params(obj), name
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if not isinstance(item, ast.FunctionDef) or item.name in ("__len__", "__bool__", "__class_getitem__"):
                    continue
                if item.name in ("__new__", "__init__"):
                    assert stub_params(item)[1:] == real_params(obj), f"{name}()"
                    continue
                member = inspect.getattr_static(obj, item.name)
                params = stub_params(item)
                if isinstance(member, staticmethod):
                    assert params == real_params(getattr(obj, item.name)), f"{name}.{item.name}"
                else:
                    assert params[0] == "self"
                    assert params == real_params(getattr(obj, item.name)), f"{name}.{item.name}"


def test_help_renders_every_callable(module):
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        assert name in text
        if callable(obj):
            inspect.signature(obj)
    # __doc__ and __annotations__ are untouched by the signature support.
    for obj in vars(module).values():
        if isinstance(obj, type) and obj.__module__ == module.__name__:
            assert not obj.__doc__.startswith(obj.__name__ + "(")
