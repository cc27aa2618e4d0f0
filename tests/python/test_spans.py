"""Token-span classes and TrainingExample of wkz_renderers.chat.

Oracles: msgpack and json decode what pickling and the JSON state write; an
independent SipHash-1-3, itself checked against CPython's bytes hash under
PYTHONHASHSEED=0 (which hashes with SipHash-1-3 and the all-zero key), pins the
enumeration hashes. The surface these classes share with the chat records
(copy, equality, finality, pickling, the JSON state) runs from the one table of
test_chat_records.py; this file holds what is particular to spans.
"""

import json
import math
import pickle
import subprocess
import sys

import msgpack
import numpy as np
import pytest
import torch

import wkz_renderers.chat as chat
from wkz_renderers import renderers

from state_checks import assert_refused_unchanged

EncodedTextTokenSpan = chat.EncodedTextTokenSpan
ImageAssetPointerTokenSpan = chat.ImageAssetPointerTokenSpan
DmelTokenSpan = chat.DmelTokenSpan
PaddingTokenSpan = chat.PaddingTokenSpan
TokenSpan = chat.TokenSpan
TrainingExample = chat.TrainingExample


def image_format(name):
    return getattr(chat.ImageFormat, name)


def dmel_tensor(rows=3, dtype=torch.uint8):
    return torch.arange(rows * 4, dtype=dtype).reshape(rows, 4)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- constructors, defaults, keywords ------------------------------------------

def test_constructor_keywords_and_defaults():
    png, jpeg = image_format("Png"), image_format("Jpeg")
    img = ImageAssetPointerTokenSpan("x", jpeg, 1, 2, 3)
    assert (img.virtual_width, img.virtual_height) == (None, None)
    assert img == ImageAssetPointerTokenSpan(location="x", format=jpeg, width=1, height=2, num_tokens=3,
                                             virtual_width=None, virtual_height=None)
    assert img.__getnewargs__() == ("x", jpeg, 1, 2, 3, None, None)
    assert img.format is jpeg
    assert EncodedTextTokenSpan(tokens=(3, 4)).tokens == [3, 4]
    assert PaddingTokenSpan(num_tokens=2).__getnewargs__() == (2,)
    assert EncodedTextTokenSpan(range(3)).__getnewargs__() == ([0, 1, 2],)
    assert TokenSpan().__getnewargs__() == ()
    example = TrainingExample(per_token_loss_weight_unshifted=[1], input_token_spans=[])
    assert example.__getnewargs__() == ([], [1.0])

    default_image = ImageAssetPointerTokenSpan.default()
    assert default_image == ImageAssetPointerTokenSpan("", png, 0, 0, 0)
    assert EncodedTextTokenSpan.default() == EncodedTextTokenSpan([])
    assert PaddingTokenSpan.default() == PaddingTokenSpan(0)
    assert TrainingExample.default() == TrainingExample([], [])
    assert TokenSpan() == TokenSpan(...) == TokenSpan(PaddingTokenSpan(0)) == TokenSpan.default()
    dmel = DmelTokenSpan.default()
    assert dmel.target_audio_token == 0 and dmel.token_count() == 0 and len(dmel) == 0

    binding_errors = [
        lambda: PaddingTokenSpan(),
        lambda: PaddingTokenSpan(1, 2),
        lambda: PaddingTokenSpan(1, num_tokens=2),
        lambda: PaddingTokenSpan(count=1),
        lambda: ImageAssetPointerTokenSpan("x", png, 1, 2),
        lambda: TrainingExample([]),
        lambda: TokenSpan(PaddingTokenSpan(1), PaddingTokenSpan(2)),
        lambda: PaddingTokenSpan(1).copy(1, 2),
        lambda: TokenSpan().copy(PaddingTokenSpan(1)),
    ]
    for call in binding_errors:
        with pytest.raises(TypeError):
            call()


class NoLen:
    """A sequence whose __len__ raises: the length is only a hint."""

    def __getitem__(self, i):
        if i < 3:
            return i + 10
        raise IndexError

    def __len__(self):
        raise RuntimeError("no length")


