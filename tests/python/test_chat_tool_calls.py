"""Tool calls and tool declarations: the structure rules of InvokeTool on
construction and copy, the raw-text and structured forms, the headerless flag,
the parameter schema text of ToolSpecJson, and the renderers' refusal of a
restored call whose argument names repeat."""

import json
import math
import pickle

import pytest

import wkz_renderers.chat as c
from wkz_renderers import renderers, tokenizers, v0

EMPTY_NAME = "INVALID_ARGUMENT: structured InvokeTool name must not be empty"
COEXIST = "INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"


def args(*names):
    return [c.ToolArg(n, "1") for n in names]


def structured(name="f", arg_names=("a",)):
    return c.InvokeTool(c.StructuredToolCall(name, args(*arg_names)))


def test_raw_text_form():
    call = c.InvokeTool("")
    assert (call.text, call.name, call.args, call.headerless) == ("", "", [], True)
    with pytest.raises(ValueError, match=f"^{EMPTY_NAME}$"):
        call.copy(text=None)


def test_structured_form():
    call = c.InvokeTool(c.StructuredToolCall("f", args("a"), [c.ToolMetadata("m", "v")], "id"))
    assert (call.name, call.args, call.metadata, call.tool_call_id, call.text, call.headerless) == (
        "f", args("a"), [c.ToolMetadata("m", "v")], "id", None, False)


@pytest.mark.parametrize("name,arg_names,message", [
    ("", (), EMPTY_NAME),
    ("", ("a",), EMPTY_NAME),
    ("f", ("a", "b", "b", "a"), "INVALID_ARGUMENT: duplicate InvokeTool argument `b`"),
    ("f", ("a", "a"), "INVALID_ARGUMENT: duplicate InvokeTool argument `a`"),
    ("f", ("a", "A"), None),
    ("f", (), None),
])
def test_construction_rules(name, arg_names, message):
    source = c.StructuredToolCall(name, args(*arg_names))  # never checked itself
    if message is None:
        assert c.InvokeTool(source).args == args(*arg_names)
    else:
        with pytest.raises(ValueError) as info:
            c.InvokeTool(source)
        assert str(info.value) == message


@pytest.mark.parametrize("content", [5, None, b"raw", [c.ToolArg("a", "1")]])
def test_content_of_another_type(content):
    with pytest.raises(TypeError) as info:
        c.InvokeTool(content)
    assert str(info.value) == "InvokeTool content must be StructuredToolCall or str"
    assert info.value.__notes__ == ["while processing 'content'"]


def test_str_subclass_is_raw_text():
    class Name(str):
        pass

    assert c.InvokeTool(Name("call f")).text == "call f"


def test_lone_surrogate_is_refused_like_every_str_field():
    with pytest.raises(UnicodeEncodeError) as info:
        c.InvokeTool("call \ud800 f")
    assert info.value.__notes__ == ["while processing 'content'"]
    with pytest.raises(UnicodeEncodeError):
        c.Text("\ud800")


def test_copy_never_switches_the_form_by_itself():
    call = structured()
    with pytest.raises(ValueError, match=f"^{COEXIST}$"):
        call.copy(text="call f")
    assert call == structured()
    raw = call.copy(name="", args=[], text="call f")
    assert (raw.name, raw.args, raw.text, raw.headerless) == ("", [], "call f", False)
    assert call.copy(name="", args=[], text="call f", headerless=True).headerless is True
    back = c.InvokeTool("call f").copy(text=None, name="f")
    assert (back.name, back.text, back.headerless) == ("f", None, True)


@pytest.mark.parametrize("changes,message", [
    (dict(args=args("x", "x")), "INVALID_ARGUMENT: duplicate InvokeTool argument `x`"),
    (dict(name=""), EMPTY_NAME),
    (dict(text=""), COEXIST),
])
def test_copy_applies_all_rules(changes, message):
    call = structured()
    with pytest.raises(ValueError) as info:
        call.copy(**changes)
    assert str(info.value) == message
    assert call == structured()


def test_copy_conversion_errors_name_the_keyword():
    with pytest.raises(TypeError) as info:
        structured().copy(args="ab")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert info.value.__notes__ == ["while processing 'args'"]
    with pytest.raises(TypeError) as info:
        structured().copy(headerless=1)
    assert info.value.__notes__ == ["while processing 'headerless'"]


def test_default_is_returned_unchecked():
    call = c.InvokeTool.default()
    assert call.name == "" and call.text is None and call.headerless is False


def test_restored_values_apply_no_rule():
    bad = c.InvokeTool.default()
    bad.__setstate__(json.dumps({"name": "f", "args": [{"name": "a", "value": "1"}, {"name": "a", "value": "2"}],
                                 "metadata": [], "tool_call_id": None, "text": "t", "headerless": False}))
    assert [a.name for a in bad.args] == ["a", "a"] and bad.text == "t"
    assert pickle.loads(pickle.dumps(bad)) == bad
    with pytest.raises(ValueError, match="Expected keys"):
        bad.__setstate__(json.dumps({"name": "f", "args": [], "metadata": [], "tool_call_id": None, "text": None}))


