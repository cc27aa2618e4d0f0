"""Every public method and property of the module's classes, and its function,
carries a docstring of one paragraph; documentation does not disturb the text
signatures that inspect reads."""

import inspect
import pydoc
import re

import torch  # noqa: F401

from wkz_renderers import _wkz_renderers, renderers

# Members the interpreter documents itself.
SLOT_WRAPPERS = ("wrapper_descriptor", "NoneType")


def documented_members():
    for name in _wkz_renderers.__all__:
        value = getattr(_wkz_renderers, name)
        if not isinstance(value, type):
            yield name, value
            continue
        for member, descriptor in value.__dict__.items():
            if member in ("__doc__", "__module__", "__new__", "__weakref__") or isinstance(descriptor, value):
                continue
            if type(descriptor).__name__ in SLOT_WRAPPERS:
                continue
            yield f"{name}.{member}", descriptor.__func__ if isinstance(descriptor, staticmethod) else descriptor


def test_every_member_has_a_one_paragraph_docstring():
    missing = [name for name, member in documented_members() if not (member.__doc__ or "").strip()]
    assert missing == []
    several = [name for name, member in documented_members() if "\n\n" in member.__doc__.strip()]
    # Texts fixed elsewhere with two paragraphs.
    assert set(several) <= {"MessageList.to_oss_messages", "MessageList.from_oss_messages"}


def test_signatures_survive_the_docstrings():
    cases = [
        (renderers.Qwen3.instruct, "(strip_thinking_from_history=True)"),
        (renderers.Qwen3.render_for_sft, "(self, /, messages)"),
        (_wkz_renderers.Text.copy, "(self, /, text=Ellipsis)"),
        (_wkz_renderers.Text.__dict__["default"].__func__, "()"),
        (_wkz_renderers.EncodedTextTokenSpan.__getnewargs__, "(self, /)"),
        (_wkz_renderers._dmel_to_tensor_container_bytes, "(dmel)"),
    ]
    for member, expected in cases:
        assert str(inspect.signature(member)) == expected, member


def test_help_of_a_renderer_documents_every_method():
    text = pydoc.render_doc(renderers.Qwen3, renderer=pydoc.plaintext)
    for method in ("render_for_sft", "render_for_completion", "stop", "instruct", "vision", "disable_thinking",
                   "__reduce__", "tokenizer"):
        # The entry's first line, then its documentation indented below it.
        entry = text[text.index(f"\n |  {method}") + 1:].split("\n")
        assert re.match(r" \|      \S", entry[1]), entry[:2]


def test_every_renderer_class_says_what_it_renders():
    from wkz_renderers import v0

    undocumented = [cls.__name__ for cls in [getattr(renderers, n) for n in renderers.__all__] + [v0.Renderer]
                    if not (cls.__doc__ or "").strip()]
    assert undocumented == []


def test_union_properties_name_every_type_they_return():
    from wkz_renderers import chat

    model = chat.Author(chat.AuthorKind.Model)
    cases = [
        (chat.ParseUpdate, "update", [chat.StreamingMessageHeader(model), chat.StreamingContent(0, chat.Text("a")),
                                      chat.Message(chat.Text("a"), model)]),
        (chat.StreamingContent, "content", [chat.Text("a"), chat.Thinking("a")]),
        (chat.TokenSpan, "span", [chat.EncodedTextTokenSpan([1]), chat.PaddingTokenSpan(1)]),
    ]
    for cls, prop, values in cases:
        doc = getattr(cls, prop).__doc__
        for value in values:
            held = getattr(cls(value) if cls is not chat.StreamingContent else cls(0, value), prop)
            assert re.search(rf"\b{type(held).__name__}\b", doc), (cls.__name__, prop, type(held).__name__)
