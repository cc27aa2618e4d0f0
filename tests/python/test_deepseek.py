"""DeepSeekV3, DeepSeekR1 and DeepSeekV31, the V3-family renderer classes, and
_DeepSeekParser.

Token ids are checked against PyPI `tokenizers` loaded with the DeepSeek V3
reference tokenizer.json (an independent BPE implementation): the text a
renderer produces, encoded by the peer with special spellings as special
tokens, must give the renderer's own ids. Tool-call arguments are checked with
Python's json."""

import json
import pickle

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat
from wkz_renderers.renderers import DeepSeekR1, DeepSeekV3, DeepSeekV31

from format_helpers import call, ids_of, msg, prompt_text
from reference_tokenizers import reference_tokenizer

USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))
BOS, EOS, USER_T, ASSISTANT = "<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>", "<｜User｜>", "<｜Assistant｜>"
CALLS_BEGIN, CALLS_END = "<｜tool▁calls▁begin｜>", "<｜tool▁calls▁end｜>"
CALL_BEGIN, CALL_END, SEP = "<｜tool▁call▁begin｜>", "<｜tool▁call▁end｜>", "<｜tool▁sep｜>"
OUTS_BEGIN, OUTS_END = "<｜tool▁outputs▁begin｜>", "<｜tool▁outputs▁end｜>"
OUT_BEGIN, OUT_END = "<｜tool▁output▁begin｜>", "<｜tool▁output▁end｜>"


@pytest.fixture(scope="module")
def peer():
    return reference_tokenizer("deepseek_v3.tokenizer.json")


def worked_conversation():
    return [msg(SYSTEM, chat.Text("S")), msg(USER, chat.Text("U1")), msg(MODEL, chat.Thinking("T")),
            call("get_weather", city='"Paris"'), msg(TOOL, chat.Text("R")), msg(MODEL, chat.Text("A")),
            msg(USER, chat.Text("U2"))]


# ---- construction ---------------------------------------------------------------------------------


def test_classes_signatures_presets_and_pickling():
    order = [name for name in native.__all__ if name in ("_DeepSeekParser", "DeepSeekV3", "DeepSeekR1", "DeepSeekV31")]
    assert order == ["_DeepSeekParser", "DeepSeekV3", "DeepSeekR1", "DeepSeekV31"]
    assert DeepSeekV3.__text_signature__ == "()" and DeepSeekR1.__text_signature__ == "()"
    assert DeepSeekV31.__text_signature__ == "(thinking=False)"
    assert DeepSeekV31.thinking.__text_signature__ == "($cls)"
    assert DeepSeekV3().__reduce__() == (DeepSeekV3, ())
    assert DeepSeekR1().__reduce__() == (DeepSeekR1, ())
    assert DeepSeekV31().__reduce__() == (DeepSeekV31, (False,))
    assert DeepSeekV31(thinking=True).__reduce__() == (DeepSeekV31, (True,))
    assert DeepSeekV31.thinking().__reduce__() == (DeepSeekV31, (True,))
    for renderer in (DeepSeekV3(), DeepSeekR1(), DeepSeekV31(), DeepSeekV31.thinking()):
        copy = pickle.loads(pickle.dumps(renderer))
        assert type(copy) is type(renderer) and copy.__reduce__() == renderer.__reduce__()
        assert prompt_text(copy, worked_conversation()) == prompt_text(renderer, worked_conversation())
    assert [type(cls().tokenizer).__name__ for cls in (DeepSeekV3, DeepSeekR1, DeepSeekV31)] == [
        "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer", "DeepSeekV31Tokenizer"]
    _, parser = DeepSeekV31().render_for_completion([])
    assert type(parser).__name__ == "_DeepSeekParser" and type(parser).__module__ == "wkz_renderers._wkz_renderers"
    with pytest.raises(TypeError):
        DeepSeekV3(True)
    with pytest.raises(TypeError):
        DeepSeekR1(thinking=True)
    with pytest.raises(TypeError, match="thinking"):
        DeepSeekV31("yes")
    np = pytest.importorskip("numpy")
    assert DeepSeekV31(np.bool_(True)).__reduce__() == (DeepSeekV31, (True,))


def test_stop_tokens():
    for cls in (DeepSeekV3, DeepSeekR1, DeepSeekV31):
        renderer = cls()
        (stop,) = renderer.stop()
        assert renderer.tokenizer.decode([stop]) == EOS


# ---- prompts --------------------------------------------------------------------------------------


