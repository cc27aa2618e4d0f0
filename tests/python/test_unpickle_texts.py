"""Exact pickled bytes of fixed examples, and what `wkz_unpickle_from_bytes`
reads or refuses, over the real chat and span classes.

Expected bytes are written out by hand (hex, with field names spelled as
fixstr keys); expected errors are the reader's full texts."""

import struct

import msgpack
import pytest

import wkz_renderers.chat as c

USER = c.Author(c.AuthorKind.User)


def key(name):
    """A short text as a fixstr: field keys, variant names and the short values here."""
    assert len(name) < 32
    return (bytes([0xA0 + len(name)]) + name.encode()).hex()


def raw(hex_text):
    return bytes.fromhex(hex_text)


def read(cls, data):
    """The value read, or the text of the ValueError."""
    try:
        return cls.wkz_unpickle_from_bytes(data)
    except ValueError as error:
        return str(error)


# ---- the writer: exact bytes, and the JSON state where it is fixed as well ------------

MES_MESSAGE_HEX = ("85" + key("author") + "82" + key("kind") + key("User") + key("name") + "C0"
                   + key("channel") + "A0" + key("channel_enum") + "C0" + key("message_metadata") + "C0"
                   + key("content") + "81 B0" + "ModelEndSampling".encode().hex() + "80")

WRITTEN = [
    # (id, value, pickled bytes in hex or None, JSON state or None)
    ("text", lambda: c.Text("hi"), "81 A4 74 65 78 74 A2 68 69", '{"text":"hi"}'),
    ("end marker", c.ModelEndSampling, "80", "{}"),
    ("end marker content", lambda: c.Message(c.ModelEndSampling(), USER), MES_MESSAGE_HEX,
     '{"author":{"kind":"User","name":null},"channel":"","channel_enum":null,"message_metadata":null,'
     '"content":{"ModelEndSampling":{}}}'),
    ("author without name", lambda: USER, "82" + key("kind") + key("User") + key("name") + "C0",
     '{"kind":"User","name":null}'),
    ("empty list", lambda: c.MessageList([]), "81" + key("messages") + "90", '{"messages":[]}'),
    ("str 31", lambda: c.Text("a" * 31), "81" + key("text") + "BF" + "61" * 31, None),
    ("str 32", lambda: c.Text("a" * 32), "81" + key("text") + "D9 20" + "61" * 32, None),
    ("str 256", lambda: c.Text("a" * 256), "81" + key("text") + "DA 01 00" + "61" * 256, None),
    *[(f"u32 {n}", lambda n=n: c.PaddingTokenSpan(n), "81" + key("num_tokens") + form, f'{{"num_tokens":{n}}}')
      for n, form in [(127, "7F"), (128, "CC 80"), (255, "CC FF"), (256, "CD 01 00"), (65535, "CD FF FF"),
                      (65536, "CE 00 01 00 00")]],
    ("u64 2^32", lambda: c.MessageMetadataProduct(2**32), "81" + key("message_id") + "CF 00 00 00 01 00 00 00 00",
     '{"message_id":4294967296}'),
    ("f64 1.0", lambda: c.TrainingMetadata(1.0, False),
     "82" + key("weight") + "CB 3F F0 00 00 00 00 00 00" + key("is_synthetic") + "C2",
     '{"weight":1.0,"is_synthetic":false}'),
    ("f64 NaN", lambda: c.TrainingMetadata(float("nan"), False),
     "82" + key("weight") + "CB" + struct.pack(">d", float("nan")).hex() + key("is_synthetic") + "C2",
     '{"weight":null,"is_synthetic":false}'),
    ("f64 1e16", lambda: c.TrainingMetadata(1e16, False), None, '{"weight":1e+16,"is_synthetic":false}'),
    ("f64 1e-5", lambda: c.TrainingMetadata(0.00001, False), None, '{"weight":0.00001,"is_synthetic":false}'),
    ("f64 1e-6", lambda: c.TrainingMetadata(0.000001, False), None, '{"weight":1e-6,"is_synthetic":false}'),
    ("f32 0.1", lambda: c.TrainingExample([], [0.1]),
     "82" + key("input_token_spans") + "90" + key("per_token_loss_weight_unshifted") + "91 CA 3D CC CC CD",
     '{"input_token_spans":[],"per_token_loss_weight_unshifted":[0.1]}'),
    ("f32 1e-6", lambda: c.TrainingExample([], [0.000001]), None,
     '{"input_token_spans":[],"per_token_loss_weight_unshifted":[0.000001]}'),
    ("15 ids", lambda: c.EncodedTextTokenSpan([1] * 15), "81" + key("tokens") + "9F" + "01" * 15, None),
    ("16 ids", lambda: c.EncodedTextTokenSpan([1] * 16), "81" + key("tokens") + "DC 00 10" + "01" * 16, None),
    ("json escapes", lambda: c.Text('\t"\x01/\u00e9'), None, '{"text":"\\t\\"\\u0001/\u00e9"}'),
    ("image without overrides", lambda: c.ImagePointer("a", c.ImageFormat.Png, 1, 2),
     "86" + key("location") + key("a") + key("format") + key("Png") + key("width") + "01" + key("height") + "02"
     + key("override_width") + "C0" + key("override_height") + "C0",
     '{"location":"a","format":"Png","width":1,"height":2,"override_width":null,"override_height":null}'),
    ("raw invoke keeps all six fields", lambda: c.InvokeTool("raw"),
     "86" + key("name") + "A0" + key("args") + "90" + key("metadata") + "90" + key("tool_call_id") + "C0"
     + key("text") + key("raw") + key("headerless") + "C3",
     '{"name":"","args":[],"metadata":[],"tool_call_id":null,"text":"raw","headerless":true}'),
    ("tool parameters stay text", lambda: c.ToolSpecJson("f", "n", "d", {"a": 1}),
     "84" + key("type_name") + key("f") + key("name") + key("n") + key("description") + key("d")
     + key("parameters") + key('{"a":1}'),
     '{"type_name":"f","name":"n","description":"d","parameters":"{\\"a\\":1}"}'),
]


