"""The parameter types of the package's stubs agree with the module: every
constructor, method and property setter in the stubs is called on the real
module with a value of each declared type (each member of a union), which must
not be refused with TypeError, and with values outside the declared type,
which must be. A call may still fail for what the value means (ValueError,
KeyError, IndexError); only the type matters here. Every property the stubs
declare is read, and its value must be of the declared type."""

import ast
import collections.abc
import pathlib
import types

import pytest
import torch

from wkz_renderers import _wkz_renderers as native

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "wkz_renderers"
STUBS = ["chat.pyi", "parse_errors.pyi", "tokenizers.pyi", "renderers.pyi", "v0.pyi", "_wkz_renderers.pyi"]

# Refusals that the module makes with ValueError by design: a conversation of
# another type, a message content of another type, and a DeepSeek V4.1 effort
# of another type (it is examined, never converted).
REFUSED_WITH_VALUE_ERROR = {
    "_RendererBase.render_for_sft(messages)", "_RendererBase.render_for_completion(messages)",
    "Renderer.render_for_completion_with_effort(messages)", "MessageList.from_messages(messages)",
    "Message.__new__(content)", "Message.copy(content)", "DeepSeekV41.__new__(reasoning_effort)",
}

# The one exception to "every declared type is accepted": the readers of
# OpenAI-style message dicts are declared to take any Mapping[str, Any] (in a
# list, through a type variable bound to it), so that the OpenAI client's
# TypedDict messages type-check without a cast, but they read dicts only (a
# TypedDict is one at run time). A Mapping that is no dict type-checks and is
# refused with TypeError.
DICTS_ONLY = {"OpenAIMessage.from_oss_dict(msg)", "OpenAIMessage.from_oss_messages(messages)",
              "MessageList.from_oss_messages(messages)"}

# Values tried outside each declared type: every one that does not fit the
# type must be refused.
OUTSIDE = [object(), "text", 1, 2.5, b"b", None, ["text"], [1], {}, (object(),)]


# ---- the stubs as members with typed parameters --------------------------------

class Member:
    def __init__(self, cls, name, kind, params):
        self.cls, self.name, self.kind, self.params = cls, name, kind, params

    def __repr__(self):
        return f"{self.cls}.{self.name}" if self.cls else self.name


class Param:
    def __init__(self, name, annotation, how, has_default):
        self.name, self.annotation, self.how, self.has_default = name, annotation, how, has_default


