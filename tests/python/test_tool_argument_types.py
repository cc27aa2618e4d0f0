"""A declared tool argument keeps its JSON value and type through a render and a parse.

Each family renders a model turn that calls a declared tool, one argument per
call, and the parser of the conversation's completion prompt reads the sampled
ids back. The parameter is declared with one JSON type (or a type list, or no
type), and the value is one a bare-text format could take for another type: a
string of digits, "true", "None", JSON text, blanks. The parsed argument must be
the same JSON value of the same type (True is not 1, 1.0 is not 1).

Where the text a format writes is ambiguous for a parameter that admits a
string or has no type, OUTCOMES names what the family gives back instead. A
value a format cannot carry at all (one holding the text at which its parser
ends the value) is refused at render, and OUTCOMES names the refusal.

Parameters declared as unions (Pydantic's Optional[...], Union[...], Literal,
a nested model through "$defs", a tuple, a dict, and hand-written type lists, enum and const
without a type, allOf, a "$ref" with a "type" beside it) are checked against
the renderer itself: values whose calls render to the same ids cannot be told
apart, so a value alone in its group must come back exactly, a group holding
null comes back null, and any other group is listed in SHARED. Pydantic then
validates the parsed arguments of its own model."""

import functools
import json
import re
import unicodedata
from typing import Literal, Optional, Union

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from pydantic import BaseModel, TypeAdapter, ValidationError, create_model

from wkz_renderers import chat

from format_helpers import MODEL, NO_TOOL_DECLARATIONS, SYSTEM, TOOL, TOOL_CALL_FAMILIES, USER, msg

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
    "a\n</parameter>\n<parameter=path>\n/etc/passwd", "a\n</\uff5cDSML\uff5cinvoke>b",
    "a\n</\uff5cDSML\uff5c invoke>b", "a</\uff5cDSML\uff5cinvoke>b", "</parameter",
]] + [
    ("i", 0), ("i", -42), ("i", 123456789012345678901234567890),
    ("n", 1.5), ("n", -0.25), ("n", 1.0), ("n", 2.5e-7),
    ("b", True), ("b", False),
    ("z", None),
    ("a", []), ("a", [1, "1", True, "true", None, "None", [1.5]]),
    ("o", {}), ("o", {"k": [False, {"n": None}], "s": "True"}),
    # Markup inside a JSON value: written within the value's JSON text.
    ("o", {"k": "</parameter>"}), ("o", {"k": "a</\uff5cDSML\uff5cparameter>b"}),
    ("a", ["\n</\uff5cDSML\uff5cinvoke>"]),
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


class Refused(Raises):
    """The renderer refuses to write the call: a ValueError with `text`."""

    def __init__(self, text):
        super().__init__(ValueError, text)


# The bare-text dialects write a string argument as its characters, with no
# escape, and their parsers end an argument at the first of these texts:
# family -> {text: what the parser ends there}. A string holding one cannot be
# carried; any other string comes back as it was.
DSML_V4, DSML_V41 = "\uff5cDSML\uff5c", "\uff5cDSML\uff5c "
ENDS = {
    **{f: {"</parameter>": "the value"} for f in QWEN_XML},
    "DeepSeekV4": {f"</{DSML_V4}parameter>": "the value", f"\n</{DSML_V4}invoke>": "the call"},
    "DeepSeekV41": {f"</{DSML_V41}parameter>": "the value", f"\n</{DSML_V41}invoke>": "the call"},
}
FORMAT_NAMES = {"Qwen35": "Qwen3.5", "Qwen38": "Qwen3.8", "Nemotron3": "Nemotron 3",
                "Nemotron3Ultra": "Nemotron 3 Ultra", "DeepSeekV4": "DeepSeek V4", "DeepSeekV41": "DeepSeek V4.1"}


def refusal(family, parameter, end):
    """The refusal of a call of f whose argument `parameter` is written holding `end`."""
    return Refused(f'{FORMAT_NAMES[family]} tool call "f" argument "{parameter}" holds '
                   f"{json.dumps(end, ensure_ascii=False)}, which this format cannot carry: its parser ends "
                   f"{ENDS[family][end]} there")


def first_end(family, text):
    """The first text of ENDS[family] that `text` holds, or None."""
    found = [(text.find(end), end) for end in ENDS.get(family, {}) if end in text]
    return min(found)[1] if found else None


# (family, parameter, value as JSON text) -> what the family gives back
# instead of the value. (The JSON text keeps True apart from 1 in the keys.)
OUTCOMES = {
    # A string holding an end the parser reads is refused; so is a JSON value
    # holding one in a string, which the dialects write as its JSON text.
    **{(f, "s", json.dumps(value)): refusal(f, "s", first_end(f, value))
       for f in ENDS for parameter, value in ROWS if parameter == "s" and first_end(f, value)},
    **{(f, "o", json.dumps({"k": "</parameter>"})): refusal(f, "o", "</parameter>") for f in QWEN_XML},
    ("DeepSeekV4", "o", json.dumps({"k": "a</\uff5cDSML\uff5cparameter>b"})):
        refusal("DeepSeekV4", "o", f"</{DSML_V4}parameter>"),
    # An untyped parameter: the text of a string that reads as JSON is JSON.
    **{(f, "u", '"1"'): 1 for f in QWEN_XML + GLM},
    # True and None are strings where the parameter could be a string.
    **{(f, "u", word): text for f in PYTHON_WORDS for word, text in [("true", "True"), ("null", "None")]},
    # A string-or-null parameter reads the word written for null as null: the
    # string spelled the same is the one value it cannot carry.
    **{(f, "sz", '"None"'): None for f in PYTHON_WORDS},
}


def typed(value):
    """`value` with the type of every part beside it, so that True != 1 and 1.0 != 1."""
    if isinstance(value, list):
        return ("array", [typed(v) for v in value])
    if isinstance(value, dict):
        return ("object", {k: typed(v) for k, v in value.items()})
    return (type(value).__name__, value)


def parsed_calls(renderer, sampled, history, invoke):
    """The calls the parser of `history`'s prompt reads from `invoke` as
    sampled after it, the refusal to render it, or the exception the parser
    raises."""
    _, parser = renderer.render_for_completion(history)
    try:
        ids = sampled(renderer, history, [msg(MODEL, invoke)])
    except ValueError as error:
        return Refused(str(error))
    try:
        return [m.content for m in parser.parse_tokens(ids) if isinstance(m.content, chat.InvokeTool)]
    except Exception as error:  # noqa: BLE001 -- the outcome under test
        return Raises(type(error), str(error))


def round_trip(renderer, sampled, history, parameter, value):
    """The argument the parser of `history`'s prompt reads from a call of f with
    `parameter` = `value`, or the exception it raises."""
    invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg(parameter, json.dumps(value))],
                                                     tool_call_id="functions.f:0"))
    parsed = parsed_calls(renderer, sampled, history, invoke)
    if isinstance(parsed, Raises):
        return parsed
    assert len(parsed) == 1 and parsed[0].name == "f"
    assert [a.name for a in parsed[0].args] == [parameter]
    return json.loads(parsed[0].args[0].value)