def test_worked_conversation_prompts():
    head = BOS + "S" + USER_T + "U1"
    v3_call = (CALLS_BEGIN + CALL_BEGIN + "function" + SEP + 'get_weather\n```json\n{"city": "Paris"}\n```' + CALL_END
               + CALLS_END + EOS)
    outputs = OUTS_BEGIN + OUT_BEGIN + "R" + OUT_END + OUTS_END
    tail = "A" + EOS + USER_T + "U2"
    assert prompt_text(DeepSeekV3(), worked_conversation()) == (
        head + ASSISTANT + "<think>T</think>" + v3_call + outputs + tail + ASSISTANT)
    assert prompt_text(DeepSeekR1(), worked_conversation()) == (
        head + ASSISTANT + "<think>T</think>" + v3_call + outputs + tail + ASSISTANT + "<think>\n")
    v31_body = (ASSISTANT + "</think>" + CALLS_BEGIN + CALL_BEGIN + "get_weather" + SEP + '{"city": "Paris"}' + CALL_END
                + CALLS_END + EOS + OUT_BEGIN + "R" + OUT_END)
    assert prompt_text(DeepSeekV31(), worked_conversation()) == head + v31_body + tail + ASSISTANT + "</think>"
    assert prompt_text(DeepSeekV31.thinking(), worked_conversation()) == head + v31_body + tail + ASSISTANT + "<think>"
    # R1 writes its think block with the special tokens, V3 as text.
    r1 = DeepSeekR1()
    spans, _ = r1.render_for_completion(worked_conversation()[:4])
    think_ids = [r1.tokenizer.encode_special("<think>"), r1.tokenizer.encode_special("</think>")]
    assert all(i in ids_of(spans) for i in think_ids)


def test_unsupported_content():
    image = msg(USER, chat.ImagePointer("a.png", type(chat.ImagePointer.default().format).Png, 2, 2))
    for renderer in (DeepSeekV3(), DeepSeekR1(), DeepSeekV31()):
        with pytest.raises(ValueError, match="^Unsupported content type: unsupported content type: ImagePointer"):
            renderer.render_for_completion([image])
    raw = msg(MODEL, chat.InvokeTool("get_weather(Paris)"))
    with pytest.raises(ValueError, match="text-form tool calls"):
        DeepSeekV3().render_for_completion([raw])


# Texts without "<" cannot spell a special token for the peer; the layout puts
# a special token between any two texts of these conversations, so each text
# is encoded alone by the renderer and the peer alike.
safe_text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="<"), min_size=1, max_size=30)


@settings(max_examples=80, deadline=None)
@given(system=safe_text, turns=st.lists(st.tuples(safe_text, safe_text), max_size=3), last=safe_text,
       result=safe_text, thought=safe_text)
def test_v3_prompt_ids_match_the_peer(peer, system, turns, last, result, thought):
    conversation = [msg(SYSTEM, chat.Text(system))]
    for question, answer in turns:
        conversation += [msg(USER, chat.Text(question)), msg(MODEL, chat.Text(answer))]
    conversation += [msg(USER, chat.Text(last)), msg(MODEL, chat.Thinking(thought)),
                     call("f", q=json.dumps(last, ensure_ascii=False)), msg(TOOL, chat.Text(result)),
                     msg(USER, chat.Text(last))]
    renderer = DeepSeekV3()
    spans, _ = renderer.render_for_completion(conversation)
    ids = ids_of(spans)
    text = renderer.tokenizer.decode(ids)
    assert peer.encode(text, add_special_tokens=False).ids == ids


# ---- training and parsing -------------------------------------------------------------------------


def weight_runs(renderer, example):
    ids = ids_of(example.input_token_spans)
    weights = example.per_token_loss_weight_unshifted
    assert len(ids) == len(weights)
    runs = []
    for token, weight in zip(ids, weights):
        if runs and runs[-1][1] == weight:
            runs[-1][0].append(token)
        else:
            runs.append(([token], weight))
    return [(renderer.tokenizer.decode(t), w) for t, w in runs]


def test_training_examples():
    conversation = [msg(SYSTEM, chat.Text("S")), msg(USER, chat.Text("U")), msg(MODEL, chat.Thinking("T")),
                    msg(MODEL, chat.Text("A"))]
    (example,) = DeepSeekV3().render_for_sft(conversation)
    assert weight_runs(DeepSeekV3(), example) == [(BOS + "S" + USER_T + "U" + ASSISTANT, 0.0),
                                                  ("<think>T</think>A" + EOS, 1.0)]
    (example,) = DeepSeekR1().render_for_sft(conversation)
    assert weight_runs(DeepSeekR1(), example) == [(BOS + "S" + USER_T + "U" + ASSISTANT + "<think>\n", 0.0),
                                                  ("T</think>A" + EOS, 1.0)]
    with pytest.raises(ValueError, match="^DeepSeek V3.1 non-thinking mode has no reasoning grammar$"):
        DeepSeekV31().render_for_sft(conversation)
    # The end-of-sampling weight lowers the stop token only.
    (example,) = DeepSeekV31().render_for_sft(conversation[:2] + [msg(MODEL, chat.Text("A")),
                                                                  msg(MODEL, chat.ModelEndSampling(), 0.0)])
    assert weight_runs(DeepSeekV31(), example) == [(BOS + "S" + USER_T + "U" + ASSISTANT + "</think>", 0.0),
                                                   ("A", 1.0), (EOS, 0.0)]
    assert DeepSeekV3().render_for_sft([msg(USER, chat.Text("q"))]) == []


