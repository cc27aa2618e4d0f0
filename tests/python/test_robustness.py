"""Randomised robustness of every renderer, parser and tokenizer class.

The contract under test: whatever a caller or a sampling model hands in, a call
returns a well-formed value or raises a plain Python error (ValueError and its
subclasses such as each family's ParseError, TypeError, OverflowError for an
integer that does not fit). It never raises the module's internal-failure
exception (a BaseException subclass), never crashes, and a parser stays usable
after it refused a stream.

Set WKZ_ROBUST_SCALE (an integer factor, default 1) to run more examples locally."""

import functools
import math
import os

import pytest
from hypothesis import HealthCheck, assume, settings
from hypothesis import strategies as st
from hypothesis import given

from wkz_renderers import chat, renderers, tokenizers, v0

SCALE = max(1, int(os.environ.get("WKZ_ROBUST_SCALE", "1")))
REFUSALS = (ValueError, TypeError, OverflowError)


def fuzz(examples):
    return settings(max_examples=examples * SCALE, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))


def outcome(call, *args, allowed=REFUSALS):
    """The call's value, or the allowed exception it raised; anything else fails the test."""
    try:
        return call(*args)
    except allowed as error:
        return error
    except BaseException as error:  # noqa: BLE001 - the internal failure is a BaseException subclass
        if isinstance(error, (KeyboardInterrupt, SystemExit)):
            raise
        raise AssertionError(f"{type(error).__module__}.{type(error).__qualname__} escaped: {error!r}") from error


# ---- the renderers under test -------------------------------------------------------------------

SKIP = {"render_for_sft", "render_for_completion", "stop", "tokenizer"}


def renderer_names():
    names = ["v0"]
    for class_name in renderers.__all__:
        cls = getattr(renderers, class_name)
        names.append(class_name)
        for attribute, value in vars(cls).items():
            if attribute.startswith("_") or attribute in SKIP:
                continue
            if type(value).__name__ == "classmethod_descriptor":
                names.append(f"{class_name}.{attribute}")
    return names


RENDERERS = renderer_names()


@functools.lru_cache(maxsize=None)
def make_renderer(name):
    if name == "v0":
        return v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    class_name, _, preset = name.partition(".")
    cls = getattr(renderers, class_name)
    return getattr(cls, preset)() if preset else cls()


@functools.lru_cache(maxsize=None)
def special_ids(name):
    tokenizer = make_renderer(name).tokenizer
    return sorted({tokenizer.encode_special(special) for special in tokenizer.special_tokens()})


def user(text):
    return chat.Message(chat.Text(text), chat.Author(chat.AuthorKind.User))


def model(content):
    return chat.Message(content, chat.Author(chat.AuthorKind.Model))


def fresh_parser(name):
    _, parser = make_renderer(name).render_for_completion([user("What is 2+2?")])
    return parser


def as_spans(ids, cuts):
    bounds = sorted({0, len(ids), *(c % (len(ids) + 1) for c in cuts)})
    return [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[a:b])) for a, b in zip(bounds, bounds[1:])]


def check_parsed(result):
    if isinstance(result, BaseException):
        assert isinstance(result, ValueError), repr(result)
        return
    assert type(result) is list
    for message in result:
        assert type(message) is chat.Message


def check_parser(name, parser, ids, cuts):
    """Both parse entry points on one stream; afterwards the same parser still parses a good answer."""
    first = outcome(parser.parse_tokens, ids)
    check_parsed(first)
    second = outcome(parser.parse, as_spans(ids, cuts))
    check_parsed(second)
    # Chunking must not change what a stream means.
    assert type(first) is type(second)
    if not isinstance(first, BaseException):
        assert first == second
    assert outcome(parser.parse_tokens, good_answer(name)) == good_messages(name)


@functools.lru_cache(maxsize=None)
def good_messages(name):
    messages = fresh_parser(name).parse_tokens(good_answer(name))
    assert messages
    return messages