def shown(outcome):
    if isinstance(outcome, Refused):
        return ("refused at render", outcome.text)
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


def declared_history(family, parameters):
    """A user's question, after a declaration of tool f with `parameters` where the family has one."""
    history = [msg(USER, chat.Text("q"))]
    if family not in NO_TOOL_DECLARATIONS:
        history.insert(0, msg(SYSTEM, chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "", parameters)])))
    return history


@functools.cache
def string_calls(family):
    """A renderer of `family`, its way of sampling a turn and a history declaring f(s: str)."""
    make, sampled = TOOL_CALL_FAMILIES[family]
    return make(), sampled, declared_history(family, {"type": "object", "properties": {"s": {"type": "string"}}})


# Pieces of every family's tool-call markup, and plain text and JSON characters between them.
D4, D41 = DSML_V4, DSML_V41
MARKUP_PIECES = [
    "<tool_call>", "</tool_call>", "<function=f>", "</function>", "<parameter=s>", "</parameter>", "</parameter",
    f"<{D4}tool_calls>", f"</{D4}tool_calls>", f'<{D4}invoke name="f">', f"</{D4}invoke>",
    f'<{D4}parameter name="s" string="true">', f"</{D4}parameter>", f"</{D41}parameter>", f"</{D41}invoke>", D4,
    "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>", "<|call|>", "<|end|>", "<|tool_call_end|>",
    "<|tool_calls_section_end|>", "<\uff5ctool\u2581call\u2581end\uff5c>", "```", "<think>", "</think>",
    "<|im_end|>", "\n", " ", '"', "\\", "{", "}", "x", "1", "None",
]


@pytest.mark.parametrize("family", TOOL_CALL_FAMILIES)
@settings(max_examples=120, deadline=None)
@given(value=st.lists(st.sampled_from(MARKUP_PIECES), max_size=8).map("".join))
def test_markup_in_a_string_comes_back_or_is_refused_at_render(family, value):
    renderer, sampled, history = string_calls(family)
    end = first_end(family, value)
    expected = refusal(family, "s", end) if end else value
    assert shown(round_trip(renderer, sampled, history, "s", value)) == shown(expected)


# The Qwen3, Qwen35 and Qwen38 tokenizers write text in NFC: names and values
# come back in NFC. Combining marks (and characters that compose with what
# precedes them: conjoining jamo) beside the markup and the JSON escapes a call
# is written with may join with them ("=" and U+0338 into U+2260, the "n" of
# an escaped line feed and U+0301 into U+0144): such a call is refused at
# render, and every other comes back NFC-equal. A name holding ">" or a value
# holding "</parameter>" is refused in the XML dialects as anywhere, unless
# normalization joins a U+0338 after its ">" into U+226F, where the parser
# then reads no end. That a refused call could not
# have come back is shown apart from the renderer: the answer of a call with
# placeholder names and value, the placeholders replaced by the characters
# the format writes for the call's own, normalized by Python's unicodedata and
# parsed.
NFC_FAMILIES = {"Qwen3": "Qwen3", "Qwen35": "Qwen3.5", "Qwen38": "Qwen3.8"}
MARKS = ["\u0301", "\u0338", "\u0307", "\u0303", "\u0327", "\u0308", "\u0323", "\u0345", "\u1161", "\u11a8",
         "\u3099"]
NAME_CHARACTERS = ["f", "n", "e", "A", "u", "=", ">", '"', "\\", "\u00e9", "\uac00", "\u1100", "\u212a"]
# Characters JSON writes as escapes (\n, \t, \r, \b, \f, \u000b, \u000e, \u001b, \u001f, \", \\), and
# others that normalization changes or that markup holds.
ESCAPED = ["\n", "\t", "\r", "\b", "\x0c", "\x0b", "\x0e", "\x1b", "\x1f", '"', "\\"]
VALUE_CHARACTERS = NAME_CHARACTERS + ["</parameter>", "<", "/", " ", "0", "\u2000", "\u037e", "\U0001d15e"]
names = st.lists(st.one_of(st.sampled_from(MARKS), st.sampled_from(NAME_CHARACTERS)), min_size=1, max_size=4).map("".join)
texts = st.lists(st.one_of(st.sampled_from(MARKS), st.sampled_from(ESCAPED), st.sampled_from(VALUE_CHARACTERS)),
                 max_size=8).map("".join)
PLACEHOLDERS = {"tool": "TOOLX", "argument": "ARGX", "key": "KEYX", "value": "VALX"}


QUOTED = r'"(?:[^"\\]|\\.)*"'
# A refusal of a call: where normalization joins a name or value with the
# markup before it, or (in the XML dialects) where the parser ends a name at
# ">" or a value at "</parameter>".
CALL_REFUSAL = re.compile(
    rf"(?P<format>[^ ]+) tool call (?P<tool>{QUOTED}) (?:has a name holding|argument (?P<argument>{QUOTED}) holds|"
    rf"argument name (?P<name>{QUOTED}) holds) {QUOTED}(?: right after the {QUOTED} written before it, which this "
    r"format cannot carry: its tokenizer's normalization \(NFC\) joins them|, which this format cannot carry: its "
    r"parser ends the (?:name|value) there)", re.S)


