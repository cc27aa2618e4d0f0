"""The surface every record class of wkz_renderers.chat shares, checked over
every class from one table (the chat records and the token-span classes):
constructor keywords and defaults, getters that hand out new objects, setters,
copy with Ellipsis, default(), equality only, unhashable, final, pickling
through MessagePack bytes and the JSON state."""

import copy
import json
import pickle
import weakref

import msgpack
import pytest
import torch

import wkz_renderers.chat as c

from state_checks import assert_refused_unchanged

ENUMS = (c.AuthorKind, c.MessageChannel, c.ImageFormat, c.AudioFormat)


def message(text="hi"):
    return c.Message(c.Text(text), c.Author(c.AuthorKind.User))


def dmel_tensor(frames=3):
    return torch.arange(frames * 4, dtype=torch.uint8).reshape(frames, 4)


class Case:
    def __init__(self, cls, kwargs, others, readonly=(), copy_keeps_none=False, copy_params=None, derived=()):
        self.cls = cls
        self.kwargs = kwargs  # constructor keywords of a sample far from the default
        self.others = others  # field -> another value its setter and copy accept
        self.readonly = readonly
        self.copy_keeps_none = copy_keeps_none
        self.copy_params = list(others) if copy_params is None else copy_params
        self.derived = derived  # properties computed from other fields: they change along with them

    def make(self):
        return self.cls(**self.kwargs())

    def __repr__(self):
        return self.cls.__name__


CASES = [
    Case(c.Text, lambda: dict(text="héllo"), {"text": "other"}),
    Case(c.Thinking, lambda: dict(text="why"), {"text": "because"}),
    Case(c.ToolError, lambda: dict(text="boom"), {"text": "bang"}),
    Case(c.ModelEndSampling, lambda: dict(), {}),
    Case(c.Author, lambda: dict(kind=c.AuthorKind.Tool, name="search"), {"kind": c.AuthorKind.System, "name": None}),
    Case(c.MessageMetadata,
         lambda: dict(product_metadata=c.MessageMetadataProduct(7), training_metadata=c.TrainingMetadata(0.5, True),
                      tool_call_id="call-1", tool_call_duration_seconds=1.25),
         {"product_metadata": c.MessageMetadataProduct(8), "training_metadata": None, "tool_call_id": "x",
          "tool_call_duration_seconds": None}),
    Case(c.MessageMetadataProduct, lambda: dict(message_id=2**64 - 1), {"message_id": None}),
    Case(c.TrainingMetadata, lambda: dict(weight=2.5, is_synthetic=True), {"weight": -1.0, "is_synthetic": False}),
    Case(c.ThinkingEffort, lambda: dict(millieffort=4294967295), {"millieffort": 5}),
    Case(c.ToolArg, lambda: dict(name="q", value='"x"'), {"name": "r", "value": "1"}),
    Case(c.ToolMetadata, lambda: dict(name="q", value="v"), {"name": "r", "value": "w"}),
    Case(c.StructuredToolCall,
         lambda: dict(name="f", args=[c.ToolArg("a", "1")], metadata=[c.ToolMetadata("m", "v")], tool_call_id="id"),
         {"name": "g", "args": [], "metadata": [c.ToolMetadata("n", "w")], "tool_call_id": None}),
    Case(c.InvokeTool, lambda: dict(content=c.StructuredToolCall("f", [c.ToolArg("a", "1")], tool_call_id="id")),
         {"metadata": [c.ToolMetadata("m", "v")], "tool_call_id": None, "headerless": True},
         readonly=("name", "args", "text"),
         copy_params=["name", "args", "metadata", "tool_call_id", "headerless"]),
    Case(c.ToolSpecJson, lambda: dict(type_name="function", name="f", description="d", parameters={"type": "object"}),
         {"type_name": "t", "name": "g", "description": "e", "parameters": "{}"}),
    Case(c.ToolDeclareJson, lambda: dict(tool_specs=[c.ToolSpecJson("function", "f", "d", {})]),
         {"tool_specs": []}),
    Case(c.ImagePointer,
         lambda: dict(location="a.png", format=c.ImagePointer.default().format.from_id(1), width=3, height=4,
                      override_width=5, override_height=0),
         {"location": "b", "width": 0, "height": 4294967295, "override_width": None, "override_height": None}),
    Case(c.Message,
         lambda: dict(content=c.Thinking("t"), author=c.Author(c.AuthorKind.Model, "m"), channel="analysis",
                      channel_enum=c.MessageChannel.Analysis, message_metadata=c.MessageMetadata(tool_call_id="x")),
         {"author": c.Author(c.AuthorKind.User), "message_metadata": c.MessageMetadata(tool_call_id="y")},
         readonly=("channel", "channel_enum", "content"), copy_keeps_none=True),
    Case(c.MessageList, lambda: dict(messages=[message("a"), message("b")]), {"messages": [message("z")]}),
    Case(c.StreamingMessageHeader,
         lambda: dict(author=c.Author(c.AuthorKind.Model), channel=c.MessageChannel.Commentary),
         {"author": c.Author(c.AuthorKind.Tool, "t"), "channel": None}),
    Case(c.StreamingContent, lambda: dict(content_index=4294967295, content=c.Thinking("t")), {"content_index": 0},
         readonly=("content",)),
    Case(c.ParseUpdate, lambda: dict(update=message()), {}, readonly=("update",)),
]
CASES.append(Case(c.AudioPointer,
                  lambda: dict(location="a.wav", format=c.AudioFormat.Flac, num_frames=10, sample_rate=16000),
                  {"location": "b", "format": c.AudioFormat.Wav, "num_frames": 0, "sample_rate": 4294967295}))

