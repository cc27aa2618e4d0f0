"""GptOss, the harmony renderer class, and its parser.

Renders and parses are checked against openai-harmony, an independent
implementation of the format, pointed at the project's own o200k_base file
(TIKTOKEN_ENCODINGS_BASE); nothing is downloaded. Where the two differ on
purpose (tool-declaration whitespace, tool results as JSON strings) the
conversations here avoid the difference; the C++ differential test lists it."""

import datetime
import json
import os
import pathlib
import pickle
import shutil

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import wkz_renderers
from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat, parse_errors
from wkz_renderers.renderers import GptOss

from format_helpers import ids_of

DATA_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"
USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))
DATE = "2025-01-31"


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    encodings = tmp_path_factory.mktemp("encodings")
    shutil.copy(DATA_FILE, encodings / "o200k_base.tiktoken")
    os.environ["TIKTOKEN_ENCODINGS_BASE"] = str(encodings)
    os.environ["TIKTOKEN_RS_CACHE_DIR"] = str(encodings / "cache")
    import openai_harmony as h

    return h, h.load_harmony_encoding(h.HarmonyEncodingName.HARMONY_GPT_OSS)


def msg(author, content):
    return chat.Message(content, author)


def peer_system(h, effort="low", identity=None):
    content = h.SystemContent.new().with_conversation_start_date(DATE).with_reasoning_effort(
        h.ReasoningEffort[effort.upper()])
    if identity is not None:
        content = content.with_model_identity(identity)
    return h.Message.from_role_and_content(h.Role.SYSTEM, content)


# ---- construction ---------------------------------------------------------------------------------


def test_defaults_and_pickling():
    renderer = GptOss()
    today = datetime.datetime.now().strftime("%Y-%m-%d")
    assert renderer.__reduce__() == (GptOss, ("low", today, None))
    copy = pickle.loads(pickle.dumps(GptOss("medium", "yesterday", "")))
    assert copy.__reduce__() == (GptOss, ("medium", "yesterday", ""))
    assert GptOss.high("2024-01-01").__reduce__() == GptOss("high", "2024-01-01", None).__reduce__()
    assert GptOss.low(model_identity="X").__reduce__() == (GptOss, ("low", today, "X"))
    assert GptOss.__text_signature__ == '(reasoning_effort="low", current_date=None, model_identity=None)'
    assert GptOss.low.__text_signature__ == "($cls, current_date=None, model_identity=None)"
    assert renderer.stop() == [200002, 200012, 199999]
    assert renderer.tokenizer is renderer.tokenizer
    assert GptOss().tokenizer is not renderer.tokenizer
    assert type(renderer.tokenizer).__name__ == "HarmonyTokenizer"
    assert native.__all__.index("_HarmonyParser") + 1 == native.__all__.index("GptOss")


@pytest.mark.parametrize("effort", ["LOW", "Medium", "", "xhigh"])
def test_unknown_effort(effort):
    with pytest.raises(ValueError) as error:
        GptOss(effort)
    assert str(error.value) == "Harmony reasoning effort must be low, medium, or high; got " + effort


def test_argument_errors():
    with pytest.raises(TypeError):
        GptOss(None)
    with pytest.raises(TypeError):
        GptOss("low", 20250101)
    with pytest.raises(ValueError, match="^Harmony current_date must not be empty$"):
        GptOss("low", "")
    # The effort is checked before the date.
    with pytest.raises(ValueError, match="^Harmony reasoning effort must be low, medium, or high; got bad$"):
        GptOss("bad", "")
    with pytest.raises(TypeError):
        class Sub(GptOss):  # noqa: F841
            pass


# ---- renders against the peer ---------------------------------------------------------------------

safe_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=40).filter(lambda t: "<|" not in t)


@settings(max_examples=60, deadline=None)
@given(turns=st.lists(st.tuples(safe_text, safe_text), min_size=0, max_size=3), last=safe_text,
       effort=st.sampled_from(["low", "medium", "high"]), identity=st.none() | safe_text)