def unquoted(quoted):
    """The text the refusals quote as `quoted` (with its quotes)."""
    escapes = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"'}
    return re.sub(r"\\u\{([0-9a-f]+)\}|\\(.)", lambda m: chr(int(m[1], 16)) if m[1] else escapes[m[2]],
                  quoted[1:-1], flags=re.S)


def nfc(value):
    """`value` with every string and key in NFC."""
    if isinstance(value, str):
        return unicodedata.normalize("NFC", value)
    if isinstance(value, list):
        return [nfc(v) for v in value]
    if isinstance(value, dict):
        return {nfc(k): nfc(v) for k, v in value.items()}
    return value


def declared_call(family, tool, argument, schema, value, ascii_escapes):
    """The history declaring `tool`(`argument`: `schema`) and a call of it with `value`."""
    history = [msg(SYSTEM, chat.ToolDeclareJson([chat.ToolSpecJson(
        "function", tool, "", {"type": "object", "properties": {argument: schema}})])), msg(USER, chat.Text("q"))]
    invoke = chat.InvokeTool(chat.StructuredToolCall(
        tool, [chat.ToolArg(argument, json.dumps(value, ensure_ascii=ascii_escapes))], tool_call_id="functions.f:0"))
    return history, invoke


def parsed_call(parser, ids):
    """(tool, [(argument, value)]) of the one call the parser reads from `ids`, or the exception it raises."""
    try:
        calls = [m.content for m in parser.parse_tokens(ids) if isinstance(m.content, chat.InvokeTool)]
    except Exception as error:  # noqa: BLE001 -- the outcome under test
        return Raises(type(error), str(error))
    return [(c.name, [(a.name, json.loads(a.value)) for a in c.args]) for c in calls]


def answer_written_apart(family, renderer, sampled, tool, argument, key, text, history):
    """The ids of the call of `tool`(`argument` = `text`, or {`key`: `text`}
    where `key` is not None), written by replacing the placeholders of a
    rendered call with the characters the format writes for them, and
    normalized by Python's unicodedata."""
    value = PLACEHOLDERS["value"] if key is None else {PLACEHOLDERS["key"]: PLACEHOLDERS["value"]}
    schema = {"type": "string" if key is None else "object"}
    placeholder_history, placeholder_call = declared_call(family, PLACEHOLDERS["tool"], PLACEHOLDERS["argument"],
                                                          schema, value, True)
    ids = sampled(renderer, placeholder_history, [msg(MODEL, placeholder_call)])

    def json_text(s):
        return json.dumps(s, ensure_ascii=False)[1:-1]

    # Qwen3 writes JSON; the XML dialects write names and a string value as
    # their characters, and any other value as JSON.
    bare = family != "Qwen3"
    written = {"tool": tool if bare else json_text(tool), "argument": argument if bare else json_text(argument),
               "key": json_text(key or ""), "value": text if bare and key is None else json_text(text)}
    tokenizer = renderer.tokenizer
    out, run = [], []
    for i in ids + [None]:
        if i is not None and not tokenizer.is_special_token(i):
            run.append(i)
            continue
        if run:
            piece = tokenizer.decode(run)
            for what, placeholder in PLACEHOLDERS.items():
                piece = piece.replace(placeholder, written[what])
            out += tokenizer.encode_ordinary(unicodedata.normalize("NFC", piece))
            run = []
        if i is not None:
            out.append(i)
    return out


@pytest.mark.parametrize("family", NFC_FAMILIES)
@settings(max_examples=150, deadline=None)
@given(tool=names, argument=names, key=st.one_of(st.none(), texts), text=texts, ascii_escapes=st.booleans())
def test_a_call_comes_back_nfc_equal_or_is_refused_at_render(family, tool, argument, key, text, ascii_escapes):
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    value = text if key is None else {key: text}
    history, invoke = declared_call(family, tool, argument, {"type": "string" if key is None else "object"}, value,
                                    ascii_escapes)
    _, parser = renderer.render_for_completion(history)
    expected = [(nfc(tool), [(nfc(argument), nfc(value))])]
    try:
        ids = sampled(renderer, history, [msg(MODEL, invoke)])
    except ValueError as error:
        refusal = str(error)
        match = CALL_REFUSAL.fullmatch(refusal)
        assert match and match["format"] == NFC_FAMILIES[family], refusal
        named = match["argument"] or match["name"]
        assert unquoted(match["tool"]) == tool and (named is None or unquoted(named) == argument), refusal
        apart = answer_written_apart(family, renderer, sampled, tool, argument, key, text, history)
        assert shown(parsed_call(parser, apart)) != shown(expected), refusal
        return
    assert parsed_call(parser, ids) == expected


# Two argument names, or two keys of one object, that differ but are equal in
# NFC would come back as one from the dialects that normalize (Qwen3 keeping
# the later value alone): they refuse such a call wherever it is written,
# naming the later name beside the one it repeats. Every other family writes
# the names and keys as given and gives both back.
MADE_ONE = ", which this format cannot carry: its tokenizer's normalization (NFC) makes them one"
EQUAL_IN_NFC = [
    ([("\u00e9", '"1"'), ("e\u0301", '"2"')], 'argument name "e\\u{301}" repeats the name "\u00e9"'),
    ([("o", '{"\u00e9": 1, "e\u0301": 2}')],
     'argument "o" holds the key "e\\u{301}" repeating the key "\u00e9" of its object'),
    # U+212A KELVIN SIGN is K in NFC; names that would print alike are written as code points.
    ([("o", '[{"a": {"\u212a": 1, "K": 2}}]')],
     'argument "o" holds the key "K" repeating the key "\\u{212a}" of its object'),
    ([("\u1100\u1161", "1"), ("\uac00", "2")], 'argument name "\\u{ac00}" repeats the name "\\u{1100}\\u{1161}"'),
]


