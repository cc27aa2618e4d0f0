"""What every family's parser makes of sampled ids: the same messages and errors
as the straightforward readings recorded earlier, the same result however the
ids are cut into spans, and, for the two readings that keep state across many
ids (Qwen's held-back line feeds, GLM's re-tried tool-call blocks), the result
of a small reference reading written here."""

import json
import pathlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from wkz_renderers import chat
from wkz_renderers.renderers import Glm52, Qwen3, Qwen35

import parse_corpus

RECORDED = parse_corpus.load(pathlib.Path(__file__).parent / "parse_outcomes.json.gz")
FAMILIES = {name: (make, specials) for name, make, specials in parse_corpus.FAMILIES}
USER = chat.Author(chat.AuthorKind.User)
_parsers = {}


def parser_of(name):
    if name not in _parsers:
        _parsers[name] = parse_corpus.parser_for(FAMILIES[name][0]())
    return _parsers[name]


def test_every_family_is_recorded():
    assert sorted(RECORDED) == sorted(FAMILIES)


@pytest.mark.parametrize("name", sorted(FAMILIES))
def test_parsers_match_the_recorded_outcomes(name):
    parser = parser_of(name)
    for case in RECORDED[name]:
        assert parse_corpus.outcome(parser, case["ids"]) == case["outcome"], case["ids"]


@settings(max_examples=60, deadline=None)
@given(data=st.data(), name=st.sampled_from(sorted(FAMILIES)))
def test_spans_parse_like_the_whole_id_list(data, name):
    case = data.draw(st.sampled_from(RECORDED[name]))
    ids = case["ids"]
    cuts = sorted(data.draw(st.lists(st.integers(0, len(ids)), max_size=12)))
    bounds = [0] + cuts + [len(ids)]
    spans = [chat.TokenSpan(chat.EncodedTextTokenSpan(ids[a:b])) for a, b in zip(bounds, bounds[1:])]
    parser = parser_of(name)
    try:
        expected = parser.parse_tokens(ids)
    except ValueError as error:
        with pytest.raises(ValueError) as raised:
            parser.parse(spans)
        assert str(raised.value) == str(error)
        assert raised.value.sampled_tokens == error.sampled_tokens
    else:
        assert parser.parse(spans) == expected


# ---- Qwen: line feeds at the edges of the reasoning -----------------------------------------------

QWEN_PIECES = ["\n", "\n\n", " ", "a", "b c", "<", "</"]


def qwen_reference(thinking, text, opened):
    """Reasoning loses its trailing line feeds and, when the model opened it, its leading ones; the
    answer loses its leading line feeds."""
    thinking = thinking.rstrip("\n")
    if opened:
        thinking = thinking.lstrip("\n")
    out = []
    if thinking:
        out.append(("Thinking", thinking))
    if text.lstrip("\n"):
        out.append(("Text", text.lstrip("\n")))
    return out + [("end",)]


def summary(messages):
    return [tuple(parse_corpus.content_summary(m.content)[:2]) if not isinstance(m.content, chat.ModelEndSampling)
            else ("end",) for m in messages]


@settings(max_examples=60, deadline=None)
@given(make=st.sampled_from([Qwen3, Qwen35]),
       thinking=st.lists(st.sampled_from(QWEN_PIECES), max_size=20),
       text=st.lists(st.sampled_from(QWEN_PIECES), max_size=8))
def test_qwen_line_feeds_match_the_reference(make, thinking, text):
    renderer = make()
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([chat.Message(chat.Text("q"), USER)])
    # Each piece is encoded alone, so a run of line feeds is a run of ids.
    ids = [] if make is Qwen35 else [tok.encode_special("<think>")]
    for piece in thinking:
        ids += tok.encode_ordinary(piece)
    ids.append(tok.encode_special("</think>"))
    for piece in text:
        ids += tok.encode_ordinary(piece)
    ids.append(tok.encode_special("im_end"))
    expected = qwen_reference("".join(thinking), "".join(text), make is Qwen3)
    if expected == [("end",)]:
        with pytest.raises(ValueError, match="without message content"):
            parser.parse_tokens(ids)
    else:
        assert summary(parser.parse_tokens(ids)) == expected


def test_qwen_long_line_feed_runs():
    renderer = Qwen35()
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([chat.Message(chat.Text("q"), USER)])
    lf = tok.encode_ordinary("\n")
    ids = lf * 20_000 + tok.encode_ordinary("a") + lf * 20_000 + tok.encode_ordinary("b") + lf * 20_000 + \
        [tok.encode_special("</think>")] + lf * 3 + tok.encode_ordinary("x") + lf * 3 + [tok.encode_special("im_end")]
    thinking = "\n" * 20_000 + "a" + "\n" * 20_000 + "b"
    assert summary(parser.parse_tokens(ids)) == [("Thinking", thinking), ("Text", "x\n\n\n"), ("end",)]


# ---- GLM: tool-call blocks read when the answer ends ---------------------------------------------

