"""DeepSeekV4 and DeepSeekV41, the V4-family renderer classes.

Ids are checked against PyPI `tokenizers` loaded with the DeepSeek V3 reference
tokenizer.json (the V4 vocabularies share its ordinary tokens): every text run
between two special tokens of a rendering must be the peer's encoding of that
run's text. Tool-call arguments are checked with Python's json."""

import json
import pickle
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat
from wkz_renderers.renderers import DeepSeekV4, DeepSeekV41

from format_helpers import call, ids_of, msg, prompt_text
from reference_tokenizers import reference_tokenizer

USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))
BOS, EOS, USER_T, ASSISTANT = "<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>", "<｜User｜>", "<｜Assistant｜>"
SYSTEM_T = "<｜System｜>"
ABSOLUTE = "Reasoning Effort: Absolute maximum with no shortcuts permitted.\n"
BEYOND = "Reasoning Effort: Beyond maximum \u2014 exhaustive, relentless, and uncompromising.\n"
V41_EFFORT_ERROR = "^reasoning_effort must be an int in 1\\.\\.=100 or one of low/high/max$"


def numeric(value):
    return f"Reasoning Effort: {value} (range 1-100, the higher the value, the more thorough the reasoning)\n\n"


@pytest.fixture(scope="module")
def peer():
    return reference_tokenizer("deepseek_v3.tokenizer.json")


def declare(name, parameters):
    return msg(SYSTEM, chat.ToolDeclareJson([chat.ToolSpecJson("function", name, "", parameters)]))


def encode(tokenizer, text):
    """The ids of `text` in which the spellings of the V4 markup tokens are those tokens."""
    ids = []
    for piece in re.split("(" + "|".join(map(re.escape, (EOS, "｜DSML｜", "</think>"))) + ")", text):
        if piece in (EOS, "｜DSML｜", "</think>"):
            ids.append(tokenizer.encode_special(piece))
        elif piece:
            ids.extend(tokenizer.encode_ordinary(piece))
    return ids


def conversation():
    return [msg(SYSTEM, chat.Text("S")), declare("get_weather", {"type": "object"}), msg(USER, chat.Text("Q"))]


# ---- construction ---------------------------------------------------------------------------------


def test_signatures_registration_and_tokenizers():
    names = [n for n in native.__all__ if n.startswith("DeepSeek") or n == "_DeepSeekParser"]
    assert names[-2:] == ["DeepSeekV4", "DeepSeekV41"]
    assert DeepSeekV4.__text_signature__ == (
        '(reasoning_effort=None, reasoning_effort_profile="official", thinking_mode="thinking")')
    assert DeepSeekV41.__text_signature__ == '(reasoning_effort=None, thinking_mode="thinking")'
    assert DeepSeekV4.chat.__text_signature__ == DeepSeekV41.chat.__text_signature__ == "($cls)"
    assert type(DeepSeekV4().tokenizer).__name__ == "DeepSeekV4Tokenizer"
    assert type(DeepSeekV41().tokenizer).__name__ == "DeepSeekV41Tokenizer"
    for renderer in (DeepSeekV4(), DeepSeekV41()):
        _, parser = renderer.render_for_completion([])
        assert type(parser).__name__ == "_DeepSeekParser"
        (stop,) = renderer.stop()
        assert renderer.tokenizer.decode([stop]) == EOS


@pytest.mark.parametrize("kwargs,effort_text", [
    ({}, ""),
    ({"reasoning_effort": "low"}, ""),
    ({"reasoning_effort": "high"}, ABSOLUTE),
    ({"reasoning_effort": "max"}, BEYOND),
    ({"reasoning_effort_profile": "preview"}, ""),
    ({"reasoning_effort": "high", "reasoning_effort_profile": "preview"}, ""),
    ({"reasoning_effort": "max", "reasoning_effort_profile": "preview"}, ABSOLUTE),
])
def test_v4_effort_texts(kwargs, effort_text):
    text = prompt_text(DeepSeekV4(**kwargs), conversation())
    assert text.startswith(BOS + effort_text + ("S\n\n## Tools" if not effort_text else ""))
    assert text.endswith(USER_T + "Q" + ASSISTANT + "<think>")
    if effort_text:
        assert text.index("\n\nS\n\n## Tools") > 0
    # Chat mode never writes the effort text.
    chat_text = prompt_text(DeepSeekV4(**kwargs, thinking_mode="chat"), conversation())
    assert chat_text.startswith(BOS + "S\n\n## Tools") and chat_text.endswith(ASSISTANT + "</think>")


