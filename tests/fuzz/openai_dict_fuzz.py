"""Fuzz target (atheris) over the OpenAI dict reader, which reads Python dicts.

The input bytes drive a generator of message dicts in the OpenAI shape: real
keys and role and part-type words, values of every Python type the reader may
meet (texts, ints beyond 64 bits, floats, None, bools, bytes, lists, dicts,
objects with attributes), base64 data URIs holding the small audio files of
the audio seed corpus or bytes of the input, and tool-declaration JSON texts.
The reader is native code without Python coverage, so the run is guided only
by the generator's own branches: it is a structured random search.

Each dict goes through OpenAIMessage.from_oss_dict and
MessageList.from_oss_messages. The reader may refuse a dict only with an
ordinary exception (ValueError for its own refusals; the errors of the Python
modules it calls pass through); a SystemError (a C API misuse), or a
BaseException that is not an Exception (a broken invariant), is a finding. A
message read must write a dict (to_oss_dict) that reads back, and the dicts
written must be stable from the second write on.

    .venv/bin/python tests/fuzz/openai_dict_fuzz.py -runs=1000000 build/fuzz/openai_corpus
"""

import base64
import json
import pathlib
import sys

import atheris
import torch  # noqa: F401  (the module binds the libtorch that torch loaded)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
import wkz_renderers.chat as chat  # noqa: E402

AUDIO = sorted((pathlib.Path(__file__).parent / "corpus" / "audio_decoder_fuzz").glob("*"))
AUDIO_BYTES = [path.read_bytes()[1:] for path in AUDIO]  # the first byte is the target's hint

KEYS = ["role", "content", "tool_calls", "tool_call_id", "name", "type", "text", "thinking", "image_url",
        "input_audio", "url", "width", "height", "format", "data", "num_frames", "sample_rate", "id",
        "function", "arguments", "parameters", "description"]
WORDS = ["user", "assistant", "system", "tool", "tool_declare", "text", "thinking", "image_url", "input_audio",
         "tool_error", "model_end_sampling", "function", "wav", "WAV", "mp3", "flac", "png", "jpeg", "webp",
         "Webp", "data:image/png;base64,", "data:audio/wav;base64,", "a.png", "{}", "[]", "null", "",
         "\u00e9", "\ud800", "\x00"]
ROLES = ["user", "assistant", "system", "tool", "tool_declare", "User", "model"]


class Attrs:
    """A tool-call entry read through attributes."""

    def __init__(self, fields):
        for key, value in fields.items():
            if isinstance(key, str):
                setattr(self, key, value)


class Broken:
    """An object whose attribute reads fail."""

    def __getattr__(self, name):
        raise RuntimeError("no " + name)


def text(fdp):
    choice = fdp.ConsumeIntInRange(0, 5)
    if choice == 0:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 40))
    if choice == 1:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 20))
    if choice == 2:
        return data_uri(fdp)
    if choice == 3:
        return declaration_text(fdp)
    return fdp.PickValueInList(WORDS)


def data_uri(fdp):
    mime = fdp.PickValueInList(["audio/wav", "audio/mpeg", "audio/flac", "image/png", "image/jpeg", "text/plain"])
    if AUDIO_BYTES and fdp.ConsumeBool():
        payload = bytearray(fdp.PickValueInList(AUDIO_BYTES))
        for _ in range(fdp.ConsumeIntInRange(0, 4)):  # a few flipped bytes
            if payload:
                at = fdp.ConsumeIntInRange(0, len(payload) - 1)
                payload[at] = fdp.ConsumeInt(1) & 0xFF
    else:
        payload = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64))
    encoded = base64.b64encode(bytes(payload)).decode()
    if fdp.ConsumeIntInRange(0, 7) == 0:
        encoded = encoded[: fdp.ConsumeIntInRange(0, len(encoded))]
    return f"data:{mime};base64,{encoded}"


def declaration_text(fdp):
    entries = []
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        function = {"name": fdp.PickValueInList(["f", "search", "", "\u00e9"])}
        if fdp.ConsumeBool():
            function["description"] = fdp.PickValueInList(["d", 3, None])
        if fdp.ConsumeBool():
            function["parameters"] = fdp.PickValueInList(
                [{"type": "object", "properties": {"q": {"type": "string"}}}, {}, [], "x", None, 1.5])
        entry = {"function": function}
        if fdp.ConsumeBool():
            entry["type"] = fdp.PickValueInList(["function", 1, None])
        entries.append(entry if fdp.ConsumeIntInRange(0, 9) else fdp.PickValueInList([1, "x", None, []]))
    written = json.dumps(entries)
    if fdp.ConsumeIntInRange(0, 5) == 0:
        written = written[: fdp.ConsumeIntInRange(0, len(written))]
    return written


def value(fdp, depth):
    kinds = 11 if depth < 3 else 7
    choice = fdp.ConsumeIntInRange(0, kinds - 1)
    if choice == 0:
        return None
    if choice == 1:
        return fdp.ConsumeBool()
    if choice == 2:
        return fdp.PickValueInList([0, 1, -1, 2**32 - 1, 2**32, 2**64, -(2**63) - 1, 16000, 48000])
    if choice == 3:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 10))
    if choice == 4:
        return fdp.ConsumeFloat()
    if choice == 5:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 8))
    if choice == 6:
        return text(fdp)
    if choice == 7:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if choice == 8:
        return Attrs(mapping(fdp, depth + 1)) if fdp.ConsumeBool() else Broken()
    return mapping(fdp, depth + 1)


