"""Numbers in tool-call arguments keep their value through a render and a parse.

Each family renders a model turn that calls a tool with numbers, alone and
nested in a list and an object; its parser reads the sampled ids back. A number
that a 64-bit integer or a double would change (an integer beyond 64 bits,
-0, a float out of the double range) comes back as a number written as it was;
any other number in the form the family's parser writes numbers in. The call
is parsed once with no tool declared and once with the tool declaring each
parameter's type (integer, number, array, object), as a tool that validates
its arguments against its schema does. Python's json, with hooks that keep
every number's text, compares the structures."""

import json

import pytest

from wkz_renderers import chat

from format_helpers import MODEL, NO_TOOL_DECLARATIONS, SYSTEM, TOOL_CALL_FAMILIES, USER, msg, prompt_text

# written, as the JSON-argument and bare-text parameter parsers give it back
NUMBERS = [
    ("123456789012345678901234567890", "123456789012345678901234567890"),
    ("-123456789012345678901234567890", "-123456789012345678901234567890"),
    ("18446744073709551616", "18446744073709551616"),
    ("-9223372036854775809", "-9223372036854775809"),
    ("-0", "-0"),
    ("1e400", "1e400"),
    ("-1E+400", "-1E+400"),
    ("1e-400", "1e-400"),
    ("18446744073709551615", "18446744073709551615"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("0", "0"),
    ("-0.0", "-0.0"),
    ("1.0", "1.0"),
    ("0.1", "0.1"),
    ("1.50", "1.5"),
    ("1E5", "100000.0"),
    ("-1.5e-7", "-1.5e-7"),
]


def numbers_kept(text):
    """The JSON value of `text` with every number replaced by its text."""
    keep = lambda written: ("number", written)  # noqa: E731
    return json.loads(text, parse_int=keep, parse_float=keep, parse_constant=keep)


def arguments(pick):
    """Three arguments per number: alone, in a list and in an object; `pick`
    chooses the text of the number (written or an expected form)."""
    args = []
    for i, row in enumerate(NUMBERS):
        alone, nested = pick(row)
        args += [(f"n{i}", alone), (f"l{i}", f"[{nested}, [{nested}]]"), (f"o{i}", f'{{"v": {{"w": {nested}}}}}')]
    return args


WRITTEN = lambda row: (row[0], row[0])  # noqa: E731
JSON_ARGUMENTS = lambda row: (row[1], row[1])  # noqa: E731


def declared_tool():
    """Tool f declaring every argument of `arguments`: the numbers alone as
    integer or number, the lists as arrays and the objects as objects."""
    properties = {}
    for i, (written, _) in enumerate(NUMBERS):
        integer = written.lstrip("-").isdigit()
        properties[f"n{i}"] = {"type": "integer" if integer else "number"}
        properties[f"l{i}"] = {"type": "array"}
        properties[f"o{i}"] = {"type": "object"}
    return chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "", {"type": "object",
                                                                          "properties": properties})])


# The form each class's parser gives numbers back in. DeepSeek V4 and V4.1
# carry a non-string parameter as its JSON text, so every number stays as
# written there. The XML dialects of Qwen and GLM's bare-text values read a
# parameter that is not a string one as JSON, as the JSON-argument parsers do.
WRITTEN_FORM = {"DeepSeekV4", "DeepSeekV41"}
CASES = [pytest.param(make, WRITTEN if name in WRITTEN_FORM else JSON_ARGUMENTS, sampled, declared,
                      id=f"{name}-{'declared' if declared else 'undeclared'}")
         for name, (make, sampled) in TOOL_CALL_FAMILIES.items() for declared in (False, True)
         if not (declared and name in NO_TOOL_DECLARATIONS)]


@pytest.mark.parametrize("make,expected_form,sampled,declared", CASES)
def test_numbers_in_arguments_parse_back(make, expected_form, sampled, declared):
    renderer = make()
    written = arguments(WRITTEN)
    # No parameter is taken for a string one: none is declared, or each is
    # declared with a type that admits no string.
    history = [msg(SYSTEM, declared_tool())] if declared else []
    history.append(msg(USER, chat.Text("q")))
    invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg(k, v) for k, v in written],
                                                     tool_call_id="functions.f:0"))
    _, parser = renderer.render_for_completion(history)
    parsed = [m.content for m in parser.parse_tokens(sampled(renderer, history, [msg(MODEL, invoke)]))
              if isinstance(m.content, chat.InvokeTool)]
    assert len(parsed) == 1 and parsed[0].name == "f"
    # v0 gives the arguments back in byte order of their names, so they are
    # compared by name.
    got = {a.name: numbers_kept(a.value) for a in parsed[0].args}
    assert got == {name: numbers_kept(text) for name, text in arguments(expected_form)}
    assert len(parsed[0].args) == len(written)


# An integer of any size may stand anywhere in a declaration, as Python's json
# writes it: each family writes it back as its digits, and writes the rest of
# the declaration as it writes a small integer's. A declaration that reaches
# the renderer through the OpenAI reader is written the same way.
HUGE = 10**309
STAND_IN = 9876543210


def declaration_with(n):
    return {"type": "object", "properties": {
        "p": {"type": "integer", "enum": [n, -n, 7], "default": n},
        "q": {"anyOf": [{"type": "string"}, {"const": n}], "examples": [[n, {"k": -n}]]}}}


@pytest.mark.parametrize("name", [f for f in TOOL_CALL_FAMILIES if f not in NO_TOOL_DECLARATIONS])
def test_integers_of_any_size_are_written_back_as_their_digits(name):
    renderer = TOOL_CALL_FAMILIES[name][0]()

    def prompt(declaration):
        return prompt_text(renderer, [msg(SYSTEM, declaration), msg(USER, chat.Text("q"))])

    def declared(n):
        return chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "", declaration_with(n))])

    def declared_through_openai(n):
        entry = {"type": "function", "function": {"name": "f", "description": "", "parameters": declaration_with(n)}}
        message = chat.OpenAIMessage.from_oss_dict({"role": "tool_declare", "content": json.dumps([entry])})
        [declaration] = message.content
        return declaration

    small = prompt(declared(STAND_IN))
    assert str(STAND_IN) in small
    expected = small.replace(str(STAND_IN), str(HUGE))
    assert prompt(declared(HUGE)) == expected
    assert prompt(declared_through_openai(HUGE)) == expected
    written = chat.OpenAIMessage.from_oss_dict(
        {"role": "tool_declare", "content": json.dumps([{"function": {"name": "f", "parameters": {"enum": [HUGE]}}}])}
    ).to_oss_dict()["content"]
    assert f"[{HUGE}]" in written
    assert json.loads(written)[0]["function"]["parameters"] == {"enum": [HUGE]}