@pytest.mark.parametrize("effort,value", [(None, 75), ("low", 50), ("high", 75), ("max", 100), (1, 1), (100, 100),
                                          (True, 1), (42, 42)])
def test_v41_effort_texts(effort, value):
    text = prompt_text(DeepSeekV41(effort), conversation())
    assert text.startswith(BOS + SYSTEM_T + numeric(value) + "S\n\n## Tools")
    assert text.count(SYSTEM_T) == 1
    assert prompt_text(DeepSeekV41(effort, "chat"), conversation()).startswith(BOS + SYSTEM_T + "S\n\n")


@pytest.mark.parametrize("args,kwargs,error,match", [
    ((), {"reasoning_effort_profile": "Official"}, ValueError,
     "^reasoning_effort_profile must be 'official' or 'preview', got \"Official\"$"),
    ((), {"thinking_mode": "Chat"}, ValueError, "^thinking_mode must be 'thinking' or 'chat', got \"Chat\"$"),
    (("x", "bad", "worse"), {}, ValueError, "^reasoning_effort_profile must be"),
    (("x", "official", "worse"), {}, ValueError, "^thinking_mode must be"),
    (("High",), {}, ValueError, '^unsupported DeepSeek V4 reasoning effort "High"$'),
    (("low", "preview"), {}, ValueError, '^unsupported DeepSeek V4 reasoning effort "low"$'),
    (("a\nb",), {}, ValueError, '^unsupported DeepSeek V4 reasoning effort "a\\\\nb"$'),
    ((3,), {}, TypeError, None),
    ((None, 1), {}, TypeError, None),
])
def test_v4_argument_errors(args, kwargs, error, match):
    with pytest.raises(error, match=match) as info:
        DeepSeekV4(*args, **kwargs)
    if error is TypeError:
        assert any(p in "".join(getattr(info.value, "__notes__", [])) + str(info.value)
                   for p in ("reasoning_effort", "reasoning_effort_profile"))


@pytest.mark.parametrize("effort", [0, 101, -5, 2**40, 50.0, "medium", "High", [50], b"low"])
def test_v41_effort_errors(effort):
    with pytest.raises(ValueError, match=V41_EFFORT_ERROR):
        DeepSeekV41(effort)


def test_v41_thinking_mode_is_checked_first():
    with pytest.raises(ValueError, match="^thinking_mode must be 'thinking' or 'chat', got \"x\"$"):
        DeepSeekV41(500, "x")
    with pytest.raises(TypeError):
        DeepSeekV41(None, 1)


def test_presets_and_pickling():
    assert DeepSeekV4().__reduce__() == (DeepSeekV4, (None, "official", "thinking"))
    assert DeepSeekV4("max", "preview").__reduce__() == (DeepSeekV4, ("max", "preview", "thinking"))
    assert DeepSeekV4.chat().__reduce__() == (DeepSeekV4, (None, "official", "chat"))
    assert DeepSeekV41().__reduce__() == (DeepSeekV41, (None, "thinking"))
    assert DeepSeekV41.chat().__reduce__() == (DeepSeekV41, (None, "chat"))
    assert DeepSeekV41(True).__reduce__()[1][0] is True
    assert DeepSeekV41("low").__reduce__() == (DeepSeekV41, ("low", "thinking"))
    for renderer in (DeepSeekV4("high"), DeepSeekV4.chat(), DeepSeekV41(33), DeepSeekV41.chat()):
        copy = pickle.loads(pickle.dumps(renderer))
        assert type(copy) is type(renderer) and copy.__reduce__() == renderer.__reduce__()
        assert prompt_text(copy, conversation()) == prompt_text(renderer, conversation())


# ---- prompts against the peer ---------------------------------------------------------------------


def assert_runs_match_peer(peer, tokenizer, ids):
    run = []
    for token in ids + [None]:
        if token is not None and tokenizer.decode_special(token) is None:
            run.append(token)
            continue
        if run:
            assert peer.encode(tokenizer.decode(run), add_special_tokens=False).ids == run
        run = []


safe_text = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=30)


@settings(max_examples=60, deadline=None)
@given(system=safe_text, question=safe_text, thought=safe_text, result=safe_text, city=safe_text,
       v41=st.booleans(), thinking=st.booleans())
