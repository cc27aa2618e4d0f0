"""OpenAIMessage and the OpenAI-style message dicts: the class and its dict
view, the writer and the reader (every role and part kind), inline images made
with Pillow and WAV audio made with `wave`, grouping to and from single-content
messages, OpenAIMessage sequences as render arguments, and round trips."""

import base64
import collections.abc
import io
import json
import wave

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

from wkz_renderers import chat, tokenizers, v0

OM = chat.OpenAIMessage
USER, MODEL, SYSTEM, TOOL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System", "Tool"))
TOOL_DECLARE = chat.Author(chat.AuthorKind.System, "tool_declare")
NO_FORM = "has no OpenAI representation and cannot be serialized to an OpenAI message"
RAW_CALL = "InvokeTool carries raw text rather than a name and args, which has no OpenAI tool_call form"


def call(name, tool_call_id=None, **args):
    return chat.InvokeTool(chat.StructuredToolCall(name, [chat.ToolArg(k, v) for k, v in args.items()],
                                                   tool_call_id=tool_call_id))


def image_bytes(fmt, size=(3, 2), mode="RGB"):
    buffer = io.BytesIO()
    image = Image.new(mode, size, color=0)
    if fmt == "MPO":  # a JPEG followed by a second picture, as cameras write them
        image.save(buffer, format=fmt, save_all=True, append_images=[Image.new(mode, size, color=255)])
    else:
        image.save(buffer, format=fmt)
    return buffer.getvalue()


def data_uri(mime, raw):
    return f"data:{mime};base64," + base64.b64encode(raw).decode()


def wav_bytes(frames, rate, channels=1):
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as writer:
        writer.setnchannels(channels)
        writer.setsampwidth(2)
        writer.setframerate(rate)
        writer.writeframes(b"\0\0" * channels * frames)
    return buffer.getvalue()


def wav_b64(frames=5, rate=16000):
    return base64.b64encode(wav_bytes(frames, rate)).decode()


# ---- the class -------------------------------------------------------------------------------


def test_class_surface():
    assert OM.__module__ == "wkz_renderers.chat" and "OpenAIMessage" in chat.__all__
    assert OM.__text_signature__ == "(*, author, content, channel=None, tool_call_id=None, tool_name=None)"
    assert OM.__doc__.startswith("Multi-content-part, OpenAI-shaped message.")
    assert OM.to_messages.__doc__.startswith("Flatten this `OpenAIMessage`")
    assert OM.get.__text_signature__ == "($self, key, default=None)" and OM.get.__doc__.startswith("The value of `key`")
    assert chat.MessageList.to_oss_messages.__doc__.startswith("Emit OpenAI/korvel_cookbook message dicts")
    m = OM(author=USER, content=[])
    assert m.channel == "main" and m.tool_call_id is None and m.tool_name is None
    assert OM(author=USER, content=[], channel="").channel == ""
    assert m.keys() == ["role", "content"] and m["content"] == [] and repr(m) == "OpenAIMessage(role=user, content=[0 parts])"
    assert m == m and m != OM(author=USER, content=[])
    for operation in (len, iter):
        with pytest.raises(TypeError):
            operation(m)
    with pytest.raises(TypeError):
        OM(USER, [])
    with pytest.raises(TypeError, match="missing"):
        OM(author=USER)


@pytest.mark.parametrize("kwargs, note, message", [
    ({"author": USER, "content": "hi"}, "content", "Can't extract `str` to `Vec`"),
    ({"author": USER, "content": [chat.Text("a"), 3]}, "content", "Expected Content variant, got int"),
    ({"author": "user", "content": []}, "author", "'str' object is not an instance of 'Author'"),
    ({"author": USER, "content": [], "channel": 3}, "channel", "'int' object is not an instance of 'str'"),
    ({"author": USER, "content": [], "tool_name": b"x"}, "tool_name", "'bytes' object is not an instance of 'str'"),
])
def test_constructor_errors_carry_the_argument_note(kwargs, note, message):
    with pytest.raises(TypeError) as info:
        OM(**kwargs)
    assert str(info.value) == message and info.value.__notes__ == [f"while processing '{note}'"]


