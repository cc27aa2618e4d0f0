"""The v0 renderer and parser classes of wkz_renderers.v0 and the renderer and
parser entry points they share with every family (_RendererBase, _ParserBase).

Ordinary text is checked against tiktoken over the same o200k_base file; the
tool-call bodies against Python's json."""

import base64
import gc
import json
import math
import pathlib
import pickle
import sys
import threading

import pytest
import tiktoken
from hypothesis import given, settings
from hypothesis import strategies as st

import wkz_renderers
from wkz_renderers import _wkz_renderers as native
from wkz_renderers import chat, parse_errors, tokenizers, v0

DATA_FILE = pathlib.Path(wkz_renderers.__file__).parent / "data" / "o200k_base.tiktoken"

USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))
# The v0 specials in the o200k chat block.
MESSAGE_USER, MESSAGE_MODEL, MESSAGE_SYSTEM = 200000, 200001, 200002
CONTENT_TEXT, END_SAMPLING, CONTENT_THINKING, END_MESSAGE = 200004, 200006, 200008, 200010
CONTENT_CALL_JSON = 200049


@pytest.fixture(scope="module")
def reference():
    ranks = {}
    for line in DATA_FILE.read_bytes().splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return tiktoken.Encoding(
        "o200k_reference",
        pat_str="|".join([
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
            r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+""",
        ]),
        mergeable_ranks=ranks, special_tokens={})


@pytest.fixture(scope="module")
def tokenizer():
    return tokenizers.O200kBaseChatTokenizer()


@pytest.fixture
def renderer(tokenizer):
    return v0.Renderer(tokenizer)


def msg(author, content):
    return chat.Message(content, author)


def span_ids(spans):
    ids = []
    for span in spans:
        assert type(span) is chat.TokenSpan
        ids.extend(span.span.tokens)
    return ids


def call(name, **args):
    return chat.InvokeTool(chat.StructuredToolCall(name, [chat.ToolArg(k, v) for k, v in args.items()]))


# ---- construction, stop, tokenizer -------------------------------------------------------------


def test_construction_and_tokenizer_identity(tokenizer):
    a = v0.Renderer(tokenizer)
    b = v0.Renderer(tokenizer=tokenizer)
    assert a.tokenizer is tokenizer and b.tokenizer is tokenizer and a.tokenizer is a.tokenizer
    assert a.stop() == b.stop() == [END_SAMPLING]
    assert isinstance(a, native._RendererBase) and type(a).__module__ == "wkz_renderers.v0"
    assert v0.Renderer.__text_signature__ == "(tokenizer)"
    with pytest.raises(TypeError, match=r"Renderer.__new__\(\) missing 1 required positional argument: 'tokenizer'"):
        v0.Renderer()
    with pytest.raises(TypeError, match="'str' object is not an instance of 'Tokenizer'") as info:
        v0.Renderer("o200k")
    assert info.value.__notes__ == ["while processing 'tokenizer'"]
    with pytest.raises(TypeError):
        class Sub(v0.Renderer):  # noqa: F841
            pass


def test_tokenizer_without_v0_specials_fails_as_value_error():
    # Any tokenizer is accepted; a missing special token is reported where it is needed.
    renderer = v0.Renderer(tokenizers.Qwen3Tokenizer())
    with pytest.raises(ValueError) as info:
        renderer.stop()
    assert str(info.value) == ("content_model_end_sampling is a required WKZv0 special token: "
                               "SpecialTokenNotFound(\"content_model_end_sampling\")")
    with pytest.raises(ValueError, match="^Tokenizer encoding failed: Special token not found: message_user$"):
        renderer.render_for_completion([msg(USER, chat.Text("hi"))])


# ---- rendering ---------------------------------------------------------------------------------


def test_prompt_ids_match_the_layout(renderer, reference):
    messages = [msg(SYSTEM, chat.Text("be brief")), msg(chat.Author(chat.AuthorKind.User, "ann"), chat.Text("héllo <|content_text|>")),
                msg(MODEL, chat.Thinking("hmm")), msg(MODEL, call("get", b="2", a='{"y": 1, "x": 2.50}'))]
    spans, parser = renderer.render_for_completion(messages)
    assert len(spans) == 1  # coalesced into one text span
    assert type(parser) is v0.Parser and isinstance(parser, native._ParserBase)
    body = json.dumps({"name": "get", "args": {"a": {"y": 1, "x": 2.5}, "b": 2}}, separators=(",", ":"))
    enc = reference.encode_ordinary
    assert span_ids(spans) == (
        [MESSAGE_SYSTEM, CONTENT_TEXT] + enc("be brief") + [END_MESSAGE]
        + [MESSAGE_USER] + enc("ann") + [CONTENT_TEXT] + enc("héllo <|content_text|>") + [END_MESSAGE]
        + [MESSAGE_MODEL, CONTENT_THINKING] + enc("hmm") + [END_MESSAGE]
        + [MESSAGE_MODEL, CONTENT_CALL_JSON] + enc(body) + [END_MESSAGE])


def test_message_sources_agree(renderer):
    messages = [msg(USER, chat.Text("a")), msg(MODEL, chat.Text("b"))]
    as_list, _ = renderer.render_for_completion(messages)
    as_message_list, _ = renderer.render_for_completion(chat.MessageList(messages))
    assert span_ids(as_list) == span_ids(as_message_list)
    first = renderer.render_for_completion(messages)[1]
    assert first is not renderer.render_for_completion(messages)[1]
    with pytest.raises(ValueError, match="Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage") as info:
        renderer.render_for_completion("hi")
    assert info.value.__notes__ == ["while processing 'messages'"]


def test_image_costs_follow_the_black_padded_geometry(renderer):
    image = chat.ImagePointer("i.png", chat.ImageFormat.Png, 100, 50)
    spans, _ = renderer.render_for_completion([msg(USER, image)])
    kinds = [type(s.span).__name__ for s in spans]
    assert kinds == ["EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "EncodedTextTokenSpan"]
    assert spans[1].span.num_tokens == 6  # (2 + 1) x 2


def test_effort(renderer, reference):
    messages = [msg(SYSTEM, chat.Text("be brief")), msg(USER, chat.Text("hi"))]
    spans, parser = renderer.render_for_completion_with_effort(messages, 0.25)
    assert type(parser) is v0.Parser
    enc = reference.encode_ordinary
    assert span_ids(spans) == (
        [MESSAGE_SYSTEM, CONTENT_TEXT] + enc("be brief") + [END_MESSAGE]
        + [MESSAGE_SYSTEM, CONTENT_TEXT] + enc("Thinking effort level: 0.25") + [END_MESSAGE]
        + [MESSAGE_USER, CONTENT_TEXT] + enc("hi") + [END_MESSAGE])
    assert span_ids(renderer.render_for_completion_with_effort(messages, 1)[0]) == \
        span_ids(renderer.render_for_completion_with_effort(messages, 1.0)[0])
    with pytest.raises(TypeError) as info:
        renderer.render_for_completion_with_effort(messages, "0.5")
    assert info.value.__notes__ == ["while processing 'effort'"]
    for bad in (1.5, math.nan):
        with pytest.raises(ValueError, match="^thinking effort must be a finite number in \\[0, 1\\], got "):
            renderer.render_for_completion_with_effort(messages, bad)
    with pytest.raises(ValueError, match="already contain ThinkingEffort"):
        renderer.render_for_completion_with_effort([msg(SYSTEM, chat.ThinkingEffort(500))], 0.5)


def test_sft_weights(renderer, reference):
    skipped = chat.Message(chat.Text("no"), MODEL, message_metadata=chat.MessageMetadata(
        training_metadata=chat.TrainingMetadata(0.0, False)))
    examples = renderer.render_for_sft([msg(USER, chat.Text("q")), skipped, msg(MODEL, chat.Text("yes"))])
    assert len(examples) == 1
    weights = list(examples[0].per_token_loss_weight_unshifted)
    n = len(reference.encode_ordinary("q")) + 3 + len(reference.encode_ordinary("no")) + 3
    assert weights == [0.0] * n + [1.0] * (len(reference.encode_ordinary("yes")) + 3)


def test_pickles_as_restore_call(renderer):
    restore, args = renderer.__reduce__()
    assert restore is v0._restore_renderer and args == ()
    copy = pickle.loads(pickle.dumps(renderer))
    assert type(copy) is v0.Renderer and copy.stop() == [END_SAMPLING]
    assert v0.Renderer(tokenizers.Qwen3Tokenizer()).__reduce__() == (v0._restore_renderer, ())


# ---- parsing -----------------------------------------------------------------------------------


def test_parse_tokens_and_parse_agree(renderer, reference):
    _, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    ids = [MESSAGE_MODEL, CONTENT_TEXT] + reference.encode_ordinary("it is sunny") + [END_MESSAGE, END_SAMPLING]
    messages = parser.parse_tokens(ids)
    assert [m.content for m in messages] == [chat.Text("it is sunny"), chat.ModelEndSampling()]
    assert parser.parse_tokens(ids) == messages
    pieces = [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[i:i + 2])) for i in range(0, len(ids), 2)]
    assert parser.parse(pieces) == messages
    assert parser.parse([]) == [] and parser.parse_tokens([]) == []


def test_parse_errors(renderer, reference):
    _, parser = renderer.render_for_completion([])
    assert v0.ParseError.__mro__[1] is ValueError and v0.ParseError.__doc__ is None
    assert v0.ParseError.__module__ == "wkz_renderers.v0"
    body = reference.encode_ordinary('{"name":"get"}')
    ids = [CONTENT_CALL_JSON] + body + [END_MESSAGE]
    with pytest.raises(v0.ParseError) as info:
        parser.parse_tokens(ids)
    error = info.value
    assert isinstance(error, ValueError)
    assert str(error).startswith("Error: tool_schema_missing_field\nDetail: ")
    assert type(error.kind) is parse_errors.ToolSchemaMissingFieldError
    assert error.sampled_tokens == body
    # Nothing carries over: the parser works again.
    assert len(parser.parse_tokens([CONTENT_TEXT] + reference.encode_ordinary("x") + [END_MESSAGE])) == 1

    head = [MESSAGE_MODEL, CONTENT_TEXT]
    with pytest.raises(v0.ParseError) as info:
        parser.parse([chat.TokenSpan(chat.EncodedTextTokenSpan(head)), chat.TokenSpan(chat.PaddingTokenSpan(3))])
    assert str(info.value) == ("Parser only supports text tokens, got TokenSpan { span: PaddingTokenSpan("
                               "PaddingTokenSpan { num_tokens: 3 }) }")
    assert type(info.value.kind) is parse_errors.OtherParseError
    assert info.value.sampled_tokens == head

    with pytest.raises(v0.ParseError) as info:
        parser.parse_tokens([MESSAGE_USER] + reference.encode_ordinary("ann"))
    assert type(info.value.kind) is parse_errors.UnterminatedStructureError
    with pytest.raises(OverflowError) as info:
        parser.parse_tokens([-1])
    assert info.value.__notes__ == ["while processing 'tokens'"]
    with pytest.raises(TypeError) as info:
        parser.parse([msg(USER, chat.Text("x"))])
    assert info.value.__notes__ == ["while processing 'spans'"]


# ---- round trip --------------------------------------------------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=40)
# Integers stay within ±10**12: by the JSON rules an integer outside the 64-bit range reads back as a float.
json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**12, 10**12) | st.floats(allow_nan=False, allow_infinity=False) | texts,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(texts, inner, max_size=3), max_leaves=6)
arg_names = st.lists(st.text(min_size=1, max_size=8), min_size=0, max_size=3, unique=True)
# A few shared tool names and ids in the generated form, so that ids given in the prompt
# collide with the ones the parser generates for the answer.
tool_names = st.sampled_from(["f", "get"]) | texts
given_ids = st.none() | st.sampled_from(["functions.f:1", "functions.get:2", "functions.unknown:3", " "]) | texts
AUTHOR_KINDS = [chat.AuthorKind.User, chat.AuthorKind.System, chat.AuthorKind.Tool, chat.AuthorKind.Model]


@st.composite
def contents(draw):
    """Every content kind a message can carry in v0 text: bodies are never empty (an answer of
    empty bodies is an empty response)."""
    kind = draw(st.sampled_from(["text", "thinking", "error", "call", "raw", "headerless"]))
    if kind == "text":
        return chat.Text(draw(texts))
    if kind == "thinking":
        return chat.Thinking(draw(texts))
    if kind == "error":
        return chat.ToolError(draw(texts))
    if kind in ("raw", "headerless"):
        # InvokeTool(str) is headerless by default: content token and body only, no author.
        return chat.InvokeTool(draw(texts)).copy(headerless=kind == "headerless")
    args = [chat.ToolArg(name, json.dumps(draw(json_values))) for name in draw(arg_names)]
    return chat.InvokeTool(chat.StructuredToolCall(draw(tool_names), args, tool_call_id=draw(given_ids)))


@st.composite
def messages(draw, kinds):
    kind = draw(st.sampled_from(kinds))
    name = draw(st.none() | texts)
    return msg(chat.Author(kind, name) if name is not None else chat.Author(kind), draw(contents()))


conversations = st.tuples(
    st.lists(messages(AUTHOR_KINDS), max_size=5),
    st.lists(messages([chat.AuthorKind.Model]), min_size=1, max_size=5),
    st.booleans())


def check_parsed(sent, parsed):
    """One rendered answer message against its parse: same author and content, except what the
    format does not carry (the headerless flag, the author of a headerless call, the call id)."""
    content = sent.content
    if not isinstance(content, chat.InvokeTool):
        assert parsed == chat.Message(content, sent.author, "", chat.MessageChannel.Main)
        return
    assert parsed.author == (MODEL if content.headerless else sent.author)
    assert (parsed.channel, parsed.channel_enum, parsed.message_metadata) == ("", chat.MessageChannel.Main, None)
    got = parsed.content
    assert not got.headerless and got.metadata == []
    if content.text is not None:
        assert (got.text, got.name, got.args) == (content.text, "", [])
        return
    assert got.text is None and got.name == content.name
    # Arguments come back in byte order of their names, each value the same JSON value.
    assert [a.name for a in got.args] == sorted((a.name for a in content.args), key=str.encode)
    assert {a.name: json.loads(a.value) for a in got.args} == {a.name: json.loads(a.value) for a in content.args}


@settings(max_examples=150, deadline=None)
@given(conversations)
def test_rendered_answers_parse_back(conversation):
    prompt, answer, end_sampling = conversation
    if end_sampling:
        answer.append(msg(MODEL, chat.ModelEndSampling()))
    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    # v0 has no generation prefix or envelope: rendering the answer alone is its continuation.
    answer_spans, _ = renderer.render_for_completion(answer)
    _, parser = renderer.render_for_completion(prompt)
    ids = span_ids(answer_spans)
    parsed = parser.parse_tokens(ids)
    assert len(parsed) == len(answer)
    for sent, message in zip(answer, parsed):
        check_parsed(sent, message)

    # Every parsed call gets a generated id "functions.<name>:<n>": unique, none of the ids the
    # prompt already uses, numbered upwards from the count of the prompt's calls.
    prompt_calls = [m.content for m in prompt if isinstance(m.content, chat.InvokeTool)]
    seeded = {c.tool_call_id for c in prompt_calls if c.tool_call_id is not None and c.tool_call_id.strip()}
    numbers = []
    for content in (m.content for m in parsed if isinstance(m.content, chat.InvokeTool)):
        base, _, number = content.tool_call_id.rpartition(":")
        assert base == f"functions.{content.name or 'unknown'}" and content.tool_call_id not in seeded
        numbers.append(int(number))
    assert numbers == sorted(set(numbers)) and all(n >= len(prompt_calls) for n in numbers)

    # Streaming in pieces equals one shot, generated ids included.
    for size in (1, 5):
        pieces = [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[i:i + size])) for i in range(0, len(ids), size)]
        assert parser.parse(pieces) == parsed


# ---- thread rules ------------------------------------------------------------------------------


def run_on_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as error:  # noqa: BLE001
            # Without its traceback the error does not hold this frame, so no
            # cycle keeps `fn` (and the thread-bound object in it) alive until
            # a later collection, which may run on another thread.
            box["error"] = error.with_traceback(None)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return box


def test_renderer_and_parser_are_bound_to_their_thread(renderer):
    spans, parser = renderer.render_for_completion([msg(USER, chat.Text("q"))])
    cases = [
        (renderer.stop, "_wkz_renderers::renderer::PyRenderer"),
        (lambda: renderer.tokenizer, "_wkz_renderers::renderer::PyRenderer"),
        (lambda: renderer.render_for_completion_with_effort([], 0.5), "_wkz_renderers::v0::PyV0Renderer"),
        (renderer.__reduce__, "_wkz_renderers::v0::PyV0Renderer"),
        (lambda: parser.parse_tokens([]), "_wkz_renderers::parser::PyParser"),
    ]
    for fn, name in cases:
        error = run_on_thread(fn)["error"]
        assert not isinstance(error, Exception) and isinstance(error, BaseException)
        assert str(error).startswith(f"assertion `left == right` failed: {name} is unsendable, but sent to another thread")
    # Argument binding comes before the thread check.
    assert isinstance(run_on_thread(lambda: renderer.render_for_completion())["error"], TypeError)
    assert renderer.stop() == [END_SAMPLING]


def test_objects_released_on_another_thread_report_each_level():
    gc.collect()  # objects of earlier tests must not be collected on the other thread
    seen = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: seen.append((type(info.exc_value), str(info.exc_value)))
    try:
        renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
        holder = [renderer, renderer.render_for_completion([])[1]]
        del renderer

        def drop():
            holder.clear()

        assert run_on_thread(drop) == {"result": None}
    finally:
        sys.unraisablehook = old_hook
    suffix = " is unsendable, but is being dropped on another thread"
    assert sorted(seen) == sorted([
        (RuntimeError, "_wkz_renderers::v0::PyV0Renderer" + suffix),
        (RuntimeError, "_wkz_renderers::renderer::PyRenderer" + suffix),
        (RuntimeError, "_wkz_renderers::parser::PyV0Parser" + suffix),
        (RuntimeError, "_wkz_renderers::parser::PyParser" + suffix),
    ])


def test_registration_order_and_flags():
    names = list(native.__all__)
    assert names.index("_ParserBase") < names.index("_RendererBase") < names.index("Renderer")
    assert names[names.index("Renderer"):names.index("Renderer") + 3] == ["Renderer", "Parser", "ParseError"]
    assert native._RendererBase.__doc__.startswith("Private Python base that owns the common renderer surface.")
    for cls in (native._RendererBase, native._ParserBase, v0.Parser):
        with pytest.raises(TypeError):
            cls()

    class Base(native._ParserBase):  # subclassable
        pass

    with pytest.raises(TypeError):
        class Final(v0.Parser):  # noqa: F841
            pass
    assert v0.__all__ == ["Renderer", "Parser", "ParseError"]


def test_borrows_during_argument_conversion(renderer):
    _, parser = renderer.render_for_completion([])
    seen = {}

    class Reentrant:
        """A sequence whose iteration calls back into the objects being used."""

        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise AssertionError("items are taken by iteration")

        def __iter__(self):
            try:
                parser.parse_tokens([])
            except RuntimeError as error:
                seen["parser"] = str(error)
            seen["stop"] = renderer.stop()  # shared borrows do not conflict
            return iter([CONTENT_TEXT, END_MESSAGE])

    with pytest.raises(v0.ParseError):  # an empty text body: no content
        parser.parse_tokens(Reentrant())
    assert seen == {"parser": "Already borrowed", "stop": [END_SAMPLING]}