def test_prompts_match_the_peer(peer, turns, last, effort, identity):
    h, encoding = peer
    ours, theirs = [], [peer_system(h, effort, identity)]
    for question, answer in turns:
        ours += [msg(USER, chat.Text(question)), msg(MODEL, chat.Text(answer))]
        theirs += [h.Message.from_role_and_content(h.Role.USER, question),
                   h.Message.from_role_and_content(h.Role.ASSISTANT, answer).with_channel("final")]
    ours.append(msg(USER, chat.Text(last)))
    theirs.append(h.Message.from_role_and_content(h.Role.USER, last))
    spans, _ = GptOss(effort, DATE, identity).render_for_completion(ours)
    expected = encoding.render_conversation_for_completion(h.Conversation.from_messages(theirs), h.Role.ASSISTANT)
    assert ids_of(spans) == list(expected)


def test_tool_call_prompt_matches_the_peer(peer):
    h, encoding = peer
    call = chat.InvokeTool(chat.StructuredToolCall("lookup", [chat.ToolArg("q", '"cats"'), chat.ToolArg("n", "3")]))
    ours = [msg(USER, chat.Text("Find cats")), msg(MODEL, chat.Thinking("Use lookup.")), msg(MODEL, call)]
    theirs = [peer_system(h), h.Message.from_role_and_content(h.Role.USER, "Find cats"),
              h.Message.from_role_and_content(h.Role.ASSISTANT, "Use lookup.").with_channel("analysis"),
              h.Message.from_role_and_content(h.Role.ASSISTANT, '{"q": "cats", "n": 3}').with_channel(
                  "commentary").with_recipient("functions.lookup").with_content_type("json")]
    spans, _ = GptOss("low", DATE).render_for_completion(ours)
    expected = encoding.render_conversation_for_completion(h.Conversation.from_messages(theirs), h.Role.ASSISTANT)
    assert ids_of(spans) == list(expected)


# ---- parses against the peer ----------------------------------------------------------------------


def completion_ids(tokenizer, pieces):
    """Pieces are ("s", name) for a special token and ("t", text) for text."""
    out = []
    for kind, value in pieces:
        out += [tokenizer.encode_special(value)] if kind == "s" else tokenizer.encode_ordinary(value)
    return out


def summarise_ours(messages):
    out = []
    for m in messages:
        c = m.content
        if isinstance(c, chat.Thinking):
            out.append(("analysis", None, c.text))
        elif isinstance(c, chat.Text):
            out.append(("text", None, c.text))
        elif isinstance(c, chat.InvokeTool):
            out.append(("call", c.name, {a.name: json.loads(a.value) for a in c.args}))
    return out


def summarise_peer(messages):
    out = []
    for m in messages:
        text = "".join(c.text for c in m.content)
        if m.recipient and m.recipient.startswith("functions."):
            out.append(("call", m.recipient[len("functions."):], json.loads(text)))
        elif m.channel == "analysis":
            out.append(("analysis", None, text))
        else:
            out.append(("text", None, text))
    return out


@settings(max_examples=60, deadline=None)
@given(thinking=safe_text.filter(bool), answer=safe_text.filter(bool), args=st.dictionaries(
    st.text(st.characters(whitelist_categories=("Ll",)), min_size=1, max_size=5),
    st.integers() | safe_text | st.booleans(), max_size=3), with_call=st.booleans())
def test_answers_parse_like_the_peer(peer, thinking, answer, args, with_call):
    h, encoding = peer
    renderer = GptOss("low", DATE)
    pieces = [("s", "channel"), ("t", "analysis"), ("s", "message"), ("t", thinking), ("s", "end"),
              ("s", "start"), ("t", "assistant"), ("s", "channel")]
    if with_call:
        pieces += [("t", "commentary"), ("s", "message"), ("t", answer), ("s", "end"), ("s", "start"),
                   ("t", "assistant to=functions.f"), ("s", "channel"), ("t", "commentary json"), ("s", "message"),
                   ("t", json.dumps(args, ensure_ascii=False)), ("s", "call")]
    else:
        pieces += [("t", "final"), ("s", "message"), ("t", answer), ("s", "return")]
    ids = completion_ids(renderer.tokenizer, pieces)
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    ours = parser.parse_tokens(ids)
    theirs = encoding.parse_messages_from_completion_tokens(ids, h.Role.ASSISTANT)
    assert summarise_ours(ours) == summarise_peer(theirs)
    assert isinstance(ours[-1].content, chat.ModelEndSampling)


