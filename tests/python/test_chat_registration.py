"""The classes of wkz_renderers.chat as the chat start-up step registers them:
order in __all__, module, text signature, docstring, and the class flags."""

import weakref

import pytest

import wkz_renderers.chat as chat
from wkz_renderers import _wkz_renderers

# (name, stored signature, docstring); None: nothing stored.
CHAT_STEP = [
    ("Text", "(text)", ""),
    ("ImagePointer", "(location, format, width, height, override_width=None, override_height=None)", ""),
    ("ModelEndSampling", "()", ""),
    ("Thinking", "(text)", ""),
    ("ThinkingEffort", "(millieffort)", ""),
    ("Author", "(kind, name=None)", ""),
    ("ToolArg", "(name, value)", ""),
    ("ToolMetadata", "(name, value)", ""),
    ("StructuredToolCall", "(name, args=..., metadata=..., tool_call_id=None)", ""),
    ("InvokeTool", "(content)", ""),
    ("ToolError", "(text)", ""),
    ("ToolSpecJson", "(type_name, name, description, parameters)", ""),
    ("ToolDeclareJson", "(tool_specs)", ""),
    ("Message", "(content, author, channel=..., channel_enum=None, message_metadata=None)", ""),
    ("MessageMetadata",
     "(product_metadata=None, training_metadata=None, tool_call_id=None, tool_call_duration_seconds=None)", ""),
    ("MessageMetadataProduct", "(message_id=None)", ""),
    ("TrainingMetadata", "(weight, is_synthetic)", ""),
    ("MessageList", "(messages)", ""),
    ("StreamingMessageHeader", "(author, channel=None)", ""),
    ("StreamingContent", "(content_index, content=...)", ""),
    ("ParseUpdate", "(update=...)", ""),
    ("AuthorKind", None, None),
    ("MessageChannel", None, None),
]


def test_chat_step_adds_the_classes_first_and_in_order():
    names = [name for name, _, _ in CHAT_STEP]
    assert list(_wkz_renderers.__all__[: len(names)]) == names
    assert list(chat.__all__[: len(names)]) == names


@pytest.mark.parametrize("name,signature,doc", CHAT_STEP, ids=[row[0] for row in CHAT_STEP])
def test_class_identity(name, signature, doc):
    cls = getattr(_wkz_renderers, name)
    assert getattr(chat, name) is cls
    assert cls.__module__ == "wkz_renderers.chat"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature
    # Final: no Python subclass.
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", ["BytesLike", "MessageListIterator"])
def test_classes_never_added(name):
    assert not hasattr(_wkz_renderers, name)
    assert name not in _wkz_renderers.__all__


def test_iterator_class_is_reachable_only_as_the_iterator_type():
    it = iter(chat.MessageList([]))
    cls = type(it)
    assert cls.__module__ == "wkz_renderers.chat"
    assert cls.__name__ == "MessageListIterator"
    assert cls.__doc__ == "Iterator for MessageList to support Python iteration protocol."
    assert getattr(cls, "__text_signature__", None) is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", ["AuthorKind", "MessageChannel"])
def test_enumerations_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(chat, name)()


@pytest.mark.parametrize("name", [row[0] for row in CHAT_STEP if row[1] is not None])
def test_record_objects_have_no_dict_weakref_or_gc(name):
    obj = getattr(chat, name).default()
    with pytest.raises(TypeError):
        weakref.ref(obj)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    assert not hasattr(obj, "__dict__")
    import gc
    assert not gc.is_tracked(obj)


@pytest.mark.parametrize(
    "cls,attribute,id_",
    [("MessageChannel", "Final", 2), ("MessageChannel", "ToolArtifact", 4), ("AuthorKind", "Tool", 2)],
)
def test_enumeration_attributes(cls, attribute, id_):
    variant = getattr(getattr(chat, cls), attribute)
    assert variant.value == id_
    assert variant is getattr(chat, cls).from_id(id_)