@pytest.mark.parametrize("make,pickled,state", [row[1:] for row in WRITTEN], ids=[row[0] for row in WRITTEN])
def test_written_forms(make, pickled, state):
    value = make()
    if pickled is not None:
        assert value.__reduce__()[1][0].hex(" ") == raw(pickled).hex(" ")
    if state is not None:
        assert value.__getstate__() == state
    if isinstance(value, c.MessageList) and state is not None:
        assert value.to_json() == state


# ---- the reader, per record ----------------------------------------------------------
#
# For each class: its field count (the number in the array form's length error)
# and what a bin in the record's place gives. A bin's bytes stand for the fields
# in order; a text is the expectation that refuses the byte 5 (the first field
# refuses it, whatever follows); a pair is the value read from the one byte 5
# and the expectation that refuses a second byte 6 (None: further bytes are
# ignored).

RECORDS = [
    (c.Text, 1, "a string"),
    (c.Thinking, 1, "a string"),
    (c.ToolError, 1, "a string"),
    (c.ModelEndSampling, 0, (c.ModelEndSampling(), None)),
    (c.ThinkingEffort, 1, (c.ThinkingEffort(5), None)),
    (c.ToolArg, 2, "a string"),
    (c.ToolMetadata, 2, "a string"),
    (c.ToolSpecJson, 4, "a string"),
    (c.ToolDeclareJson, 1, "a sequence"),
    (c.StructuredToolCall, 4, "a string"),
    (c.InvokeTool, 6, "a string"),
    (c.ImagePointer, 6, "a string"),
    (c.AudioPointer, 4, "a string"),
    (c.Author, 2, "enum AuthorKind"),
    (c.MessageMetadataProduct, 1, "option"),
    (c.TrainingMetadata, 2, (c.TrainingMetadata(5.0, False), "a boolean")),
    (c.MessageMetadata, 4, "option"),
    (c.Message, 5, "struct Author"),
    (c.MessageList, 1, "a sequence"),
    (c.StreamingMessageHeader, 2, "struct Author"),
    (c.StreamingContent, 2, (c.StreamingContent(5), "enum Content")),
    (c.ParseUpdate, 1, "enum Update"),
    (c.EncodedTextTokenSpan, 1, "a sequence"),
    (c.ImageAssetPointerTokenSpan, 7, "a string"),
    (c.DmelTokenSpan, 2, "a byte array"),
    (c.PaddingTokenSpan, 1, (c.PaddingTokenSpan(5), None)),
    (c.TokenSpan, 1, "enum Span"),
    (c.TrainingExample, 2, "a sequence"),
]