def test_attributes():
    m = OM(author=TOOL, content=[chat.Text("a")], tool_name="search")
    assert m.author == TOOL and m.author is not m.author
    got = m.content
    got.append(chat.Text("b"))
    assert m.content == [chat.Text("a")] and m.content is not got
    m.content = (chat.Thinking("t"), chat.Text("x"))
    assert m.content == [chat.Thinking("t"), chat.Text("x")]
    m.author, m.tool_call_id, m.tool_name, m.channel = MODEL, "c1", None, ""
    assert (m.author, m.tool_call_id, m.tool_name, m.channel) == (MODEL, "c1", None, "")
    for name, value in [("channel", None), ("content", "x"), ("author", 1), ("tool_call_id", 1)]:
        with pytest.raises(TypeError) as info:
            setattr(m, name, value)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    for name in ("author", "content", "channel", "tool_call_id", "tool_name"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(m, name)
    assert m.content == [chat.Thinking("t"), chat.Text("x")]  # nothing changed by the refusals


def test_dict_view():
    m = OM(author=TOOL, content=[chat.Text("t"), call("f", x="1"), call("g")], tool_call_id="id", tool_name="n")
    assert m.keys() == ["role", "content", "tool_calls", "tool_call_id", "name"]
    assert dict(m) == {k: m[k] for k in m.keys()} == m.to_oss_dict()  # dict() reads keys() and subscription
    assert repr(m) == "OpenAIMessage(role=tool, content=[3 parts])"
    assert "name" in m and "Role" not in m and "author" not in m
    with pytest.raises(KeyError) as info:
        m["Role"]
    assert info.value.args == ("Role",)
    assert m.get("missing") is None and m.get("missing", 7) == 7 and m.get("role", 7) == "tool"
    for probe in (lambda: 1 in m, lambda: m[1], lambda: m.get(1)):
        with pytest.raises(TypeError) as info:
            probe()
        assert info.value.__notes__ == ["while processing 'key'"]
    # The System author's own name shows only through the tool_declare role.
    assert OM(author=chat.Author(chat.AuthorKind.System, "tool_declare "), content=[])["role"] == "system"
    assert OM(author=TOOL_DECLARE, content=[])["role"] == "tool_declare"


def test_get_raises_conversion_failures_instead_of_returning_the_default():
    raw = OM(author=MODEL, content=[chat.InvokeTool("raw call text")])
    assert "tool_calls" in raw
    with pytest.raises(ValueError, match=f"^{RAW_CALL}$"):
        raw["tool_calls"]
    with pytest.raises(ValueError, match=f"^{RAW_CALL}$"):
        raw.get("tool_calls", 7)
    effort = OM(author=SYSTEM, content=[chat.ThinkingEffort(500)])
    assert "content" in effort
    with pytest.raises(ValueError, match="^content `ThinkingEffort` " + NO_FORM):
        effort.get("content")
    assert effort.get("tool_calls", 7) == 7


# ---- writer ----------------------------------------------------------------------------------

IMG_FILE = chat.ImagePointer("/img/a.png", chat.ImageFormat.Webp, 640, 480, 10, 20)
IMG_DATA = chat.ImagePointer("data:image/png;base64,AAAA", chat.ImageFormat.Png, 1, 2)
WAV_PTR = chat.AudioPointer("data:audio/wav;base64,UklGRg==", chat.AudioFormat.Wav, 1, 16000)


@pytest.mark.parametrize("author, content, expected", [
    (USER, [chat.Text("hi")], "hi"),
    (USER, [chat.ToolError("bad")], "bad"),
    (USER, [], []),
    (MODEL, [chat.Thinking("t"), chat.Text("a")],
     [{"type": "thinking", "thinking": "t"}, {"type": "text", "text": "a"}]),
    (TOOL, [chat.ToolError("e"), chat.Text("x")], [{"type": "text", "text": "e"}, {"type": "text", "text": "x"}]),
    (MODEL, [chat.ModelEndSampling()], [{"type": "model_end_sampling"}]),
    (USER, [IMG_FILE], [{"type": "image_url", "image_url": {"url": "/img/a.png", "width": 640, "height": 480,
                                                            "format": "webp"}}]),
    (USER, [IMG_DATA], [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]),
    (USER, [chat.ImagePointer("DATA:x", chat.ImageFormat.Jpeg, 1, 2)],
     [{"type": "image_url", "image_url": {"url": "DATA:x", "width": 1, "height": 2, "format": "jpeg"}}]),
    (USER, [WAV_PTR], [{"type": "input_audio", "input_audio": {"data": "UklGRg==", "format": "wav"}}]),
    (TOOL_DECLARE, [chat.ToolDeclareJson([])], "[]"),
    (TOOL_DECLARE, [chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "dé", {})])],
     '[{"type":"function","function":{"name":"f","description":"dé","parameters":{}}}]'),
])
def test_writer_content_table(author, content, expected):
    written = OM(author=author, content=content).to_oss_dict()
    assert written == {"role": chat.OpenAIMessage(author=author, content=[])["role"], "content": expected}
    assert list(written) == ["role", "content"]


def test_writer_tool_calls_use_json_dumps_once():
    m = OM(author=MODEL, content=[chat.Text("calling"), call("f", "c1", x="1", s='"é"', o='{"b": [1, 2.5]}'),
                                  call("g")], tool_call_id="t")
    written = m.to_oss_dict()
    assert list(written) == ["role", "content", "tool_calls", "tool_call_id"]
    assert written["content"] == "calling"
    assert written["tool_calls"] == [
        {"id": "c1", "type": "function",
         "function": {"name": "f", "arguments": json.dumps({"x": 1, "s": "é", "o": {"b": [1, 2.5]}})}},
        {"type": "function", "function": {"name": "g", "arguments": "{}"}}]
    assert list(written["tool_calls"][0]) == ["id", "type", "function"]
    # Arguments are a JSON text of an object, not a string holding JSON text.
    assert isinstance(json.loads(written["tool_calls"][0]["function"]["arguments"]), dict)
    only_calls = OM(author=MODEL, content=[call("f")]).to_oss_dict()
    assert only_calls["content"] == []
    # A repeated argument keeps the first position and the last value (as a dict would).
    # (Restored state skips the constructor's check for repeated names.)
    repeated = chat.InvokeTool.default()
    repeated.__setstate__(json.dumps({"name": "f", "args": [{"name": "a", "value": "1"}, {"name": "b", "value": "2"},
                                                            {"name": "a", "value": "3"}],
                                      "metadata": [], "tool_call_id": None, "text": None, "headerless": False}))
    assert OM.to_oss_messages([OM(author=MODEL, content=[repeated])])[0]["tool_calls"][0]["function"]["arguments"] \
        == '{"a": 3, "b": 2}'


