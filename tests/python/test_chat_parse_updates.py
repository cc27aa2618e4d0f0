"""StreamingMessageHeader, StreamingContent and ParseUpdate: the union fields,
their conversions and texts, from_py, and the JSON state of each class."""

import json

import pytest

import wkz_renderers.chat as c

USER = c.Author(c.AuthorKind.User)


def test_parse_update_default_event():
    a, b, d = c.ParseUpdate(), c.ParseUpdate(...), c.ParseUpdate.default()
    assert a == b == d
    update = a.update
    assert type(update) is c.StreamingMessageHeader
    assert update.author == USER and update.channel is None


@pytest.mark.parametrize("value", [
    c.StreamingMessageHeader(c.Author(c.AuthorKind.Model), c.MessageChannel.Analysis),
    c.StreamingContent(2, c.Thinking("t")),
    c.Message(c.Text("done"), USER),
], ids=lambda v: type(v).__name__)
def test_each_event_round_trips(value):
    update = c.ParseUpdate(value)
    got = update.update
    assert type(got) is type(value) and got == value and got is not value
    assert update.update is not got
    assert c.ParseUpdate.from_py(value) == update
    assert c.ParseUpdate.from_py(update) == update
    assert update.copy() == update
    state = update.__getstate__()
    variant = {"StreamingMessageHeader": "NewMessage", "StreamingContent": "AppendContent", "Message": "Complete"}
    assert list(json.loads(state)["update"]) == [variant[type(value).__name__]]
    restored = c.ParseUpdate()
    restored.__setstate__(state)
    assert restored == update


def test_parse_update_texts():
    with pytest.raises(TypeError) as info:
        c.ParseUpdate(c.ParseUpdate())
    assert str(info.value) == "Expected Update variant, got ParseUpdate"
    assert info.value.__notes__ == ["while processing 'update'"]
    with pytest.raises(TypeError) as info:
        c.ParseUpdate(3)
    assert str(info.value) == "Expected Update variant, got int"
    with pytest.raises(TypeError) as info:
        c.ParseUpdate.from_py(3)
    assert str(info.value) == "expected ParseUpdate or variant struct, got 'int'"
    with pytest.raises(TypeError):
        c.ParseUpdate().copy(update=c.ParseUpdate())
    with pytest.raises(AttributeError):
        c.ParseUpdate().update = c.StreamingContent(0)


def test_streaming_content():
    piece = c.StreamingContent(4294967295)
    assert piece.content_index == 4294967295 and piece.content == c.Text("")
    for bad in (4294967296, -1):
        with pytest.raises(OverflowError) as info:
            c.StreamingContent(bad)
        assert info.value.__notes__ == ["while processing 'content_index'"]
    with pytest.raises(TypeError) as info:
        c.StreamingContent(0, c.ToolError("x"))
    assert str(info.value) == "Expected Content variant, got ToolError"
    assert info.value.__notes__ == ["while processing 'content'"]
    assert c.StreamingContent(0, ...) == c.StreamingContent(0) == c.StreamingContent.default()
    piece = c.StreamingContent(1, c.Text("a"))
    piece.content_index = 5
    assert piece.content_index == 5
    with pytest.raises(AttributeError):
        piece.content = c.Text("b")
    new = piece.copy(content=c.Thinking("b"))
    assert new.content == c.Thinking("b") and new.content_index == 5 and piece.content == c.Text("a")
    assert piece.copy(content=...) == piece
    assert piece.__getnewargs__() == (5,)


def test_streaming_content_from_py():
    assert c.StreamingContent.from_py(c.Thinking("t")) == c.StreamingContent(0, c.Thinking("t"))
    assert c.StreamingContent.from_py(c.Text("t")) == c.StreamingContent(0, c.Text("t"))
    piece = c.StreamingContent(3, c.Text("x"))
    assert c.StreamingContent.from_py(piece) == piece
    with pytest.raises(TypeError) as info:
        c.StreamingContent.from_py(c.ParseUpdate())
    assert str(info.value) == "expected StreamingContent or variant struct, got 'ParseUpdate'"


def test_streaming_content_state():
    piece = c.StreamingContent(2, c.Thinking("t"))
    state = piece.__getstate__()
    assert json.loads(state) == {"content_index": 2, "content": {"Thinking": {"text": "t"}}}
    with pytest.raises(ValueError, match="Expected keys"):
        piece.__setstate__('{"content_index": 1}')
    with pytest.raises(ValueError):
        piece.__setstate__('{"content_index": 1, "content": {"ToolError": {"text": "x"}}}')
    assert piece == c.StreamingContent(2, c.Thinking("t"))


def test_streaming_message_header():
    header = c.StreamingMessageHeader(USER, c.MessageChannel.Final)
    assert header.copy(channel=None).channel is None
    assert header.copy(channel=...).channel is c.MessageChannel.Final
    assert header.__getnewargs__() == (USER, c.MessageChannel.Final)
    with pytest.raises(TypeError) as info:
        c.StreamingMessageHeader(USER, "Final")
    assert info.value.__notes__ == ["while processing 'channel'"]
