"""Qwen3, Qwen35, Qwen38 and Nemotron3, the renderer classes of the Qwen formats,
and their parser class _Qwen3Parser.

Prompts of Qwen3 are checked against the `tokenizers` library reading the
published Qwen3 tokenizer file; answers rendered as a training continuation of
a prompt must parse back into the messages they came from."""

import pickle
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat
from wkz_renderers.renderers import Nemotron3, Qwen3, Qwen35, Qwen38

from format_helpers import ids_of, msg, prompt_text
from reference_tokenizers import reference_tokenizer

USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))

QWEN38_LOW = ("Reasoning effort is set to low. Keep your thinking brief and focused, moving directly to the "
              "conclusion without unnecessary elaboration.")
QWEN38_XHIGH = ("Reasoning effort is set to xhigh. Please think carefully through the task, validate key "
                "assumptions, consider plausible alternatives, and prioritize correctness, consistency, and "
                "clarity in the final answer.")


IMAGE = msg(USER, chat.ImagePointer("a.png", chat.ImageFormat.Png, 64, 64))


def configuration(renderer):
    """(prompt end after 'assistant\\n', effort text seen in the prompt, renders images)."""
    text = prompt_text(renderer, [msg(USER, chat.Text("Hi"))])
    tail = text.rsplit("<|im_start|>assistant\n", 1)[1]
    effort = None
    for candidate in (QWEN38_LOW, QWEN38_XHIGH, "\n\n{reasoning effort: low}", "\n\n{reasoning effort: efficient}"):
        if candidate in text:
            effort = candidate
    try:
        renderer.render_for_completion([IMAGE])
        images = True
    except ValueError:
        images = False
    return tail, effort, images


OPEN, EMPTY, EMPTY_NEMO = "<think>\n", "<think>\n\n</think>\n\n", "<think></think>"


# ---- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: Qwen3(), ("", None, False)),
    (lambda: Qwen3(vision=True), (OPEN, None, True)),
    (lambda: Qwen3(support_thinking=False, vision=True), ("", None, True)),
    (lambda: Qwen3(prefix_empty_thinking=True, vision=True), (EMPTY, None, True)),
    (lambda: Qwen3.instruct(), ("", None, False)),
    (lambda: Qwen3.vision(), (OPEN, None, True)),
    (lambda: Qwen3.vision_instruct(), ("", None, True)),
    (lambda: Qwen3.disable_thinking(), (EMPTY, None, False)),
    (lambda: Qwen35(), (OPEN, None, True)),
    (lambda: Qwen35(enable_thinking=False), (EMPTY, None, True)),
    (lambda: Qwen35.disable_thinking(), (EMPTY, None, True)),
    (lambda: Qwen38(), (OPEN, QWEN38_XHIGH, True)),
    (lambda: Qwen38.low(), (OPEN, QWEN38_LOW, True)),
    (lambda: Qwen38.medium(), (OPEN, None, True)),
    (lambda: Qwen38("xhigh", False), (EMPTY, None, True)),
    (lambda: Qwen38.disable_thinking(), (EMPTY, None, True)),
    (lambda: Nemotron3(), (OPEN, None, False)),
    (lambda: Nemotron3.low(), (OPEN, "\n\n{reasoning effort: low}", False)),
    (lambda: Nemotron3(True, False, "low", False), (EMPTY_NEMO, "\n\n{reasoning effort: low}", False)),
    (lambda: Nemotron3.ultra(), (OPEN, None, False)),
    (lambda: Nemotron3.ultra_medium(), (OPEN, "\n\n{reasoning effort: efficient}", False)),
    (lambda: Nemotron3.disable_thinking(), (EMPTY_NEMO, None, False)),
    (lambda: Nemotron3.ultra_disable_thinking(), (EMPTY_NEMO, None, False)),
])
def test_configurations(make, expected):
    assert configuration(make()) == expected