# callable, exception class, message (None: not checked), note parameter (None: no note)
CONVERSION_ERRORS = [
    (lambda: EncodedTextTokenSpan("12"), TypeError, "Can't extract `str` to `Vec`", "tokens"),
    (lambda: EncodedTextTokenSpan([1, -1]), OverflowError, "out of range integral type conversion attempted",
     "tokens"),
    (lambda: EncodedTextTokenSpan([2 ** 32]), OverflowError, None, "tokens"),
    (lambda: EncodedTextTokenSpan({1, 2}), TypeError, "'set' object is not an instance of 'Sequence'", "tokens"),
    (lambda: EncodedTextTokenSpan(None), TypeError, "'None' is not an instance of 'Sequence'", "tokens"),
    (lambda: EncodedTextTokenSpan([1]).copy(tokens="12"), TypeError, "Can't extract `str` to `Vec`", "tokens"),
    (lambda: PaddingTokenSpan(2 ** 32), OverflowError, None, "num_tokens"),
    (lambda: PaddingTokenSpan("3"), TypeError, None, "num_tokens"),
    (lambda: ImageAssetPointerTokenSpan("x", "Png", 1, 2, 3), TypeError,
     "'str' object is not an instance of 'ImageFormat'", "format"),
    (lambda: ImageAssetPointerTokenSpan("x", 0, 1, 2, 3), TypeError, None, "format"),
    (lambda: ImageAssetPointerTokenSpan(5, image_format("Png"), 1, 2, 3), TypeError, None, "location"),
    (lambda: ImageAssetPointerTokenSpan("x", image_format("Png"), 1, 2, 3, -1), OverflowError, None,
     "virtual_width"),
    (lambda: DmelTokenSpan("x", 1), TypeError, None, "dmel"),
    (lambda: DmelTokenSpan(dmel_tensor(), -1), OverflowError, None, "target_audio_token"),
    (lambda: TokenSpan(TokenSpan()), TypeError, "Expected Span variant, got TokenSpan", "span"),
    (lambda: TokenSpan(3), TypeError, "Expected Span variant, got int", "span"),
    (lambda: TokenSpan(None), TypeError, "Expected Span variant, got NoneType", "span"),
    (lambda: TokenSpan.from_py(3), TypeError, "expected TokenSpan or variant struct, got int", None),
    (lambda: TrainingExample([EncodedTextTokenSpan([1])], []), TypeError,
     "'EncodedTextTokenSpan' object is not an instance of 'TokenSpan'", "input_token_spans"),
    (lambda: TrainingExample([], ["x"]), TypeError, None, "per_token_loss_weight_unshifted"),
    (lambda: TrainingExample("ab", []), TypeError, "Can't extract `str` to `Vec`", "input_token_spans"),
]


@pytest.mark.parametrize("call,exc,message,note", CONVERSION_ERRORS)
def test_conversion_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == ([] if note is None else ["while processing '%s'" % note])


def test_list_values():
    e = EncodedTextTokenSpan([1])
    assert e.copy(b"ab").tokens == [97, 98]
    assert e.copy(NoLen()).tokens == [10, 11, 12]
    u = TrainingExample([], []).copy(per_token_loss_weight_unshifted=[0.1, 1e40, -1e40])
    assert u.per_token_loss_weight_unshifted == [0.10000000149011612, math.inf, -math.inf]


# ---- attributes ---------------------------------------------------------------