def test_the_record_table_covers_every_class():
    serializable = {obj for obj in vars(c).values() if isinstance(obj, type) and hasattr(obj, "wkz_unpickle_from_bytes")}
    assert {row[0] for row in RECORDS} == serializable


@pytest.mark.parametrize("cls,fields,bin_form", RECORDS, ids=[row[0].__name__ for row in RECORDS])
def test_record_reader_texts(cls, fields, bin_form):
    name = cls.__name__
    for data in (b"\xc0", b"\xc3", b"\x05", msgpack.packb("hi")):
        described = {0xC0: "unit value", 0xC3: "boolean `true`", 0x05: "integer `5`"}.get(data[0], 'string "hi"')
        assert read(cls, data) == f"invalid type: {described}, expected struct {name}"
    assert read(cls, b"\xd4\x01\x00") == f"invalid type: newtype struct, expected struct {name}"
    # The array form with one element more than the record has fields, the
    # fields themselves taken from the default's pickle.
    defaults = list(msgpack.unpackb(cls.default().__reduce__()[1][0]).values())
    assert len(defaults) == fields
    longer = msgpack.packb(defaults + [None], use_bin_type=True)
    assert read(cls, longer) == f"array had incorrect length, expected {fields}"
    assert read(cls, msgpack.packb(defaults, use_bin_type=True)) == cls.default()

    if isinstance(bin_form, str):
        for data in (b"\xc4\x01\x05", b"\xc4\x02\x05\x06"):
            assert read(cls, data) == f"invalid type: integer `5`, expected {bin_form}"
    else:
        one, second = bin_form
        assert read(cls, b"\xc4\x01\x05") == one
        two = read(cls, b"\xc4\x03\x05\x06\x07")
        assert two == (one if second is None else f"invalid type: integer `6`, expected {second}")


# ---- the reader, per enumeration -----------------------------------------------------
#
# Each enumeration inside the record that carries it: the record from a variant
# identifier (an index or a name), and the value read for the last variant.

ENUMS = [
    ("AuthorKind", ["User", "Model", "Tool", "System"], c.Author, lambda v: [v],
     c.Author(c.AuthorKind.System)),
    ("MessageChannel", ["Main", "Analysis", "Final", "Commentary", "ToolArtifact"], c.StreamingMessageHeader,
     lambda v: [{}, v], c.StreamingMessageHeader(USER, c.MessageChannel.ToolArtifact)),
    ("ImageFormat", ["Png", "Jpeg", "Webp"], c.ImagePointer, lambda v: ["", v],
     c.ImagePointer("", c.ImageFormat.Webp, 0, 0)),
    ("AudioFormat", ["Wav", "Mp3", "Flac", "Dmel", "Mel"], c.AudioPointer, lambda v: ["", v],
     c.AudioPointer("", c.AudioFormat.Mel, 0, 0)),
    ("Content", ["Text", "AudioPointer", "ImagePointer", "ModelEndSampling", "Thinking", "ToolError", "InvokeTool",
                 "ToolDeclareJson", "ThinkingEffort"], c.Message, lambda v: [{}, "", None, None, {v: [500]}],
     c.Message(c.ThinkingEffort(500), USER)),
    ("Span", ["EncodedTextTokenSpan", "ImageAssetPointerTokenSpan", "DmelTokenSpan", "PaddingTokenSpan"],
     c.TokenSpan, lambda v: [{v: [2]}], c.TokenSpan(c.PaddingTokenSpan(2))),
    ("Update", ["NewMessage", "AppendContent", "Complete"], c.ParseUpdate, lambda v: [{v: {}}],
     c.ParseUpdate(c.Message(c.ModelEndSampling(), USER))),
    ("StreamingContentPart", ["Text", "Thinking"], c.StreamingContent, lambda v: [0, {v: ["t"]}],
     c.StreamingContent(0, c.Thinking("t"))),
]