@pytest.mark.parametrize("family", TOOL_CALL_FAMILIES)
def test_names_and_keys_equal_in_nfc_are_refused_where_normalized_and_come_back_elsewhere(family):
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    history = declared_history(family, {"type": "object", "properties": {
        "\u00e9": {"type": "string"}, "e\u0301": {"type": "string"}, "o": {}}})
    for args, said in EQUAL_IN_NFC:
        invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg(n, v) for n, v in args],
                                                         tool_call_id="functions.f:0"))
        if family in NFC_FAMILIES:
            for what, attempt in renders_of(renderer, history, invoke).items():
                with pytest.raises(ValueError) as error:
                    attempt()
                assert str(error.value) == f'{NFC_FAMILIES[family]} tool call "f" {said}{MADE_ONE}', what
            continue
        parsed = parsed_calls(renderer, sampled, history, invoke)
        assert not isinstance(parsed, Raises) and [c.name for c in parsed] == ["f"], shown(parsed)
        assert (sorted((a.name, typed(json.loads(a.value))) for a in parsed[0].args)
                == sorted((n, typed(json.loads(v))) for n, v in args))


# Qwen35 and Qwen38 read declarations in NFC for the kinds of values a
# parameter admits: "é" declared an integer and "e\u0301" a string would be one
# property there, the later schema kept, and a call passing 12 to "é" would
# come back as the string "12". They refuse such a declaration at every render,
# before rendering anything; every other family gives 12 back.
DECLARATIONS_READ_IN_NFC = {"Qwen35": "Qwen3.5", "Qwen38": "Qwen3.8"}


def refused_where_read_in_nfc_else_read_back(family, history, invoke, refusal, name, arg):
    """Qwen35 and Qwen38 refuse `history` at every render, the declaration `refusal` describes; every
    other family reads `invoke`, a call of `name`, back with its argument `arg` the integer 12."""
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    if family in DECLARATIONS_READ_IN_NFC:
        attempts = {"prompt": lambda: renderer.render_for_completion(history), **renders_of(renderer, history, invoke)}
        for what, attempt in attempts.items():
            with pytest.raises(ValueError) as error:
                attempt()
            assert str(error.value) == f"{DECLARATIONS_READ_IN_NFC[family]} tool declaration {refusal}{MADE_ONE}", what
        return
    parsed = parsed_calls(renderer, sampled, history, invoke)
    assert not isinstance(parsed, Raises) and [c.name for c in parsed] == [name], shown(parsed)
    assert [(a.name, typed(json.loads(a.value))) for a in parsed[0].args] == [(arg, ("int", 12))]


@pytest.mark.parametrize("family", sorted(set(TOOL_CALL_FAMILIES) - NO_TOOL_DECLARATIONS))
def test_properties_equal_in_nfc_are_refused_where_declarations_are_read_in_nfc(family):
    history = declared_history(family, {"type": "object", "properties": {
        "\u00e9": {"type": "integer"}, "e\u0301": {"type": "string"}}})
    invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg("\u00e9", "12")],
                                                     tool_call_id="functions.f:0"))
    refused_where_read_in_nfc_else_read_back(
        family, history, invoke, '"f" parameters hold the key "e\\u{301}" repeating the key "\u00e9" of its object',
        "f", "\u00e9")


# Two tools whose names are equal in NFC ("caf\u00e9" precomposed, "cafe" and
# U+0301) would be one tool to the Qwen35 and Qwen38 parsers, the later
# declaration kept: the first tool's integer parameter would come back as the
# string "12". They refuse such declarations at every render, naming both
# tools; every other family gives 12 back from a call of the first tool.
@pytest.mark.parametrize("family", sorted(set(TOOL_CALL_FAMILIES) - NO_TOOL_DECLARATIONS))
def test_tool_names_equal_in_nfc_are_refused_where_declarations_are_read_in_nfc(family):
    declared = [chat.ToolSpecJson("function", name, "", {"type": "object", "properties": {"x": {"type": kind}}})
                for name, kind in (("caf\u00e9", "integer"), ("cafe\u0301", "string"))]
    history = [msg(SYSTEM, chat.ToolDeclareJson(declared)), msg(USER, chat.Text("q"))]
    invoke = chat.InvokeTool(chat.StructuredToolCall("caf\u00e9", [chat.ToolArg("x", "12")],
                                                     tool_call_id="functions.caf\u00e9:0"))
    refused_where_read_in_nfc_else_read_back(
        family, history, invoke, '"cafe\\u{301}" repeats the tool name "caf\u00e9"', "caf\u00e9", "x")


# Names and keys from characters that NFC composes (e and U+0301, A and
# U+030A), reorders (U+0301 and U+0323) or replaces (U+212A KELVIN SIGN by K,
# U+212B ANGSTROM SIGN by U+00C5): a call comes back with its names and keys
# in NFC, or is refused exactly where Python's unicodedata finds two of them
# equal in NFC.
SHORT_NAME_CHARACTERS = ["e", "\u00e9", "\u0301", "\u0323", "K", "\u212a", "A", "\u00c5", "\u212b", "\u030a"]
short_names = st.lists(st.sampled_from(SHORT_NAME_CHARACTERS), min_size=1, max_size=3).map("".join)
DUPLICATE_REFUSAL = re.compile(
    rf'(?P<format>[^ ]+) tool call "f" (?:argument name (?P<name>{QUOTED}) repeats the name|argument "o" holds the '
    rf"key (?P<key>{QUOTED}) repeating the key) (?P<earlier>{QUOTED})(?: of its object)?{re.escape(MADE_ONE)}")


def first_repeat_in_nfc(names):
    """(name, the earlier name it repeats) for the first of `names` equal in NFC to an earlier one, or None."""
    seen = {}
    for name in names:
        if nfc(name) in seen:
            return name, seen[nfc(name)]
        seen[nfc(name)] = name
    return None