def test_attributes_are_new_objects_and_assignable():
    e = EncodedTextTokenSpan([1, 2])
    ids = e.tokens
    ids.append(3)
    assert e.tokens == [1, 2] and e.tokens is not e.tokens
    assert e.int_tokens == [1, 2] and e.int_tokens is not e.int_tokens
    assert type(e).int_tokens.__doc__ == "Get the tokens as a list of integers"
    with pytest.raises(AttributeError):
        e.int_tokens = [1]
    e.tokens = (5, 6, 7)
    assert e.tokens == [5, 6, 7] and len(e) == 3 and e.token_count() == 3
    with pytest.raises(AttributeError, match="property has no deleter"):
        del e.tokens
    with pytest.raises(OverflowError) as info:
        e.tokens = [-1]
    assert notes(info) == ["while processing 'tokens'"] and e.tokens == [5, 6, 7]

    img = ImageAssetPointerTokenSpan("a", image_format("Png"), 1, 2, 3, 4, 5)
    img.format = image_format("Webp")
    assert img.format is image_format("Webp")
    with pytest.raises(TypeError) as info:
        img.format = "Webp"
    assert notes(info) == ["while processing 'format'"]
    with pytest.raises(AttributeError, match="property has no deleter"):
        del img.format
    assert img.copy(virtual_width=None).virtual_width is None
    assert img.copy(virtual_width=...).virtual_width == 4
    img.virtual_height = None
    assert img.virtual_height is None

    example = TrainingExample([TokenSpan(PaddingTokenSpan(2))], [1.0, 1.0])
    spans = example.input_token_spans
    spans.append(TokenSpan())
    spans[0] = TokenSpan(PaddingTokenSpan(9))
    assert example.input_token_spans == [TokenSpan(PaddingTokenSpan(2))]
    assert example.input_token_spans[0] is not example.input_token_spans[0]
    weights = example.per_token_loss_weight_unshifted
    weights[0] = 0.0
    assert example.per_token_loss_weight_unshifted == [1.0, 1.0]
    with pytest.raises(TypeError) as info:
        example.input_token_spans = [PaddingTokenSpan(1)]
    assert notes(info) == ["while processing 'input_token_spans'"]


def test_token_span_wraps_copies():
    inner = PaddingTokenSpan(3)
    wrapped = TokenSpan(inner)
    inner.num_tokens = 7
    assert wrapped.span == PaddingTokenSpan(3)
    read = wrapped.span
    read.num_tokens = 9
    assert wrapped.span == PaddingTokenSpan(3) and wrapped.span is not wrapped.span
    with pytest.raises(AttributeError):
        wrapped.span = PaddingTokenSpan(1)
    assert PaddingTokenSpan(3) != TokenSpan(PaddingTokenSpan(3))
    assert TokenSpan(PaddingTokenSpan(3)) != PaddingTokenSpan(3)

    again = TokenSpan.from_py(wrapped)
    assert again == wrapped and again is not wrapped
    kinds = [EncodedTextTokenSpan([1, 2]), ImageAssetPointerTokenSpan("i", image_format("Jpeg"), 1, 2, 3),
             DmelTokenSpan(dmel_tensor(2), 9), PaddingTokenSpan(4)]
    for kind in kinds:
        for made in (TokenSpan(kind), TokenSpan(span=kind), TokenSpan.from_py(kind)):
            assert type(made.span) is type(kind) and made.span == kind
    assert TokenSpan(kinds[0]) != TokenSpan(kinds[3])
    assert TokenSpan(kinds[0]).copy() == TokenSpan(kinds[0])


def test_token_counts_only_where_defined():
    assert len(EncodedTextTokenSpan([])) == 0
    assert PaddingTokenSpan(5).token_count() == 5 and len(PaddingTokenSpan(5)) == 5
    for obj in (ImageAssetPointerTokenSpan("i", image_format("Png"), 1, 2, 3), TokenSpan()):
        assert not hasattr(obj, "token_count")
        with pytest.raises(TypeError):
            len(obj)


def test_borrow_conflict_during_copy():
    p = PaddingTokenSpan(1)

    class Sneaky:
        def __index__(self):
            p.num_tokens = 5
            return 2

    with pytest.raises(RuntimeError, match="Already borrowed") as info:
        p.copy(num_tokens=Sneaky())
    assert "while processing 'num_tokens'" in notes(info)
    assert p.num_tokens == 1
    p.num_tokens = Sneaky()  # converted before the exclusive borrow is taken
    assert p.num_tokens == 2


# ---- exact texts ---------------------------------------------------------------

