"""Pickling and JSON state of every chat and span class, over generated values.

Oracle: the PyPI msgpack package. Each object's serialized tree is built
independently from its Python fields (records as maps in declared field order,
unit enumerations as variant names, data enumerations as one-entry maps), and
the pickled bytes must be exactly msgpack's encoding of that tree. Trees that
msgpack writes in the other record forms the reader accepts (keys in another
order, positional keys, arrays) must unpickle to an equal object.
"""

import copy
import json
import math
import pickle

import msgpack
import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import wkz_renderers.chat as c

# ---- the serialized form, written down independently ---------------------------

FIELDS = {
    c.Text: ["text"],
    c.Thinking: ["text"],
    c.ToolError: ["text"],
    c.ModelEndSampling: [],
    c.ThinkingEffort: ["millieffort"],
    c.ToolArg: ["name", "value"],
    c.ToolMetadata: ["name", "value"],
    c.ToolSpecJson: ["type_name", "name", "description", "parameters"],
    c.ToolDeclareJson: ["tool_specs"],
    c.StructuredToolCall: ["name", "args", "metadata", "tool_call_id"],
    c.InvokeTool: ["name", "args", "metadata", "tool_call_id", "text", "headerless"],
    c.ImagePointer: ["location", "format", "width", "height", "override_width", "override_height"],
    c.AudioPointer: ["location", "format", "num_frames", "sample_rate"],
    c.Author: ["kind", "name"],
    c.MessageMetadataProduct: ["message_id"],
    c.TrainingMetadata: ["weight", "is_synthetic"],
    c.MessageMetadata: ["product_metadata", "training_metadata", "tool_call_id", "tool_call_duration_seconds"],
    c.Message: ["author", "channel", "channel_enum", "message_metadata", "content"],
    c.MessageList: ["messages"],
    c.StreamingMessageHeader: ["author", "channel"],
    c.StreamingContent: ["content_index", "content"],
    c.ParseUpdate: ["update"],
    c.EncodedTextTokenSpan: ["tokens"],
    c.ImageAssetPointerTokenSpan: ["location", "format", "width", "height", "num_tokens", "virtual_width",
                                   "virtual_height"],
    c.DmelTokenSpan: ["dmel", "target_audio_token"],
    c.PaddingTokenSpan: ["num_tokens"],
    c.TokenSpan: ["span"],
    c.TrainingExample: ["input_token_spans", "per_token_loss_weight_unshifted"],
}

# Fields holding a data enumeration: the variant name of the value held.
UPDATE_VARIANTS = {c.StreamingMessageHeader: "NewMessage", c.StreamingContent: "AppendContent", c.Message: "Complete"}
DATA_ENUM_FIELDS = {
    (c.Message, "content"): lambda v: type(v).__name__,
    (c.StreamingContent, "content"): lambda v: type(v).__name__,
    (c.TokenSpan, "span"): lambda v: type(v).__name__,
    (c.ParseUpdate, "update"): lambda v: UPDATE_VARIANTS[type(v)],
}
UNIT_ENUMS = (c.AuthorKind, c.MessageChannel, c.ImageFormat, c.AudioFormat)


class Rec(dict):
    """A record's map, told apart from the one-entry map of a data enumeration."""


def tree(value, dmel_blobs):
    """The serialized tree of a value, from its Python fields. The dmel blob is
    the tensor container format, opaque here: it is taken from `dmel_blobs`
    (in order of appearance) rather than written again."""
    if isinstance(value, UNIT_ENUMS):
        return value.name
    if isinstance(value, list):
        return [tree(item, dmel_blobs) for item in value]
    if value is None or isinstance(value, (str, int, float)):
        return value
    cls = type(value)
    record = Rec()
    for name in FIELDS[cls]:
        if cls is c.DmelTokenSpan and name == "dmel":
            record[name] = dmel_blobs.pop(0)
            continue
        field = getattr(value, name)
        variant_of = DATA_ENUM_FIELDS.get((cls, name))
        record[name] = {variant_of(field): tree(field, dmel_blobs)} if variant_of else tree(field, dmel_blobs)
    return record