CASES += [
    Case(c.EncodedTextTokenSpan, lambda: dict(tokens=[7, 8, 9]), {"tokens": [1]}, readonly=("int_tokens",),
         derived=("int_tokens",)),
    Case(c.ImageAssetPointerTokenSpan,
         lambda: dict(location="image", format=c.ImageFormat.Png, width=640, height=480, num_tokens=16,
                      virtual_width=None, virtual_height=320),
         {"location": "j", "format": c.ImageFormat.Webp, "width": 1, "height": 4294967295, "num_tokens": 0,
          "virtual_width": 4, "virtual_height": None}),
    Case(c.DmelTokenSpan, lambda: dict(dmel=dmel_tensor(), target_audio_token=200023),
         {"dmel": dmel_tensor(5), "target_audio_token": 5}),
    Case(c.PaddingTokenSpan, lambda: dict(num_tokens=3), {"num_tokens": 4}),
    Case(c.TokenSpan, lambda: dict(span=c.PaddingTokenSpan(3)), {}, readonly=("span",)),
    Case(c.TrainingExample,
         lambda: dict(input_token_spans=[
             c.TokenSpan(c.EncodedTextTokenSpan([1, 2])), c.TokenSpan(c.PaddingTokenSpan(1)),
             c.TokenSpan(c.DmelTokenSpan(dmel_tensor(2), 5)),
             c.TokenSpan(c.ImageAssetPointerTokenSpan("i", c.ImageFormat.Png, 1, 1, 1))],
             per_token_loss_weight_unshifted=[0.0, 1.0, 0.5]),  # fewer weights than tokens: kept as given
         {"per_token_loss_weight_unshifted": [1.0, 1.0, 1.0], "input_token_spans": []}),
]

cases = pytest.mark.parametrize("case", CASES, ids=repr)


def is_immutable_value(value):
    return value is None or isinstance(value, (str, int, float, bool)) and not isinstance(value, ENUMS)


def fields_of(obj, skip=()):
    return [name for name, value in vars(type(obj)).items()
            if type(value).__name__ == "getset_descriptor" and name not in skip]


def same(a, b):
    """Field equality; a tensor (a dmel field) is equal to a tensor of the same dtype, shape and elements."""
    if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
        return isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor) and a.dtype == b.dtype and torch.equal(a, b)
    return a == b


def field_values(obj, case, leave_out=None):
    return {name: getattr(obj, name) for name in fields_of(obj, case.derived) if name != leave_out}


def same_fields(a, b):
    return a.keys() == b.keys() and all(same(a[name], b[name]) for name in a)