def test_reprs():
    png = image_format("Png")
    cases = [
        (EncodedTextTokenSpan([]), "EncodedTextTokenSpan(Tokens:0 [])"),
        (EncodedTextTokenSpan([1, 2, 3]), "EncodedTextTokenSpan(Tokens:3 [1, 2, 3])"),
        (EncodedTextTokenSpan([1, 2, 3, 4]), "EncodedTextTokenSpan(Tokens:4 [1, 2, ..., 4])"),
        (EncodedTextTokenSpan(range(10, 16)), "EncodedTextTokenSpan(Tokens:6 [10, 11, ..., 15])"),
        (PaddingTokenSpan(3), "PaddingTokenSpan { num_tokens: 3 }"),
        (ImageAssetPointerTokenSpan('a"\\b\n', image_format("Jpeg"), 640, 480, 16, None, 320),
         'ImageAssetPointerTokenSpan { location: "a\\"\\\\b\\n", format: Jpeg, width: 640, height: 480, '
         'num_tokens: 16, virtual_width: None, virtual_height: Some(320) }'),
        (ImageAssetPointerTokenSpan("é", png, 0, 0, 0),
         'ImageAssetPointerTokenSpan { location: "é", format: Png, width: 0, height: 0, num_tokens: 0, '
         'virtual_width: None, virtual_height: None }'),
        (DmelTokenSpan(dmel_tensor(), 7),
         "DmelTokenSpan { dmel: ConcurrentTensor(<shared mutex-guarded tensor>), target_audio_token: 7 }"),
        (TokenSpan(PaddingTokenSpan(3)), "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 }) }"),
        (TokenSpan(EncodedTextTokenSpan([1, 2, 3, 4])),
         "TokenSpan { span: EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [1, 2, 3, 4] }) }"),
        (TrainingExample([TokenSpan(PaddingTokenSpan(1)), TokenSpan(EncodedTextTokenSpan([5]))],
                         [0.5, 1.0, float("nan")]),
         "TrainingExample { input_token_spans: [TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan "
         "{ num_tokens: 1 }) }, TokenSpan { span: EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: [5] }) }], "
         "per_token_loss_weight_unshifted: [0.5, 1.0, NaN] }"),
        (TrainingExample.default(), "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [] }"),
    ]
    for obj, text in cases:
        assert repr(obj) == text


def test_state_texts():
    png = image_format("Png")
    cases = [
        (EncodedTextTokenSpan([7, 8, 9]), '{"tokens":[7,8,9]}'),
        (ImageAssetPointerTokenSpan("image", png, 640, 480, 16, None, 320),
         '{"location":"image","format":"Png","width":640,"height":480,"num_tokens":16,'
         '"virtual_width":null,"virtual_height":320}'),
        (PaddingTokenSpan(3), '{"num_tokens":3}'),
        (TokenSpan(PaddingTokenSpan(3)), '{"span":{"PaddingTokenSpan":{"num_tokens":3}}}'),
        (TrainingExample([TokenSpan(PaddingTokenSpan(2))], [0.1, float("nan")]),
         '{"input_token_spans":[{"span":{"PaddingTokenSpan":{"num_tokens":2}}}],'
         '"per_token_loss_weight_unshifted":[0.1,null]}'),
    ]
    for obj, text in cases:
        assert obj.__getstate__() == text
    restored = TokenSpan()
    restored.__setstate__(TokenSpan(PaddingTokenSpan(5)).__getstate__())
    assert restored == TokenSpan(PaddingTokenSpan(5))


def test_pickle_bytes():
    _, (data,) = PaddingTokenSpan(3).__reduce__()
    assert data == b"\x81\xaa" + b"num_tokens" + b"\x03"
    png = image_format("Png")
    _, (data,) = ImageAssetPointerTokenSpan("image", png, 640, 480, 16, None, 320).__reduce__()
    assert list(msgpack.unpackb(data).items()) == [
        ("location", "image"), ("format", "Png"), ("width", 640), ("height", 480), ("num_tokens", 16),
        ("virtual_width", None), ("virtual_height", 320)]
    example = TrainingExample([TokenSpan(EncodedTextTokenSpan([1, 300]))], [0.5, 0.25])
    _, (data,) = example.__reduce__()
    assert msgpack.unpackb(data) == {
        "input_token_spans": [{"span": {"EncodedTextTokenSpan": {"tokens": [1, 300]}}}],
        "per_token_loss_weight_unshifted": [0.5, 0.25]}
    assert data.count(b"\xca") == 2  # the weights are float32
    # a map without `span` reads the padding default
    assert TokenSpan.wkz_unpickle_from_bytes(b"\x80") == TokenSpan()


