"""KimiK2 and KimiK25, the Kimi renderer classes, and their parser.

Prompts are checked against a reference layout written here from the format's
rules, whose ordinary text is encoded by tiktoken over the project's own
vocab/kimi_k2.tiktoken (nothing downloaded) and whose tool declarations are
written by Python's json. Answers rendered as training actions parse back to
the messages they came from."""

import json
import math
import pathlib
import pickle

import numpy as np
import pytest
import tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st
from tiktoken.load import load_tiktoken_bpe

from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat
from wkz_renderers.renderers import KimiK2, KimiK25

from format_helpers import ids_of

REPO = pathlib.Path(__file__).resolve().parents[2]
USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))
DEFAULT_SYSTEM = "You are Kimi, an AI assistant created by Moonshot AI."
KIMI_PATTERN = "|".join([
    r"""[\p{Han}]+""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
    r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
])


@pytest.fixture(scope="module")
def encoding():
    path = REPO / "vocab" / "kimi_k2.tiktoken"
    if not path.exists():
        pytest.skip(f"rank text {path} is absent")
    return tiktoken.Encoding("kimi_k2", pat_str=KIMI_PATTERN, mergeable_ranks=load_tiktoken_bpe(str(path)),
                             special_tokens={})


def msg(author, content, **kwargs):
    return chat.Message(content, author, **kwargs)


def weighted(author, content, weight):
    return msg(author, content, message_metadata=chat.MessageMetadata(
        training_metadata=chat.TrainingMetadata(weight, False)))


def tool_result(name, call_id, text):
    return msg(chat.Author(chat.AuthorKind.Tool, name), chat.Text(text),
               message_metadata=chat.MessageMetadata(tool_call_id=call_id))


def call(name, args, call_id):
    return chat.InvokeTool(chat.StructuredToolCall(name, [chat.ToolArg(k, v) for k, v in args], tool_call_id=call_id))


# ---- construction ---------------------------------------------------------------------------------


def test_classes_presets_and_pickling():
    assert KimiK2().__reduce__() == (KimiK2, (True,))
    assert KimiK2(False).__reduce__() == (KimiK2, (False,))
    assert KimiK2.preserve_thinking_history().__reduce__() == (KimiK2, (False,))
    assert KimiK25().__reduce__() == (KimiK25, (True, True))
    assert KimiK25.disable_thinking().__reduce__() == (KimiK25, (False, True))
    assert KimiK25.preserve_thinking_history().__reduce__() == (KimiK25, (True, False))
    assert KimiK25(strip_thinking_from_history=False, support_thinking=False).__reduce__() == (KimiK25, (False, False))
    assert KimiK25(np.bool_(False)).__reduce__() == (KimiK25, (False, True))
    assert pickle.loads(pickle.dumps(KimiK25(False, True))).__reduce__() == (KimiK25, (False, True))
    assert KimiK2.__text_signature__ == "(strip_thinking_from_history=True)"
    assert KimiK25.__text_signature__ == "(support_thinking=True, strip_thinking_from_history=True)"
    assert KimiK25.disable_thinking.__text_signature__ == "($cls)"
    assert type(KimiK2().tokenizer).__name__ == "KimiK2ThinkingTokenizer"
    assert type(KimiK25().tokenizer).__name__ == "KimiK25Tokenizer"
    renderer = KimiK2()
    assert renderer.tokenizer is renderer.tokenizer and KimiK2().tokenizer is not renderer.tokenizer
    assert renderer.stop() == [renderer.tokenizer.encode_special("im_end")] == KimiK25().stop()
    assert native.__all__.index("_KimiParser") + 1 == native.__all__.index("KimiK2")
    assert native.__all__.index("KimiK2") + 1 == native.__all__.index("KimiK25")
    assert KimiK2.__module__ == KimiK25.__module__ == "wkz_renderers.renderers"
    assert native._KimiParser.__module__ == "wkz_renderers._wkz_renderers"
    assert not issubclass(KimiK25, KimiK2) and not issubclass(KimiK2, KimiK25)


@pytest.mark.parametrize("value", [1, 0, None, "yes"])
def test_bool_arguments_only(value):
    with pytest.raises(TypeError) as error:
        KimiK2(value)
    assert "strip_thinking_from_history" in "".join(getattr(error.value, "__notes__", [])) + str(error.value)
    with pytest.raises(TypeError) as error:
        KimiK25(True, value)
    assert "strip_thinking_from_history" in "".join(getattr(error.value, "__notes__", [])) + str(error.value)
    with pytest.raises(TypeError):
        class Sub(KimiK25):  # noqa: F841
            pass


# ---- prompts against the reference layout -----------------------------------------------------------


class Reference:
    """The layout written from the format's rules: parts are ("s", name) or
    ("t", text); adjacent texts are joined and encoded by tiktoken."""

    def __init__(self, encoding, tokenizer, k25, support=True, strip=True):
        self.encoding, self.tokenizer, self.k25, self.support, self.strip = encoding, tokenizer, k25, support, strip

    def ids(self, parts):
        out, text = [], ""
        for kind, value in parts + [("s", None)]:
            if kind == "t":
                text += value
                continue
            if text:
                out += self.encoding.encode_ordinary(text)
                text = ""
            if value is not None:
                out.append(self.tokenizer.encode_special(value))
        return out

    def prompt(self, tools, exchanges, last_question):
        """exchanges: (question, [(thinking, answer, calls, results)]) where calls
        are (name, args, id) and results (name, id, text)."""
        parts = []
        if tools:
            declaration = [{"type": "function", "function": {"name": n, "description": d, "parameters": p}}
                           for n, d, p in tools]
            parts += [("s", "im_system"), ("t", "tool_declare"), ("s", "im_middle"),
                      ("t", json.dumps(declaration, sort_keys=True, separators=(",", ":"), ensure_ascii=False)),
                      ("s", "im_end")]
        if not self.k25:
            parts += [("s", "im_system"), ("t", "system"), ("s", "im_middle"), ("t", DEFAULT_SYSTEM), ("s", "im_end")]
        model_turns = [step for _, steps in exchanges for step in steps]
        answers = [i for i, step in enumerate(model_turns) if not step[2]]
        last_answer = answers[-1] if answers else None
        index = 0
        for question, steps in exchanges + [(last_question, [])]:
            parts += [("s", "im_user"), ("t", "user"), ("s", "im_middle"), ("t", question), ("s", "im_end")]
            for thinking, answer, calls, results in steps:
                keep = (not self.strip or last_answer is None or index > last_answer) and self.support
                parts += [("s", "im_assistant"), ("t", "assistant"), ("s", "im_middle"), ("s", "<think>")]
                if keep:
                    parts.append(("t", thinking))
                parts += [("s", "</think>"), ("t", answer)]
                if calls:
                    parts.append(("s", "tool_calls_section_begin"))
                    for name, args, call_id in calls:
                        arguments = "{" + ", ".join(json.dumps(k, ensure_ascii=False) + ": " + json.dumps(
                            json.loads(v), ensure_ascii=False) for k, v in args) + "}"
                        parts += [("s", "tool_call_begin"), ("t", call_id), ("s", "tool_call_argument_begin"),
                                  ("t", arguments), ("s", "tool_call_end")]
                    parts.append(("s", "tool_calls_section_end"))
                parts.append(("s", "im_end"))
                for name, call_id, text in results:
                    parts += [("s", "im_system"), ("t", name), ("s", "im_middle"),
                              ("t", f"## Return of {call_id}\n{text}"), ("s", "im_end")]
                index += 1
        parts += [("s", "im_assistant"), ("t", "assistant"), ("s", "im_middle")]
        if self.k25:
            parts.append(("s", "<think>"))
            if not self.support:
                parts.append(("s", "</think>"))
        return self.ids(parts)


def to_messages(tools, exchanges, last_question):
    messages = []
    if tools:
        messages.append(msg(SYSTEM, chat.ToolDeclareJson([chat.ToolSpecJson("function", n, d, p)
                                                          for n, d, p in tools])))
    for question, steps in exchanges:
        messages.append(msg(USER, chat.Text(question)))
        for thinking, answer, calls, results in steps:
            messages += [msg(MODEL, chat.Thinking(thinking)), msg(MODEL, chat.Text(answer))]
            messages += [msg(MODEL, call(name, args, call_id)) for name, args, call_id in calls]
            messages += [tool_result(name, call_id, text) for name, call_id, text in results]
    messages.append(msg(USER, chat.Text(last_question)))
    return messages


safe_text = st.text(st.characters(blacklist_categories=("Cs",)), max_size=30)
json_leaf = st.none() | st.booleans() | st.integers(-10**6, 10**6) | safe_text
json_value = st.recursive(json_leaf, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
    st.text(max_size=5), inner, max_size=3), max_leaves=6)
name_text = st.text(st.characters(min_codepoint=0x61, max_codepoint=0x7A), min_size=1, max_size=8)


@st.composite
def step(draw, min_calls=0):
    calls = draw(st.lists(st.tuples(name_text, st.lists(st.tuples(name_text, json_value.map(json.dumps)), max_size=3,
                                                         unique_by=lambda a: a[0])), min_size=min_calls, max_size=2))
    calls = [(name, args, f"functions.{name}:{i}") for i, (name, args) in enumerate(calls)]
    results = [(name, call_id, draw(safe_text)) for name, _, call_id in calls]
    return draw(safe_text), draw(safe_text), calls, results


@settings(max_examples=80, deadline=None)
@given(tools=st.lists(st.tuples(name_text, safe_text, st.dictionaries(st.text(max_size=6), json_value, max_size=3)),
                      max_size=2),
       # Model steps of one exchange are separate turns only with tool results between them.
       exchanges=st.lists(st.tuples(safe_text, st.lists(step(1), max_size=1), step()).map(
           lambda e: (e[0], e[1] + [e[2]])), max_size=2),
       last=safe_text, flavour=st.sampled_from(["k2", "k2-keep", "k25", "k25-keep", "k25-off"]))
def test_prompts_match_the_reference_layout(encoding, tools, exchanges, last, flavour):
    renderer = {"k2": KimiK2(), "k2-keep": KimiK2(False), "k25": KimiK25(), "k25-keep": KimiK25(True, False),
                "k25-off": KimiK25(False)}[flavour]
    reference = Reference(encoding, renderer.tokenizer, flavour.startswith("k25"), flavour != "k25-off",
                          not flavour.endswith("keep"))
    spans, _ = renderer.render_for_completion(to_messages(tools, exchanges, last))
    assert ids_of(spans) == reference.prompt(tools, exchanges, last)


# ---- answers parse back -----------------------------------------------------------------------------


@settings(max_examples=60, deadline=None)
@given(thinking=safe_text, answer=safe_text.filter(bool), calls=st.lists(st.tuples(name_text, st.dictionaries(
    name_text, json_value, max_size=3)), max_size=2), flavour=st.sampled_from(["k2", "k25", "k25-off"]))
def test_training_actions_parse_back(thinking, answer, calls, flavour):
    renderer = {"k2": KimiK2(), "k25": KimiK25(), "k25-off": KimiK25(False)}[flavour]
    thinks = flavour != "k25-off"
    question = [msg(USER, chat.Text("q"))]
    model = ([msg(MODEL, chat.Thinking(thinking))] if thinks else []) + [msg(MODEL, chat.Text(answer))]
    model += [msg(MODEL, call(name, [(k, json.dumps(v)) for k, v in args.items()], f"functions.{name}:{i}"))
              for i, (name, args) in enumerate(calls)]
    (example,) = renderer.render_for_sft(question + model)
    ids = ids_of(example.input_token_spans)
    weights = example.per_token_loss_weight_unshifted
    prompt, parser = renderer.render_for_completion(question)
    start = len(ids_of(prompt))
    assert ids[:start] == ids_of(prompt) and set(weights[:start]) <= {0.0} and set(weights[start:]) == {1.0}
    parsed = parser.parse_tokens(ids[start:])
    expected = [m for m in model if not (isinstance(m.content, (chat.Thinking, chat.Text)) and m.content.text == "")]
    assert [type(m.content) for m in parsed] == [type(m.content) for m in expected] + [chat.ModelEndSampling]
    for ours, original in zip(parsed, expected):
        if isinstance(original.content, chat.InvokeTool):
            assert ours.content.name == original.content.name
            assert ours.content.tool_call_id == original.content.tool_call_id
            assert [(a.name, json.loads(a.value)) for a in ours.content.args] == [
                (a.name, json.loads(a.value)) for a in original.content.args]
        else:
            assert ours.content == original.content
        assert ours.author == MODEL and ours.channel == "main"


def test_parse_failures_and_cut_streams():
    renderer = KimiK2()
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    cut = parser.parse_tokens(tok.encode_ordinary("thinking") + [tok.encode_special("</think>")]
                              + tok.encode_ordinary("partial"))
    assert [type(m.content) for m in cut] == [chat.Thinking, chat.Text, chat.ModelEndSampling]
    assert cut[-1].message_metadata.training_metadata == chat.TrainingMetadata(0.0, True)
    unclosed = ([tok.encode_special(n) for n in ("</think>", "tool_calls_section_begin", "tool_call_begin")]
                + tok.encode_ordinary("f") + [tok.encode_special("tool_call_argument_begin")]
                + tok.encode_ordinary("{}") + [tok.encode_special("tool_call_end"), tok.encode_special("im_end")])
    with pytest.raises(ValueError, match="^Kimi tool section did not close$") as error:
        parser.parse_tokens(unclosed)
    assert error.value.sampled_tokens == unclosed


# ---- training examples ------------------------------------------------------------------------------


def test_k2_trains_the_last_action_and_k25_every_action():
    conversation = [msg(USER, chat.Text("q1")), msg(MODEL, chat.Text("a1")), msg(USER, chat.Text("q2")),
                    weighted(MODEL, chat.Text("a2"), 0.5)]
    (last,) = KimiK2().render_for_sft(conversation)
    assert sorted(set(last.per_token_loss_weight_unshifted)) == [0.0, 0.5]
    assert KimiK2().render_for_sft(conversation + [msg(USER, chat.Text("q3"))]) == []
    # K2.5 trains both answers; the first example is a prefix of the second and
    # is folded into it, so one example carries both weights.
    (both,) = KimiK25().render_for_sft(conversation + [msg(USER, chat.Text("q3"))])
    assert sorted(set(both.per_token_loss_weight_unshifted)) == [0.0, 0.5, 1.0]


def test_k25_images_weigh_nothing_and_an_infinite_weight_is_refused():
    image = chat.ImagePointer("i.png", chat.ImageFormat.Png, 280, 140)
    renderer = KimiK25()
    (example,) = renderer.render_for_sft([msg(USER, chat.Text("q")), msg(MODEL, image)])
    kinds = [type(span.span).__name__ for span in example.input_token_spans]
    assert "ImageAssetPointerTokenSpan" in kinds
    image_span = next(s.span for s in example.input_token_spans if type(s.span).__name__ == "ImageAssetPointerTokenSpan")
    # 280x140 is 20x10 patches of 14, merged 2x2: 50 tokens.
    assert image_span.num_tokens == 50
    assert example.per_token_loss_weight_unshifted.count(0.0) >= 50
    for weight in (math.inf, 1e39):
        with pytest.raises(ValueError, match="^SFT message 1 has loss weight inf, which gives a token a loss weight "
                                             "that is not a number$"):
            renderer.render_for_sft([msg(USER, chat.Text("q")), weighted(MODEL, image, weight)])
    with pytest.raises(ValueError, match="^Kimi K2 does not support images$"):
        KimiK2().render_for_completion([msg(USER, image)])


# ---- call ids ---------------------------------------------------------------------------------------
# A Kimi call is written as its id alone and parsed back by reading the name out of the id, so an id
# that names another function would train or prompt a call to a function that does not exist.

KIMI_IDS = [  # (name, id, the name the parser would read, or None when the id is fine)
    ("search", "functions.search:0", None),
    ("search", "functions.search:7", None),
    ("search", "search", None),
    ("search", "call_abc123", "call_abc123"),
    ("search", "functions.other:0", "other"),
    ("search", "", ""),
    ("search", "functions.search", "functions.search"),
    ("a:b", "functions.a:b:0", ":"),
    ("a:b", "a:b", ":"),
]


def call_conversation(name, call_id):
    return [msg(USER, chat.Text("q")), msg(MODEL, call(name, [("q", '"x"')], call_id)),
            tool_result(name, call_id, "r"), msg(MODEL, chat.Text("done"))]


def refusal(family, name, call_id, read):
    if read == ":":
        return (f'{family} tool call "{name}" has id "{call_id}", but no Kimi call id can name a function whose '
                f'name holds ":"')
    return (f'{family} tool call "{name}" has id "{call_id}", which the parser reads as a call to "{read}"; '
            f"give it an id of the form functions.{name}:<index>")


@pytest.mark.parametrize("name, call_id, read", KIMI_IDS)
@pytest.mark.parametrize("make, family", [(KimiK2, "Kimi K2"), (KimiK25, "Kimi K2.5"),
                                          (lambda: KimiK25(False), "Kimi K2.5")])
def test_a_call_is_written_only_with_an_id_that_names_it(make, family, name, call_id, read):
    renderer = make()
    conversation = call_conversation(name, call_id)
    attempts = [lambda: renderer.render_for_completion(conversation),
                lambda: renderer.render_for_sft(conversation),
                lambda: renderer.render_for_sft(conversation[:2]),
                # Not trained (K2 trains only a final answer, the call has weight 0), still refused.
                lambda: renderer.render_for_sft(conversation[:3]),
                lambda: renderer.render_for_sft([conversation[0], weighted(MODEL, conversation[1].content, 0.0),
                                                 conversation[2]])]
    if read is not None:
        for attempt in attempts:
            with pytest.raises(ValueError) as error:
                attempt()
            assert str(error.value) == refusal(family, name, call_id, read)
        return
    for attempt in attempts:
        attempt()
    # The id parses back as the call it was written for.
    (example,) = renderer.render_for_sft(conversation[:2])
    prompt, parser = renderer.render_for_completion(conversation[:1])
    parsed = parser.parse_tokens(ids_of(example.input_token_spans)[len(ids_of(prompt)):])
    assert [(m.content.name, m.content.tool_call_id) for m in parsed if isinstance(m.content, chat.InvokeTool)] == [
        (name, call_id)]


@pytest.mark.parametrize("make", ["GptOss", "Qwen3", "Qwen35", "Nemotron3", "Glm52", "DeepSeekV31", "DeepSeekV4"])
def test_other_families_keep_openai_ids(make):
    from wkz_renderers import renderers
    renderer = getattr(renderers, make)()
    conversation = call_conversation("search", "call_abc123")
    renderer.render_for_completion(conversation)
    assert renderer.render_for_sft(conversation)


def readme_kimi_ids():
    readme = (REPO / "README.md").read_text()
    (block,) = [b for b in readme.split("```python\n")[1:] if b.startswith("# kimi_ids.py")]
    namespace = {}
    exec(block.split("```")[0], namespace)
    return namespace["with_kimi_ids"]


def test_an_openai_dataset_with_openai_ids_is_refused_until_given_kimi_ids():
    oss = [
        {"role": "user", "content": "Weather in Paris and Rome?"},
        {"role": "assistant", "content": "Checking.", "tool_calls": [
            {"id": "call_abc123", "type": "function", "function": {"name": "weather", "arguments": '{"city": "Paris"}'}},
            {"id": "call_def456", "type": "function", "function": {"name": "weather", "arguments": '{"city": "Rome"}'}},
        ]},
        {"role": "tool", "tool_call_id": "call_abc123", "name": "weather", "content": "21"},
        {"role": "tool", "tool_call_id": "call_def456", "name": "weather", "content": "25"},
        {"role": "assistant", "tool_calls": [
            {"id": "call_ghi789", "type": "function", "function": {"name": "forecast", "arguments": "{}"}}]},
    ]
    for renderer in (KimiK2(), KimiK25()):
        with pytest.raises(ValueError, match=r'^Kimi K2(\.5)? tool call "weather" has id "call_abc123", which the '
                                             r'parser reads as a call to "call_abc123"; give it an id of the form '
                                             r"functions\.weather:<index>$"):
            renderer.render_for_sft(chat.MessageList.from_oss_messages(oss))
        with pytest.raises(ValueError, match='"call_abc123"'):
            renderer.render_for_completion(chat.MessageList.from_oss_messages(oss))

    fixed = readme_kimi_ids()(oss)
    assert oss[1]["tool_calls"][0]["id"] == "call_abc123"  # the input is left as it was
    assert [c["id"] for m in fixed if m.get("tool_calls") for c in m["tool_calls"]] == [
        "functions.weather:0", "functions.weather:1", "functions.forecast:2"]
    assert [m["tool_call_id"] for m in fixed if m["role"] == "tool"] == ["functions.weather:0", "functions.weather:1"]
    renderer = KimiK25()
    messages = chat.MessageList.from_oss_messages(fixed)
    (example,) = renderer.render_for_sft(messages)
    last_turn = max(i for i, m in enumerate(messages) if m.author.kind != chat.AuthorKind.Model) + 1
    prompt, parser = renderer.render_for_completion(messages[:last_turn])
    parsed = parser.parse_tokens(ids_of(example.input_token_spans)[len(ids_of(prompt)):])
    assert [(m.content.name, m.content.tool_call_id) for m in parsed if isinstance(m.content, chat.InvokeTool)] == [
        ("forecast", "functions.forecast:2")]