def test_prompt_text_runs_match_the_peer(peer, system, question, thought, result, city, v41, thinking):
    renderer = (DeepSeekV41 if v41 else DeepSeekV4)(thinking_mode="thinking" if thinking else "chat")
    messages = [msg(SYSTEM, chat.Text(system)), declare("get_weather", {"type": "object", "properties": {
        "city": {"type": "string", "description": "Città"}}}), msg(USER, chat.Text(question)),
        msg(MODEL, chat.Thinking(thought)), call("get_weather", city=json.dumps(city, ensure_ascii=False)),
        msg(TOOL, chat.Text(result))]
    spans, _ = renderer.render_for_completion(messages)
    assert_runs_match_peer(peer, renderer.tokenizer, ids_of(spans))


# ---- training and parsing -------------------------------------------------------------------------


def test_training_example_carries_the_effort_text():
    renderer = DeepSeekV4("max")
    (example,) = renderer.render_for_sft([msg(USER, chat.Text("Q")), msg(MODEL, chat.Thinking("r")),
                                          msg(MODEL, chat.Text("A"))])
    ids = ids_of(example.input_token_spans)
    weights = example.per_token_loss_weight_unshifted
    prompt_ids = [t for t, w in zip(ids, weights) if w == 0.0]
    action_ids = [t for t, w in zip(ids, weights) if w == 1.0]
    assert renderer.tokenizer.decode(prompt_ids).startswith(BOS + BEYOND)
    assert renderer.tokenizer.decode(action_ids) == "r</think>A" + EOS


value = st.recursive(
    st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=6)


@settings(max_examples=60, deadline=None)
@given(thought=st.text(max_size=20).filter(lambda t: "<" not in t and "｜" not in t),
       answer=st.text(max_size=20).filter(lambda t: "<" not in t and "｜" not in t),
       args=st.dictionaries(st.text(st.characters(whitelist_categories=("Ll",)), min_size=1, max_size=5), value,
                            max_size=3),
       with_call=st.booleans(), v41=st.booleans())
def test_rendered_answers_parse_back(thought, answer, args, with_call, v41):
    renderer = (DeepSeekV41 if v41 else DeepSeekV4)()
    history = [declare("f", {"type": "object"}), msg(USER, chat.Text("q"))]
    turn = [msg(MODEL, chat.Thinking(thought)), msg(MODEL, chat.Text(answer))]
    if with_call:
        turn.append(call("f", **{k: json.dumps(v, ensure_ascii=False) for k, v in args.items()}))
    prompt, parser = renderer.render_for_completion(history)
    (example,) = renderer.render_for_sft(history + turn)
    ids = ids_of(example.input_token_spans)
    start = len(ids_of(prompt))
    assert ids[:start] == ids_of(prompt)
    if not (thought or answer or with_call):
        return
    parsed = parser.parse_tokens(ids[start:])
    got = []
    for m in parsed:
        c = m.content
        if isinstance(c, chat.Thinking):
            got.append(("thinking", c.text))
        elif isinstance(c, chat.Text):
            got.append(("text", c.text))
        elif isinstance(c, chat.ModelEndSampling):
            got.append(("end",))
        else:
            assert m.author.name == c.name == "f"
            got.append(("call", {a.name: json.loads(a.value) for a in c.args}))
    expected = [("thinking", thought)] if thought else []
    expected += [("text", answer)] if answer else []
    expected += [("call", args), ("end",)] if with_call else []
    assert got == expected


def test_parse_failures_and_recovery():
    renderer = DeepSeekV4(thinking_mode="chat")
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([declare("get_weather", {"type": "object", "properties": {
        "city": {"type": "string"}}}), msg(USER, chat.Text("q"))])
    malformed = encode(tok, 
        "ok<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n<parameter name=\"City\">Paris</parameter>\n"
        "</｜DSML｜invoke>" + EOS)
    parsed = parser.parse_tokens(malformed)
    assert [type(m.content).__name__ for m in parsed] == ["Text", "InvokeTool", "ModelEndSampling"]
    assert parsed[1].content.name == "get_weather" and [(a.name, a.value) for a in parsed[1].content.args] == [
        ("city", '"Paris"')]
    with pytest.raises(ValueError, match="the DeepSeek V4 tool call was malformed and could not be parsed"):
        parser.parse_tokens(encode(tok, "see <invoke> here" + EOS))
    _, thinking_parser = DeepSeekV4().render_for_completion([msg(USER, chat.Text("q"))])
    with pytest.raises(ValueError, match="DeepSeek V4 thinking completion is missing </think>"):
        thinking_parser.parse_tokens(encode(tok, "no close" + EOS))