@functools.lru_cache(maxsize=None)
def good_answer(name):
    renderer = make_renderer(name)
    history = [user("What is 2+2?")]
    prompt, _ = renderer.render_for_completion(history)
    examples = renderer.render_for_sft(history + [model(chat.Text("4"))])
    ids = [token for span in examples[-1].input_token_spans for token in span.span.tokens]
    start = sum(len(span.span.tokens) for span in prompt)
    return ids[start:]


# ---- random token streams into the parsers ------------------------------------------------------

ODD_IDS = [2**32 - 1, 2**32 - 2, 2**31, 2**31 - 1, 10**9]


def token_ids(name):
    specials = special_ids(name)
    top = specials[-1] + 8 if specials else 300_000
    return st.lists(st.one_of(st.integers(0, top), st.sampled_from(specials), st.sampled_from(ODD_IDS)),
                    max_size=48)


@pytest.mark.parametrize("name", RENDERERS)
def test_random_token_streams_parse_or_raise_value_error(name):
    parser = fresh_parser(name)

    @fuzz(12)
    @given(ids=token_ids(name), cuts=st.lists(st.integers(0, 64), max_size=6))
    def run(ids, cuts):
        check_parser(name, parser, ids, cuts)

    run()


@pytest.mark.parametrize("name", ["v0", "GptOss", "Qwen3", "KimiK25", "Glm53", "DeepSeekV31", "DeepSeekV4"])
@pytest.mark.parametrize("bad", [[-1], [2**32], [2**64], [1.5], ["7"], [None]])
def test_ids_that_are_not_uint32_are_refused_at_the_boundary(name, bad):
    parser = fresh_parser(name)
    result = outcome(parser.parse_tokens, [1, *bad])
    assert isinstance(result, (OverflowError, TypeError)), repr(result)
    result = outcome(parser.parse, [chat.TokenSpan(chat.PaddingTokenSpan(2))])
    assert isinstance(result, ValueError), repr(result)
    assert outcome(parser.parse_tokens, good_answer(name)) == good_messages(name)


# ---- model-like answers, mutated -----------------------------------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=24)
contents = st.one_of(
    texts.map(chat.Text),
    texts.map(chat.Thinking),
    st.builds(lambda name, value: chat.InvokeTool(chat.StructuredToolCall(name, [chat.ToolArg("a", value)],
                                                                          tool_call_id="functions.lookup:0")),
              st.sampled_from(["lookup", "f", "get_weather"]), st.sampled_from(['1', '"x"', '{"k":[1]}', 'null'])),
)


def answer_ids(name, answer):
    """An answer rendered as a training continuation of its prompt; None when the family refuses it."""
    renderer = make_renderer(name)
    history = [user("q")]
    prompt = outcome(renderer.render_for_completion, history)
    examples = outcome(renderer.render_for_sft, history + [model(c) for c in answer])
    if isinstance(prompt, BaseException) or isinstance(examples, BaseException) or not examples:
        return None
    ids = [token for span in examples[-1].input_token_spans for token in span.span.tokens]
    return ids[sum(len(span.span.tokens) for span in prompt[0]):]


@st.composite
def mutations(draw, specials):
    steps = []
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["drop", "duplicate", "swap", "insert", "truncate"]))
        steps.append((kind, draw(st.integers(0, 10**6)), draw(st.sampled_from(specials + ODD_IDS[:1]))))
    return steps