@cases
def test_keyword_and_positional_construction_agree(case):
    kwargs = case.kwargs()
    assert case.cls(**kwargs) == case.cls(*kwargs.values())


@cases
def test_default_is_a_new_object_equal_to_the_class_default(case):
    a, b = case.cls.default(), case.cls.default()
    assert a == b and a is not b
    assert case.make() != a or case.cls is c.ModelEndSampling
    assert case.make().default() == a  # a static method, also reached through an object


@cases
def test_final_without_weak_references_or_attribute_dictionary(case):
    obj = case.make()
    with pytest.raises(TypeError):
        type("Derived", (case.cls,), {})
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


@cases
def test_getters_hand_out_new_objects(case):
    obj = case.make()
    for name in fields_of(obj):
        first, second = getattr(obj, name), getattr(obj, name)
        assert same(first, second)
        if isinstance(first, ENUMS):
            assert first is second  # the shared variant object
        elif not is_immutable_value(first):
            assert first is not second


@cases
def test_setters_replace_one_field_and_refuse_deletion(case):
    obj = case.make()
    for name, value in case.others.items():
        before = field_values(obj, case, leave_out=name)
        setattr(obj, name, value)
        assert same(getattr(obj, name), value)
        assert same_fields(field_values(obj, case, leave_out=name), before)
        with pytest.raises(AttributeError, match="property has no deleter"):
            delattr(obj, name)
    for name in case.readonly:
        with pytest.raises(AttributeError):
            setattr(obj, name, getattr(obj, name))


@cases
def test_copy(case):
    obj = case.make()
    twin = obj.copy()
    assert twin == obj and not (twin != obj) and twin is not obj and type(twin) is case.cls
    keep = None if case.copy_keeps_none else ...
    for name in case.copy_params:
        assert obj.copy(**{name: keep}) == obj
    assert obj.copy(**{name: keep for name in case.copy_params}) == obj
    for name, value in case.others.items():
        if name not in case.copy_params or (value is None and case.copy_keeps_none):
            continue
        changed = obj.copy(**{name: value})
        assert type(changed) is case.cls and same(getattr(changed, name), value)
        assert same_fields(field_values(changed, case, leave_out=name), field_values(obj, case, leave_out=name))
        if not same(getattr(obj, name), value):
            assert changed != obj
    assert obj == case.make()


@cases
def test_equality_only(case):
    obj, twin = case.make(), case.make()
    assert obj == twin and not obj != twin
    for stranger in ("x", object()):
        assert (obj == stranger) is False and (obj != stranger) is True
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(obj, op)(twin) is NotImplemented
    with pytest.raises(TypeError):
        obj < twin
    with pytest.raises(TypeError):
        obj >= twin
    with pytest.raises(TypeError):
        hash(obj)
    for name, value in case.others.items():
        changed = case.make()
        setattr(changed, name, value)
        if not same(getattr(changed, name), getattr(obj, name)):
            assert changed != obj


@cases
def test_pickling_goes_through_the_public_class(case):
    obj = case.make()
    restore, (data,) = obj.__reduce__()
    assert restore == getattr(c, case.cls.__name__).wkz_unpickle_from_bytes
    assert type(data) is bytes
    decoded = msgpack.unpackb(data, raw=False, strict_map_key=False)
    assert isinstance(decoded, dict)
    for restored in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj), copy.copy(obj)):
        assert restored == obj and type(restored) is case.cls
    # Bytes after the first value are ignored.
    for tail in (b"", b"\xc0\xc0", b"\x00\x01"):
        assert case.cls.wkz_unpickle_from_bytes(data + tail) == obj


@cases
def test_unpickle_argument_errors(case):
    data = case.make().__reduce__()[1][0]
    with pytest.raises(TypeError, match="'bytearray' object is not an instance of 'bytes'") as info:
        case.cls.wkz_unpickle_from_bytes(bytearray(data))
    assert info.value.__notes__ == ["while processing 'x'"]
    for bad in ("abc", memoryview(data), None):
        with pytest.raises(TypeError) as info:
            case.cls.wkz_unpickle_from_bytes(bad)
        assert info.value.__notes__ == ["while processing 'x'"]
    with pytest.raises(ValueError):
        case.cls.wkz_unpickle_from_bytes(b"")
    if data != b"\x80":
        with pytest.raises(ValueError):
            case.cls.wkz_unpickle_from_bytes(data[:-1])


