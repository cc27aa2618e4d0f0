"""The start of the module's registration table: the chat step, OpenAIMessage,
the token-span step and the parse-error step, each class with its public
module, text signature and docstring; then the chat classes' flags."""

import importlib
import weakref

import pytest

import wkz_renderers.chat as chat
from wkz_renderers import _wkz_renderers

CHAT = "wkz_renderers.chat"
PARSE_ERRORS = "wkz_renderers.parse_errors"

# (name, __module__, __text_signature__, __doc__), in registration order. A
# docstring of "" is a stored signature with no body; None for both: nothing stored.
REGISTRATION_START = [
    # the chat step
    ("Text", CHAT, "(text)", ""),
    ("ImagePointer", CHAT, "(location, format, width, height, override_width=None, override_height=None)", ""),
    ("ModelEndSampling", CHAT, "()", ""),
    ("Thinking", CHAT, "(text)", ""),
    ("ThinkingEffort", CHAT, "(millieffort)", ""),
    ("Author", CHAT, "(kind, name=None)", ""),
    ("ToolArg", CHAT, "(name, value)", ""),
    ("ToolMetadata", CHAT, "(name, value)", ""),
    ("StructuredToolCall", CHAT, "(name, args=..., metadata=..., tool_call_id=None)", ""),
    ("InvokeTool", CHAT, "(content)", ""),
    ("ToolError", CHAT, "(text)", ""),
    ("ToolSpecJson", CHAT, "(type_name, name, description, parameters)", ""),
    ("ToolDeclareJson", CHAT, "(tool_specs)", ""),
    ("Message", CHAT, "(content, author, channel=..., channel_enum=None, message_metadata=None)", ""),
    ("MessageMetadata", CHAT,
     "(product_metadata=None, training_metadata=None, tool_call_id=None, tool_call_duration_seconds=None)", ""),
    ("MessageMetadataProduct", CHAT, "(message_id=None)", ""),
    ("TrainingMetadata", CHAT, "(weight, is_synthetic)", ""),
    ("MessageList", CHAT, "(messages)", ""),
    ("StreamingMessageHeader", CHAT, "(author, channel=None)", ""),
    ("StreamingContent", CHAT, "(content_index, content=...)", ""),
    ("ParseUpdate", CHAT, "(update=...)", ""),
    ("AuthorKind", CHAT, None, None),
    ("MessageChannel", CHAT, None, None),
    # the OpenAI message class
    ("OpenAIMessage", CHAT, "(*, author, content, channel=None, tool_call_id=None, tool_name=None)",
     "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/korvel_cookbook\n"
     "edge; use `Message`/`MessageList` for rendering, storage, and the wkz-v0\n"
     "renderer/parser."),
    # the token-span step
    ("AudioPointer", CHAT, "(location, format, num_frames, sample_rate)", ""),
    ("EncodedTextTokenSpan", CHAT, "(tokens)", ""),
    ("PaddingTokenSpan", CHAT, "(num_tokens)", ""),
    ("DmelTokenSpan", CHAT, "(dmel, target_audio_token)", ""),
    ("ImageAssetPointerTokenSpan", CHAT,
     "(location, format, width, height, num_tokens, virtual_width=None, virtual_height=None)", ""),
    ("TokenSpan", CHAT, "(span=...)", ""),
    ("TrainingExample", CHAT, "(input_token_spans, per_token_loss_weight_unshifted)", ""),
    ("ImageFormat", CHAT, None, None),
    ("AudioFormat", CHAT, None, None),
    # the parse-error step
    ("ParseErrorKind", PARSE_ERRORS, None, "Base class for parse error kinds (empty marker)."),
    ("StructureParseError", PARSE_ERRORS, None,
     "Base class for structure errors - token stream structure is broken."),
    ("MissingMessageHeaderError", PARSE_ERRORS, None, "Content token received without a message header."),
    ("UnterminatedStructureError", PARSE_ERRORS, None,
     "Stream ended mid-message without <|end_message|>.\n"
     "This is a user-facing error indicating the model output was truncated."),
    ("InternalStateError", PARSE_ERRORS, None,
     "Internal parser state missing expected data (audio span, header, UTF-8).\n"
     "This indicates a programming error or edge case, not a model output problem."),
    ("InvalidTokenInDuplexFrameError", PARSE_ERRORS, None,
     "Message-level token found inside duplex frame.\n"
     "This typically means a model dropped the <|message_model|> header and output\n"
     "bare text followed by a special token like <|content_model_end_sampling|>."),
    ("DuplexFrameTooLongError", PARSE_ERRORS, None, "Duplex frame exceeded maximum token limit without completing."),
    ("ContentParseError", PARSE_ERRORS, None,
     "Base class for content errors - message envelope valid, content parsing failed."),
    ("UnterminatedContentError", PARSE_ERRORS, None, None),
    ("JsonSyntaxError", PARSE_ERRORS, None, "JSON syntax error (invalid JSON structure)."),
    ("JsonIncompleteError", PARSE_ERRORS, None, "JSON incomplete error (EOF while parsing)."),
    ("ToolSchemaMissingFieldError", PARSE_ERRORS, None, "Tool schema missing field error."),
    ("ToolSchemaWrongTypeError", PARSE_ERRORS, None, "Tool schema wrong type error."),
    ("ToolSchemaInvalidValueError", PARSE_ERRORS, None, None),
    ("Utf8ContentError", PARSE_ERRORS, None, "UTF-8 decoding error in text-like content."),
    ("InvalidXmlError", PARSE_ERRORS, None, "Invalid XML structure (vxml parser)."),
    ("UnknownContentTypeError", PARSE_ERRORS, None, "Unknown content type tag (vxml parser)."),
    ("UnknownSelfClosingTagError", PARSE_ERRORS, None, "Unknown self-closing tag (vxml parser)."),
    ("EmptyResponseError", PARSE_ERRORS, None, None),
    ("OtherParseError", PARSE_ERRORS, None, "Parse error that doesn't fit framing or content categories."),
]
CHAT_STEP = REGISTRATION_START[:23]


def test_registration_table_starts_with_chat_spans_and_parse_errors():
    names = [row[0] for row in REGISTRATION_START]
    assert len(names) == 53
    assert list(_wkz_renderers.__all__[:53]) == names
    assert all(_wkz_renderers.__all__.count(name) == 1 for name in names)
    # Each public module re-exports its classes in registration order.
    for module in (CHAT, PARSE_ERRORS):
        assert importlib.import_module(module).__all__ == [row[0] for row in REGISTRATION_START if row[1] == module]


@pytest.mark.parametrize("name,module,signature,doc", REGISTRATION_START, ids=[row[0] for row in REGISTRATION_START])
def test_registered_class_record(name, module, signature, doc):
    cls = getattr(_wkz_renderers, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == module
    assert getattr(importlib.import_module(module), name) is cls
    assert cls.__doc__ == doc
    assert getattr(cls, "__text_signature__", None) == signature


@pytest.mark.parametrize("name", [row[0] for row in CHAT_STEP])
def test_chat_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(chat, name),), {})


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


@pytest.mark.parametrize("name", [row[0] for row in CHAT_STEP if row[2] is not None])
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