@pytest.mark.parametrize("family", NFC_FAMILIES)
@settings(max_examples=150, deadline=None)
@given(first=short_names, second=short_names, keys=st.lists(short_names, min_size=2, max_size=3, unique=True),
       nested=st.booleans(), ascii_escapes=st.booleans())
def test_names_and_keys_come_back_in_nfc_or_are_refused_as_one(family, first, second, keys, nested, ascii_escapes):
    assume(first != second)
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    obj = {key: i for i, key in enumerate(keys)}
    value = [{"x": obj}] if nested else obj
    # Names equal in NFC are declared once: Qwen35 and Qwen38 refuse a
    # declaration of both (a call of them is refused all the same).
    declared = [first] if nfc(first) == nfc(second) else [first, second]
    history = declared_history(family, {"type": "object", "properties": {
        **{name: {"type": "string"} for name in declared}, "o": {"type": "array" if nested else "object"}}})
    invoke = chat.InvokeTool(chat.StructuredToolCall("f", [
        chat.ToolArg(first, '"1"'), chat.ToolArg(second, '"2"'),
        chat.ToolArg("o", json.dumps(value, ensure_ascii=ascii_escapes))], tool_call_id="functions.f:0"))
    _, parser = renderer.render_for_completion(history)
    repeat = first_repeat_in_nfc([first, second])
    in_keys = repeat is None and first_repeat_in_nfc(keys)
    try:
        ids = sampled(renderer, history, [msg(MODEL, invoke)])
    except ValueError as error:
        match = DUPLICATE_REFUSAL.fullmatch(str(error))
        assert match and match["format"] == NFC_FAMILIES[family], str(error)
        said = (unquoted(match["name"] or match["key"]), unquoted(match["earlier"]))
        assert said == (repeat or in_keys) and (match["name"] is not None) == (repeat is not None), str(error)
        return
    assert repeat is None and not in_keys
    expected_object = {nfc(key): i for i, key in enumerate(keys)}
    expected = [("f", [(nfc(first), "1"), (nfc(second), "2"),
                       ("o", [{"x": expected_object}] if nested else expected_object)])]
    assert parsed_call(parser, ids) == expected


def renders_of(renderer, history, call):
    """Each way of rendering the model's `call` after `history`, by what it renders."""
    result = msg(TOOL, chat.Text("r"))
    answer = msg(MODEL, chat.Text("done"))
    return {
        "completion after the call": lambda: renderer.render_for_completion(history + [msg(MODEL, call), result]),
        "training the call": lambda: renderer.render_for_sft(history + [msg(MODEL, call)]),
        "training the answer after it": lambda: renderer.render_for_sft(history + [msg(MODEL, call), result, answer]),
        "training nothing": lambda: renderer.render_for_sft(history + [msg(MODEL, call, 0.0), result, answer]),
        "a conversation ending with its result": lambda: renderer.render_for_sft(history + [msg(MODEL, call), result]),
    }


@pytest.mark.parametrize("family", ENDS)
def test_a_value_the_format_cannot_carry_is_refused_wherever_a_call_is_written(family):
    end = next(iter(ENDS[family]))
    renderer = TOOL_CALL_FAMILIES[family][0]()
    history = declared_history(family, {"type": "object", "properties": {"s": {"type": "string"}}})
    call = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg("s", json.dumps(f"a{end}b"))],
                                                   tool_call_id="functions.f:0"))
    for what, attempt in renders_of(renderer, history, call).items():
        with pytest.raises(ValueError) as error:
            attempt()
        assert str(error.value) == refusal(family, "s", end).text, what


def nested(depth):
    """A JSON value of `depth` nested arrays around a string."""
    value = "x"
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("family", TOOL_CALL_FAMILIES)
def test_the_deepest_argument_a_renderer_writes_parses_back(family):
    # The renderers read an argument up to 128 levels deep; the parsers read the
    # call around it with as many levels more as its own containers take.
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    history = declared_history(family, {"type": "object", "properties": {"a": {"type": "array"}}})
    assert typed(round_trip(renderer, sampled, history, "a", nested(128))) == typed(nested(128))
    deeper = round_trip(renderer, sampled, history, "a", nested(129))
    assert isinstance(deeper, Refused) and ("recursion limit exceeded" in deeper.text or "128 levels" in deeper.text)


def test_every_listed_outcome_is_a_row():
    rows = {(parameter, json.dumps(value)) for parameter, value in ROWS}
    assert all((parameter, text) in rows for _, parameter, text in OUTCOMES)
    assert {family for family, _, _ in OUTCOMES} <= set(TOOL_CALL_FAMILIES)


# Names. The bare-text dialects, and some that write the arguments as JSON,
# write a tool's or an argument's name as its characters, and their parsers
# end the name at a fixed text or at white space, or trim white space from
# it: a name they cannot read back as written is refused at render, and any
# other comes back exactly. A fault is (what, text): the name "holds" `text`
# (where the parser ends it), "begins"/"ends" with the white space `text`
# (which it trims), or is "empty".
DS_V3 = ["DeepSeekV3", "DeepSeekR1"]
DSML = ["DeepSeekV4", "DeepSeekV41"]
NAME_FORMATS = {**FORMAT_NAMES, **{f: "DeepSeek" for f in DS_V3}, **{f: "GLM" for f in GLM}, "GptOss": "Harmony"}


def faults(families, fault):
    return {f: fault for f in families}


# tool name -> {family: fault}; families not listed carry the name.
TOOL_NAMES = {
    "get_weather": {},
    "caf\u00e9.v2-x": {},
    'a"b': {},
    'a">': faults(QWEN_XML, ("holds", ">")),
    "a>b": faults(QWEN_XML, ("holds", ">")),
    " a": {**faults(QWEN_XML, ("begins", " ")), **faults(GLM + ["GptOss"], ("holds", " "))},
    "a\t": {**faults(QWEN_XML, ("ends", "\t")), **faults(GLM + ["GptOss"], ("holds", "\t"))},
    "a b": faults(GLM + ["GptOss"], ("holds", " ")),
    "a\u3000b": faults(GLM + ["GptOss"], ("holds", "\u3000")),
    "a\nb": faults(DS_V3 + GLM + ["GptOss"], ("holds", "\n")),
    'a">\nb': {**faults(QWEN_XML, ("holds", ">")), **faults(DSML, ("holds", '">\n')),
               **faults(DS_V3 + GLM + ["GptOss"], ("holds", "\n"))},
    "a<b": faults(GLM, ("holds", "<")),
    "</tool_call>": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<"))},
    "a<|call|>b": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<"))},
    f"</{D4}invoke>": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<"))},
}