RENDERERS = {
    "Qwen3": renderers.Qwen3,
    "KimiK2": renderers.KimiK2,
    "GptOss": renderers.GptOss,
    "DeepSeekV3": renderers.DeepSeekV3,
    "Glm52": renderers.Glm52,
    "Nemotron3": renderers.Nemotron3,
    "v0": lambda: v0.Renderer(tokenizers.O200kBaseChatTokenizer()),
}
RENDER_CALLS = [(family, method) for family in RENDERERS for method in ("render_for_completion", "render_for_sft")]
RENDER_CALLS.append(("v0", "render_for_completion_with_effort"))


def restored_repeated_argument_call():
    call = c.InvokeTool.default()
    call.__setstate__(json.dumps({
        "name": "get_weather", "metadata": [], "tool_call_id": None, "text": None, "headerless": False,
        "args": [{"name": n, "value": '"x"'} for n in ("city", "unit", "unit", "city")]}))
    return call


@pytest.mark.parametrize("route", ["setstate", "pickle"])
@pytest.mark.parametrize("family,method", RENDER_CALLS, ids=[f"{f}-{m}" for f, m in RENDER_CALLS])
def test_every_renderer_refuses_a_restored_call_with_a_repeated_argument(family, method, route):
    conversation = c.MessageList([
        c.Message(c.Text("weather?"), c.Author(c.AuthorKind.User)),
        c.Message(restored_repeated_argument_call(), c.Author(c.AuthorKind.Model)),
    ])
    if route == "pickle":
        conversation = pickle.loads(pickle.dumps(conversation))
    assert [a.name for a in conversation[1].content.args] == ["city", "unit", "unit", "city"]
    render = getattr(RENDERERS[family](), method)
    extra = (0.5,) if method == "render_for_completion_with_effort" else ()
    with pytest.raises(ValueError) as info:
        render(conversation, *extra)
    assert "duplicate InvokeTool argument `unit` in call to `get_weather`" in str(info.value)


def test_setters_apply_no_rule_and_change_one_field():
    for call in (structured(), c.InvokeTool("raw")):
        before = (call.name, call.args, call.text)
        call.headerless = not call.headerless
        call.tool_call_id = "id"
        call.tool_call_id = None
        call.metadata = (c.ToolMetadata("m", "v"),)
        assert (call.name, call.args, call.text) == before
        assert call.metadata == [c.ToolMetadata("m", "v")]
        for readonly in ("name", "args", "text"):
            with pytest.raises(AttributeError):
                setattr(call, readonly, getattr(call, readonly))


def test_equality_covers_every_field():
    assert structured() != structured().copy(headerless=True)
    assert c.ToolArg("a", "not json") == c.ToolArg("a", "not json")


def test_getnewargs_gives_the_six_fields():
    call = c.InvokeTool(c.StructuredToolCall("f", args("a"), tool_call_id="id"))
    assert call.__getnewargs__() == ("f", args("a"), [], "id", None, False)


# ---- tool declarations ----------------------------------------------------------------------

def test_parameters_are_stored_as_compact_json():
    assert c.ToolSpecJson("function", "f", "d", {}).parameters == "{}"
    schema = {"type": "object", "properties": {"city": {"type": "string", "description": "Zürich"}}, "n": [1, 2.5]}
    spec = c.ToolSpecJson("function", "f", "d", schema)
    assert spec.parameters == json.dumps(schema, separators=(",", ":"), ensure_ascii=False)
    assert spec.parameters.startswith('{"type":"object","properties"') and "Zürich" in spec.parameters

    class Schema(dict):
        pass

    assert c.ToolSpecJson("function", "f", "d", Schema(a=1)).parameters == '{"a":1}'


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_numbers_in_the_schema_are_refused(value):
    with pytest.raises(ValueError):
        c.ToolSpecJson("function", "f", "d", {"type": "number", "maximum": value})
    # A string that spells such a word is a plain string.
    assert c.ToolSpecJson("function", "f", "d", {"d": "NaN"}).parameters == '{"d":"NaN"}'


def test_parameters_argument_errors():
    with pytest.raises(TypeError) as info:
        c.ToolSpecJson("function", "f", "d", '{"a": 1}')
    assert str(info.value) == "'str' object is not an instance of 'dict'"
    assert info.value.__notes__ == ["while processing 'parameters'"]
    # json.dumps errors reach the caller unchanged, without a note.
    with pytest.raises(TypeError) as info:
        c.ToolSpecJson("function", "f", "d", {"a": object()})
    assert not hasattr(info.value, "__notes__")
    circular = {}
    circular["self"] = circular
    with pytest.raises(ValueError):
        c.ToolSpecJson("function", "f", "d", circular)


def test_parameters_text_is_assigned_unchecked():
    spec = c.ToolSpecJson("function", "f", "d", {})
    spec.parameters = "not json"
    assert spec.parameters == "not json"
    assert spec.copy(parameters='{"a": 1}').parameters == '{"a": 1}'
    assert pickle.loads(pickle.dumps(spec)) == spec


def test_tool_declare_list_is_copied():
    decl = c.ToolDeclareJson((c.ToolSpecJson("function", "f", "d", {}),))
    specs = decl.tool_specs
    specs[0].name = "changed"
    specs.append(c.ToolSpecJson("function", "g", "d", {}))
    assert [s.name for s in decl.tool_specs] == ["f"]
    with pytest.raises(TypeError) as info:
        c.ToolDeclareJson("abc")
    assert info.value.__notes__ == ["while processing 'tool_specs'"]
    with pytest.raises(TypeError):
        c.ToolDeclareJson(iter([c.ToolSpecJson("function", "f", "d", {})]))
