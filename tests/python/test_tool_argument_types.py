"""A declared tool argument keeps its JSON value and type through a render and a parse.

Each family renders a model turn that calls a declared tool, one argument per
call, and the parser of the conversation's completion prompt reads the sampled
ids back. The parameter is declared with one JSON type (or a type list, or no
type), and the value is one a bare-text format could take for another type: a
string of digits, "true", "None", JSON text, blanks. The parsed argument must be
the same JSON value of the same type (True is not 1, 1.0 is not 1).

Where a format cannot carry a value, or where the text it writes is ambiguous
for a parameter that admits a string or has no type, OUTCOMES names what the
family gives back instead."""

import json

import pytest

from wkz_renderers import chat

from format_helpers import MODEL, NO_TOOL_DECLARATIONS, SYSTEM, TOOL_CALL_FAMILIES, USER, msg

SCHEMAS = {
    "s": {"type": "string"},
    "i": {"type": "integer"},
    "n": {"type": "number"},
    "b": {"type": "boolean"},
    "z": {"type": "null"},
    "a": {"type": "array"},
    "o": {"type": "object"},
    "bz": {"type": ["boolean", "null"]},
    "sz": {"type": ["string", "null"]},
    "ref": {"$ref": "#/$defs/Flag"},
    "any": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
    "u": {},
}

# (parameter, value)
ROWS = [("s", v) for v in [
    "12345", "-7", "true", "false", "null", "None", "True", "False", "1.50", "-0", "1e400", "NaN",
    "[1,2]", '{"a":1}', '"quoted"', "", " ", "\n", "\t", " \n\t ", "  padded  ", "\n\nx\n\n",
    "123456789012345678901234567890", "two\nlines", "caf\u00e9 \U0001F600", "back\\slash",
    "<tool_call>", "</tool_call>", "</function>", "<parameter=x>", "</arg_value>", "<arg_key>",
    "<|call|>", "<|tool_call_end|>", "</think>",
    "a</parameter>b", "a</\uff5cDSML\uff5cparameter>b", "a</\uff5cDSML\uff5c parameter>b",
]] + [
    ("i", 0), ("i", -42), ("i", 123456789012345678901234567890),
    ("n", 1.5), ("n", -0.25), ("n", 1.0), ("n", 2.5e-7),
    ("b", True), ("b", False),
    ("z", None),
    ("a", []), ("a", [1, "1", True, "true", None, "None", [1.5]]),
    ("o", {}), ("o", {"k": [False, {"n": None}], "s": "True"}),
    ("bz", True), ("bz", False), ("bz", None),
    ("sz", "x"), ("sz", "None"), ("sz", None),
    ("ref", True), ("ref", False),
    ("any", 7), ("any", None),
    ("u", "x"), ("u", "1"), ("u", 1), ("u", True), ("u", None), ("u", [1]),
]

QWEN_XML = ["Qwen35", "Qwen38", "Nemotron3", "Nemotron3Ultra"]
PYTHON_WORDS = ["Qwen35", "Nemotron3", "Nemotron3Ultra"]
GLM = ["Glm52", "Glm53", "Glm53Flash"]


class Raises:
    def __init__(self, error, text):
        self.error, self.text = error, text


# (family, parameter, value as JSON text) -> what the family gives back
# instead of the value. (The JSON text keeps True apart from 1 in the keys.)
OUTCOMES = {
    # The XML dialects end a value at the first "</parameter>", with no escape:
    # the rest of the value is text the call cannot hold.
    **{(f, "s", '"a</parameter>b"'): Raises(ValueError, "Unexpected text in Qwen3.5 function block") for f in QWEN_XML},
    # DeepSeek V4 and V4.1 write a string value as it is before their parameter
    # close tag (V4.1 spells it with a space); a value holding that tag ends
    # there, and the parser drops the text after it.
    ("DeepSeekV4", "s", json.dumps("a</\uff5cDSML\uff5cparameter>b")): "a",
    ("DeepSeekV41", "s", json.dumps("a</\uff5cDSML\uff5c parameter>b")): "a",
    # An untyped parameter: the text of a string that reads as JSON is JSON.
    **{(f, "u", '"1"'): 1 for f in QWEN_XML + GLM},
    # True and None are strings where the parameter could be a string.
    **{(f, "u", word): text for f in PYTHON_WORDS for word, text in [("true", "True"), ("null", "None")]},
    **{(f, "sz", "null"): "None" for f in PYTHON_WORDS},
    **{(f, "sz", "null"): "null" for f in GLM},
}


def typed(value):
    """`value` with the type of every part beside it, so that True != 1 and 1.0 != 1."""
    if isinstance(value, list):
        return ("array", [typed(v) for v in value])
    if isinstance(value, dict):
        return ("object", {k: typed(v) for k, v in value.items()})
    return (type(value).__name__, value)


def round_trip(renderer, sampled, history, parameter, value):
    """The argument the parser of `history`'s prompt reads from a call of f with
    `parameter` = `value`, or the exception it raises."""
    invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg(parameter, json.dumps(value))],
                                                     tool_call_id="functions.f:0"))
    _, parser = renderer.render_for_completion(history)
    ids = sampled(renderer, history, [msg(MODEL, invoke)])
    try:
        parsed = [m.content for m in parser.parse_tokens(ids) if isinstance(m.content, chat.InvokeTool)]
    except Exception as error:  # noqa: BLE001 -- the outcome under test
        return Raises(type(error), str(error))
    assert len(parsed) == 1 and parsed[0].name == "f"
    assert [a.name for a in parsed[0].args] == [parameter]
    return json.loads(parsed[0].args[0].value)


def shown(outcome):
    return (outcome.error.__name__, outcome.text) if isinstance(outcome, Raises) else typed(outcome)


@pytest.mark.parametrize("name", TOOL_CALL_FAMILIES)
def test_declared_arguments_keep_value_and_type(name):
    make, sampled = TOOL_CALL_FAMILIES[name]
    renderer = make()
    history = [msg(USER, chat.Text("q"))]
    if name not in NO_TOOL_DECLARATIONS:
        tool = chat.ToolSpecJson("function", "f", "", {"type": "object", "properties": SCHEMAS,
                                                         "$defs": {"Flag": {"type": "boolean"}}})
        history.insert(0, msg(SYSTEM, chat.ToolDeclareJson([tool])))
    wrong = {}
    for parameter, value in ROWS:
        key = (name, parameter, json.dumps(value))
        expected = OUTCOMES.get(key, value)
        got = round_trip(renderer, sampled, history, parameter, value)
        if shown(got) != shown(expected):
            wrong[key] = (shown(expected), shown(got))
    assert wrong == {}


def test_every_listed_outcome_is_a_row():
    rows = {(parameter, json.dumps(value)) for parameter, value in ROWS}
    assert all((parameter, text) in rows for _, parameter, text in OUTCOMES)
    assert {family for family, _, _ in OUTCOMES} <= set(TOOL_CALL_FAMILIES)
