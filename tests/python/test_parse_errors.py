"""The parse-error kind classes of wkz_renderers.parse_errors.

The class surface is checked on the extension module itself. Instances are made
from native kinds through the test-only module `_wkz_bind_testing`, which holds
its own copies of the same classes (built from the same sources), since only a
failing parse hands them out in the extension module.
"""

import os
import sys

import pytest

import wkz_renderers.parse_errors as pe
from wkz_renderers import _wkz_renderers

sys.path.insert(0, os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native"))
try:
    import _wkz_bind_testing as t
finally:
    sys.path.pop(0)

# name, base, subclassable (module, docstring and registration order are in
# the registration table of test_chat_registration.py)
CLASSES = [
    ("ParseErrorKind", "object", True),
    ("StructureParseError", "ParseErrorKind", True),
    ("MissingMessageHeaderError", "StructureParseError", False),
    ("UnterminatedStructureError", "StructureParseError", False),
    ("InternalStateError", "StructureParseError", False),
    ("InvalidTokenInDuplexFrameError", "StructureParseError", False),
    ("DuplexFrameTooLongError", "StructureParseError", False),
    ("ContentParseError", "ParseErrorKind", True),
    ("UnterminatedContentError", "ContentParseError", False),
    ("JsonSyntaxError", "ContentParseError", False),
    ("JsonIncompleteError", "ContentParseError", False),
    ("ToolSchemaMissingFieldError", "ContentParseError", False),
    ("ToolSchemaWrongTypeError", "ContentParseError", False),
    ("ToolSchemaInvalidValueError", "ContentParseError", False),
    ("Utf8ContentError", "ContentParseError", False),
    ("InvalidXmlError", "ContentParseError", False),
    ("UnknownContentTypeError", "ContentParseError", False),
    ("UnknownSelfClosingTagError", "ContentParseError", False),
    ("EmptyResponseError", "ParseErrorKind", False),
    ("OtherParseError", "ParseErrorKind", False),
]
NAMES = [row[0] for row in CLASSES]


@pytest.mark.parametrize("name, base, subclassable", CLASSES)
def test_class_surface(name, base, subclassable):
    cls = getattr(pe, name)
    assert cls.__bases__[0].__name__ == base and len(cls.__bases__) == 1
    assert not issubclass(cls, BaseException)
    with pytest.raises(TypeError):
        cls()
    if subclassable:
        derived = type("Derived", (cls,), {})
        assert issubclass(derived, pe.ParseErrorKind)
    else:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


# variant, native fields, class, {attribute: value}, metric suffix, repr
KINDS = [
    ("MissingMessageHeader", (0, "<|x|>"), "MissingMessageHeaderError",
     {"got_token": 0, "got_debug": "<|x|>"}, "structure_parse_error/missing_message_header",
     'MissingMessageHeaderError(got_token=0, got_debug="<|x|>")'),
    ("UnterminatedStructure", (), "UnterminatedStructureError",
     {"detail": "stream ended before the message structure was complete"},
     "structure_parse_error/unterminated_structure",
     'UnterminatedStructureError(detail="stream ended before the message structure was complete")'),
    ("InternalState", ('say "hi"\\\n',), "InternalStateError", {"detail": 'say "hi"\\\n'},
     "structure_parse_error/internal_state_error", 'InternalStateError(detail="say \\"hi\\"\\\\\\n")'),
    ("InvalidTokenInDuplexFrame", (2**32 - 1, "<|end|>", "clear"), "InvalidTokenInDuplexFrameError",
     {"got_token": 2**32 - 1, "got_debug": "<|end|>", "entered_via": "clear"},
     "structure_parse_error/invalid_token_in_duplex_frame",
     'InvalidTokenInDuplexFrameError(entered_via "clear", got invalid token 4294967295 ("<|end|>")). '
     "This typically means the model dropped <|message_model|> and output bare text followed by a "
     "message-level token.)"),
    ("DuplexFrameTooLong", (2**64 - 1, 4096, "text"), "DuplexFrameTooLongError",
     {"accumulated_tokens": 2**64 - 1, "max_allowed": 4096, "entered_via": "text"},
     "structure_parse_error/duplex_frame_too_long",
     'DuplexFrameTooLongError(entered_via "text", accumulated 18446744073709551615 tokens, max 4096). '
     "Duplex frame never completed with audio_end."),
    ("UnterminatedContent", (), "UnterminatedContentError",
     {"detail": "stream ended before the message content was complete"}, "content_parse_error/unterminated_content",
     'UnterminatedContentError(detail="stream ended before the message content was complete")'),
    ("JsonSyntax", ("bad, é\t",), "JsonSyntaxError", {"detail": "bad, é\t"}, "content_parse_error/json_syntax",
     'JsonSyntaxError(detail="bad, é\\t")'),
    ("JsonIncomplete", ("eof",), "JsonIncompleteError", {"detail": "eof"}, "content_parse_error/json_incomplete",
     'JsonIncompleteError(detail="eof")'),
    ("ToolSchemaMissingField", ("loc",), "ToolSchemaMissingFieldError", {"field": "loc"},
     "content_parse_error/tool_schema_missing_field", 'ToolSchemaMissingFieldError(field="loc")'),
    ("ToolSchemaWrongType", ("n", "integer"), "ToolSchemaWrongTypeError", {"field": "n", "expected": "integer"},
     "content_parse_error/tool_schema_wrong_type", 'ToolSchemaWrongTypeError(field="n", expected="integer")'),
    ("ToolSchemaInvalidValue", ("name", "structured tool name must not be empty"), "ToolSchemaInvalidValueError",
     {"field": "name", "detail": "structured tool name must not be empty"},
     "content_parse_error/tool_schema_invalid_value", "ContentParseError()"),
    ("Utf8Content", ("bad byte",), "Utf8ContentError", {"detail": "bad byte"}, "content_parse_error/utf8_content",
     'Utf8ContentError(detail="bad byte")'),
    ("InvalidXml", ("<a",), "InvalidXmlError", {"detail": "<a"}, "content_parse_error/invalid_xml",
     'InvalidXmlError(detail="<a")'),
    ("UnknownContentType", ("vid'eo",), "UnknownContentTypeError", {"tag": "vid'eo"},
     "content_parse_error/unknown_content_type", "UnknownContentTypeError(tag=\"vid'eo\")"),
    ("UnknownSelfClosingTag", ("br",), "UnknownSelfClosingTagError", {"tag": "br"},
     "content_parse_error/unknown_self_closing_tag", 'UnknownSelfClosingTagError(tag="br")'),
    ("EmptyResponse", (), "EmptyResponseError", {}, "empty_response_error", "EmptyResponseError()"),
    ("Other", ("free text\n",), "OtherParseError", {"detail": "free text\n"}, "other_parse_error",
     'OtherParseError(detail="free text\\n")'),
]


@pytest.mark.parametrize("variant, fields, name, attributes, suffix, text", KINDS)
def test_kind_objects(variant, fields, name, attributes, suffix, text):
    kind = t.make_kind(variant, fields)
    assert type(kind) is getattr(t, name)
    assert type(kind).__module__ == "wkz_renderers.parse_errors"
    for attribute, value in attributes.items():
        got = getattr(kind, attribute)
        assert got == value and type(got) is type(value)
        with pytest.raises(AttributeError):
            setattr(kind, attribute, value)
    assert kind.metric_suffix == suffix
    with pytest.raises(AttributeError):
        kind.metric_suffix = "x"
    assert repr(kind) == text
    assert isinstance(kind, t.ParseErrorKind)
    family = suffix.split("/")[0]
    assert isinstance(kind, t.StructureParseError) == (family == "structure_parse_error")
    assert isinstance(kind, t.ContentParseError) == (family == "content_parse_error")
    assert not hasattr(kind, "__dict__")
    # identity semantics: no equality or hash of their own
    assert kind != t.make_kind(variant, fields)
    assert hash(kind) == object.__hash__(kind)


METRIC_SUFFIX_DOC = "Suffix naming this kind of failure in metric names (read-only)."
GETTER_DOCS = [
    ("MissingMessageHeaderError", "got_token", "Token that was received"),
    ("MissingMessageHeaderError", "got_debug", "Debug representation of the token"),
    ("InvalidTokenInDuplexFrameError", "got_token", "Token that was received"),
    ("InvalidTokenInDuplexFrameError", "entered_via", 'How duplex was entered: "clear", "break", or "text"'),
    ("DuplexFrameTooLongError", "entered_via", 'How duplex was entered: "clear", "break", or "text"'),
    ("DuplexFrameTooLongError", "accumulated_tokens", "Number of tokens accumulated before limit was hit"),
    ("DuplexFrameTooLongError", "max_allowed", "Maximum tokens allowed in a duplex frame"),
    ("UnterminatedStructureError", "detail", "Detail message"),
    ("InternalStateError", "detail", "Detail message"),
    ("OtherParseError", "detail", "Detail message"),
    ("JsonSyntaxError", "detail", "Detailed error message"),
    ("JsonIncompleteError", "detail", "Detailed error message"),
    ("Utf8ContentError", "detail", "Detailed error message"),
    ("InvalidXmlError", "detail", "Detailed error message"),
    ("UnterminatedContentError", "detail", "What was left unterminated (read-only)."),
    ("ToolSchemaInvalidValueError", "detail", "Why the value is invalid (read-only)."),
    ("ToolSchemaInvalidValueError", "field", "Name of the tool-call field whose value is invalid (read-only)."),
    ("ToolSchemaMissingFieldError", "field", "Field name that is missing"),
    ("ToolSchemaWrongTypeError", "field", "Field name that has wrong type"),
    ("ToolSchemaWrongTypeError", "expected", "Expected type"),
    ("UnknownContentTypeError", "tag", "The unknown content type tag"),
    ("UnknownSelfClosingTagError", "tag", "The unknown self-closing tag"),
    ("StructureParseError", "metric_suffix", METRIC_SUFFIX_DOC),
    ("ContentParseError", "metric_suffix", METRIC_SUFFIX_DOC),
    ("EmptyResponseError", "metric_suffix", METRIC_SUFFIX_DOC),
    ("OtherParseError", "metric_suffix", METRIC_SUFFIX_DOC),
]


@pytest.mark.parametrize("name, attribute, doc", GETTER_DOCS)
def test_getter_docstrings(name, attribute, doc):
    descriptor = getattr(pe, name).__dict__[attribute]
    assert descriptor.__doc__ == doc


def test_base_reprs_and_inherited_members():
    assert repr(pe.ParseErrorKind).startswith("<class 'wkz_renderers.parse_errors.ParseErrorKind'")
    assert "metric_suffix" in pe.StructureParseError.__dict__
    assert "metric_suffix" not in pe.MissingMessageHeaderError.__dict__
    assert "__repr__" not in pe.ToolSchemaInvalidValueError.__dict__
    assert pe.ContentParseError.__repr__ is pe.ToolSchemaInvalidValueError.__repr__
    # a Python subclass of a family class keeps the family's members but cannot be instantiated
    derived = type("Mine", (pe.StructureParseError,), {})
    with pytest.raises(TypeError):
        derived()


def test_reexport_module_keeps_working():
    import importlib

    module = importlib.reload(pe)
    assert module.__all__ == NAMES
    assert module.JsonSyntaxError is _wkz_renderers.JsonSyntaxError