def test_unpickle_from_other_writers():
    pack = msgpack.packb
    ok = [
        (PaddingTokenSpan, b"\xc4\x03\x05\x06\x07", PaddingTokenSpan(5)),
        (PaddingTokenSpan, pack({"extra": [1, {"a": None}], "num_tokens": 4}), PaddingTokenSpan(4)),
        (PaddingTokenSpan, pack([6]), PaddingTokenSpan(6)),
        (EncodedTextTokenSpan, b"\x80", EncodedTextTokenSpan([])),
        (EncodedTextTokenSpan, pack({"tokens": b"\x01\x02"}, use_bin_type=True), EncodedTextTokenSpan([1, 2])),
        (TokenSpan, pack({"span": {"EncodedTextTokenSpan": {"tokens": [4294967295]}}}),
         TokenSpan(EncodedTextTokenSpan([4294967295]))),
        (TrainingExample, pack({"per_token_loss_weight_unshifted": [0.5, 2],
                                "input_token_spans": [{"span": {"PaddingTokenSpan": {"num_tokens": 2}}}]}),
         TrainingExample([TokenSpan(PaddingTokenSpan(2))], [0.5, 2.0])),
        # a span map under an unknown key is skipped: the TokenSpan keeps its padding default
        (TrainingExample, pack({"input_token_spans": [{"PaddingTokenSpan": {"num_tokens": 3}}]}),
         TrainingExample([TokenSpan()], [])),
        (ImageAssetPointerTokenSpan, pack({"format": "Webp", "virtual_height": 3}),
         ImageAssetPointerTokenSpan("", image_format("Webp"), 0, 0, 0, None, 3)),
    ]
    for cls, data, expected in ok:
        assert cls.wkz_unpickle_from_bytes(data) == expected
    bad = [
        (DmelTokenSpan, pack({"dmel": b"\xff\xff", "target_audio_token": 1}, use_bin_type=True),
         "failed to deserialize tensor: "),
        (DmelTokenSpan, pack({"dmel": "text"}), None),
        (ImageAssetPointerTokenSpan, pack({"format": "Gif"}), "unknown variant `Gif`"),
        (PaddingTokenSpan, pack({"num_tokens": 2 ** 32}), None),
        (TokenSpan, pack({"span": "PaddingTokenSpan"}), None),
        (TrainingExample, pack({"input_token_spans": [5]}), "invalid type: integer `5`, expected struct TokenSpan"),
    ]
    for cls, data, prefix in bad:
        with pytest.raises(ValueError) as info:
            cls.wkz_unpickle_from_bytes(data)
        if prefix:
            assert str(info.value).startswith(prefix)
    dmel = DmelTokenSpan(dmel_tensor(), 1)
    with pytest.raises(ValueError, match="^failed to deserialize tensor: "):
        dmel.__setstate__('{"dmel":[255,255],"target_audio_token":1}')
    assert dmel == DmelTokenSpan(dmel_tensor(), 1)


def test_setstate_is_all_or_nothing():
    img = ImageAssetPointerTokenSpan("old", image_format("Png"), 1, 2, 3)
    state = json.loads(ImageAssetPointerTokenSpan("new", image_format("Webp"), 1, 2, 3).__getstate__())
    state["width"] = -1
    assert_refused_unchanged(img, state)
    assert img == ImageAssetPointerTokenSpan("old", image_format("Png"), 1, 2, 3)

    example = TrainingExample([TokenSpan(PaddingTokenSpan(1))], [1.0])
    assert_refused_unchanged(example, '{"input_token_spans":[],"per_token_loss_weight_unshifted":["x"]}')
    assert example == TrainingExample([TokenSpan(PaddingTokenSpan(1))], [1.0])

    p = PaddingTokenSpan(1)
    assert_refused_unchanged(p, '{"num_tokens": 2, "x": 1}', 'Expected keys ["num_tokens"], got ["num_tokens", "x"]')
    assert p.num_tokens == 1