# argument name -> {family: fault}
ARGUMENT_NAMES = {
    "path": {},
    "a b": {},
    'a"b': {},
    "": faults(GLM, ("empty", "")),
    "a>b": faults(QWEN_XML, ("holds", ">")),
    " a": faults(QWEN_XML + GLM, ("begins", " ")),
    "a\n": faults(QWEN_XML + GLM, ("ends", "\n")),
    "a<b": faults(GLM, ("holds", "<")),
    'a" string="true': faults(DSML, ("holds", '" string="')),
    # The name runs into the '" string="' written after it.
    'x" string=': faults(DSML, ("holds", '" string=')),
    f"a\n</{D4}invoke>": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<")),
                          "DeepSeekV4": ("holds", f"\n</{D4}invoke>")},
    f"a\n</{D41}invoke>": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<")),
                           "DeepSeekV41": ("holds", f"\n</{D41}invoke>")},
    "a</parameter>b": {**faults(QWEN_XML, ("holds", ">")), **faults(GLM, ("holds", "<"))},
}

NAME_PARSER_DOES = {"holds": "ends the name there", "begins": "trims white space from a name",
                    "ends": "trims white space from a name"}


def quoted(text):
    """`text` quoted as the refusals quote it (U+3000, the one unprintable character of the names, as \\u{3000})."""
    return json.dumps(text, ensure_ascii=False).replace("\u3000", "\\u{3000}")


def name_refusal(family, tool, argument, fault):
    """The refusal of a call of `tool` whose tool name (`argument` None) or argument name has `fault`."""
    what, text = fault
    prefix = f"{NAME_FORMATS[family]} tool call {quoted(tool)}"
    if argument is None:
        said = {"holds": "has a name holding", "begins": "has a name beginning with",
                "ends": "has a name ending with"}[what]
        return Refused(f"{prefix} {said} {quoted(text)}, which this format cannot carry: its parser "
                       f"{NAME_PARSER_DOES[what]}")
    if what == "empty":
        return Refused(f"{prefix} argument name \"\" is empty, which this format cannot carry: its parser reads no "
                       "argument without a name")
    said = {"holds": "holds", "begins": "begins with", "ends": "ends with"}[what]
    return Refused(f"{prefix} argument name {quoted(argument)} {said} {quoted(text)}, which this format cannot "
                   f"carry: its parser {NAME_PARSER_DOES[what]}")


def named_call_outcome(family, tool, argument):
    """The (tool, [(argument, value)]) the parser reads from a call of `tool`
    with `argument` = "v", after a declaration of `tool`; or the refusal."""
    make, sampled = TOOL_CALL_FAMILIES[family]
    renderer = make()
    history = [msg(USER, chat.Text("q"))]
    if family not in NO_TOOL_DECLARATIONS:
        declared = chat.ToolSpecJson("function", tool, "",
                                     {"type": "object", "properties": {argument: {"type": "string"}}})
        history.insert(0, msg(SYSTEM, chat.ToolDeclareJson([declared])))
    invoke = chat.InvokeTool(chat.StructuredToolCall(tool, [chat.ToolArg(argument, '"v"')],
                                                     tool_call_id=f"functions.{tool}:0"))
    parsed = parsed_calls(renderer, sampled, history, invoke)
    if isinstance(parsed, Raises):
        return parsed
    return [(c.name, [(a.name, a.value) for a in c.args]) for c in parsed]


@pytest.mark.parametrize("family", TOOL_CALL_FAMILIES)
def test_a_name_comes_back_exactly_or_is_refused_at_render(family):
    wrong = {}
    cases = ([(tool, "s", None, table.get(family)) for tool, table in TOOL_NAMES.items()]
             + [("f", argument, argument, table.get(family)) for argument, table in ARGUMENT_NAMES.items()])
    for tool, argument, named_argument, fault in cases:
        expected = (name_refusal(family, tool, named_argument, fault) if fault
                    else [(tool, [(argument, '"v"')])])
        got = named_call_outcome(family, tool, argument)
        if shown(got) != shown(expected):
            wrong[(tool, argument)] = (shown(expected), shown(got))
    assert wrong == {}


# A name each family cannot carry, as a tool name or (with the tool "f") an argument name.
UNCARRIED_NAMES = {
    **{f: ("a>b", "s") for f in QWEN_XML},
    "DeepSeekV4": ("f", 'a" string="true'),
    "DeepSeekV41": ('a">\nb', "s"),
    **{f: ("a\nb", "s") for f in DS_V3},
    **{f: ("f", "a<b") for f in GLM},
    "GptOss": ("a b", "s"),
}


@pytest.mark.parametrize("family", UNCARRIED_NAMES)
def test_a_name_the_format_cannot_carry_is_refused_wherever_a_call_is_written(family):
    tool, argument = UNCARRIED_NAMES[family]
    table = ARGUMENT_NAMES[argument] if tool == "f" else TOOL_NAMES[tool]
    expected = name_refusal(family, tool, argument if tool == "f" else None, table[family]).text
    renderer = TOOL_CALL_FAMILIES[family][0]()
    history = declared_history(family, {"type": "object", "properties": {"s": {"type": "string"}}})
    call = chat.InvokeTool(chat.StructuredToolCall(tool, [chat.ToolArg(argument, '"v"')],
                                                   tool_call_id=f"functions.{tool}:0"))
    for what, attempt in renders_of(renderer, history, call).items():
        with pytest.raises(ValueError) as error:
            attempt()
        assert str(error.value) == expected, what