def test_training_actions_parse_back():
    renderer = GptOss("low", DATE)
    call = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg("x", "[1, 2]")]))
    conversation = [msg(USER, chat.Text("q")), msg(MODEL, chat.Thinking("t")), msg(MODEL, call),
                    msg(chat.Author(chat.AuthorKind.Tool, "f"), chat.Text("r")), msg(MODEL, chat.Text("done"))]
    (example,) = renderer.render_for_sft(conversation)
    ids = ids_of(example.input_token_spans)
    weights = example.per_token_loss_weight_unshifted
    assert len(weights) == len(ids)
    # Trained stretches, each cut where its weight starts, parse back alone.
    prompt, _ = renderer.render_for_completion(conversation[:1])
    start = len(ids_of(prompt))
    assert set(weights[:start]) == {0.0} and weights[start] == 1.0
    end = start
    while weights[end] == 1.0:
        end += 1
    _, parser = renderer.render_for_completion(conversation[:1])
    parsed = parser.parse_tokens(ids[start:end])
    assert [type(m.content) for m in parsed] == [chat.Thinking, chat.InvokeTool, chat.ModelEndSampling]
    assert parsed[1].content.args[0].value == "[1,2]"


# ---- round trip -----------------------------------------------------------------------------------

any_text = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=30)
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**12, 10**12) | st.floats(allow_nan=False, allow_infinity=False)
    | any_text, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(any_text, inner, max_size=3),
    max_leaves=6)
model_parts = st.one_of(
    any_text.map(lambda t: ("thinking", t)), any_text.map(lambda t: ("text", t)),
    st.tuples(st.just("call"), st.sampled_from(["f", "get_weather", "a.b"]),
              st.dictionaries(any_text, json_values, max_size=3).map(lambda d: list(d.items()))))
turn_parts = st.lists(model_parts, min_size=1, max_size=5)


@st.composite
def histories(draw):
    """Exchanges of a user question and model turns; a turn that calls tools is followed by their
    results and may be followed by another turn. The history ends where the model answers next."""
    history = []
    for _ in range(draw(st.integers(0, 3))):
        history.append(("user", draw(any_text)))
        for _ in range(draw(st.integers(0, 2))):
            parts = draw(turn_parts)
            history.append(("model", parts))
            calls = [p for p in parts if p[0] == "call"]
            if not calls:
                break
            history += [("tool", c[1], draw(any_text)) for c in calls]
    if not history or history[-1][0] != "tool" or draw(st.booleans()):
        history.append(("user", draw(any_text)))
    return history


def part_message(part):
    if part[0] == "thinking":
        return msg(MODEL, chat.Thinking(part[1]))
    if part[0] == "text":
        return msg(MODEL, chat.Text(part[1]))
    args = [chat.ToolArg(k, json.dumps(v, ensure_ascii=False)) for k, v in part[2]]
    return msg(MODEL, chat.InvokeTool(chat.StructuredToolCall(part[1], args)))


def history_messages(history):
    out = []
    for item in history:
        if item[0] == "user":
            out.append(msg(USER, chat.Text(item[1])))
        elif item[0] == "tool":
            out.append(msg(chat.Author(chat.AuthorKind.Tool, item[1]), chat.Text(item[2])))
        else:
            out += [part_message(p) for p in item[1]]
    return out


def merged(parts):
    """A model turn's channel messages: adjacent texts, and adjacent thinking, form one message."""
    out = []
    for part in parts:
        if out and part[0] != "call" and out[-1][0] == part[0]:
            out[-1] = (part[0], out[-1][1] + part[1])
        else:
            out.append(part)
    return out


def parsed_parts(messages):
    out = []
    for m in messages:
        assert m.author == MODEL
        c = m.content
        if isinstance(c, chat.Thinking):
            out.append(("thinking", c.text))
        elif isinstance(c, chat.Text):
            out.append(("text", c.text))
        elif isinstance(c, chat.InvokeTool):
            out.append(("call", c.name, [(a.name, json.loads(a.value)) for a in c.args]))
        else:
            assert isinstance(c, chat.ModelEndSampling)
            out.append(("end", m.message_metadata is not None and m.message_metadata.training_metadata.is_synthetic))
    return out