def test_tokenizers_parsers_and_stop_tokens():
    cases = [(Qwen3(), "Qwen3Tokenizer", 151645), (Qwen35(), "Qwen35Tokenizer", 248046),
             (Qwen38(), "Qwen35Tokenizer", 248046), (Nemotron3(), "Nemotron3Tokenizer", 11)]
    for renderer, tokenizer_class, im_end in cases:
        assert type(renderer.tokenizer).__name__ == tokenizer_class
        assert renderer.tokenizer is renderer.tokenizer
        assert renderer.stop() == [im_end]
        _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
        assert type(parser) is native._Qwen3Parser
    assert Qwen3().tokenizer is not Qwen3().tokenizer
    order = native.__all__
    assert [order.index(n) for n in ("_Qwen3Parser", "Qwen3", "Qwen35", "Qwen38", "Nemotron3")] == sorted(
        order.index(n) for n in ("_Qwen3Parser", "Qwen3", "Qwen35", "Qwen38", "Nemotron3"))


def test_signatures_and_getters():
    assert Qwen3.__text_signature__ == (
        "(strip_thinking_from_history=True, support_thinking=True, prefix_empty_thinking=False, vision=False)")
    assert Qwen35.__text_signature__ == "(strip_thinking_from_history=True, enable_thinking=True)"
    assert Qwen38.__text_signature__ == '(reasoning_effort="xhigh", support_thinking=True, strip_thinking_from_history=False)'
    assert Nemotron3.__text_signature__ == (
        "(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, support_thinking=True)")
    assert Qwen38.low.__text_signature__ == "($cls, strip_thinking_from_history=False)"
    assert Nemotron3.ultra.__text_signature__ == "($cls)"
    assert Qwen3().strip_thinking_from_history is True
    assert Qwen35(False).strip_thinking_from_history is False
    assert not hasattr(Qwen38(), "strip_thinking_from_history")


def test_presets_and_pickling():
    assert Qwen3.vision(False).__reduce__() == (Qwen3, (False, True, False, True))
    assert Qwen3.disable_thinking().__reduce__() == (Qwen3, (True, True, True, False))
    assert Qwen35.disable_thinking(strip_thinking_from_history=False).__reduce__() == (Qwen35, (False, False))
    assert Qwen38.disable_thinking().__reduce__() == Qwen38("medium", False, False).__reduce__()
    assert Qwen38.low(True).__reduce__() == (Qwen38, ("low", True, True))
    assert Nemotron3.preserve_thinking_history().__reduce__() == (Nemotron3, (False, False, None, True))
    assert Nemotron3.ultra_preserve_thinking_history().__reduce__() == (Nemotron3, (False, True, None, True))
    for renderer in (Qwen3.vision(), Qwen35(False, False), Qwen38.low(), Nemotron3.ultra(), Nemotron3.low()):
        copy = pickle.loads(pickle.dumps(renderer))
        assert type(copy) is type(renderer)
        assert copy.__reduce__() == renderer.__reduce__()
        assert configuration(copy) == configuration(renderer)
    restored = pickle.loads(pickle.dumps(Nemotron3.ultra()))
    assert configuration(restored) == (OPEN, None, False)


def test_effort_and_flag_errors():
    with pytest.raises(ValueError, match="^prefix_empty_thinking requires support_thinking=True$"):
        Qwen3(support_thinking=False, prefix_empty_thinking=True)
    for effort, shown in [("high", '"high"'), ("Low", '"Low"'), ("a\"b\\\n", '"a\\"b\\\\\\n"')]:
        with pytest.raises(ValueError) as error:
            Qwen38(effort)
        assert str(error.value) == "Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got " + shown
    with pytest.raises(ValueError) as error:
        Nemotron3(ultra=True, reasoning_effort="low")
    assert str(error.value) == "Nemotron 3 Ultra reasoning_effort must be 'medium' or None, got \"low\""
    with pytest.raises(ValueError) as error:
        Nemotron3(reasoning_effort="medium")
    assert str(error.value) == "standard Nemotron 3 reasoning_effort must be 'low' or None, got \"medium\""
    assert Nemotron3(reasoning_effort=None).__reduce__() == Nemotron3().__reduce__()


@pytest.mark.parametrize("call", [
    lambda: Qwen3(vision=1), lambda: Qwen35(None), lambda: Qwen38(None), lambda: Qwen38("low", 0),
    lambda: Nemotron3(reasoning_effort=1), lambda: Qwen3.instruct(1), lambda: Qwen3(bogus=True),
    lambda: Nemotron3.low(True),
])
def test_argument_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("cls", [Qwen3, Qwen35, Qwen38, Nemotron3, native._Qwen3Parser])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_parser_class_cannot_be_made():
    with pytest.raises(TypeError):
        native._Qwen3Parser()