def test_writer_refusals():
    mp3 = chat.AudioPointer("data:audio/mpeg;base64,AA==", chat.AudioFormat.Mp3, 1, 1)
    wav_file = chat.AudioPointer("/tmp/a.wav", chat.AudioFormat.Wav, 1, 1)
    cases = [
        ([mp3], "content `AudioPointer` " + NO_FORM),
        ([chat.Text("a"), chat.ThinkingEffort(1), call("f")], "content `ThinkingEffort` " + NO_FORM),
        ([chat.ToolDeclareJson([]), chat.Text("a")], "content `ToolDeclareJson` " + NO_FORM),
        ([wav_file], "input audio must use an inline base64 data URI to be serialized to an OpenAI message"),
        ([chat.InvokeTool("raw")], RAW_CALL),
        ([chat.ThinkingEffort(1), chat.InvokeTool("raw")], "content `ThinkingEffort` " + NO_FORM),
        ([chat.ToolDeclareJson([chat.ToolSpecJson("function", "f", "", {})]).copy(
            tool_specs=[chat.ToolSpecJson.default().copy(name="f", parameters="{")])],
         "could not parse tool parameters: "),
    ]
    for content, message in cases:
        m = OM(author=MODEL, content=content)
        with pytest.raises(ValueError) as info:
            m.to_oss_dict()
        assert str(info.value).startswith(message)
        with pytest.raises(ValueError):
            OM.to_oss_messages([OM(author=USER, content=[]), m])
    bad_arg = OM(author=MODEL, content=[call("f", x="not json")])
    with pytest.raises(json.JSONDecodeError):
        bad_arg.to_oss_dict()


# ---- reader ----------------------------------------------------------------------------------


@pytest.mark.parametrize("message, author, content, extra", [
    ({"role": "user", "content": "hi", "name": "ignored"}, USER, [chat.Text("hi")], {}),
    ({"role": "assistant", "content": "a", "name": "bot", "reasoning_content": "t"}, MODEL, [chat.Text("a")], {}),
    ({"role": "assistant", "content": None, "refusal": "I cannot."}, MODEL, [chat.Text("")], {}),
    ({"role": "user"}, USER, [chat.Text("")], {}),
    ({"role": "user", "content": None}, USER, [chat.Text("")], {}),
    ({"role": "user", "content": []}, USER, [], {}),
    ({"role": "system", "content": "be brief", "tool_call_id": None}, SYSTEM, [chat.Text("be brief")], {}),
    ({"role": "assistant", "content": [{"type": "thinking", "thinking": "t"}, {"type": "text", "text": "a"}]},
     MODEL, [chat.Thinking("t"), chat.Text("a")], {}),
    ({"role": "tool", "content": "42", "name": "calc", "tool_call_id": "c1"},
     chat.Author(chat.AuthorKind.Tool, "calc"), [chat.Text("42")], {"tool_call_id": "c1", "tool_name": "calc"}),
    ({"role": "tool", "content": [{"type": "tool_error", "text": "boom"}]}, TOOL, [chat.ToolError("boom")], {}),
    ({"role": "tool_declare", "content": '[{"function":{"name":"f"}}]', "tool_call_id": "ignored"}, TOOL_DECLARE,
     [chat.ToolDeclareJson([chat.ToolSpecJson.default().copy(type_name="function", name="f", parameters="{}")])], {}),
    ({"role": "assistant", "content": None, "tool_calls": [{"id": "c", "function": {"name": "f"}}]}, MODEL,
     [chat.InvokeTool(chat.StructuredToolCall("f", [], tool_call_id="c"))], {}),
    ({"role": "assistant", "content": [{"type": "text", "text": ""}, {"type": "text", "text": "k"}],
      "tool_calls": [{"function": {"name": "f", "arguments": '{"a": [1,2]}'}}]}, MODEL,
     [chat.Text("k"), call("f", a="[1, 2]")], {}),
    ({"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://x/y.png", "width": 640,
                                                                      "height": 480}}]},
     USER, [chat.ImagePointer("https://x/y.png", chat.ImageFormat.Png, 640, 480)], {}),
])
def test_reader_table(message, author, content, extra):
    m = OM.from_oss_dict(message)
    assert (m.author, m.content, m.channel) == (author, content, "main")
    assert m.tool_call_id == extra.get("tool_call_id") and m.tool_name == extra.get("tool_name")