@pytest.mark.parametrize("names,cls,holding,last", [row[1:] for row in ENUMS], ids=[row[0] for row in ENUMS])
def test_enumeration_reader_texts(names, cls, holding, last):
    n = len(names)
    assert read(cls, msgpack.packb(holding(n - 1))) == last
    assert read(cls, msgpack.packb(holding(names[-1]))) == last
    assert read(cls, msgpack.packb(holding(n))) == f"invalid value: integer `{n}`, expected variant index 0 <= i < {n}"
    listed = " or ".join(f"`{name}`" for name in names) if n == 2 else "one of " + ", ".join(
        f"`{name}`" for name in names)
    assert read(cls, msgpack.packb(holding("Nope"))) == f"unknown variant `Nope`, expected {listed}"


# ---- the reader: forms and limits shared by every record ------------------------------

CONTENT = key("content")
NUM = key("num_tokens")


def audio_with_format(fmt):
    return "84" + key("location") + "A0" + key("format") + fmt + key("num_frames") + "00" + key("sample_rate") + "00"


TEXT_HI = c.Text("hi")


class BytesSubclass(bytes):
    pass


READS = [
    # (id, class, input, the value read or the error text)
    ("text map", c.Text, "81 A4 74 65 78 74 A2 68 69", TEXT_HI),
    ("trailing bytes ignored", c.Text, "81 A4 74 65 78 74 A2 68 69 C1 FF 00", TEXT_HI),
    ("array form", c.Text, "91 A2 68 69", TEXT_HI),
    ("positional key", c.Text, "81 00 A2 68 69", TEXT_HI),
    ("unknown positional key", c.Text, "81 01 A2 68 69", c.Text("")),
    ("negative key", c.Text, "81 FF A2 68 69", "invalid type: integer `-1`, expected field identifier"),
    ("duplicate field", c.Text, "82" + key("text") + key("hi") + key("text") + key("hi"), "duplicate field `text`"),
    ("duplicate nil optional", c.Author, "82" + key("name") + "C0" + key("name") + "C0", "duplicate field `name`"),
    ("empty input", c.Text, "", "IO error while reading marker: failed to fill whole buffer"),
    ("short str", c.Text, "81" + key("text") + "A5 68 69", "IO error while reading data: unexpected end of file"),
    ("reserved marker", c.Text, "C1", "wrong msgpack marker Reserved"),
    ("invalid utf-8", c.Text, "91 A2 C3 28",
     "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
    ("u32 from u64", c.PaddingTokenSpan, "81" + NUM + "CF 00 00 00 01 00 00 00 00",
     "invalid value: integer `4294967296`, expected u32"),
    ("u32 from -1", c.PaddingTokenSpan, "91 FF", "invalid value: integer `-1`, expected u32"),
    ("u32 from f64", c.PaddingTokenSpan, "91 CB 3F F0 00 00 00 00 00 00",
     "invalid type: floating point `1.0`, expected u32"),
    ("u32 from str", c.PaddingTokenSpan, "91 A1 35", "wrong msgpack marker FixStr(1)"),
    ("u32 cut short", c.PaddingTokenSpan, "91 CE 00 00", "IO error while reading data: failed to fill whole buffer"),
    ("message defaults", c.Message, "80", c.Message(c.ModelEndSampling(), USER)),
    ("content as bare name", c.Message, "81" + CONTENT + key("ModelEndSampling"),
     "invalid type: unit variant, expected newtype variant"),
    ("content as one-entry map", c.Message, "81" + CONTENT + "81" + key("ModelEndSampling") + "80",
     c.Message(c.ModelEndSampling(), USER)),
    ("data enumeration from nil", c.TokenSpan, "91 C0", "invalid type: unit value, expected variant identifier"),
    ("unit enumeration by index", c.AudioPointer, audio_with_format("03"), c.AudioPointer("", c.AudioFormat.Dmel, 0, 0)),
    ("unit enumeration keyed to nil", c.AudioPointer, audio_with_format("81" + key("Mp3") + "C0"),
     c.AudioPointer("", c.AudioFormat.Mp3, 0, 0)),
    ("unit enumeration keyed to 0", c.AudioPointer, audio_with_format("81" + key("Mp3") + "00"), "wrong msgpack marker FixPos(0)"),
    ("unit enumeration as empty map", c.AudioPointer, audio_with_format("80"), "array had incorrect length, expected 1"),
    ("unit enumeration as two-entry map", c.AudioPointer, audio_with_format("82" + key("Mp3") + "C0" + key("Wav") + "C0"),
     "array had incorrect length, expected 1"),
    ("absent weight is 0.0", c.TrainingMetadata, "81" + key("is_synthetic") + "C3", c.TrainingMetadata(0.0, True)),
    ("absent span is padding", c.TokenSpan, "80", c.TokenSpan(c.PaddingTokenSpan(0))),
    ("end marker with str keys", c.ModelEndSampling, "82 A1 61 C0 A1 62 C3", c.ModelEndSampling()),
    ("end marker from non-empty array", c.ModelEndSampling, "91 01", "array had incorrect length, expected 0"),
    ("token ids from bin", c.EncodedTextTokenSpan, "91 C4 02 01 02", c.EncodedTextTokenSpan([1, 2])),
    ("records from empty bin", c.MessageList, "91 C4 00", c.MessageList([])),
    ("records from bin", c.MessageList, "91 C4 01 05", "invalid type: integer `5`, expected struct Message"),
    ("spans from bin", c.TrainingExample, "91 C4 01 05", "invalid type: integer `5`, expected struct TokenSpan"),
    ("dmel from str", c.DmelTokenSpan, "91 A2 68 69", 'invalid type: string "hi", expected a byte array'),
    ("skips 1022 nested arrays", c.Text, "81 A1 78" + "91" * 1021 + "90", c.Text("")),
    ("refuses 1023 nested arrays", c.Text, "81 A1 78" + "91" * 1022 + "90", "depth limit exceeded"),
]


@pytest.mark.parametrize("cls,data,expected", [row[1:] for row in READS], ids=[row[0] for row in READS])
def test_reads(cls, data, expected):
    assert read(cls, raw(data)) == expected
    assert read(cls, BytesSubclass(raw(data))) == expected


def test_unpickled_records_skip_the_constructor_checks():
    # The constructor refuses raw text together with a name, and an empty name.
    both = ("86" + key("name") + key("f") + key("args") + "90" + key("metadata") + "90" + key("tool_call_id") + "C0"
            + key("text") + key("raw") + key("headerless") + "C2")
    assert repr(c.InvokeTool.wkz_unpickle_from_bytes(raw(both))) == (
        'InvokeTool { name: "f", args: [], metadata: [], tool_call_id: None, text: Some("raw"), headerless: false }')
    assert repr(c.InvokeTool.wkz_unpickle_from_bytes(b"\x80")) == (
        'InvokeTool { name: "", args: [], metadata: [], tool_call_id: None, text: None, headerless: false }')