@cases
def test_json_state_round_trip(case):
    obj = case.make()
    state = obj.__getstate__()
    assert isinstance(state, str) and isinstance(json.loads(state), dict)
    target = case.cls.default()
    assert target.__setstate__(state) is None
    assert target == obj


@cases
def test_json_state_refusals_leave_the_object_unchanged(case):
    obj = case.make()
    state = json.loads(obj.__getstate__())

    def names(keys):
        return "[" + ", ".join(f'"{key}"' for key in sorted(keys)) + "]"

    refusals = [
        ("[]", "Expected a JSON object"),
        ("[1]", "Expected a JSON object"),
        (json.dumps({**state, "x": 1}), f"Expected keys {names(state)}, got {names([*state, 'x'])}"),
        ("{", None),
    ]
    if state:
        refusals.append(("{}", f"Expected keys {names(state)}, got []"))
    for bad, message in refusals:
        with pytest.raises(ValueError) as info:
            obj.__setstate__(bad)
        if message:
            assert str(info.value) == message
        assert obj == case.make()
    with pytest.raises(TypeError) as info:
        obj.__setstate__(b"{}")
    assert info.value.__notes__ == ["while processing 'state'"]


@cases
def test_repr_names_the_class_and_the_fields_in_order(case):
    obj = case.make()
    text = repr(obj)
    assert text.startswith(case.cls.__name__)
    positions = [text.find(f" {name}: ") for name in fields_of(obj) if f" {name}: " in text]
    assert positions == sorted(positions)


def test_repr_examples():
    assert repr(c.Text("hi")) == 'Text { text: "hi" }'
    assert repr(c.ModelEndSampling()) == "ModelEndSampling"
    assert repr(c.Author(c.AuthorKind.Tool, "search")) == 'Author { kind: Tool, name: Some("search") }'
    assert repr(message()) == (
        'Message { author: Author { kind: User, name: None }, channel: "", channel_enum: None, '
        'message_metadata: None, content: Text(Text { text: "hi" }) }')
    assert repr(c.MessageMetadataProduct(7)) == "MessageMetadataProduct { message_id: Some(7) }"
    assert repr(c.TrainingMetadata(1, False)) == "TrainingMetadata { weight: 1.0, is_synthetic: false }"
    assert repr(c.ThinkingEffort(500)) == "ThinkingEffort { millieffort: 500 }"
    assert repr(c.Text('a"\\\n\t\x00\u200b é')) == 'Text { text: "a\\"\\\\\\n\\t\\0\\u{200b} é" }'


def test_pickled_bytes_of_examples():
    assert c.Text("hi").__reduce__()[1][0] == bytes.fromhex("81a474657874a26869")
    assert c.ModelEndSampling().__reduce__()[1][0] == b"\x80"
    assert c.Text("hi").__getstate__() == '{"text":"hi"}'


def test_getnewargs():
    assert c.Text("hi").__getnewargs__() == ("hi",)
    assert c.ModelEndSampling().__getnewargs__() == ()
    assert c.ParseUpdate().__getnewargs__() == ()
    assert c.StreamingContent(3).__getnewargs__() == (3,)
    assert c.Author(c.AuthorKind.Tool, "x").__getnewargs__() == (c.AuthorKind.Tool, "x")
    m = c.Message(c.Text("a"), c.Author(c.AuthorKind.Model), "ch", c.MessageChannel.Final, c.MessageMetadata())
    assert c.Message(*m.__getnewargs__()) == m
    spec = c.ToolSpecJson("function", "f", "d", {"a": 1})
    assert spec.__getnewargs__() == ("function", "f", "d", '{"a":1}')
    with pytest.raises(TypeError):
        c.ToolSpecJson(*spec.__getnewargs__())


# ---- argument binding and conversion errors -------------------------------------------------