def dmel_blobs_of(decoded):
    """The dmel blobs of a decoded pickle, in order of appearance."""
    found = []

    def walk(node):
        if isinstance(node, dict):
            for key, item in node.items():
                if key == "dmel" and isinstance(item, bytes):
                    found.append(item)
                else:
                    walk(item)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(decoded)
    return found


def has_f32(cls):
    return cls in (c.TrainingExample,)


def pickled_bytes(value):
    fn, args = value.__reduce__()
    assert fn == type(value).wkz_unpickle_from_bytes
    assert len(args) == 1 and isinstance(args[0], bytes)
    return args[0]


def reform(node, form, rng):
    """The same tree in another record form the reader accepts."""
    if isinstance(node, list):
        return [reform(item, form, rng) for item in node]
    if isinstance(node, Rec):
        items = [(key, reform(item, form, rng)) for key, item in node.items()]
        if form == "array":
            return [item for _, item in items]
        if form == "positional":
            return {i: item for i, (_, item) in enumerate(items)}
        rng.shuffle(items)  # "shuffled"
        return dict(items)
    if isinstance(node, dict):
        return {key: reform(item, form, rng) for key, item in node.items()}
    return node


# ---- strategies: valid objects of every class ------------------------------------

u32 = st.integers(0, 2**32 - 1)
u64 = st.integers(0, 2**64 - 1)
text = st.text(max_size=10)
f64 = st.floats(allow_nan=False, allow_infinity=False)
f32 = st.floats(width=32, allow_nan=False, allow_infinity=False)


def opt(strategy):
    return st.none() | strategy


def few(strategy, max_size=3):
    return st.lists(strategy, max_size=max_size)


author_kinds = st.sampled_from([c.AuthorKind.User, c.AuthorKind.Model, c.AuthorKind.Tool, c.AuthorKind.System])
channels = st.sampled_from([c.MessageChannel.Main, c.MessageChannel.Analysis, c.MessageChannel.Final,
                            c.MessageChannel.Commentary, c.MessageChannel.ToolArtifact])
image_formats = st.sampled_from([c.ImageFormat.Png, c.ImageFormat.Jpeg, c.ImageFormat.Webp])
audio_formats = st.sampled_from([c.AudioFormat.Wav, c.AudioFormat.Mp3, c.AudioFormat.Flac, c.AudioFormat.Dmel,
                                 c.AudioFormat.Mel])

json_values = st.recursive(st.none() | st.booleans() | st.integers(-2**53, 2**53) | text,
                           lambda inner: few(inner) | st.dictionaries(text, inner, max_size=3), max_leaves=6)

texts = st.builds(c.Text, text)
thinkings = st.builds(c.Thinking, text)
tool_errors = st.builds(c.ToolError, text)
model_end = st.builds(c.ModelEndSampling)
efforts = st.builds(c.ThinkingEffort, u32)
tool_args = st.builds(c.ToolArg, text, text)
tool_metadatas = st.builds(c.ToolMetadata, text, text)
tool_specs = st.builds(c.ToolSpecJson, text, text, text, st.dictionaries(text, json_values, max_size=3))
tool_declares = st.builds(c.ToolDeclareJson, few(tool_specs))
structured_calls = st.builds(c.StructuredToolCall, text, few(tool_args), few(tool_metadatas), opt(text))


@st.composite
def invoke_tools(draw):
    # An InvokeTool refuses a structured call without a name or with an
    # argument named twice.
    args = st.lists(tool_args, max_size=3, unique_by=lambda arg: arg.name)
    call = st.builds(c.StructuredToolCall, st.text(min_size=1, max_size=10), args, few(tool_metadatas), opt(text))
    tool = c.InvokeTool(draw(call | text))
    if draw(st.booleans()):
        tool.metadata = draw(few(tool_metadatas))
        tool.tool_call_id = draw(opt(text))
        tool.headerless = draw(st.booleans())
    return tool