def find(ids, needle):
    return any(ids[i:i + len(needle)] == needle for i in range(len(ids) - len(needle) + 1))


@settings(max_examples=100, deadline=None)
@given(history=histories(), answer=turn_parts)
def test_rendered_answers_parse_back(history, answer):
    renderer = GptOss("low", DATE)
    tok = renderer.tokenizer
    messages = history_messages(history)
    answer_messages = [part_message(p) for p in answer]
    prompt_spans, parser = renderer.render_for_completion(messages)
    prompt = ids_of(prompt_spans)
    calls = any(p[0] == "call" for p in answer)

    # As a training action: the last example is the prompt followed by the answer as sampled, its
    # thinking kept, ending in "return" or "call"; the model stopped on its own.
    example = renderer.render_for_sft(messages + answer_messages)[-1]
    ids = ids_of(example.input_token_spans)
    assert ids[:len(prompt)] == prompt
    assert parsed_parts(parser.parse_tokens(ids[len(prompt):])) == merged(answer) + [("end", False)]

    # As part of a later completion prompt, up to its generation prefix. A turn that calls a tool
    # keeps its thinking and writes its texts on the commentary channel; a final answer drops its
    # thinking and, being the last answer, the thinking kept in the earlier prompt too.
    later = ids_of(renderer.render_for_completion(messages + answer_messages)[0])
    generation_prefix = [tok.encode_special("start")] + tok.encode_ordinary("assistant")
    analysis_header = [tok.encode_special("channel")] + tok.encode_ordinary("analysis")
    assert later[-len(generation_prefix):] == generation_prefix
    if not calls:
        assert not find(later, analysis_header)
        if find(prompt, analysis_header):
            return
    assert later[:len(prompt)] == prompt
    continuation = later[len(prompt):-len(generation_prefix)]
    expected = [p for p in merged(answer) if calls or p[0] == "text"]
    if not expected:
        # A thinking-only answer leaves an empty final message.
        with pytest.raises(ValueError) as error:
            parser.parse_tokens(continuation)
        assert type(error.value.kind) is parse_errors.EmptyResponseError
        return
    # Cut off after "end" the end of sampling is synthetic; after "call" it is not.
    assert parsed_parts(parser.parse_tokens(continuation)) == expected + [("end", expected[-1][0] != "call")]


def test_sampler_cut_and_failures():
    renderer = GptOss("low", DATE)
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    cut = parser.parse_tokens(completion_ids(tok, [("s", "channel"), ("t", "final"), ("s", "message"), ("t", "Part")]))
    assert [type(m.content) for m in cut] == [chat.Text, chat.ModelEndSampling]
    assert cut[-1].message_metadata.training_metadata.is_synthetic
    # A body interrupted by a new message is an error, not a lost message.
    next_message = [("s", "start"), ("t", "assistant"), ("s", "channel"), ("t", "final"), ("s", "message"),
                    ("t", "x"), ("s", "return")]
    for body in ([("t", " to=functions.f"), ("s", "channel"), ("t", "commentary json"), ("s", "message"),
                  ("t", '{"a":')],
                 [("s", "channel"), ("t", "final"), ("s", "message"), ("t", "Hel")],
                 [("s", "channel"), ("t", "analysis"), ("s", "message"), ("t", "hmm")]):
        interrupted = completion_ids(tok, body + next_message)
        with pytest.raises(ValueError) as error:
            parser.parse_tokens(interrupted)
        assert type(error.value.kind) is parse_errors.UnterminatedStructureError
        assert error.value.kind.detail == "a new message started before the previous one ended"
        assert error.value.sampled_tokens == interrupted[:interrupted.index(tok.encode_special("start")) + 1]
    with pytest.raises(ValueError, match="after the turn ended"):
        parser.parse_tokens(completion_ids(tok, [("s", "channel"), ("t", "final"), ("s", "message"), ("t", "a"),
                                                 ("s", "return"), ("t", "x")]))