value = st.recursive(st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.text(max_size=8),
                     lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
                     max_leaves=6)
# Texts that hold no think tag and do not begin or end a reasoning with one.
plain_text = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="<"), min_size=1, max_size=30)


@settings(max_examples=80, deadline=None)
@given(cls=st.sampled_from([DeepSeekV3, DeepSeekR1, DeepSeekV31, DeepSeekV31.thinking]), thought=plain_text,
       answer=plain_text, args=st.dictionaries(st.text(min_size=1, max_size=5), value, max_size=3),
       shape=st.sampled_from(["answer", "call", "both"]), after_result=st.booleans())
def test_rendered_answers_parse_back(cls, thought, answer, args, shape, after_result):
    renderer = cls()
    thinks = cls is not DeepSeekV31
    history = [msg(USER, chat.Text("q"))]
    if after_result:
        history += [call("g"), msg(TOOL, chat.Text("r"))]
    turn = [msg(MODEL, chat.Thinking(thought))] if thinks else []
    if shape in ("answer", "both"):
        turn.append(msg(MODEL, chat.Text(answer)))
    if shape in ("call", "both"):
        turn.append(call("f", **{k: json.dumps(v, ensure_ascii=False) for k, v in args.items()}))
    assume(not (cls is DeepSeekV3 and shape == "both"))  # V3 puts an "Assistant" between answer and call
    prompt, parser = renderer.render_for_completion(history)
    examples = renderer.render_for_sft(history + turn)
    ids = ids_of(examples[-1].input_token_spans)
    start = len(ids_of(prompt))
    assert ids[:start] == ids_of(prompt)
    parsed = parser.parse_tokens(ids[start:])
    got = []
    for m in parsed:
        assert m.author.kind == chat.AuthorKind.Model and m.author.name is None and m.channel == "main"
        c = m.content
        if isinstance(c, chat.Thinking):
            got.append(("thinking", c.text))
        elif isinstance(c, chat.Text):
            got.append(("text", c.text))
        else:
            got.append(("call", c.name, {a.name: json.loads(a.value) for a in c.args}))
    expected = []
    for m in turn:
        c = m.content
        if isinstance(c, chat.Thinking):
            expected.append(("thinking", c.text))
        elif isinstance(c, chat.Text):
            expected.append(("text", c.text))
        else:
            expected.append(("call", c.name, args))
    assert got == expected
    # Streaming the same ids gives the same messages.
    _, streaming = renderer.render_for_completion(history)
    assert streaming.parse_tokens(ids[start:]) == parsed


def test_parse_failures():
    renderer = DeepSeekV3()
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    ids = tok.encode_ordinary("a<think>b") + [tok.encode_special("end_of_sentence")]
    with pytest.raises(ValueError, match="^DeepSeek V3 completion contains an unterminated <think> block$") as caught:
        parser.parse_tokens(ids)
    assert caught.value.sampled_tokens == ids
    bad_call = ([tok.encode_special(n) for n in ("tool_calls_begin", "tool_call_begin")] + tok.encode_ordinary("function")
                + [tok.encode_special("tool_sep")] + tok.encode_ordinary("f\n```json\n[1]\n```")
                + [tok.encode_special("tool_call_end")])
    with pytest.raises(ValueError) as caught:
        parser.parse_tokens(bad_call)
    assert "tool_schema_wrong_type" in str(caught.value)
    # The parser is usable again after a failure.
    ok = tok.encode_ordinary("fine") + [tok.encode_special("end_of_sentence")]
    assert [m.content.text for m in parser.parse_tokens(ok)] == ["fine"]


# Argument texts that are not one JSON value: what json.dumps writes for a lone
# surrogate, Python's words and constants, a raw tab in a string, trailing
# commas, quotes, a byte-order mark, and texts that would close the arguments
# object or add an argument to it. The V3 family writes a text as given inside
# its arguments object; it refuses these at render, as the families that read
# an argument there do (KimiK2, with its reader's complaint, is the oracle).
NOT_JSON = ['"\\ud800"', "NaN", "Infinity", "-Infinity", "True", "None", '"a\tb"', "[1,]", '{"a":1,}', "'x'",
            "\ufeff1", "", " ", "1 2", "01", "1.", ".5", "+1", '"\\x41"', "{a:1}", "[1", "1]", '"a', "0x10",
            '1, "b": 2', '1}, {"x": 2', "1 // c", '"\x00"', "nul", "\u00a01"]