# ---- renders against the tokenizers library ------------------------------------------------------

@pytest.fixture(scope="module")
def reference():
    return reference_tokenizer("qwen3.tokenizer.json")


WEATHER = chat.ToolSpecJson("function", "get_weather", "Weather now", {
    "type": "object", "properties": {"city": {"type": "string", "description": "Name, e.g. Zürich"}},
    "required": ["city"]})


@pytest.mark.parametrize("messages", [
    [msg(USER, chat.Text("Hi"))],
    [msg(SYSTEM, chat.Text("You are helpful.")), msg(SYSTEM, chat.ToolDeclareJson([WEATHER])),
     msg(USER, chat.Text("Weather in Zürich?"))],
    [msg(USER, chat.Text("q")), msg(MODEL, chat.Text("a")),
     msg(MODEL, chat.InvokeTool(chat.StructuredToolCall("get_weather", [chat.ToolArg("city", '"Paris"')]))),
     msg(TOOL, chat.Text("sunny")), msg(USER, chat.Text("thanks"))],
])
def test_qwen3_prompts_match_the_reference_tokenizer(reference, messages):
    renderer = Qwen3()
    spans, _ = renderer.render_for_completion(messages)
    ids = ids_of(spans)
    text = renderer.tokenizer.decode(ids)
    assert ids == reference.encode(text, add_special_tokens=False).ids
    assert reference.decode(ids, skip_special_tokens=False) == text


safe_text = st.text(st.characters(blacklist_categories=("Cs", "Cc"), blacklist_characters="<>"), min_size=1,
                    max_size=30)


@settings(max_examples=40, deadline=None)
@given(question=safe_text, answer=safe_text)
def test_qwen3_prompts_match_the_reference_on_any_text(reference, question, answer):
    renderer = Qwen3.instruct()
    messages = [msg(USER, chat.Text(question)), msg(MODEL, chat.Text(answer)), msg(USER, chat.Text(question))]
    spans, _ = renderer.render_for_completion(messages)
    ids = ids_of(spans)
    assert ids == reference.encode(renderer.tokenizer.decode(ids), add_special_tokens=False).ids


# ---- answers parse back --------------------------------------------------------------------------

def contents(messages):
    out = []
    for m in messages:
        content = m.content
        if isinstance(content, chat.InvokeTool):
            out.append(("call", content.name, [(a.name, a.value) for a in content.args]))
        elif isinstance(content, chat.ModelEndSampling):
            out.append(("end",))
        else:
            out.append((type(content).__name__, content.text))
    return out


def round_trip(renderer, prompt, turn):
    """The answer tokens of the trained turn after the completion prompt, parsed."""
    spans, parser = renderer.render_for_completion(prompt)
    prompt_ids = ids_of(spans)
    example = renderer.render_for_sft(prompt + turn)[-1]
    ids = ids_of(example.input_token_spans)
    assert ids[:len(prompt_ids)] == prompt_ids
    answer = ids[len(prompt_ids):]
    # The whole answer is trained except the opened reasoning marker.
    weights = example.per_token_loss_weight_unshifted[len(prompt_ids):]
    assert weights[-1] > 0
    return parser.parse_tokens(answer)


THINKING_RENDERERS = [Qwen3, Qwen3.vision, Qwen35, Qwen38, Qwen38.medium, Nemotron3, Nemotron3.ultra,
                      Nemotron3.preserve_thinking_history]
# The Qwen tokenizers encode NFC-normalised text, so only normalised text comes back unchanged.
word = st.text(st.characters(whitelist_categories=("L", "N")), min_size=1, max_size=12).filter(
    lambda t: unicodedata.normalize("NFC", t) == t)


@settings(max_examples=30, deadline=None)
@given(make=st.sampled_from(THINKING_RENDERERS), reasoning=word, answer=word)
def test_reasoning_and_answer_parse_back(make, reasoning, answer):
    renderer = make()
    turn = [msg(MODEL, chat.Thinking(reasoning)), msg(MODEL, chat.Text(answer))]
    parsed = round_trip(renderer, [msg(USER, chat.Text("q"))], turn)
    assert contents(parsed) == contents(turn) + [("end",)]