@pytest.mark.parametrize("call,error,text,note", [
    (lambda: c.Text(5), TypeError, "'int' object is not an instance of 'str'", "text"),
    (lambda: c.Text(None), TypeError, "'None' is not an instance of 'str'", "text"),
    (lambda: c.Text(), TypeError, None, None),
    (lambda: c.Text("a", "b"), TypeError, None, None),
    (lambda: c.Text("a", text="b"), TypeError, None, None),
    (lambda: c.Text(texts="b"), TypeError, None, None),
    (lambda: c.Text("a").copy(text=None), TypeError, "'None' is not an instance of 'str'", "text"),
    (lambda: c.Author("user"), TypeError, "'str' object is not an instance of 'AuthorKind'", "kind"),
    (lambda: c.Author(0), TypeError, "'int' object is not an instance of 'AuthorKind'", "kind"),
    (lambda: c.Author(c.AuthorKind.User).copy(kind=None), TypeError, None, "kind"),
    (lambda: c.ThinkingEffort(2**32), OverflowError, None, "millieffort"),
    (lambda: c.ThinkingEffort(-1), OverflowError, None, "millieffort"),
    (lambda: c.ThinkingEffort(1.0), TypeError, None, "millieffort"),
    (lambda: c.MessageMetadataProduct(-1), OverflowError, None, "message_id"),
    (lambda: c.MessageMetadataProduct(2**64), OverflowError, None, "message_id"),
    (lambda: c.TrainingMetadata(1.0, 1), TypeError, "'int' object is not an instance of 'bool'", "is_synthetic"),
    (lambda: c.TrainingMetadata("1", True), TypeError, None, "weight"),
    (lambda: c.StructuredToolCall("f", "ab"), TypeError, "Can't extract `str` to `Vec`", "args"),
    (lambda: c.StructuredToolCall("f", {1}), TypeError, "'set' object is not an instance of 'Sequence'", "args"),
    (lambda: c.StructuredToolCall("f", None), TypeError, "'None' is not an instance of 'Sequence'", "args"),
    (lambda: c.StructuredToolCall("f", [c.ToolMetadata("a", "b")]), TypeError,
     "'ToolMetadata' object is not an instance of 'ToolArg'", "args"),
    (lambda: c.ImagePointer("a", "Png", 1, 1), TypeError, "'str' object is not an instance of 'ImageFormat'", "format"),
    (lambda: c.ImagePointer("a", c.ImagePointer.default().format, -1, 1), OverflowError, None, "width"),
    (lambda: c.MessageList("abc"), TypeError, "Can't extract `str` to `Vec`", "messages"),
    (lambda: c.MessageList([c.Text("a")]), TypeError, "'Text' object is not an instance of 'Message'", "messages"),
    (lambda: c.MessageList(c.MessageList([])), TypeError, "'MessageList' object is not an instance of 'Sequence'",
     "messages"),
])
def test_argument_errors(call, error, text, note):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_setter_conversion_errors_name_the_field_and_change_nothing():
    t = c.TrainingMetadata(1.0, False)
    with pytest.raises(TypeError) as info:
        t.is_synthetic = 1
    assert info.value.__notes__ == ["while processing 'is_synthetic'"]
    assert t == c.TrainingMetadata(1.0, False)
    p = c.ImagePointer("a", c.ImagePointer.default().format, 1, 1, 2, 3)
    p.override_height = None
    assert p.override_height is None
    with pytest.raises(TypeError):
        p.width = None


def test_a_conversion_that_writes_to_the_copied_object_meets_the_borrow():
    e = c.ThinkingEffort(1)

    class Sneaky:
        def __index__(self):
            e.millieffort = 7
            return 3

    with pytest.raises(RuntimeError, match="Already borrowed") as info:
        e.copy(millieffort=Sneaky())
    assert info.value.__notes__ == ["while processing 'millieffort'"]
    assert e.millieffort == 1
    # Reading the object meanwhile is fine: both borrows are shared.
    seen = []

    class Reader:
        def __index__(self):
            seen.append(e == c.ThinkingEffort(1))
            return 3

    assert e.copy(millieffort=Reader()).millieffort == 3 and seen == [True]