# Texts that are, spelled as the parser does not write them: each comes back
# as the value Python's json reads.
JSON_TEXTS = [" \n1\n ", "1e400", "-0", "123456789012345678901234567890", '{"a":1,"a":2}', '"\\/"',
              '"\\ud800\\udc00"', '"\x7f"', '[1, {"b": [null, true]}]', '"caf\u00e9"', "\t2.50"]


def python_reads(text):
    """Whether Python's json reads `text` as a value UTF-8 can hold, NaN and
    the infinities refused."""
    def refuse(constant):
        raise ValueError(constant)
    try:
        value = json.loads(text, parse_constant=refuse)
        json.dumps(value, ensure_ascii=False).encode()
    except (ValueError, UnicodeEncodeError):
        return False
    return True


def test_an_argument_text_that_is_not_json_is_refused_at_render():
    from wkz_renderers.renderers import KimiK2
    question = msg(USER, chat.Text("q"))

    def kimi_complaint(text):
        with pytest.raises(ValueError) as error:
            invoke = chat.InvokeTool(chat.StructuredToolCall("f", [chat.ToolArg("a", text)], tool_call_id="functions.f:0"))
            KimiK2().render_for_completion([question, msg(MODEL, invoke)])
        return str(error.value).removeprefix("invalid JSON for Kimi tool arg a: ")

    def renders(renderer, text):
        result, answer = msg(TOOL, chat.Text("r")), msg(MODEL, chat.Text("done"))
        return {
            "completion after the call": lambda: renderer.render_for_completion([question, call("f", a=text), result]),
            "training the call": lambda: renderer.render_for_sft([question, call("f", a=text)]),
            "training the answer after it": lambda: renderer.render_for_sft([question, call("f", a=text), result,
                                                                             answer]),
        }

    assert not any(python_reads(text) for text in NOT_JSON)
    assert all(python_reads(text) for text in JSON_TEXTS)
    wrong = {}
    for cls in (DeepSeekV3, DeepSeekR1, DeepSeekV31):
        renderer = cls()
        for text in NOT_JSON:
            expected = f'invalid JSON for DeepSeek tool arg "a": {kimi_complaint(text)}'
            for what, attempt in renders(renderer, text).items():
                try:
                    attempt()
                    got = "rendered"
                except ValueError as error:
                    got = str(error)
                if got != expected:
                    wrong[(cls.__name__, text, what)] = (expected, got)
        for text in JSON_TEXTS:
            prompt, parser = renderer.render_for_completion([question])
            ids = ids_of(renderer.render_for_sft([question, call("f", a=text)])[-1].input_token_spans)
            [parsed] = parser.parse_tokens(ids[len(ids_of(prompt)):])
            got = [(a.name, json.loads(a.value)) for a in parsed.content.args]
            if got != [("a", json.loads(text))]:
                wrong[(cls.__name__, text, "read back")] = (json.loads(text), got)
    assert wrong == {}


def text_runs(ids):
    """The maximal runs of ordinary ids (DeepSeek ordinary ids are 3..127999)."""
    runs, run = [], []
    for i in ids:
        if 3 <= i < 128000:
            run.append(i)
        elif run:
            runs.append(run)
            run = []
    return runs + ([run] if run else [])


@settings(max_examples=60, deadline=None)
@given(cls=st.sampled_from([DeepSeekR1, DeepSeekV31, DeepSeekV31.thinking]), system=safe_text, question=safe_text,
       thought=safe_text, answer=safe_text, result=safe_text)
def test_r1_and_v31_text_ids_match_the_peer(peer, cls, system, question, thought, answer, result):
    # The three vocabularies share the ordinary tokens; each text between two
    # special tokens must be the peer's encoding of its text.
    conversation = [msg(SYSTEM, chat.Text(system)), msg(USER, chat.Text(question)), msg(MODEL, chat.Thinking(thought)),
                    call("f", a=json.dumps(answer, ensure_ascii=False)), msg(TOOL, chat.Text(result)),
                    msg(MODEL, chat.Text(answer)), msg(USER, chat.Text(question))]
    renderer = cls()
    spans, _ = renderer.render_for_completion(conversation)
    for run in text_runs(ids_of(spans)):
        assert peer.encode(renderer.tokenizer.decode(run), add_special_tokens=False).ids == run