def parameters(function):
    args = function.args
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        how = "position" if index < len(args.posonlyargs) else "keyword"
        out.append(Param(arg.arg, arg.annotation, how, default is not None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append(Param(arg.arg, arg.annotation, "keyword", default is not None))
    return out


def decorator_names(function):
    return [ast.unparse(d) for d in function.decorator_list]


def merge_overloads(members):
    """One member per overloaded name, each parameter typed by the union of
    its overloads' types."""
    merged = {}
    for member in members:
        key = (member.cls, member.name)
        if key not in merged:
            merged[key] = member
            continue
        for kept, other in zip(merged[key].params, member.params):
            kept.annotation = ast.BinOp(kept.annotation, ast.BitOr(), other.annotation)
    return list(merged.values())


def stub_properties():
    """(class, property, declared type) of every property getter in the stubs."""
    found = []
    for stub in STUBS:
        for node in ast.parse((PACKAGE / stub).read_text()).body:
            if isinstance(node, ast.ClassDef):
                found += [(node.name, item.name, item.returns) for item in node.body
                          if isinstance(item, ast.FunctionDef) and "property" in decorator_names(item)]
    return found


def stub_members():
    members = []
    for stub in STUBS:
        tree = ast.parse((PACKAGE / stub).read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                members.append(Member(None, node.name, "function", parameters(node)))
            if not isinstance(node, ast.ClassDef):
                continue
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                decorators = decorator_names(item)
                params = parameters(item)
                if "property" in decorators:
                    continue
                if any(d.endswith(".setter") for d in decorators):
                    members.append(Member(node.name, item.name, "setter", params[1:]))
                elif "staticmethod" in decorators:
                    members.append(Member(node.name, item.name, "static", params))
                else:  # instance methods, class methods and __new__ drop self / cls
                    kind = "class" if "classmethod" in decorators or item.name == "__new__" else "instance"
                    members.append(Member(node.name, item.name, kind, params[1:]))
    return merge_overloads([m for m in members if m.params])


# ---- values of a declared type --------------------------------------------------

def type_var_bounds():
    """Name -> bound of every `X = TypeVar("X", bound=...)` in the stubs."""
    bounds = {}
    for stub in STUBS:
        for node in ast.parse((PACKAGE / stub).read_text()).body:
            if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
                    and ast.unparse(node.value.func) == "TypeVar"):
                bounds[node.targets[0].id] = next(k.value for k in node.value.keywords if k.arg == "bound")
    return bounds


TYPE_VAR_BOUNDS = type_var_bounds()


def union_members(annotation):
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return union_members(annotation.left) + union_members(annotation.right)
    if isinstance(annotation, ast.Name) and annotation.id in TYPE_VAR_BOUNDS:
        return union_members(TYPE_VAR_BOUNDS[annotation.id])
    return [annotation]


def subscript(annotation):
    """(container name, item annotations) of `X[...]`, or None."""
    if not isinstance(annotation, ast.Subscript):
        return None
    items = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
    return ast.unparse(annotation.value), items


def author():
    return native.Author(native.AuthorKind.User)


def instance_of(name):
    """A fresh object of the class `name` of the module (or a builtin type)."""
    if name == "Tokenizer":
        return native.O200kBaseChatTokenizer()
    if name == "_RendererBase":
        return native.Qwen3()
    if name == "_ParserBase":
        return native.Qwen3().render_for_completion([native.Message(native.Text("hi"), author())])[1]
    if name == "Renderer":
        return native.Renderer(native.O200kBaseChatTokenizer())
    if name == "OpenAIMessage":
        return native.OpenAIMessage(author=author(), content=[native.Text("hi")])
    cls = getattr(native, name)
    if hasattr(cls, "variants"):
        return cls.variants()[0]
    if hasattr(cls, "default"):
        return cls.default()
    return cls()


BUILTIN_SAMPLES = {
    "str": lambda: "text",
    "int": lambda: 1,
    "float": lambda: 0.5,
    "bool": lambda: True,
    "bytes": lambda: b"",
    "object": object,
    "Any": object,
    "None": lambda: None,
    "slice": lambda: slice(0, 1),
    "torch.Tensor": lambda: torch.zeros((2, 3), dtype=torch.int64),
}


def samples(annotation):
    """One value per member of the declared type."""
    out = []
    for member in union_members(annotation):
        found = subscript(member)
        if found:
            container, items = found
            if container in ("Sequence", "list"):
                out.append([samples(items[0])[0]])
            elif container == "dict":
                out.append({})
            elif container == "Mapping":
                # A Mapping that is no dict, so that a stub promising Mapping
                # where the module reads only dicts fails here.
                out.append(types.MappingProxyType({}))
            else:
                raise AssertionError(f"no sample for {ast.unparse(member)}")
            continue
        name = "None" if isinstance(member, ast.Constant) and member.value is None else ast.unparse(member)
        out.append(BUILTIN_SAMPLES[name]() if name in BUILTIN_SAMPLES else instance_of(name))
    return out


def fits(value, annotation):
    """Whether `value` is of the declared type."""
    for member in union_members(annotation):
        found = subscript(member)
        if found:
            container, items = found
            kind = {"Sequence": collections.abc.Sequence, "list": list, "dict": dict,
                    "Mapping": collections.abc.Mapping}[container]
            if isinstance(value, kind) and (container in ("dict", "Mapping")
                                            or all(fits(v, items[0]) for v in value)):
                return True
            continue
        name = "None" if isinstance(member, ast.Constant) and member.value is None else ast.unparse(member)
        if name in ("object", "Any"):
            return True
        if name == "None":
            if value is None:
                return True
            continue
        kind = {"str": str, "int": int, "float": (int, float), "bool": bool, "bytes": bytes, "slice": slice,
                "torch.Tensor": torch.Tensor}.get(name) or getattr(native, name)
        if isinstance(value, kind):
            return True
    return False


# ---- calling a member ------------------------------------------------------------

def receiver(member):
    if member.kind in ("static", "class", "function") or member.name == "__new__":
        return None
    return instance_of(member.cls)


def call(member, values):
    """Calls the member with `values` (parameter name -> value), each given the
    way the stub says it is passed."""
    if member.kind == "setter":
        setattr(receiver(member), member.name, values[member.params[0].name])
        return
    if member.kind == "function":
        target = getattr(native, member.name)
    elif member.name == "__new__":
        target = getattr(native, member.cls)
    else:
        owner = receiver(member)
        target = getattr(owner if owner is not None else getattr(native, member.cls), member.name)
    positional = [values[p.name] for p in member.params if p.how == "position" and p.name in values]
    keywords = {p.name: values[p.name] for p in member.params if p.how == "keyword" and p.name in values}
    target(*positional, **keywords)


def base_values(member):
    """The required parameters at their first sample; the others at their defaults."""
    return {p.name: samples(p.annotation)[0] for p in member.params if not p.has_default}


def cases():
    for member in stub_members():
        for param in member.params:
            yield pytest.param(member, param, id=f"{member!r}({param.name})")


def outcome(member, values):
    try:
        call(member, values)
    except TypeError as error:
        return error
    except (ValueError, LookupError):
        pass
    return None


def holds_mapping_proxy(value):
    return isinstance(value, types.MappingProxyType) or (
        isinstance(value, list) and any(isinstance(v, types.MappingProxyType) for v in value))


@pytest.mark.parametrize("member, param", list(cases()))
def test_each_declared_type_is_accepted(member, param):
    dicts_only = f"{member!r}({param.name})" in DICTS_ONLY
    refused = []
    for value in samples(param.annotation):
        values = base_values(member) | {param.name: value}
        error = outcome(member, values)
        if dicts_only and holds_mapping_proxy(value):
            assert isinstance(error, TypeError), f"{value!r} (a Mapping that is no dict) was not refused"
        elif error is not None:
            refused.append(f"{value!r}: {error}")
    assert not refused, f"{ast.unparse(param.annotation)} refused: {refused}"


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("name", sorted(DICTS_ONLY))
def test_message_readers_declared_for_mappings_read_dicts_and_their_subclasses(name):
    member, param = next((m, p) for m in stub_members() for p in m.params if f"{m!r}({p.name})" == name)
    in_list = ast.unparse(param.annotation).startswith("list[")
    turn = {"role": "user", "content": "hi"}
    for message in (turn, DictSubclass(turn)):  # a TypedDict message is a plain dict at run time
        call(member, {param.name: [message] if in_list else message})
    with pytest.raises(TypeError):
        call(member, {param.name: [types.MappingProxyType(turn)] if in_list else types.MappingProxyType(turn)})


@pytest.mark.parametrize("member, param", list(cases()))
def test_values_outside_the_declared_type_are_refused(member, param):
    by_value_error = f"{member!r}({param.name})" in REFUSED_WITH_VALUE_ERROR
    expected = ValueError if by_value_error else TypeError
    wrong = []
    for value in OUTSIDE:
        if fits(value, param.annotation):
            continue
        try:
            call(member, base_values(member) | {param.name: value})
            wrong.append(f"{value!r}: accepted")
        except expected:
            pass
        except Exception as error:  # noqa: BLE001  (reported with its type)
            wrong.append(f"{value!r}: {type(error).__name__}: {error}")
    assert not wrong, f"{ast.unparse(param.annotation)} should refuse with {expected.__name__}: {wrong}"


# The parse-error kinds come only from a failed parse, one kind at a time.
READABLE = [p for p in stub_properties() if not issubclass(getattr(native, p[0]), native.ParseErrorKind)]


@pytest.mark.parametrize("cls, name, annotation", [pytest.param(*p, id=f"{p[0]}.{p[1]}") for p in READABLE])
def test_each_property_gives_its_declared_type(cls, name, annotation):
    value = getattr(instance_of(cls), name)
    assert fits(value, annotation), f"{value!r} is not {ast.unparse(annotation)}"


def test_every_kind_of_member_is_walked():
    members = stub_members()
    kinds = {m.kind for m in members}
    assert kinds == {"class", "instance", "static", "setter", "function"}
    names = {repr(m) for m in members}
    for expected in ("MessageMetadataProduct.__new__", "StreamingMessageHeader.channel", "MessageList.__getitem__",
                     "Tokenizer.decode", "Qwen3.instruct", "_RendererBase.render_for_sft",
                     "_dmel_to_tensor_container_bytes"):
        assert expected in names


# ---- results --------------------------------------------------------------------

def callable_without_arguments():
    """(class, member, kind, declared result) of every stub method that can be
    called with no argument: no parameter other than self or cls, or only
    parameters with defaults."""
    found = []
    for stub in STUBS:
        for node in ast.parse((PACKAGE / stub).read_text()).body:
            if not isinstance(node, ast.ClassDef):
                continue
            for item in node.body:
                if not isinstance(item, ast.FunctionDef) or item.returns is None:
                    continue
                decorators = decorator_names(item)
                if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                    continue
                kind = "static" if "staticmethod" in decorators else "class" if (
                    "classmethod" in decorators or item.name == "__new__") else "instance"
                params = parameters(item) if kind == "static" else parameters(item)[1:]
                if all(p.has_default for p in params):
                    found.append((node.name, item.name, kind, item.returns))
    return found


def result_fits(value, annotation, cls):
    """Whether `value` is of the declared result type, Self being `cls`."""
    for member in union_members(annotation):
        found = subscript(member)
        if found and found[0] == "tuple":
            items = found[1]
            if isinstance(value, tuple) and (
                    all(result_fits(v, items[0], cls) for v in value) if ast.unparse(items[-1]) == "..."
                    else len(value) == len(items) and all(map(result_fits, value, items, [cls] * len(items)))):
                return True
        elif found and found[0] == "Iterator":
            if isinstance(value, collections.abc.Iterator):
                return True
        elif ast.unparse(member) == "Self":
            if isinstance(value, getattr(native, cls)):
                return True
        elif fits(value, member):
            return True
    return False


@pytest.mark.parametrize("cls, name, kind, annotation",
                         [pytest.param(*m, id=f"{m[0]}.{m[1]}") for m in callable_without_arguments()])
def test_each_result_has_its_declared_type(cls, name, kind, annotation):
    if name == "__new__":
        target = getattr(native, cls)
    elif kind in ("static", "class"):
        target = getattr(getattr(native, cls), name)
    else:
        # The default InvokeTool has no name, which its copy refuses.
        owner = native.InvokeTool(native.StructuredToolCall("f")) if cls == "InvokeTool" else instance_of(cls)
        target = getattr(owner, name)
    value = target()
    assert result_fits(value, annotation, cls), f"{value!r} is not {ast.unparse(annotation)}"


def test_results_of_every_kind_are_checked():
    checked = {f"{c}.{n}" for c, n, _, _ in callable_without_arguments()}
    for expected in ("AuthorKind.variants", "Text.default", "Text.__reduce__", "MessageList.__iter__",
                     "Qwen3.instruct", "_RendererBase.stop", "OpenAIMessage.keys", "Tokenizer.special_tokens"):
        assert expected in checked


def test_properties_documented_as_maybe_none_are_declared_optional():
    # help() and the stubs tell the same story: a property whose docstring
    # mentions None may give None, and one that may give None says so.
    disagree = []
    for cls, name, annotation in stub_properties():
        doc = getattr(getattr(native, cls), name).__doc__ or ""
        optional = any(isinstance(m, ast.Constant) and m.value is None for m in union_members(annotation))
        if ("None" in doc) != optional:
            disagree.append(f"{cls}.{name}: {ast.unparse(annotation)} documented as {doc!r}")
    assert disagree == []