def test_a_list_value_is_taken_by_iteration_whatever_its_length_says():
    class Odd:
        def __getitem__(self, i):
            if i < 2:
                return c.ToolArg(str(i), "1")
            raise IndexError

        def __len__(self):
            raise RuntimeError("no length")

    assert [a.name for a in c.StructuredToolCall("f", Odd()).args] == ["0", "1"]
    assert c.StructuredToolCall("f", (c.ToolArg("a", "1"),)).args == [c.ToolArg("a", "1")]


# ---- values -------------------------------------------------------------------------------

def test_float_equality_is_numeric():
    nan = float("nan")
    assert c.TrainingMetadata(nan, False) != c.TrainingMetadata(nan, False)
    t = c.TrainingMetadata(nan, False)
    assert t != t
    assert c.TrainingMetadata(-0.0, True) == c.TrainingMetadata(0.0, True)
    m = c.Message(c.Text("a"), c.Author(c.AuthorKind.User), message_metadata=c.MessageMetadata(
        training_metadata=c.TrainingMetadata(nan, False)))
    assert m != m
    assert pickle.loads(pickle.dumps(t)).weight != pickle.loads(pickle.dumps(t)).weight


def test_distinct_classes_with_one_shape_are_unequal():
    assert c.Text("a") != c.Thinking("a")
    assert c.ToolArg("a", "b") != c.ToolMetadata("a", "b")
    assert c.ModelEndSampling() == c.ModelEndSampling()


def test_nested_records_are_copied_in_and_out():
    p = c.MessageMetadataProduct(5)
    m = c.MessageMetadata(product_metadata=p)
    p.message_id = 6
    assert m.product_metadata.message_id == 5
    m.training_metadata = c.TrainingMetadata(1.0, False)
    m.training_metadata.weight = 2.0
    assert m.training_metadata.weight == 1.0
    msg = message()
    msg.author.name = "x"
    assert msg.author.name is None
    a = c.Author(c.AuthorKind.User)
    msg.author = a
    a.name = "y"
    assert msg.author.name is None


def test_metadata_defaults_and_copy_rules():
    m = c.MessageMetadata()
    assert m == c.MessageMetadata.default()
    assert (m.product_metadata, m.training_metadata, m.tool_call_id, m.tool_call_duration_seconds) == (None,) * 4
    m = c.MessageMetadata(tool_call_id="a", tool_call_duration_seconds=2)
    assert m.tool_call_duration_seconds == 2.0
    assert m.copy(tool_call_id=None).tool_call_id is None
    assert m.copy().tool_call_id == m.copy(tool_call_id=...).tool_call_id == "a"
    assert c.TrainingMetadata(1, False).weight == 1.0
    assert c.TrainingMetadata.default() == c.TrainingMetadata(0.0, False)
    assert c.Author(c.AuthorKind.User, "x").copy(name=None).name is None


def test_json_state_of_non_finite_floats():
    t = c.TrainingMetadata(float("nan"), False)
    assert json.loads(t.__getstate__()) == {"weight": None, "is_synthetic": False}
    m = c.MessageMetadata(tool_call_duration_seconds=float("inf"))
    state = m.__getstate__()
    assert json.loads(state)["tool_call_duration_seconds"] is None
    restored = c.MessageMetadata()
    restored.__setstate__(state)
    assert restored.tool_call_duration_seconds is None


def test_json_state_is_read_whole_or_not_at_all():
    m = c.MessageMetadata(tool_call_id="keep")
    bad = ('{"product_metadata": {"message_id": 3}, "training_metadata": null, "tool_call_id": "new", '
           '"tool_call_duration_seconds": "slow"}')
    with pytest.raises(ValueError):
        m.__setstate__(bad)
    assert m == c.MessageMetadata(tool_call_id="keep")
    a = c.Author(c.AuthorKind.User)
    with pytest.raises(ValueError, match=r'Expected keys \["kind", "name"\], got \["kind"\]'):
        a.__setstate__('{"kind": "Tool"}')
    with pytest.raises(ValueError):
        a.__setstate__('{"kind": "tool", "name": null}')
    a.__setstate__('{"kind": "Tool", "name": null}')
    assert a.kind is c.AuthorKind.Tool