def mutate(ids, steps):
    ids = list(ids)
    for kind, at, special in steps:
        i = at % (len(ids) + 1)
        if kind == "insert":
            ids.insert(i, special)
        elif not ids:
            continue
        elif kind == "drop":
            del ids[i % len(ids)]
        elif kind == "duplicate":
            ids.insert(i % len(ids), ids[i % len(ids)])
        elif kind == "swap":
            j = (at // 7) % len(ids)
            ids[i % len(ids)], ids[j] = ids[j], ids[i % len(ids)]
        else:
            ids = ids[:i]
    return ids


@pytest.mark.parametrize("name", RENDERERS)
def test_mutated_model_answers_parse_or_raise_value_error(name):
    parser = fresh_parser(name)
    specials = special_ids(name)

    @fuzz(10)
    @given(answer=st.lists(contents, min_size=1, max_size=3), steps=mutations(specials),
           cuts=st.lists(st.integers(0, 64), max_size=4))
    def run(answer, steps, cuts):
        ids = answer_ids(name, answer)
        assume(ids is not None)
        check_parser(name, parser, mutate(ids, steps), cuts)

    run()


# ---- random conversations into both render entry points ------------------------------------------

odd_texts = st.one_of(
    st.text(max_size=16),  # lone surrogates included: the constructors must refuse them
    st.sampled_from(["", "\x00", "a\x00b", "<|im_end|>", "<think>", "</think>", "<|endoftext|>", "<｜end▁of▁sentence｜>",
                     "<|message_user|>", "<tool_call>", "</tool_call>", "<|start|>", "\ud800", "é\u0301", "\U0001F600" * 3,
                     "{\"", "]]>", "<arg_key>", "\r\n" * 3, " " * 40]),
)
weights = st.one_of(st.none(), st.sampled_from([0.0, -0.0, 1.0, 0.5, -1.0, 1e308, -1e308, math.inf, -math.inf, math.nan,
                                                2.0**-1074]))
authors = st.builds(lambda kind, name: (kind, name), st.sampled_from(["User", "Model", "System", "Tool"]),
                    st.one_of(st.none(), odd_texts))


def build(factory, *args, **kwargs):
    """A constructed object, or None when the constructor refused its arguments."""
    value = outcome(factory, *args, **kwargs) if not kwargs else outcome(lambda: factory(*args, **kwargs))
    return None if isinstance(value, BaseException) else value


@st.composite
def any_content(draw):
    kind = draw(st.sampled_from(["text", "thinking", "call", "raw_call", "error", "declare", "image", "audio",
                                 "effort", "end"]))
    text = draw(odd_texts)
    if kind == "text":
        return build(chat.Text, text)
    if kind == "thinking":
        return build(chat.Thinking, text)
    if kind == "error":
        return build(chat.ToolError, text)
    if kind == "raw_call":
        return build(chat.InvokeTool, text)
    if kind == "call":
        args = [build(chat.ToolArg, draw(odd_texts), draw(st.sampled_from(['1', '"s"', '{', 'null', '[1,', text])))
                for _ in range(draw(st.integers(0, 2)))]
        if any(a is None for a in args):
            return None
        call = build(chat.StructuredToolCall, text, args)
        return None if call is None else build(chat.InvokeTool, call)
    if kind == "declare":
        parameters = draw(st.sampled_from([{}, {"type": "object"}, {"type": "object", "properties": {"x": {}}},
                                           {"properties": 3}, [], None, "x"]))
        spec = build(chat.ToolSpecJson, "function", text, draw(odd_texts), parameters)
        return None if spec is None else build(chat.ToolDeclareJson, [spec])
    if kind == "image":
        # Sides up to 2^31 - 1 are legal but a 2^31 x 28 image is 53 million v0 tokens: too slow to draw here.
        size = st.sampled_from([0, 1, 28, 64, 5000, 2**32 - 1])
        return build(chat.ImagePointer, text, draw(st.sampled_from([chat.ImageFormat.Png, chat.ImageFormat.Jpeg])),
                     draw(size), draw(size))
    if kind == "audio":
        return build(chat.AudioPointer, text, draw(st.sampled_from([chat.AudioFormat.Wav, chat.AudioFormat.Dmel])),
                     draw(st.sampled_from([0, 1, 100, 2**32 - 1])), draw(st.sampled_from([0, 16000, 2**32 - 1])))
    if kind == "effort":
        return build(chat.ThinkingEffort, draw(st.sampled_from([0, 1, 500, 1000, 2**32 - 1])))
    return chat.ModelEndSampling()


@st.composite
def any_message(draw):
    content = draw(any_content())
    (kind, name) = draw(authors)
    author = build(chat.Author, getattr(chat.AuthorKind, kind), name)
    if content is None or author is None:
        return None
    metadata = None
    weight = draw(weights)
    if weight is not None:
        training = build(chat.TrainingMetadata, weight, draw(st.booleans()))
        metadata = None if training is None else build(lambda: chat.MessageMetadata(training_metadata=training))
    channel = draw(st.one_of(st.none(), st.sampled_from(list(chat.MessageChannel.variants()))))
    return build(lambda: chat.Message(content, author, channel_enum=channel, message_metadata=metadata))


def check_render(renderer, messages):
    examples = outcome(renderer.render_for_sft, messages)
    if not isinstance(examples, BaseException):
        assert type(examples) is list
        for example in examples:
            length = sum(len(span.span.tokens) if type(span.span) is chat.EncodedTextTokenSpan else 0
                         for span in example.input_token_spans)
            assert length <= len(example.per_token_loss_weight_unshifted)
            # Infinite or negative weights are what the caller asked for; a NaN message weight means
            # "not trained" in every family, never a NaN token weight.
            assert not any(math.isnan(w) for w in example.per_token_loss_weight_unshifted)
    completion = outcome(renderer.render_for_completion, messages)
    if not isinstance(completion, BaseException):
        spans, parser = completion
        assert type(spans) is list
        check_parsed(outcome(parser.parse_tokens, [0, 1, 2]))


plain_texts = st.one_of(st.text(st.characters(blacklist_categories=("Cs",)), max_size=20),
                        odd_texts.filter(lambda t: not any(0xD800 <= ord(c) < 0xE000 for c in t)))
LOOKUP = {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}


@st.composite
def plausible_conversation(draw):
    """Conversations shaped the way every family accepts them, so that the renderers get past validation:
    system, tool declaration, user turns, model turns with thinking, calls answered by tool results."""
    def weighted(author, content, name=None, call_id=None):
        weight = draw(weights)
        training = None if weight is None else chat.TrainingMetadata(weight, draw(st.booleans()))
        metadata = chat.MessageMetadata(training_metadata=training, tool_call_id=call_id)
        channel = draw(st.one_of(st.none(), st.sampled_from(list(chat.MessageChannel.variants()))))
        return chat.Message(content, chat.Author(getattr(chat.AuthorKind, author), name), channel_enum=channel,
                            message_metadata=metadata)

    messages = []
    if draw(st.booleans()):
        messages.append(weighted("System", chat.Text(draw(plain_texts))))
    if draw(st.booleans()):
        spec = chat.ToolSpecJson("function", "lookup", draw(plain_texts), LOOKUP)
        messages.append(weighted("System", chat.ToolDeclareJson([spec])))
    for turn in range(draw(st.integers(1, 3))):
        messages.append(weighted("User", chat.Text(draw(plain_texts))))
        if draw(st.booleans()):
            messages.append(weighted("Model", chat.Thinking(draw(plain_texts))))
        for call in range(draw(st.integers(0, 2))):
            call_id = f"functions.lookup:{turn * 2 + call}"
            argument = draw(st.sampled_from(['"x"', '1', '{"a":[1,null]}', '"<tool_call>"', '"\\u0000"']))
            invoke = chat.InvokeTool(chat.StructuredToolCall("lookup", [chat.ToolArg("q", argument)],
                                                             tool_call_id=call_id))
            messages.append(weighted("Model", invoke))
            messages.append(weighted("Tool", draw(st.one_of(plain_texts.map(chat.Text), plain_texts.map(chat.ToolError))),
                                     name="lookup", call_id=call_id))
        messages.append(weighted("Model", chat.Text(draw(plain_texts))))
        if draw(st.booleans()):
            messages.append(weighted("Model", chat.ModelEndSampling()))
    return messages[:draw(st.integers(1, len(messages)))] if draw(st.booleans()) else messages


@pytest.mark.parametrize("name", RENDERERS)
def test_random_conversations_render_or_raise(name):
    renderer = make_renderer(name)

    @fuzz(15)
    @given(messages=st.lists(any_message(), max_size=6))
    def arbitrary(messages):
        check_render(renderer, [m for m in messages if m is not None])

    @fuzz(15)
    @given(messages=plausible_conversation())
    def plausible(messages):
        check_render(renderer, messages)

    arbitrary()
    plausible()


# ---- tokenizers -----------------------------------------------------------------------------------

TOKENIZERS = [name for name in tokenizers.__all__ if name != "Tokenizer"]


@functools.lru_cache(maxsize=None)
def make_tokenizer(name):
    return getattr(tokenizers, name)()


@pytest.mark.parametrize("name", TOKENIZERS)
def test_tokenizer_calls_return_or_raise(name):
    tokenizer = make_tokenizer(name)
    specials = sorted({tokenizer.encode_special(s) for s in tokenizer.special_tokens()})
    top = specials[-1] + 8 if specials else 300_000
    any_id = st.one_of(st.integers(0, top), st.sampled_from(specials or [0]), st.sampled_from(ODD_IDS),
                       st.integers(-2**70, 2**70))
    strings = st.one_of(st.text(max_size=40), st.binary(max_size=24).map(lambda b: b.decode("latin-1")),
                        st.sampled_from(["\x00", "\ud800x", "<|im_end|>", " " * 200, "\n" * 50, "a" * 500, "1" * 90]))

    @fuzz(25)
    @given(text=strings, ids=st.lists(any_id, max_size=12), one=any_id)
    def run(text, ids, one):
        encoded = outcome(tokenizer.encode_ordinary, text)
        if not isinstance(encoded, BaseException):
            assert type(encoded) is list
            assert type(tokenizer.decode(encoded)) is str
            assert type(tokenizer.decode_bytes(encoded)) is bytes
        for call in (tokenizer.decode, tokenizer.decode_bytes, tokenizer.decode_strict):
            outcome(call, ids)
        for call in (tokenizer.decode_special, tokenizer.is_special_token):
            outcome(call, one)
        outcome(tokenizer.encode_special, text)

    run()


@pytest.mark.parametrize("name", ["v0", "KimiK25", "Qwen35"])
@pytest.mark.parametrize("width, height", [(2**31 - 1, 2**31 - 1), (2**31 - 1, 2**20), (2**32 - 1, 2**32 - 1)])
def test_an_image_too_large_for_a_32_bit_token_count_is_refused(name, width, height):
    """The count once saturated at 2^32 - 1: a wrong span, and a training render that tried to
    allocate a weight per token."""
    image = chat.Message(chat.ImagePointer("big.png", chat.ImageFormat.Png, width, height),
                         chat.Author(chat.AuthorKind.User))
    renderer = make_renderer(name)
    for render in (renderer.render_for_completion, renderer.render_for_sft):
        result = outcome(render, [image, model(chat.Text("a"))])
        if isinstance(result, BaseException):
            assert isinstance(result, ValueError)
            continue
        spans = result[0] if render == renderer.render_for_completion else result[0].input_token_spans
        counts = [span.span.num_tokens for span in spans if type(span.span) is chat.ImageAssetPointerTokenSpan]
        assert counts and all(count < 2**32 - 1 for count in counts)


@pytest.mark.parametrize("name", ["Qwen3", "Qwen38.disable_thinking", "Nemotron3.ultra_preserve_thinking_history"])
def test_a_nan_weighted_thinking_message_is_not_trained(name):
    nan = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(math.nan, False))
    turn = [chat.Message(chat.Thinking("t"), chat.Author(chat.AuthorKind.Model), message_metadata=nan),
            model(chat.Text("a"))]
    examples = make_renderer(name).render_for_sft([user("q"), *turn, user("q2"), model(chat.Text("b"))])
    assert examples
    for example in examples:
        assert sorted(set(example.per_token_loss_weight_unshifted)) == [0.0, 1.0]