@settings(max_examples=30, deadline=None)
@given(make=st.sampled_from([Qwen3, Qwen3.instruct, Qwen35, Qwen35.disable_thinking, Qwen38.disable_thinking,
                             Nemotron3.disable_thinking, Nemotron3.ultra_disable_thinking]), answer=word)
def test_plain_answers_parse_back(make, answer):
    renderer = make()
    parsed = round_trip(renderer, [msg(USER, chat.Text("q"))], [msg(MODEL, chat.Text(answer))])
    assert contents(parsed) == [("Text", answer), ("end",)]


@pytest.mark.parametrize("make", [Qwen3, Qwen35, Qwen38])
def test_tool_calls_parse_back_with_schema_types(make):
    schema = chat.ToolSpecJson("function", "f", "", {
        "type": "object", "properties": {"s": {"type": "string"}, "n": {"type": "number"}, "o": {"type": "object"}}})
    call = chat.InvokeTool(chat.StructuredToolCall("f", [
        chat.ToolArg("s", '"42"'), chat.ToolArg("n", "1.5"), chat.ToolArg("o", '{"k":[1,"v"]}')]))
    prompt = [msg(SYSTEM, chat.ToolDeclareJson([schema])), msg(USER, chat.Text("q"))]
    parsed = round_trip(make(), prompt, [msg(MODEL, call)])
    assert contents(parsed) == [("call", "f", [("s", '"42"'), ("n", "1.5"), ("o", '{"k":[1,"v"]}')]), ("end",)]
    assert parsed[0].content.tool_call_id is not None


@pytest.mark.parametrize("make", [Qwen35, Qwen38, Nemotron3])
def test_parser_of_xml_calls_refuses_properties_that_are_not_an_object(make):
    # The parser of the XML calls reads the parameter schemas, so a declaration
    # it cannot read fails the completion render.
    schema = chat.ToolSpecJson("function", "f", "", {"type": "object", "properties": [1]})
    prompt = [msg(SYSTEM, chat.ToolDeclareJson([schema])), msg(USER, chat.Text("q"))]
    with pytest.raises(ValueError, match=r"^tool `f` properties must be a JSON object, got \[1\]$"):
        make().render_for_completion(prompt)


def test_parse_failures_and_reuse():
    renderer = Qwen35()
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    tok = renderer.tokenizer
    with pytest.raises(ValueError, match="^nested Qwen3 tool block$") as error:
        parser.parse_tokens(tok.encode_ordinary("r") + [tok.encode_special("<tool_call>")])
    assert type(error.value.kind).__name__ == "OtherParseError"
    with pytest.raises(ValueError):
        parser.parse_tokens(tok.encode_ordinary("cut"))
    # A failed call leaves the parser usable.
    parsed = parser.parse_tokens(tok.encode_ordinary("r") + [tok.encode_special("</think>")] +
                                 tok.encode_ordinary("a") + [tok.encode_special("im_end")])
    assert contents(parsed) == [("Thinking", "r"), ("Text", "a"), ("end",)]


def test_training_weights_and_refusals():
    renderer = Qwen35()
    example = renderer.render_for_sft([msg(USER, chat.Text("u")), msg(MODEL, chat.Thinking("r"), 0.7),
                                       msg(MODEL, chat.Text("a"), 1.0)])[0]
    ids = ids_of(example.input_token_spans)
    weights = example.per_token_loss_weight_unshifted
    assert len(weights) == len(ids)
    tok = renderer.tokenizer
    trained = [(tok.decode([i]), w) for i, w in zip(ids, weights) if w > 0]
    assert "".join(t for t, _ in trained) == "r\n</think>\n\na<|im_end|>"
    assert {round(w, 6) for _, w in trained} == {0.7, 1.0}
    with pytest.raises(ValueError, match="^thinking is disabled for this renderer, but the turn being produced "
                                         "carries reasoning$"):
        Qwen35(enable_thinking=False).render_for_sft([msg(USER, chat.Text("u")), msg(MODEL, chat.Thinking("r")),
                                                      msg(MODEL, chat.Text("a"))])
    with pytest.raises(ValueError, match="^Qwen does not implement scalar ThinkingEffort control$"):
        renderer.render_for_completion([msg(SYSTEM, chat.ThinkingEffort(500)), msg(USER, chat.Text("u"))])