def later_field_cases():
    bob = c.Author(c.AuthorKind.Model, "bob")
    said = c.Message(c.Text("hi"), bob, "ch", c.MessageChannel.Final, c.MessageMetadata(tool_call_id="a"))
    other = c.Message(c.Thinking("t"), c.Author(c.AuthorKind.User, "x"), "zz", c.MessageChannel.Analysis,
                      c.MessageMetadata(c.MessageMetadataProduct(4), c.TrainingMetadata(0.5, True), "b", 2.0))
    structured = c.StructuredToolCall("f", [c.ToolArg("a", "1")], [c.ToolMetadata("m", "v")], "id")
    # (object, another object whose state differs in every field before `field`,
    #  field, its broken value or a function of the other's value, error text)
    return [
        (said, other, "content", {"Bogus": {}},
         "unknown variant `Bogus`, expected one of `Text`, `AudioPointer`, `ImagePointer`, `ModelEndSampling`, "
         "`Thinking`, `ToolError`, `InvokeTool`, `ToolDeclareJson`, `ThinkingEffort`"),
        (said, other, "message_metadata", lambda m: {**m, "tool_call_duration_seconds": "slow"},
         'invalid type: string "slow", expected f64'),
        (c.TrainingMetadata(2.5, True), c.TrainingMetadata(-1.0, False), "is_synthetic", 1,
         "invalid type: integer `1`, expected a boolean"),
        (c.ImagePointer("a", c.ImageFormat.Jpeg, 3, 4, 5, None), c.ImagePointer("b", c.ImageFormat.Webp, 6, 7, 8, 9),
         "override_height", -1, "invalid value: integer `-1`, expected u32"),
        (c.MessageMetadata(c.MessageMetadataProduct(3), None, "id", 1.5),
         c.MessageMetadata(c.MessageMetadataProduct(4), c.TrainingMetadata(0.5, True), "other", 2.5),
         "tool_call_duration_seconds", "x", 'invalid type: string "x", expected f64'),
        (c.InvokeTool("raw"), c.InvokeTool(structured), "headerless", None,
         "invalid type: null, expected a boolean"),
        (c.StreamingContent(3, c.Thinking("t")), c.StreamingContent(4, c.Text("x")), "content", {"Text": 7},
         "invalid type: integer `7`, expected struct Text"),
        (c.MessageList([said]), c.MessageList([other]), "messages", lambda messages: messages + [5],
         "invalid type: integer `5`, expected struct Message"),
    ]


LATER_FIELD_CASES = later_field_cases()


@pytest.mark.parametrize("obj,other,field,bad,message", LATER_FIELD_CASES,
                         ids=[f"{type(case[0]).__name__}.{case[2]}" for case in LATER_FIELD_CASES])
def test_a_later_field_failing_leaves_the_object_unchanged(obj, other, field, bad, message):
    own, state = json.loads(obj.__getstate__()), json.loads(other.__getstate__())
    earlier = list(state)[:list(state).index(field)]
    assert all(state[name] != own[name] for name in earlier) and state[field] != own[field]
    state[field] = bad(state[field]) if callable(bad) else bad
    assert_refused_unchanged(obj, state, message)


def test_model_end_sampling_state():
    m = c.ModelEndSampling()
    assert m.__getstate__() == "{}"
    m.__setstate__("{}")
    with pytest.raises(ValueError, match=r'Expected keys \[\], got \["a"\]'):
        m.__setstate__('{"a": 1}')


def test_unpickle_refuses_str_and_empty_bytes():
    with pytest.raises(TypeError):
        c.Text.wkz_unpickle_from_bytes("hi")
    with pytest.raises(ValueError):
        c.Text.wkz_unpickle_from_bytes(b"")
    # A record may also come as an array of its fields.
    assert c.Author.wkz_unpickle_from_bytes(msgpack.packb(["Tool", "x"])) == c.Author(c.AuthorKind.Tool, "x")