GLM_TAGS = ["<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>"]
GLM_TEXTS = ["f", "g", "k", "v", " ", "\n", "x y"]
GLM_BUDGET = 1024


def glm_reference(pieces, decode):
    """The answer text and the calls, reading each block afresh for every closer.

    `pieces` are tag names or texts, one id each."""
    tags = [p if p in GLM_TAGS else None for p in pieces]

    def read(lo, hi):
        def find(start, tag):
            return next((i for i in range(start, hi) if tags[i] == tag), hi)
        first_key = find(lo, "<arg_key>")
        if any(tags[i] for i in range(lo, first_key)):
            return "next", None
        name = decode(pieces[lo:first_key]).strip()
        if len(name.split()) != 1 or "<" in name:
            return "next", None
        args, pos = {}, first_key
        while pos < hi:
            if tags[pos] is None:
                if pieces[pos].strip():
                    return "next", None
                pos += 1
                continue
            if tags[pos] != "<arg_key>":
                return "next", None
            key_close = find(pos + 1, "</arg_key>")
            if key_close == hi:
                return "next", None
            key = decode(pieces[pos + 1:key_close]).strip()
            if not key or "<" in key:
                return "next", None
            value_open = key_close + 1
            while True:
                if value_open == hi or (tags[value_open] not in (None, "<arg_value>")):
                    return "next", None
                if tags[value_open] == "<arg_value>":
                    break
                if pieces[value_open].strip():
                    return "next", None
                value_open += 1
            value_close = find(value_open + 1, "</arg_value>")
            if value_close == hi:
                return "next", None
            if any(tags[i] in ("<arg_key>", "<arg_value>") for i in range(value_open + 1, value_close)):
                return "drop", None
            args[key] = json.dumps(decode(pieces[value_open + 1:value_close]))
            pos = value_close + 1
        return "parsed", (name, list(args.items()))

    calls, consumed, open_, budget = [], [False] * len(pieces), [], GLM_BUDGET
    for i, tag in enumerate(tags):
        if budget == 0:
            break
        if tag == "<tool_call>":
            open_.append(i)
        elif tag == "</tool_call>" and open_:
            for opener in list(open_):
                if budget == 0:
                    break
                budget -= 1
                outcome, call = read(opener + 1, i)
                if outcome == "parsed":
                    calls.append(call)
                    consumed[opener:i + 1] = [True] * (i + 1 - opener)
                    open_.clear()
                    break
                if outcome == "drop":
                    open_.remove(opener)
                    break
    text = decode([p for p, used in zip(pieces, consumed) if not used]).strip()
    return text, calls


def glm_answer(pieces, end=()):
    """A GLM parser after a one-question prompt, and the answer's ids: the end
    of reasoning, each piece as its special token or its text, then the
    special tokens of `end`."""
    renderer = Glm52()
    tok = renderer.tokenizer
    _, parser = renderer.render_for_completion([chat.Message(chat.Text("q"), USER)])
    ids = [tok.encode_special("</think>")]
    for piece in pieces:
        ids += [tok.encode_special(piece)] if piece in GLM_TAGS else tok.encode_ordinary(piece)
    return parser, ids + [tok.encode_special(name) for name in end]


glm_piece = st.one_of(st.sampled_from(GLM_TAGS), st.sampled_from(GLM_TEXTS))


@settings(max_examples=150, deadline=None)
@given(pieces=st.lists(glm_piece, max_size=40))
def test_glm_tool_calls_match_the_reference(pieces):
    parser, ids = glm_answer(pieces, end=["<|user|>"])
    text, calls = glm_reference(pieces, "".join)
    try:
        messages = parser.parse_tokens(ids)
    except ValueError as error:
        # An answer with nothing to say is refused (whether blanks count as
        # content is the session's business, not the block reading's).
        assert "without message content" in str(error) and not text and not calls
        return
    got_text = [m.content.text for m in messages if isinstance(m.content, chat.Text)]
    got_calls = [(m.content.name, [(a.name, a.value) for a in m.content.args]) for m in messages
                 if isinstance(m.content, chat.InvokeTool)]
    assert got_text == ([text] if text else [])
    assert got_calls == calls


def test_glm_blocks_tried_by_many_closers():
    # One opener tried by every closer, its block growing each time: the reading
    # picks up where the previous try stopped and still finds the late value.
    pieces = ["<tool_call>", "f", "<arg_key>", "k", "</arg_key>", "<arg_value>", "v"]
    pieces += ["</tool_call>", "v"] * 300 + ["</arg_value>", "</tool_call>"]
    parser, ids = glm_answer(pieces)
    value = "v" + "</tool_call>v" * 300
    assert glm_reference(pieces, "".join) == ("", [("f", [("k", json.dumps(value))])])
    calls = [m.content for m in parser.parse_tokens(ids) if isinstance(m.content, chat.InvokeTool)]
    assert [(c.name, [(a.name, a.value) for a in c.args]) for c in calls] == [("f", [("k", json.dumps(value))])]