# ---- whole conversations as a model stream, other input shapes -----------------------------------

def example_ids(renderer, messages):
    examples = outcome(renderer.render_for_sft, messages)
    if isinstance(examples, BaseException) or not examples:
        return None
    return [token for span in examples[-1].input_token_spans
            if type(span.span) is chat.EncodedTextTokenSpan for token in span.span.tokens]


def other_span(kind):
    if kind == "padding":
        return chat.TokenSpan(chat.PaddingTokenSpan(3))
    if kind == "image":
        return chat.TokenSpan(chat.ImageAssetPointerTokenSpan("a.png", chat.ImageFormat.Png, 28, 28, 4))
    return chat.TokenSpan(chat.EncodedTextTokenSpan([]))


@pytest.mark.parametrize("name", RENDERERS)
def test_rendered_conversations_as_model_streams(name):
    """A model that keeps writing whole turns (user headers, tool results, system text), mutated,
    with non-text spans slipped into the span form."""
    renderer = make_renderer(name)
    parser = fresh_parser(name)
    specials = special_ids(name)

    @fuzz(8)
    @given(messages=plausible_conversation(), steps=mutations(specials), cuts=st.lists(st.integers(0, 400), max_size=4),
           skip=st.integers(0, 400), extra=st.sampled_from(["none", "empty", "padding", "image"]))
    def run(messages, steps, cuts, skip, extra):
        ids = example_ids(renderer, messages)
        assume(ids is not None)
        ids = mutate(ids[skip % (len(ids) + 1):], steps)
        check_parser(name, parser, ids, cuts)
        # A parser seeded with the conversation knows its declared tools and their parameter types.
        completion = outcome(renderer.render_for_completion, messages)
        if not isinstance(completion, BaseException):
            seeded = completion[1]
            first = outcome(seeded.parse_tokens, ids)
            check_parsed(first)
            second = outcome(seeded.parse, as_spans(ids, cuts))
            assert type(first) is type(second) and (isinstance(first, BaseException) or first == second)
        if extra != "none":
            spans = as_spans(ids, cuts)
            spans.insert(len(spans) // 2, other_span(extra))
            check_parsed(outcome(parser.parse, spans))

    run()


@pytest.mark.parametrize("name", ["v0", "GptOss", "Qwen35", "Nemotron3", "KimiK2", "Glm52", "DeepSeekR1", "DeepSeekV41"])
def test_openai_messages_and_message_lists_render_or_raise(name):
    renderer = make_renderer(name)

    @fuzz(15)
    @given(messages=plausible_conversation(), tool_name=st.one_of(st.none(), plain_texts),
           channel=st.one_of(st.none(), st.sampled_from(["", "main", "analysis", "final", "x\x00"])))
    def run(messages, tool_name, channel):
        check_render(renderer, chat.MessageList(messages))
        grouped = []
        for message in messages:
            kwargs = {"author": message.author, "content": [message.content], "tool_name": tool_name}
            if channel is not None:
                kwargs["channel"] = channel
            grouped.append(build(lambda: chat.OpenAIMessage(**kwargs)))
        check_render(renderer, [m for m in grouped if m is not None])

    run()


@fuzz(40)
@given(effort=st.one_of(st.floats(), st.integers(-2**70, 2**70), st.sampled_from([0, 1, 0.5, -0.0, 1e-320])))
def test_v0_effort_completion_renders_or_raises(effort):
    renderer = make_renderer("v0")
    result = outcome(renderer.render_for_completion_with_effort, [user("q")], effort)
    if not isinstance(result, BaseException):
        assert 0.0 <= effort <= 1.0


# Markup the parsers look for, written as ordinary text by a model that half-follows a format.
TAG_SOUP = ["<think>", "</think>", "<tool_call>", "</tool_call>", "<function=lookup>", "<parameter=q>", "</parameter>",
            "</function>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>", '{"name": "lookup", ', '"arguments": ',
            "{", "}", "[", "]", '"', "\\", "\\u12", "<｜DSML｜invoke name=\"lookup\">", "<｜DSML｜parameter name=\"q\" string=\"true\">",
            "</｜DSML｜parameter>", "<｜DSML｜function_calls>", "</｜DSML｜invoke>", "<|tool_call_begin|>", "functions.lookup:0",
            "<|tool_calls_section_begin|>", "<|tool_call_argument_begin|>", "<|channel|>", "to=functions.lookup", "\n", " ",
            "x", "é", "\U0001F600"]


@pytest.mark.parametrize("name", RENDERERS)
def test_markup_written_as_text_parses_or_raises_value_error(name):
    parser = fresh_parser(name)
    tokenizer = make_renderer(name).tokenizer
    specials = special_ids(name)
    answer = good_answer(name)

    @fuzz(8)
    @given(pieces=st.lists(st.sampled_from(TAG_SOUP), max_size=60), framed=st.booleans(),
           specials_at=st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from(specials)), max_size=3),
           cuts=st.lists(st.integers(0, 200), max_size=4))
    def run(pieces, framed, specials_at, cuts):
        ids = tokenizer.encode_ordinary("".join(pieces))
        if framed:
            ids = answer[:-2] + ids + answer[-2:]
        for at, special in specials_at:
            ids.insert(at % (len(ids) + 1), special)
        check_parser(name, parser, ids, cuts)

    run()