def test_reader_tool_call_arguments():
    entry = {"function": {"name": "f", "arguments": {"s": "é", "l": [1, 2]}}}
    (invoke,) = OM.from_oss_dict({"role": "assistant", "tool_calls": [entry]}).content
    assert [(a.name, a.value) for a in invoke.args] == [("s", '"\\u00e9"'), ("l", "[1, 2]")]
    assert invoke.metadata == [] and invoke.text is None and invoke.headerless is False

    class Function:
        name = "g"
        arguments = '{"q": "x"}'

    class Entry:
        function = Function()
        id = "e1"

    (from_object,) = OM.from_oss_dict({"role": "assistant", "tool_calls": [Entry()]}).content
    assert from_object == call("g", "e1", q='"x"')
    for entry, error, text in [
        ("just text", ValueError, "tool_call missing 'function'"),
        ({"function": None}, ValueError, "tool_call function missing 'name'"),
        ({"function": {"name": 3}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"function": {"name": "f", "arguments": None}}, ValueError, "tool_call arguments must decode to a JSON object"),
        ({"function": {"name": "f", "arguments": "[1]"}}, ValueError, "tool_call arguments must decode to a JSON object"),
        ({"function": {"name": "f"}, "id": 7}, TypeError, "'tool_call id' must be a str or None, not int"),
    ]:
        with pytest.raises(error) as info:
            OM.from_oss_dict({"role": "assistant", "tool_calls": [entry]})
        assert str(info.value) == text
    with pytest.raises(json.JSONDecodeError):
        OM.from_oss_dict({"role": "assistant", "tool_calls": [{"function": {"name": "f", "arguments": ""}}]})