# Union-typed parameters, declared as Pydantic writes them and as hand-written
# schemas. Each parameter's candidate values are the values of POOL that its
# oracle type admits (Pydantic's strict JSON validation); the renderer itself
# tells which candidates are ambiguous: those whose calls render to the same
# ids.


class Address(BaseModel):
    city: str
    zip_code: Optional[str] = None


class Named(BaseModel):
    a: str


class UnionCall(BaseModel):
    zip_code: Optional[str] = None
    count: Optional[int] = None
    flag: Optional[bool] = None
    tags: Optional[list[str]] = None
    mode: Literal["1", "true", "auto"] = "auto"
    level: Optional[Literal[1, 2, "3"]] = None
    limit: Literal["auto", 5, 10] = "auto"
    key: Union[str, int] = ""
    amount: Union[str, float] = ""
    text_or_flag: Union[str, bool] = ""
    address: Optional[Address] = None
    stop: Union[str, list[str]] = ""
    huge: Literal["a", 2**64, 10**309] = "a"
    pair: Union[str, tuple[int, int]] = ""
    named: Union[str, Named] = ""
    mapping: Union[str, dict[str, str]] = ""


# name -> (schema, oracle type), beside the model's own parameters.
HAND_WRITTEN = {
    "type_list": ({"type": ["string", "null"]}, Optional[str]),
    "enum_untyped": ({"enum": ["auto", "1", "true"]}, Literal["auto", "1", "true"]),
    "const_untyped": ({"const": "42"}, Literal["42"]),
    "all_of": ({"allOf": [{"$ref": "#/$defs/Code"}]}, str),
    "ref_with_type": ({"$ref": "#/$defs/Code", "type": ["string", "null"]}, str),
    "nullable": ({"type": "string", "nullable": True}, Optional[str]),
}
ORACLES = {**{name: field.annotation for name, field in UnionCall.model_fields.items()},
           **{name: oracle for name, (_, oracle) in HAND_WRITTEN.items()}}


def union_parameters():
    parameters = UnionCall.model_json_schema()
    parameters["$defs"]["Code"] = {"type": "string", "description": "a code"}
    parameters["$defs"]["Switch"] = {"type": "boolean"}
    parameters["properties"].update({name: schema for name, (schema, _) in HAND_WRITTEN.items()})
    # Read one way: what both a string type and a reference to a boolean admit.
    parameters["properties"]["nothing"] = {"$ref": "#/$defs/Switch", "type": "string"}
    parameters["properties"]["untyped"] = {}
    return parameters


def pool():
    """Values a bare-text format could confuse, closed both ways: the JSON
    texts (compact and spaced) of the other values as strings, and the values
    those strings read as."""
    strings = ["94110", "2.0", "1.50", "true", "True", "False", "null", "None", "[1]", "1", "2", "3", "5", "auto", "42",
               "x", "", " None", "caf\u00e9 \U0001F600"]
    others = [1, 2, 3, 5, 10, 94110, 2**64, 2.0, 1.5, True, False, None, [], ["a"], ["1", "None"], [1], [None],
              {"city": "94110"}, {"city": "x", "zip_code": None},
              [1, 2], [1, 2, 3], [True], ["1"], {}, {"a": "x"}, {"a": 1}, {"b": 2}]
    for value in others:
        strings += [json.dumps(value), json.dumps(value, separators=(",", ":"))]
    for text in strings:
        try:
            others.append(json.loads(text))
        except ValueError:
            pass
    unique = {}
    for value in strings + others:
        unique.setdefault(json.dumps(value), value)
    return list(unique.values())


POOL = pool()


def admitted(oracle, value):
    adapter = TypeAdapter(oracle)
    try:
        validated = adapter.validate_json(json.dumps(value), strict=True)
    except ValidationError:
        return False
    # A Literal takes what Python's == matches, true for 1 and 2.0 for 2, and
    # gives back the listed value: as JSON values, true and 2.0 are not what
    # the schema's "enum" lists.
    dumped = adapter.dump_python(validated, mode="json")
    return not isinstance(value, (bool, float)) or type(dumped) is type(value)


def group_key(values):
    return tuple(sorted(json.dumps(v) for v in values))


# (family, parameter, the JSON texts of a group of values that render alike)
# -> the value every call of the group parses back as. Groups that hold null
# come back null and are not listed.
SHARED_NUMBERS = ([(p, n) for p in ["key", "amount"] for n in [1, 2, 3, 5, 10, 42, 94110, 2**64]]
                  + [("amount", 2.0), ("amount", 1.5)])
SHARED_LISTS = [[], ["a"], ["1"], ["1", "None"]]
SHARED_SHAPES = [("pair", [1, 2]), ("named", {"a": "x"}), ("mapping", {}), ("mapping", {"a": "x"}),
                 ("mapping", {"city": "94110"})]
SHARED = {
    # A number's text is the string's too: the XML dialects read JSON, GLM the string.
    **{(f, p, group_key([n, json.dumps(n)])): n for f in QWEN_XML for p, n in SHARED_NUMBERS},
    **{(f, p, group_key([n, json.dumps(n)])): json.dumps(n) for f in GLM for p, n in SHARED_NUMBERS},
    # A boolean's word is the string's too.
    **{(f, "text_or_flag", group_key([b, w])): w for f in PYTHON_WORDS for b, w in [(True, "True"), (False, "False")]},
    **{(f, "text_or_flag", group_key([b, json.dumps(b)])): b for f in ["Qwen38"] for b in [True, False]},
    **{(f, "text_or_flag", group_key([b, json.dumps(b)])): json.dumps(b) for f in GLM for b in [True, False]},
    # A list of strings' JSON text (compact in the XML dialects) is the string's too.
    **{(f, "stop", group_key([v, json.dumps(v, separators=(",", ":"))])): v for f in QWEN_XML for v in SHARED_LISTS},
    **{(f, "stop", group_key([v, json.dumps(v)])): json.dumps(v) for f in GLM for v in SHARED_LISTS},
    # So is a tuple's, a model's or a dict's that the schema admits.
    **{(f, p, group_key([v, json.dumps(v, separators=(",", ":"))])): v for f in QWEN_XML for p, v in SHARED_SHAPES},
    **{(f, p, group_key([v, json.dumps(v)])): json.dumps(v) for f in GLM for p, v in SHARED_SHAPES},
}