# ---- TrainingExample ----------------------------------------------------------

def test_training_example_equality_and_loose_weight_counts():
    spans = [TokenSpan(EncodedTextTokenSpan([1, 2, 3]))]
    nan = float("nan")
    a, b = TrainingExample(spans, [nan]), TrainingExample(spans, [nan])
    assert not (a == b) and a != b
    assert a != a.copy()
    assert TrainingExample(spans, [0.0]) == TrainingExample(spans, [-0.0])
    # fewer weights than tokens, and more: built, compared, copied, pickled and shown as given
    for weights in ([1.0], [1.0] * 5, []):
        short = TrainingExample(spans, weights)
        assert short == short.copy() == pickle.loads(pickle.dumps(short))
        assert short.per_token_loss_weight_unshifted == weights
        restored = TrainingExample.default()
        restored.__setstate__(short.__getstate__())
        assert restored == short
        assert repr(short).startswith("TrainingExample { input_token_spans: [TokenSpan")


# A model run of weights 0.5 then 2 forms one action. The Kimi renderers scale
# the default weights by the run's first message, GptOss gives every token the
# largest weight of the model group, and the DeepSeek renderers keep the default
# weights, a weight only deciding whether a message is trained.
@pytest.mark.parametrize("name,weight", [
    ("KimiK2", 0.5), ("KimiK25", 0.5), ("GptOss", 2.0), ("DeepSeekV3", 1.0), ("DeepSeekR1", 1.0),
    ("DeepSeekV31", 1.0), ("DeepSeekV4", 1.0), ("DeepSeekV41", 1.0)])
def test_training_example_weights_of_a_two_message_action(name, weight):
    def model(text, loss_weight):
        metadata = chat.MessageMetadata(training_metadata=chat.TrainingMetadata(loss_weight, False))
        return chat.Message(chat.Text(text), chat.Author(chat.AuthorKind.Model), message_metadata=metadata)

    renderer = getattr(renderers, name)()
    question = [chat.Message(chat.Text("q"), chat.Author(chat.AuthorKind.User))]
    (example,) = renderer.render_for_sft(question + [model("a", 0.5), model("b", 2.0)])
    prompt, _ = renderer.render_for_completion(question)
    start = sum(span.span.token_count() for span in prompt)
    weights = example.per_token_loss_weight_unshifted
    assert len(weights) > start + 2
    assert set(weights[:start]) == {0.0} and set(weights[start:]) == {weight}


# ---- dmel tensors ---------------------------------------------------------------

def test_dmel_carries_a_torch_tensor():
    source = dmel_tensor(3)
    span = DmelTokenSpan(source, 200023)
    assert span.token_count() == 3 and len(span) == 3
    read = span.dmel
    assert isinstance(read, torch.Tensor) and read.dtype == torch.uint8 and read.shape == (3, 4)
    assert torch.equal(read, source) and read is not span.dmel
    read[0, 0] = 99
    source[0, 1] = 99
    assert torch.equal(span.dmel, dmel_tensor(3))
    args = span.__getnewargs__()
    assert torch.equal(args[0], dmel_tensor(3)) and args[1] == 200023

    for dtype in (torch.int8, torch.int32, torch.int64):
        typed = DmelTokenSpan(dmel_tensor(2, dtype), 1)
        assert typed.dmel.dtype == dtype and len(typed) == 2
        if dtype != torch.int8:
            assert pickle.loads(pickle.dumps(typed)) == typed
    from_numpy = DmelTokenSpan(np.arange(8, dtype=np.int64).reshape(2, 4), 1)
    assert from_numpy == DmelTokenSpan(torch.arange(8, dtype=torch.int64).reshape(2, 4), 1)
    assert DmelTokenSpan(dmel_tensor(), 1) == DmelTokenSpan(dmel_tensor(), 1)
    assert DmelTokenSpan(dmel_tensor(), 1) != DmelTokenSpan(dmel_tensor(), 2)
    assert DmelTokenSpan(dmel_tensor(3), 1) != DmelTokenSpan(dmel_tensor(2), 1)
    assert DmelTokenSpan(dmel_tensor(), 1) != DmelTokenSpan(dmel_tensor(dtype=torch.int8), 1)

    span.dmel = dmel_tensor(5)
    assert len(span) == 5
    assert span.copy(dmel=np.zeros((1, 4), dtype=np.uint8)).token_count() == 1

    state = json.loads(span.__getstate__())
    assert list(state) == ["dmel", "target_audio_token"] and state["target_audio_token"] == 200023
    _, (data,) = span.__reduce__()
    assert msgpack.unpackb(data)["dmel"] == bytes(state["dmel"])
    assert pickle.loads(pickle.dumps(span)) == span