def odd_arguments():
    author = chat.Author(chat.AuthorKind.User)
    return [None, "abc", b"x", 3, {}, {"role": "user", "content": "hi"}, [None], [user("q"), 3], (user("q"),),
            iter([user("q")]), [[user("q")]], [chat.Text("x")], chat.MessageList([]),
            [user("q"), chat.OpenAIMessage(author=author, content=[chat.Text("a")])],
            [chat.OpenAIMessage(author=author, content=[])]]


@pytest.mark.parametrize("name", RENDERERS)
def test_argument_shapes_are_refused_with_type_or_value_errors(name):
    renderer = make_renderer(name)
    for argument in odd_arguments():
        outcome(renderer.render_for_sft, argument)
        outcome(renderer.render_for_completion, argument)
    parser = fresh_parser(name)
    for argument in [None, "ab", [None], [[1]], [chat.TokenSpan(chat.PaddingTokenSpan(0))], [chat.Text("x")],
                     iter([1, 2]), (1, 2), range(3)]:
        outcome(parser.parse_tokens, argument)
        outcome(parser.parse, argument)
    outcome(renderer.render_for_sft)
    outcome(renderer.render_for_sft, [], [])
    outcome(parser.parse_tokens, [], [])
    assert outcome(parser.parse_tokens, good_answer(name)) == good_messages(name)


CONSTRUCTOR_VALUES = [None, True, False, 0, 1, -1, 2**64, 1.5, math.nan, "", "low", "medium", "high", "xhigh", "max",
                      "none", "official", "thinking", "chat", "LOW", "\x00", "\ud800", "x" * 10_000, "2026-13-45", b"low",
                      [], {}]


@pytest.mark.parametrize("class_name", renderers.__all__)
def test_constructor_arguments_build_a_working_renderer_or_raise(class_name):
    cls = getattr(renderers, class_name)
    parameters = [p.strip().split("=")[0] for p in cls.__text_signature__.strip("()").split(",") if p.strip()]

    @fuzz(20)
    @given(arguments=st.fixed_dictionaries({}, optional={p: st.sampled_from(CONSTRUCTOR_VALUES) for p in parameters}))
    def run(arguments):
        renderer = build(lambda: cls(**arguments))
        if renderer is not None:
            check_render(renderer, [user("q"), model(chat.Text("a"))])
            check_render(renderer, [user("q")])

    run()