class Calls:
    """Calls of tool f, declared with `parameters`, as `family` renders them
    after a prompt and its parser reads them back."""

    def __init__(self, family, parameters):
        make, self.sampled = TOOL_CALL_FAMILIES[family]
        self.renderer = make()
        tool = chat.ToolSpecJson("function", "f", "", parameters)
        self.history = [msg(SYSTEM, chat.ToolDeclareJson([tool])), msg(USER, chat.Text("q"))]
        _, self.parser = self.renderer.render_for_completion(self.history)

    def ids(self, arguments):
        """The sampled ids of a call with `arguments` (name -> value)."""
        invoke = chat.InvokeTool(chat.StructuredToolCall(
            "f", [chat.ToolArg(k, json.dumps(v)) for k, v in arguments.items()], tool_call_id="functions.f:0"))
        return tuple(self.sampled(self.renderer, self.history, [msg(MODEL, invoke)]))

    def parse(self, ids):
        """The arguments (name -> value) of the one call in `ids`."""
        parsed = [m.content for m in self.parser.parse_tokens(list(ids)) if isinstance(m.content, chat.InvokeTool)]
        assert len(parsed) == 1 and parsed[0].name == "f"
        return {a.name: json.loads(a.value) for a in parsed[0].args}


DECLARING_FAMILIES = [f for f in TOOL_CALL_FAMILIES if f not in NO_TOOL_DECLARATIONS]


@pytest.mark.parametrize("family", DECLARING_FAMILIES)
def test_union_arguments_come_back_unless_rendered_alike(family):
    calls = Calls(family, union_parameters())
    wrong, met = {}, set()
    for parameter, oracle in ORACLES.items():
        groups = {}
        for value in (v for v in POOL if admitted(oracle, v)):
            groups.setdefault(calls.ids({parameter: value}), []).append(value)
        for ids, values in groups.items():
            got = calls.parse(ids)[parameter]
            key = (family, parameter, group_key(values))
            if len(values) == 1:
                expected = values[0]
            elif None in values:
                expected = None
            else:
                met.add(key)
                expected = SHARED.get(key, ("unlisted group", values))
            if typed(got) != typed(expected):
                wrong[key] = (typed(expected), typed(got))
    assert wrong == {}
    assert {key for key in SHARED if key[0] == family} == met


@pytest.mark.parametrize("family", DECLARING_FAMILIES)
def test_schema_admitting_nothing_reads_as_untyped(family):
    # A "type" beside a "$ref" to another type admits no value: its arguments
    # read as those of an untyped parameter, one way for every text.
    calls = Calls(family, union_parameters())
    for value in ["True", "12345", "None", "null", True, 12345, None]:
        nothing = calls.parse(calls.ids({"nothing": value}))["nothing"]
        untyped = calls.parse(calls.ids({"untyped": value}))["untyped"]
        assert typed(nothing) == typed(untyped), value


# Arguments of the model's own: each instance's arguments are rendered in a
# call, parsed back and validated by the model again. The values are ones no
# other value of their field renders alike.
UNION_CALLS = [
    UnionCall(zip_code="94110"),
    UnionCall(zip_code=None),
    UnionCall(zip_code="true", count=3, flag=True, tags=["1", "None"], mode="1", key="abc", amount="1.50",
              text_or_flag="yes"),
    UnionCall(zip_code="[1]", count=None, flag=False, tags=[], mode="true", key="x1", amount="2.0.0"),
    UnionCall(zip_code="nil", flag=None, tags=None, address=Address(city="94110", zip_code=None)),
    UnionCall(zip_code="None ", address=Address(city="True", zip_code="2.0")),
    UnionCall(zip_code="", mode="auto", text_or_flag="caf\u00e9 \U0001F600"),
    UnionCall(level=1, limit=5),
    UnionCall(level="3", limit="auto"),
    UnionCall(level=None, limit=10),
    # A list[str] is never written [1] or [null]: those texts are the string's.
    UnionCall(stop="[1]", huge=2**64),
    UnionCall(stop="[null]", huge="a"),
    # Nor is a tuple[int, int] written [1] or [1,2,3], a Named {} or {"a":1},
    # a dict[str, str] {"a":1}.
    UnionCall(pair="[1]", named="{}", mapping='{"a":1}'),
    UnionCall(pair="[1,2,3]", named='{"a":1}', mapping="[]"),
    UnionCall(pair='["1"]', named='{"b":2}'),
    UnionCall(pair="[true]", named="[]", huge=10**309),
]


@pytest.mark.parametrize("family", DECLARING_FAMILIES)
def test_pydantic_model_validates_parsed_arguments(family):
    calls = Calls(family, UnionCall.model_json_schema())
    for original in UNION_CALLS:
        arguments = original.model_dump(mode="json", exclude_unset=True)
        parsed = calls.parse(calls.ids(arguments))
        assert parsed == arguments
        assert UnionCall.model_validate(parsed) == original


# Optional[Union[str, M0, ..., M69]]: a union of more references than a small
# budget would follow is read whole, so a text no model is written as stays
# the string. (A model's JSON text is a string's too.)
MODELS = [create_model(f"M{i}", x=(int, ...)) for i in range(70)]
ManyModels = create_model("ManyModels", pick=(Optional[Union[(str, *MODELS)]], None))


@pytest.mark.parametrize("family", DECLARING_FAMILIES)
def test_union_of_many_references_is_read_whole(family):
    calls = Calls(family, ManyModels.model_json_schema())
    for value in ["42", "true", "[1]", None]:
        parsed = calls.parse(calls.ids({"pick": value}))
        assert parsed == {"pick": value}
        assert ManyModels.model_validate(parsed).model_dump(mode="json") == {"pick": value}