image_pointers = st.builds(c.ImagePointer, text, image_formats, u32, u32, opt(u32), opt(u32))
audio_pointers = st.builds(c.AudioPointer, text, audio_formats, u32, u32)
authors = st.builds(c.Author, author_kinds, opt(text))
products = st.builds(c.MessageMetadataProduct, opt(u64))
training_metadatas = st.builds(c.TrainingMetadata, f64, st.booleans())
message_metadatas = st.builds(c.MessageMetadata, opt(products), opt(training_metadatas), opt(text), opt(f64))
contents = st.one_of(texts, audio_pointers, image_pointers, model_end, thinkings, tool_errors, invoke_tools(),
                     tool_declares, efforts)
messages = st.builds(c.Message, content=contents, author=authors, channel=text, channel_enum=opt(channels),
                     message_metadata=opt(message_metadatas))
message_lists = st.builds(c.MessageList, few(messages, 4))
headers = st.builds(c.StreamingMessageHeader, authors, opt(channels))
streaming_contents = st.builds(c.StreamingContent, u32, texts | thinkings)
parse_updates = st.builds(c.ParseUpdate, headers | streaming_contents | messages)

encoded_spans = st.builds(c.EncodedTextTokenSpan, few(u32, 8))
image_spans = st.builds(c.ImageAssetPointerTokenSpan, text, image_formats, u32, u32, u32, opt(u32), opt(u32))
padding_spans = st.builds(c.PaddingTokenSpan, u32)

DMEL_DTYPES = {torch.uint8: (0, 255), torch.int32: (-2**31, 2**31 - 1), torch.int64: (-2**63, 2**63 - 1)}


@st.composite
def dmel_spans(draw):
    dtype = draw(st.sampled_from(list(DMEL_DTYPES)))
    shape = draw(few(st.integers(0, 3), 3))
    count = 1
    for side in shape:
        count *= side
    low, high = DMEL_DTYPES[dtype]
    values = draw(st.lists(st.integers(low, high), min_size=count, max_size=count))
    return c.DmelTokenSpan(torch.tensor(values, dtype=dtype).reshape(shape), draw(u32))


span_kinds = st.one_of(encoded_spans, image_spans, dmel_spans(), padding_spans)
token_spans = st.builds(c.TokenSpan, span_kinds)
training_examples = st.builds(c.TrainingExample, few(token_spans, 4), few(f32, 6))

STRATEGIES = {
    c.Text: texts, c.Thinking: thinkings, c.ToolError: tool_errors, c.ModelEndSampling: model_end,
    c.ThinkingEffort: efforts, c.ToolArg: tool_args, c.ToolMetadata: tool_metadatas, c.ToolSpecJson: tool_specs,
    c.ToolDeclareJson: tool_declares, c.StructuredToolCall: structured_calls, c.InvokeTool: invoke_tools(),
    c.ImagePointer: image_pointers, c.AudioPointer: audio_pointers, c.Author: authors,
    c.MessageMetadataProduct: products, c.TrainingMetadata: training_metadatas,
    c.MessageMetadata: message_metadatas, c.Message: messages, c.MessageList: message_lists,
    c.StreamingMessageHeader: headers, c.StreamingContent: streaming_contents, c.ParseUpdate: parse_updates,
    c.EncodedTextTokenSpan: encoded_spans, c.ImageAssetPointerTokenSpan: image_spans, c.DmelTokenSpan: dmel_spans(),
    c.PaddingTokenSpan: padding_spans, c.TokenSpan: token_spans, c.TrainingExample: training_examples,
}

classes = pytest.mark.parametrize("cls", list(STRATEGIES), ids=lambda cls: cls.__name__)
fast = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def test_every_serializable_class_has_a_strategy():
    serializable = {obj for obj in vars(c).values()
                    if isinstance(obj, type) and hasattr(obj, "wkz_unpickle_from_bytes")}
    assert serializable == set(STRATEGIES) == set(FIELDS)