@pytest.mark.parametrize("message, error, text", [
    ({}, ValueError, "Message missing 'role' field"),
    ({"role": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ({"role": "User"}, ValueError, "Unsupported role: User"),
    ({"role": "developer"}, ValueError, "Unsupported role: developer"),
    ({"role": "tool_declare"}, ValueError, "tool_declare message missing 'content'"),
    ({"role": "tool_declare", "content": []}, ValueError, "tool_declare 'content' must be a JSON string"),
    ({"role": "tool_declare", "content": "[1"}, ValueError,
     "tool_declare content must be valid JSON: EOF while parsing a list at line 1 column 2"),
    ({"role": "tool_declare", "content": "{}"}, ValueError, "tool_declare content must decode to a JSON list"),
    ({"role": "tool_declare", "content": "[[]]"}, ValueError, "tool_declare entry must be a dict"),
    ({"role": "tool_declare", "content": '[{"function":1}]'}, ValueError, "tool_declare entry missing object 'function'"),
    ({"role": "tool_declare", "content": '[{"function":{}}]'}, ValueError, "tool_declare function missing 'name'"),
    ({"role": "tool_declare", "content": '[{"function":{"name":"f","parameters":null}}]'}, ValueError,
     "tool_declare function 'parameters' must be a dict"),
    ({"role": "user", "content": ("a",)}, ValueError, "Message 'content' must be a string or list of ContentPart dicts"),
    ({"role": "user", "content": [{"type": "bogus"}, "x"]}, TypeError, "'str' object is not an instance of 'dict'"),
    ({"role": "user", "content": [{}]}, ValueError, "ContentPart missing 'type' field"),
    ({"role": "user", "content": [{"type": "model_end_sampling"}]}, ValueError,
     'Unsupported content part type: "model_end_sampling"'),
    ({"role": "user", "content": [{"type": "te\nxt"}]}, ValueError, 'Unsupported content part type: "te\\nxt"'),
    ({"role": "assistant", "content": [{"type": "refusal", "refusal": "no"}]}, ValueError,
     'Unsupported content part type: "refusal"'),
    ({"role": "user", "content": [{"type": "text"}]}, ValueError, "TextPart missing 'text' field"),
    ({"role": "user", "content": [{"type": "text", "text": None}]}, TypeError, "'None' is not an instance of 'str'"),
    ({"role": "user", "content": [{"type": "thinking"}]}, ValueError, "ThinkingPart missing 'thinking' field"),
    ({"role": "user", "content": [{"type": "image_url"}]}, ValueError, "ImagePart missing 'image_url' field"),
    ({"role": "user", "content": [{"type": "tool_error"}]}, ValueError, "ToolErrorPart missing 'text' field"),
    ({"role": "user", "content": [{"type": "input_audio"}]}, ValueError, "AudioPart missing 'input_audio' field"),
    ({"role": "user", "tool_calls": {}}, TypeError, "'dict' object is not an instance of 'list'"),
    # An id or a tool name of another type is refused rather than dropped.
    ({"role": "user", "tool_call_id": 5}, TypeError, "'tool_call_id' must be a str or None, not int"),
    ({"role": "tool", "name": 5}, TypeError, "'name' must be a str or None, not int"),
])
def test_reader_errors(message, error, text):
    with pytest.raises(error) as info:
        OM.from_oss_dict(message)
    assert str(info.value) == text


def test_reader_reads_a_dict_subclass_by_its_own_entries():
    class Shadowing(dict):
        def __getitem__(self, key):
            return "assistant"

    assert OM.from_oss_dict(Shadowing(role="user", content="x")).author == USER


def test_list_methods_argument_errors():
    m = OM(author=USER, content=[])
    for method, bad, note in [(OM.from_oss_dict, [], "msg"), (OM.from_oss_messages, ({"role": "user"},), "messages"),
                              (OM.to_oss_messages, "ab", "messages"), (OM.to_oss_messages, [m, 1], "messages"),
                              (OM.from_messages, [m], "messages"), (chat.MessageList.from_oss_messages, (), "messages")]:
        with pytest.raises(TypeError) as info:
            method(bad)
        assert info.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError) as info:
        OM.from_oss_messages([{"role": "user"}, "x"])
    assert not hasattr(info.value, "__notes__")
    read = OM.from_oss_messages([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}])
    assert [x.to_oss_dict() for x in read] == OM.to_oss_messages(read) == [
        {"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}]


# ---- inline media ----------------------------------------------------------------------------


def image_part(value):
    return OM.from_oss_dict({"role": "user", "content": [{"type": "image_url", "image_url": value}]}).content[0]


@pytest.mark.parametrize("fmt, mime, expected", [
    ("PNG", "image/png", chat.ImageFormat.Png),
    ("JPEG", "image/jpeg", chat.ImageFormat.Jpeg),
    ("MPO", "image/jpeg", chat.ImageFormat.Jpeg),
    ("WEBP", "image/webp", chat.ImageFormat.Webp),
])
def test_inline_images_take_size_and_format_from_the_bytes(fmt, mime, expected):
    url = data_uri(mime, image_bytes(fmt, (7, 5)))
    want = chat.ImagePointer(url, expected, 7, 5)
    assert image_part(url) == want
    assert image_part({"url": url}) == want
    # The decoded size and format win over explicit ones.
    assert image_part({"url": url, "width": 1, "height": 2, "format": "webp"}) == want
    # Wrapped base64 still decodes for images.
    header, payload = url.split(",")
    wrapped = header + "," + "\n".join(payload[i:i + 20] for i in range(0, len(payload), 20))
    assert (image_part(wrapped).width, image_part(wrapped).format) == (7, expected)
    written = OM(author=USER, content=[want]).to_oss_dict()
    assert written["content"] == [{"type": "image_url", "image_url": {"url": url}}]
    assert OM.from_oss_dict(written).content == [want]


@pytest.mark.parametrize("fmt, mode", [("GIF", "P"), ("BMP", "RGB"), ("TIFF", "RGB")])
def test_inline_images_of_other_formats_are_refused(fmt, mode):
    url = data_uri("image/png", image_bytes(fmt, mode=mode))  # the media type is never trusted
    with pytest.raises(ValueError, match=f'^inline image format "{fmt}" is not supported; expected PNG, JPEG or WEBP$'):
        image_part(url)
    with pytest.raises(ValueError, match="is not supported"):
        image_part({"url": url, "width": 3, "height": 2, "format": "png"})


def test_image_urls_without_inline_bytes():
    remote = "https://example.com/cat.png"
    assert image_part({"url": remote, "width": 640, "height": 480}) == chat.ImagePointer(remote, chat.ImageFormat.Png,
                                                                                         640, 480)
    assert image_part({"url": remote, "width": 640, "height": 480, "format": "JPEG"}).format == chat.ImageFormat.Jpeg
    with pytest.raises(ValueError, match="^INVALID_ARGUMENT: No value in enum with name matching gif$"):
        image_part({"url": remote, "width": 1, "height": 1, "format": "gif"})
    expected = ('from_oss only supports base64 data: URI images (bytes embedded inline); remote/unfetchable image_url '
                'location "{}" must be materialized into a data: URI first, or carry explicit width/height')
    for url, value in [(remote, remote), (remote, {"url": remote, "width": 640}),
                       ("data:base64,AAAA", "data:base64,AAAA"), ("DATA:image/png;base64,AAAA", "DATA:image/png;base64,AAAA")]:
        with pytest.raises(ValueError) as info:
            image_part(value)
        assert str(info.value) == expected.format(url)
    # Upper-case base64 in a later header segment counts.
    png = base64.b64encode(image_bytes("PNG")).decode()
    assert image_part("data:image/png;BASE64," + png).width == 3
    for value, error, text in [
        (3, ValueError, "image_url must be a {'url': str} object or a string"),
        ({"width": 1}, ValueError, "image_url object missing 'url' field"),
        ({"url": 3}, TypeError, "'int' object is not an instance of 'str'"),
        ({"url": "data:image/png;base64," + png, "width": "1", "height": 2}, TypeError, None),
        ({"url": remote, "width": -1, "height": 2}, OverflowError, None),
        ({"url": remote, "width": 2**32, "height": 2}, OverflowError, None),
    ]:
        with pytest.raises(error) as info:
            image_part(value)
        assert text is None or str(info.value) == text
    # Errors of PIL.Image pass through unchanged.
    with pytest.raises(Image.UnidentifiedImageError):
        image_part("data:image/png;base64," + base64.b64encode(b"not an image").decode())


def audio_part(value):
    return OM.from_oss_dict({"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}).content[0]


def test_wav_audio_from_its_header():
    data = wav_b64(frames=321, rate=22050)
    pointer = audio_part({"data": data, "format": "WAV", "num_frames": 1, "sample_rate": 2})
    assert pointer == chat.AudioPointer("data:audio/wav;base64," + data, chat.AudioFormat.Wav, 321, 22050)
    written = OM(author=USER, content=[pointer]).to_oss_dict()
    assert written["content"] == [{"type": "input_audio", "input_audio": {"data": data, "format": "wav"}}]
    assert OM.from_oss_dict(written).content == [pointer]
    assert audio_part({"data": wav_b64(frames=0), "format": "wav"}).num_frames == 0
    with pytest.raises(ValueError, match=r"^input_audio \(wav\) has sample_rate 0; a real sample rate is required$"):
        # wave refuses to write rate 0, so patch the header's rate field.
        raw = bytearray(wav_bytes(3, 8000))
        raw[24:28] = (0).to_bytes(4, "little")
        audio_part({"data": base64.b64encode(bytes(raw)).decode(), "format": "wav"})


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize("channels", [1, 2, 6])
def test_wav_counts_agree_with_python_wave_on_whole_pcm(width, channels):
    """Whole integer PCM, as Python's wave module writes and reads it: the
    decoded count is the header's, 24-bit audio and rates far below any
    recording's included (the renderer refuses those, but they are counted)."""
    for frames in (0, 1, 1001):
        for rate in (8, 8000, 44100):
            buffer = io.BytesIO()
            with wave.open(buffer, "wb") as writer:
                writer.setnchannels(channels)
                writer.setsampwidth(width)
                writer.setframerate(rate)
                writer.writeframes(bytes(range(256)) * (frames * channels * width // 256) +
                                   bytes(frames * channels * width % 256))
            with wave.open(io.BytesIO(buffer.getvalue()), "rb") as reader:
                expected = (reader.getnframes(), reader.getframerate())
            pointer = audio_part({"data": base64.b64encode(buffer.getvalue()).decode(), "format": "wav"})
            assert (pointer.num_frames, pointer.sample_rate) == expected, (frames, rate)


def test_compressed_audio_needs_explicit_geometry():
    data = base64.b64encode(b"\xff\xfb not decoded").decode()
    pointer = audio_part({"data": data, "format": "Mp3", "num_frames": 10, "sample_rate": 44100})
    assert pointer == chat.AudioPointer("data:audio/mpeg;base64," + data, chat.AudioFormat.Mp3, 10, 44100)
    assert audio_part({"data": data, "format": "flac", "num_frames": 1, "sample_rate": 8000}).location.startswith(
        "data:audio/flac;base64,")
    with pytest.raises(ValueError, match=r'^input_audio with "mp3" data must carry explicit .num_frames. and '
                                         r'.sample_rate. \(only wav metadata can be derived from the bytes here\)$'):
        audio_part({"data": data, "format": "mp3", "num_frames": 10})
    with pytest.raises(ValueError, match=r"^input_audio \(flac\) has sample_rate 0"):
        audio_part({"data": data, "format": "flac", "num_frames": 1, "sample_rate": 0})
    # Writing back refuses anything but wav.
    with pytest.raises(ValueError, match="^content `AudioPointer` " + NO_FORM):
        OM(author=USER, content=[pointer]).to_oss_dict()


@pytest.mark.parametrize("value, error, text", [
    ("x", ValueError, "input_audio must be a {'data': str, 'format': str} object"),
    ({"format": "wav"}, ValueError, "input_audio requires a 'data' field"),
    ({"data": "AAAA"}, ValueError, "input_audio missing 'format' field"),
    ({"data": 1, "format": "wav"}, TypeError, "'int' object is not an instance of 'str'"),
    ({"data": "AAAA", "format": "ogg"}, ValueError, 'Unsupported input_audio format "ogg"; expected wav, mp3, or flac'),
    ({"data": "AA\nAA", "format": "wav"}, ValueError,
     "input_audio 'data' is not valid base64: Error: Only base64 data is allowed"),
    ({"data": "data:audio/wav;base64,AAAA", "format": "wav"}, ValueError, "input_audio 'data' is not valid base64: "),
    ({"data": base64.b64encode(b"RIFF....").decode(), "format": "wav"}, ValueError,
     "could not read WAV header from input_audio data: "),
])
def test_audio_errors(value, error, text):
    with pytest.raises(error) as info:
        audio_part(value)
    assert str(info.value).startswith(text)


# ---- grouping and message lists --------------------------------------------------------------


def test_to_messages_and_from_messages():
    named = chat.Author(chat.AuthorKind.Model, "A")
    turn = OM(author=named, content=[chat.Text("t"), call("f")], tool_call_id="c", channel="analysis")
    flat = turn.to_messages()
    metadata = chat.MessageMetadata(tool_call_id="c")
    assert flat == [chat.Message(chat.Text("t"), named, "", chat.MessageChannel.Main, metadata),
                    chat.Message(call("f"), named, "", chat.MessageChannel.Main, metadata),
                    chat.Message(chat.ModelEndSampling(), MODEL, "", chat.MessageChannel.Main)]
    (back,) = OM.from_messages(flat)
    assert (back.author, back.content, back.channel, back.tool_call_id) == (named, turn.content, "", "c")
    assert OM(author=MODEL, content=[]).to_messages() == []
    users = [chat.Message(chat.Text(x), USER) for x in "ab"]
    (merged,) = OM.from_messages(tuple(users))
    assert merged.content == [chat.Text("a"), chat.Text("b")]


def test_message_list_oss_conversions():
    dicts = [{"role": "user", "content": "q"},
             {"role": "assistant", "content": "let me see", "tool_calls": [
                 {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"x": 1}'}}]},
             {"role": "tool", "name": "f", "tool_call_id": "c1", "content": "2"}]
    ml = chat.MessageList.from_oss_messages(dicts)
    kinds = [type(m.content).__name__ for m in ml]
    assert kinds == ["Text", "Text", "InvokeTool", "ModelEndSampling", "Text"]
    assert ml.to_oss_messages() == dicts
    # Grouping drops the end-of-sampling messages, so no model_end_sampling part is written.
    assert all("model_end_sampling" not in json.dumps(d) for d in ml.to_oss_messages())
    assert chat.MessageList.from_messages(OM.from_oss_messages(dicts)) == ml


# ---- the messages argument of render calls ----------------------------------------------------


@pytest.fixture(scope="module")
def renderer():
    return v0.Renderer(tokenizers.O200kBaseChatTokenizer())


def prompt_ids(renderer, messages):
    spans, _ = renderer.render_for_completion(messages)
    return [t for span in spans for t in span.span.tokens]


def test_openai_sequences_render_like_their_flattened_messages(renderer):
    turns = [OM(author=USER, content=[chat.Text("hi")]), OM(author=MODEL, content=[chat.Text("hello")])]
    flat = [m for t in turns for m in t.to_messages()]
    assert len(flat) == 3 and chat.MessageList.from_messages(turns) == chat.MessageList(flat)
    assert prompt_ids(renderer, turns) == prompt_ids(renderer, tuple(turns)) == prompt_ids(renderer, flat)
    assert renderer.render_for_sft(turns) == renderer.render_for_sft(flat)
    assert chat.MessageList.from_messages([]) == chat.MessageList([])
    for bad in ([flat[0], turns[0]], "hi", {"role": "user"}, (t for t in turns)):
        with pytest.raises(ValueError) as info:
            renderer.render_for_completion(bad)
        assert str(info.value) == "Expected MessageList, a sequence of Message, or a sequence of OpenAIMessage"


def test_a_failing_sequence_is_the_cause_of_the_error(renderer):
    class Broken(collections.abc.Sequence):
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 1:
                raise RuntimeError("storage went away")
            return OM(author=USER, content=[])

    with pytest.raises(ValueError, match="^Expected MessageList") as info:
        renderer.render_for_completion(Broken())
    assert isinstance(info.value.__cause__, RuntimeError) and str(info.value.__cause__) == "storage went away"
    assert info.value.__notes__ == ["while processing 'messages'"]
    with pytest.raises(ValueError) as info:
        chat.MessageList.from_messages(Broken())
    assert isinstance(info.value.__cause__, RuntimeError)


# ---- round trips -----------------------------------------------------------------------------

TEXT = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12)
NONEMPTY = TEXT.filter(bool)
JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-2**63, 2**64) | st.floats(allow_nan=False, allow_infinity=False) | TEXT,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(TEXT, inner, max_size=3), max_leaves=6)
WAVS = [wav_b64(frames, rate) for frames, rate in ((0, 8000), (17, 16000), (300, 44100))]

calls = st.builds(lambda name, args, call_id: chat.InvokeTool(chat.StructuredToolCall(
    name, [chat.ToolArg(k, json.dumps(v)) for k, v in args.items()], tool_call_id=call_id)),
    NONEMPTY, st.dictionaries(TEXT, JSON_VALUES, max_size=3), st.none() | TEXT)
parts = st.one_of(
    st.builds(chat.Text, NONEMPTY),
    st.builds(chat.Thinking, TEXT),
    st.builds(lambda loc, fmt, w, h: chat.ImagePointer("/img/" + loc, fmt, w, h), TEXT,
              st.sampled_from([chat.ImageFormat.Png, chat.ImageFormat.Jpeg, chat.ImageFormat.Webp]),
              st.integers(0, 2**32 - 1), st.integers(0, 2**32 - 1)),
    st.sampled_from(WAVS).map(lambda data: audio_part({"data": data, "format": "wav"})),
)
schemas = st.dictionaries(TEXT, st.none() | st.booleans() | st.integers(-2**63, 2**64 - 1) | TEXT, max_size=3)
declarations = st.lists(st.builds(chat.ToolSpecJson, TEXT, TEXT, TEXT, schemas), max_size=3).map(chat.ToolDeclareJson)


@st.composite
def turns(draw, kinds=("user", "system", "model", "tool"), user_calls=True):
    kind = draw(st.sampled_from(kinds))
    content = draw(st.lists(parts, max_size=3))
    if kind in ("model", "tool") or user_calls:
        content += draw(st.lists(calls, max_size=2))  # the dict form puts tool calls after the parts
    name = draw(st.none() | TEXT) if kind == "tool" else None
    author = {"user": USER, "system": SYSTEM, "model": MODEL, "tool": chat.Author(chat.AuthorKind.Tool, name)}[kind]
    call_id = draw(st.none() | TEXT) if kind in ("model", "tool") or user_calls else None
    return OM(author=author, content=content, tool_call_id=call_id, tool_name=name)


def fields(m):
    return m.author, m.content, m.channel, m.tool_call_id, m.tool_name


@settings(max_examples=150, deadline=None)
@given(turns() | declarations.map(lambda d: OM(author=TOOL_DECLARE, content=[d])))
def test_openai_message_dict_round_trip(turn):
    written = turn.to_oss_dict()
    assert json.loads(json.dumps(written)) == written  # plain JSON data
    assert fields(OM.from_oss_dict(written)) == fields(turn)


@settings(max_examples=100, deadline=None)
@given(st.lists(turns(user_calls=False), max_size=5))
def test_message_list_dict_round_trip(conversation):
    flat = chat.MessageList.from_messages(conversation)
    dicts = flat.to_oss_messages()
    assert chat.MessageList.from_oss_messages(dicts) == flat


@st.composite
def chat_completions(draw):
    """A conversation as an OpenAI chat-completions client sends it, with the
    messages the renderer should see built independently beside it."""
    dicts, expected = [], []
    end = chat.Message(chat.ModelEndSampling(), MODEL, "", chat.MessageChannel.Main)

    def plain(author, text):
        return chat.Message(chat.Text(text), author, "", chat.MessageChannel.Main)

    if draw(st.booleans()):
        text = draw(NONEMPTY)
        dicts.append({"role": "system", "content": text})
        expected.append(plain(SYSTEM, text))
    for round_index in range(draw(st.integers(1, 3))):
        question = draw(NONEMPTY)
        dicts.append({"role": "user", "content": question})
        expected.append(plain(USER, question))
        n_calls = draw(st.integers(0, 2))
        if n_calls:
            preamble = draw(st.sampled_from([None, ""]) | NONEMPTY)
            entries = []
            if preamble:
                expected.append(plain(MODEL, preamble))
            for i in range(n_calls):
                name, args = draw(NONEMPTY), draw(st.dictionaries(TEXT, JSON_VALUES, max_size=3))
                call_id = f"call_{round_index}_{i}"
                entries.append({"id": call_id, "type": "function",
                                "function": {"name": name, "arguments": json.dumps(args)}})
                expected.append(chat.Message(call(name, call_id, **{k: json.dumps(v) for k, v in args.items()}),
                                             MODEL, "", chat.MessageChannel.Main))
            dicts.append({"role": "assistant", "content": preamble, "tool_calls": entries})
            expected.append(end)
            for entry in entries:
                result, name = draw(TEXT), draw(st.none() | st.just(entry["function"]["name"]))
                dicts.append({"role": "tool", "tool_call_id": entry["id"], "content": result,
                              **({"name": name} if name else {})})
                expected.append(chat.Message(chat.Text(result), chat.Author(chat.AuthorKind.Tool, name), "",
                                             chat.MessageChannel.Main, chat.MessageMetadata(tool_call_id=entry["id"])))
        answer = draw(NONEMPTY)
        dicts.append({"role": "assistant", "content": answer})
        expected.extend([plain(MODEL, answer), end])
    return dicts, expected


@settings(max_examples=60, deadline=None)
@given(chat_completions())
def test_chat_completions_render_without_loss(renderer, conversation):
    dicts, expected = conversation
    ml = chat.MessageList.from_oss_messages(dicts)
    assert ml == chat.MessageList(expected)
    assert prompt_ids(renderer, ml) == prompt_ids(renderer, expected)
    assert prompt_ids(renderer, OM.from_oss_messages(dicts)) == prompt_ids(renderer, expected)
    # And back: the same dicts, with the absent assistant content as [] and arguments re-dumped.
    normalized = []
    for d in dicts:
        d = dict(d)
        if "tool_calls" in d:
            d["content"] = d["content"] or []
            d["tool_calls"] = [{**e, "function": {**e["function"],
                                                  "arguments": json.dumps(json.loads(e["function"]["arguments"]))}}
                               for e in d["tool_calls"]]
        normalized.append(d)
    assert ml.to_oss_messages() == normalized


# ---- exceptions that are no ordinary error ---------------------------------------------------
# Reading messages turns the errors of what it calls into ValueError with their
# text; Ctrl-C, SystemExit and running out of memory pass through as raised, so
# that a loop skipping bad rows with `except ValueError` still stops.

STOPS = [KeyboardInterrupt("Ctrl-C"), SystemExit(3), MemoryError("no room")]


@pytest.mark.parametrize("stop", STOPS, ids=lambda e: type(e).__name__)
def test_stops_pass_through_where_errors_become_value_errors(renderer, monkeypatch, stop):
    def raise_stop(*args, **kwargs):
        raise stop

    wav = {"data": wav_b64(3, 8000), "format": "wav"}
    with monkeypatch.context() as patch:
        patch.setattr(base64, "b64decode", raise_stop)
        with pytest.raises(type(stop)) as info:
            audio_part(wav)
        assert info.value is stop

    class Rows(collections.abc.Sequence):
        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index == 1:
                raise stop
            return OM(author=USER, content=[])

    class Unreadable(Rows):
        def __iter__(self):
            raise stop

    for rows in (Rows(), Unreadable()):
        for read in (renderer.render_for_completion, chat.MessageList.from_messages):
            with pytest.raises(type(stop)) as info:
                read(rows)
            assert info.value is stop

    class Entry:
        id = "c1"

        @property
        def function(self):
            raise stop

    with pytest.raises(type(stop)) as info:
        OM.from_oss_dict({"role": "assistant", "content": None, "tool_calls": [Entry()]})
    assert info.value is stop


def test_ordinary_errors_there_keep_their_value_error(monkeypatch):
    wav = {"data": wav_b64(3, 8000), "format": "wav"}
    with monkeypatch.context() as patch:
        patch.setattr(base64, "b64decode", lambda *a, **k: (_ for _ in ()).throw(OSError("disk")))
        with pytest.raises(ValueError, match="^input_audio 'data' is not valid base64: OSError: disk$"):
            audio_part(wav)