def test_tensor_without_container_code_fails_to_serialize(capfd):
    # int8 crosses to Python but has no tensor container code
    span = DmelTokenSpan(dmel_tensor(2, torch.int8), 1)
    example = TrainingExample([TokenSpan(span)], [1.0, 1.0])
    for obj in (span, TokenSpan(span), example):
        with pytest.raises(ValueError, match="^failed to serialize tensor: INVALID_ARGUMENT: "):
            obj.__reduce__()
        capfd.readouterr()
        with pytest.raises(ValueError, match="^failed to serialize tensor: ") as info:
            obj.__getstate__()
        assert capfd.readouterr().err == "Serialization error: %s\n" % info.value
    assert "ConcurrentTensor" in repr(example)


def test_default_dmel_reads_as_a_float32_zero():
    span = DmelTokenSpan.default()
    # A span unpickled without its dmel takes the same default tensor.
    without_dmel = DmelTokenSpan.wkz_unpickle_from_bytes(b"\x80")
    assert without_dmel == span and span.token_count() == 0
    for holder in (span, without_dmel, pickle.loads(pickle.dumps(span)), TokenSpan(span).span):
        tensor = holder.dmel
        assert isinstance(tensor, torch.Tensor)
        assert tensor.dtype == torch.float32 and tensor.shape == () and tensor.item() == 0.0
    args = span.__getnewargs__()
    assert torch.equal(args[0], torch.tensor(0.0)) and args[1:] == (0,)
    # The float tensor reads back but is still refused as a dmel.
    with pytest.raises(TypeError, match="integer dtypes.*; got float32"):
        DmelTokenSpan(span.dmel, 0)


# ---- enumeration hashes ------------------------------------------------------------

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data, key=bytes(16)):
    k0, k1 = int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sip_round():
        v[0] = (v[0] + v[1]) & MASK
        v[1] = _rotl(v[1], 13) ^ v[0]
        v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK
        v[3] = _rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & MASK
        v[3] = _rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & MASK
        v[1] = _rotl(v[1], 17) ^ v[2]
        v[2] = _rotl(v[2], 32)

    end = len(data) - len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, end, 8)]
    blocks.append(int.from_bytes(data[end:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        sip_round()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sip_round()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_siphash_oracle_matches_cpython():
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip("this interpreter does not hash with SipHash-1-3")
    inputs = [b"\x00\x00\x00\x00", b"\x02\x00\x00\x00", b"abcdefgh", b"abcdefghijk"]
    code = "import sys; print([hash(x) for x in %r])" % (inputs,)
    env = {"PYTHONHASHSEED": "0"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert eval(out.stdout) == [siphash13(x) for x in inputs]


@pytest.mark.parametrize("enum,count", [("ImageFormat", 3), ("AudioFormat", 5)])
def test_media_format_hashes(enum, count):
    cls = getattr(chat, enum)
    for variant in cls.variants():
        expected = siphash13(variant.value.to_bytes(4, "little"))
        assert hash(variant) == expected
        assert hash(cls.from_id(variant.value)) == expected
        assert hash(variant) != hash(variant.value)
    assert len(cls.variants()) == count