def mapping(fdp, depth):
    result = {}
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        key = fdp.PickValueInList(KEYS) if fdp.ConsumeIntInRange(0, 9) else value(fdp, 3)
        try:
            result[key] = value(fdp, depth)
        except TypeError:  # an unhashable key
            pass
    return result


def part(fdp):
    kind = fdp.PickValueInList(["text", "thinking", "image_url", "input_audio", "tool_error", "model_end_sampling", "x"])
    result = {"type": kind}
    if kind in ("text", "tool_error"):
        result["text"] = text(fdp) if fdp.ConsumeIntInRange(0, 5) else value(fdp, 2)
    elif kind == "thinking":
        result["thinking"] = text(fdp) if fdp.ConsumeIntInRange(0, 5) else value(fdp, 2)
    elif kind == "image_url":
        image = {"url": data_uri(fdp) if fdp.ConsumeBool() else text(fdp)}
        for key in ("width", "height", "format"):
            if fdp.ConsumeBool():
                image[key] = value(fdp, 3) if fdp.ConsumeIntInRange(0, 3) == 0 else (
                    fdp.PickValueInList(["png", "JPEG", "webp", "gif"]) if key == "format" else fdp.ConsumeIntInRange(0, 5000))
        result["image_url"] = image if fdp.ConsumeIntInRange(0, 5) else image["url"]
    elif kind == "input_audio":
        audio = {"data": data_uri(fdp).split(",", 1)[1], "format": fdp.PickValueInList(["wav", "MP3", "flac", "ogg"])}
        for key in ("num_frames", "sample_rate"):
            if fdp.ConsumeBool():
                audio[key] = fdp.PickValueInList([0, 1, 800, 8000, 16000, 2**32 - 1, 2**32, -1, "8000", None])
        result["input_audio"] = audio
    if fdp.ConsumeIntInRange(0, 7) == 0:
        result.update(mapping(fdp, 2))
    return result


def tool_call(fdp):
    function = {"name": text(fdp) if fdp.ConsumeIntInRange(0, 7) else value(fdp, 3)}
    if fdp.ConsumeBool():
        function["arguments"] = fdp.PickValueInList(
            ['{"q": "x", "n": 1}', "{}", "[]", "{", '{"a": 1, "a": 2}', {"q": 1.5}, [1], None, float("nan")])
    entry = {"id": fdp.PickValueInList(["call_1", "", 7, None]), "type": "function", "function": function}
    if fdp.ConsumeIntInRange(0, 5) == 0:
        entry["function"] = value(fdp, 2)
    shape = fdp.ConsumeIntInRange(0, 9)
    if shape == 0:
        return Attrs({"id": entry["id"], "function": Attrs(function) if fdp.ConsumeBool() else function})
    if shape == 1:
        return value(fdp, 2)
    return entry


def message(fdp):
    msg = {"role": fdp.PickValueInList(ROLES) if fdp.ConsumeIntInRange(0, 15) else value(fdp, 3)}
    content = fdp.ConsumeIntInRange(0, 5)
    if content == 0:
        msg["content"] = text(fdp)
    elif content == 1:
        msg["content"] = None
    elif content in (2, 3):
        msg["content"] = [part(fdp) if fdp.ConsumeIntInRange(0, 9) else value(fdp, 2)
                          for _ in range(fdp.ConsumeIntInRange(0, 3))]
    elif content == 4:
        msg["content"] = value(fdp, 1)
    if fdp.ConsumeBool():
        msg["tool_calls"] = [tool_call(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))] \
            if fdp.ConsumeIntInRange(0, 7) else value(fdp, 2)
    for key in ("tool_call_id", "name"):
        if fdp.ConsumeBool():
            msg[key] = text(fdp) if fdp.ConsumeBool() else value(fdp, 3)
    if fdp.ConsumeIntInRange(0, 9) == 0:
        msg.update(mapping(fdp, 1))
    return msg


def read(call, *args):
    """The result of the call, or the ordinary exception it raised."""
    try:
        return call(*args)
    except SystemError:
        raise
    except Exception as error:  # noqa: BLE001  (any ordinary refusal is allowed)
        return error


def check_message(read_message):
    written = read(read_message.to_oss_dict)
    if isinstance(written, Exception):  # the writer refuses some contents (audio other than WAV)
        return
    # The first write may lose what the dict format cannot hold (a tool error
    # is written as a text part; empty texts beside a tool call are dropped on
    # reading), so the written dict is stable from the second write on.
    rewritten = chat.OpenAIMessage.from_oss_dict(written).to_oss_dict()
    again = chat.OpenAIMessage.from_oss_dict(rewritten).to_oss_dict()
    assert again == rewritten, (written, rewritten, again)


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    msg = message(fdp)
    result = read(chat.OpenAIMessage.from_oss_dict, msg)
    if isinstance(result, chat.OpenAIMessage):
        check_message(result)
    listed = read(chat.MessageList.from_oss_messages, [msg])
    assert isinstance(result, Exception) == isinstance(listed, Exception), (msg, result, listed)


def main():
    # Coverage of the generator's own branches is what guides the search.
    for name in ("text", "data_uri", "declaration_text", "value", "mapping", "part", "tool_call", "message",
                 "check_message", "test_one_input"):
        globals()[name] = atheris.instrument_func(globals()[name])
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