# ---- properties ------------------------------------------------------------------


@classes
@fast
@given(data=st.data())
def test_pickle_deepcopy_and_state_round_trips(cls, data):
    value = data.draw(STRATEGIES[cls])
    assert type(value) is cls
    restored = pickle.loads(pickle.dumps(value))
    assert type(restored) is cls and restored == value
    assert copy.deepcopy(value) == value
    state = value.__getstate__()
    other = data.draw(STRATEGIES[cls])
    other.__setstate__(state)
    assert other == value
    assert other.__getstate__() == state
    # The JSON state is the same tree, keys in declared order.
    assert list(json.loads(state)) == FIELDS[cls]


@classes
@fast
@given(data=st.data())
def test_pickled_bytes_are_msgpack_of_the_field_tree(cls, data):
    value = data.draw(STRATEGIES[cls])
    raw = pickled_bytes(value)
    decoded = msgpack.unpackb(raw, raw=False)
    assert list(decoded) == FIELDS[cls]
    expected = tree(value, dmel_blobs_of(decoded))
    assert decoded == expected
    # Byte for byte: every field present, keys in declared order, smallest
    # integer forms, str (not bin) for text, float64 for 64-bit floats and
    # float32 for the 32-bit loss weights (no record holds both widths).
    assert raw == msgpack.packb(expected, use_bin_type=True, use_single_float=has_f32(cls))


@classes
@fast
@given(data=st.data(), form=st.sampled_from(["same", "shuffled", "positional", "array"]))
def test_msgpack_written_trees_unpickle_equal(cls, data, form):
    value = data.draw(STRATEGIES[cls])
    blobs = dmel_blobs_of(msgpack.unpackb(pickled_bytes(value), raw=False))
    shaped = tree(value, blobs)
    if form != "same":
        shaped = reform(shaped, form, data.draw(st.randoms(use_true_random=False)))
    # Python floats are written as float64 throughout; 32-bit fields narrow them.
    written = msgpack.packb(shaped, use_bin_type=True)
    restored = cls.wkz_unpickle_from_bytes(written)
    assert type(restored) is cls and restored == value


@fast
@given(weight=st.floats(allow_nan=False), weights=few(st.floats(width=32, allow_nan=False), 4))
def test_non_finite_floats_pickle_exactly_and_are_null_in_the_state(weight, weights):
    metadata = c.TrainingMetadata(weight, False)
    example = c.TrainingExample([], weights)
    assert pickle.loads(pickle.dumps(metadata)).weight == weight
    assert pickle.loads(pickle.dumps(example)).per_token_loss_weight_unshifted == weights
    state = json.loads(example.__getstate__())["per_token_loss_weight_unshifted"]
    # The state holds the shortest text of the 32-bit value, so it reads back
    # exactly only once narrowed.
    assert [w if w is None else float(np.float32(w)) for w in state] == [
        w if abs(w) != float("inf") else None for w in weights]
    # A null weight reads back as NaN, so the state of a non-finite weight
    # still restores (as NaN) instead of failing.
    example.__setstate__(example.__getstate__())
    assert [math.isnan(w) for w in example.per_token_loss_weight_unshifted] == [abs(w) == float("inf") for w in weights]
    metadata.__setstate__(metadata.__getstate__())
    assert metadata.weight == weight or (math.isinf(weight) and math.isnan(metadata.weight))


@classes
def test_defaults_round_trip_and_are_what_an_empty_record_reads(cls):
    default = cls.default()
    assert pickle.loads(pickle.dumps(default)) == default
    assert copy.deepcopy(default) == default
    other = cls.default()
    other.__setstate__(default.__getstate__())
    assert other == default
    # Every field absent: the map, array and bin forms of the empty record.
    for empty in (b"\x80", b"\x90", b"\xc4\x00"):
        assert cls.wkz_unpickle_from_bytes(empty) == default, empty
