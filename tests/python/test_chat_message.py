"""Message and its content: construction order and errors, copy (None keeps),
from_py, the content getter over every content class, and the content box
shared by copies."""

import pickle

import pytest

import wkz_renderers.chat as c

USER = c.Author(c.AuthorKind.User)
ImageFormat = type(c.ImagePointer.default().format)

CONTENTS = [
    c.Text("t"),
    c.ImagePointer("a.png", ImageFormat.Jpeg, 2, 3, override_width=4),
    c.ModelEndSampling(),
    c.Thinking("th"),
    c.ToolError("err"),
    c.InvokeTool(c.StructuredToolCall("f", [c.ToolArg("a", "1")])),
    c.InvokeTool("raw"),
    c.ToolDeclareJson([c.ToolSpecJson("function", "f", "d", {"type": "object"})]),
    c.ThinkingEffort(500),
]
if hasattr(c, "AudioPointer"):
    CONTENTS.append(c.AudioPointer("a.wav", c.AudioFormat.Mp3, 10, 16000))


@pytest.mark.parametrize("content", CONTENTS, ids=lambda x: type(x).__name__)
def test_every_content_class_round_trips(content):
    m = c.Message(content, USER)
    first, second = m.content, m.content
    assert type(first) is type(content) and first == content
    assert first is not second and first == second
    assert c.Message.from_py(content) == m
    assert pickle.loads(pickle.dumps(m)) == m
    restored = c.Message.default()
    restored.__setstate__(m.__getstate__())
    assert restored == m
    variant = type(content).__name__
    assert repr(m).endswith(f"content: {variant}({repr(content)}) }}")


def test_construction_defaults():
    m = c.Message(c.Text("hi"), USER)
    assert (m.channel, m.channel_enum, m.message_metadata) == ("", None, None)
    assert m.author == USER
    d = c.Message.default()
    assert d.content == c.ModelEndSampling() and d.author == USER and d.channel == ""
    assert c.Message(c.Text("a"), USER, channel_enum=None, message_metadata=None) == c.Message(c.Text("a"), USER)


@pytest.mark.parametrize("call,error,note,text_end", [
    (lambda: c.Message("x", USER), ValueError, None, "'x'"),
    (lambda: c.Message({}, USER), ValueError, None, "{}"),
    (lambda: c.Message(c.Text("a"), USER, None), TypeError, "channel", None),
    (lambda: c.Message(c.Text("a"), USER, "", "Main"), TypeError, "channel_enum", None),
    (lambda: c.Message(c.Text("a"), USER, "", None, c.TrainingMetadata(1, True)), TypeError, "message_metadata", None),
    (lambda: c.Message("x", "user"), TypeError, "author", None),
    (lambda: c.Message(c.Text("a"), USER).copy(author=...), TypeError, "author", None),
    (lambda: c.Message(c.Text("a"), USER).copy(content=...), ValueError, None, "Ellipsis"),
])
def test_construction_errors(call, error, note, text_end):
    with pytest.raises(error) as info:
        call()
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    if text_end:
        assert str(info.value).endswith(text_end)


def test_copy_none_keeps_and_the_setter_none_removes():
    meta = c.MessageMetadata(tool_call_id="x")
    m = c.Message(c.Text("a"), USER, "ch", c.MessageChannel.Final, meta)
    kept = m.copy(channel_enum=None, message_metadata=None, content=None, author=None, channel=None)
    assert kept == m
    changed = m.copy(content=c.Thinking("t"))
    assert changed.content == c.Thinking("t")
    assert (changed.author, changed.channel, changed.channel_enum, changed.message_metadata) == (
        m.author, m.channel, m.channel_enum, m.message_metadata)
    assert m.content == c.Text("a")
    m.message_metadata = None
    assert m.message_metadata is None


def test_from_py():
    m = c.Message.from_py(c.Thinking("t"))
    assert m == c.Message(c.Thinking("t"), USER)
    src = c.Message(c.Text("a"), c.Author(c.AuthorKind.Tool, "x"), "c", c.MessageChannel.Main)
    copied = c.Message.from_py(src)
    assert copied == src and copied is not src
    with pytest.raises(TypeError, match=r"^expected Message or variant struct, got 'int'$"):
        c.Message.from_py(3)


def test_state_without_content_is_refused_unchanged():
    import json
    m = c.Message(c.Text("a"), USER)
    state = json.loads(m.__getstate__())
    assert list(state) == ["author", "channel", "channel_enum", "message_metadata", "content"]
    assert state["content"] == {"Text": {"text": "a"}}
    del state["content"]
    with pytest.raises(ValueError, match="Expected keys"):
        m.__setstate__(json.dumps(state))
    assert m == c.Message(c.Text("a"), USER)


def test_model_end_sampling_content_forms():
    import json
    import msgpack
    m = c.Message(c.ModelEndSampling(), USER)
    assert json.loads(m.__getstate__())["content"] == {"ModelEndSampling": {}}
    data = m.__reduce__()[1][0]
    decoded = msgpack.unpackb(data)
    assert list(decoded) == ["author", "channel", "channel_enum", "message_metadata", "content"]
    assert decoded["content"] == {"ModelEndSampling": {}}
    # A pickle without the content key restores the default content.
    del decoded["content"]
    assert c.Message.wkz_unpickle_from_bytes(msgpack.packb(decoded)).content == c.ModelEndSampling()


def test_a_message_holding_a_nan_weight_is_unequal_to_itself():
    m = c.Message(c.Text("a"), USER, message_metadata=c.MessageMetadata(
        training_metadata=c.TrainingMetadata(float("nan"), False)))
    assert m != m and not (m == m.copy())
