"""Every exception a docstring of the module names is the one the module raises.

Each documented error is triggered by a case below and its class checked; the
coverage test fails when a docstring names an exception that no case triggers
on a member carrying that text, when a member whose docstring names an
exception has no case, or when a case raises a class its member's docstring
does not name."""

import builtins
import functools
import inspect
import re

import numpy as np
import pytest
import torch

from state_checks import assert_refused_unchanged
from wkz_renderers import _wkz_renderers, chat, renderers, tokenizers, v0

EXCEPTION_NAME = re.compile(r"\b[A-Z]\w*(?:Error|Exception)\b")


def is_exception_name(name):
    value = getattr(builtins, name, None) or getattr(_wkz_renderers, name, None)
    return isinstance(value, type) and issubclass(value, BaseException)


def module_docstrings():
    """(qualified name, docstring) of every class, member and function of the module."""
    for name in _wkz_renderers.__all__:
        value = getattr(_wkz_renderers, name)
        yield name, value.__doc__ or ""
        if not isinstance(value, type):
            continue
        for member, descriptor in vars(value).items():
            if member in ("__doc__", "__module__") or isinstance(descriptor, value):
                continue
            if isinstance(descriptor, (staticmethod, classmethod)):
                descriptor = descriptor.__func__
            yield f"{name}.{member}", getattr(descriptor, "__doc__", None) or ""


def documented_errors():
    """Qualified member -> (docstring, the exception names it mentions)."""
    found = {}
    for member, doc in module_docstrings():
        names = {n for n in EXCEPTION_NAME.findall(doc) if is_exception_name(n)}
        if names:
            found[member] = (doc, names)
    return found


USER = chat.Author(chat.AuthorKind.User)
MODEL = chat.Author(chat.AuthorKind.Model)
HELLO = [chat.Message(chat.Text("hi"), USER)]
IMAGE = chat.ImagePointer("x.png", chat.ImageFormat.Png, 10, 10)
AUDIO = chat.AudioPointer("x.wav", chat.AudioFormat.Wav, 10, 16000)


@functools.cache
def renderer(name):
    if name == "v0":
        return v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    return getattr(renderers, name)()


RENDERERS = [n for n in renderers.__all__ if hasattr(getattr(renderers, n), "render_for_sft")] + ["v0"]
TOKENIZERS = [n for n in tokenizers.__all__ if n != "Tokenizer"]


@functools.cache
def tokenizer(name):
    return getattr(tokenizers, name)()


def lone_byte_id(tokenizer):
    """An id whose bytes are not UTF-8 on their own, as Python's decoder says."""
    for token_id in range(4096):
        try:
            tokenizer.decode_bytes([token_id]).decode("utf-8")
        except UnicodeDecodeError:
            return token_id
    raise AssertionError("no lone-byte token among the first ids")


def record_classes():
    classes = [getattr(_wkz_renderers, n) for n in _wkz_renderers.__all__]
    return [c for c in classes if isinstance(c, type) and "wkz_unpickle_from_bytes" in vars(c)]


def sample(cls):
    # InvokeTool's default (an unnamed structured call) is refused by its own checks.
    return chat.InvokeTool(chat.StructuredToolCall("f")) if cls is chat.InvokeTool else cls.default()


# A copy with one field set to a value the field cannot take. Where the
# constructor takes the same parameters as `copy`, it refuses the value too.
COPY_VALUES = [
    # The first field given an object of no accepted type, for every class
    # (Message reads any object as content and refuses it with ValueError).
    *[(cls, None, object(), TypeError) for cls in record_classes() if cls is not chat.Message],
    (chat.Message, "author", object(), TypeError),
    (chat.ImagePointer, "width", -1, OverflowError),
    (chat.ThinkingEffort, "millieffort", 2**70, OverflowError),
    (chat.MessageMetadataProduct, "message_id", -1, OverflowError),
    (chat.PaddingTokenSpan, "num_tokens", 2**64, OverflowError),
    (chat.StreamingContent, "content_index", -1, OverflowError),
    (chat.Message, "content", 5, ValueError),
    (chat.InvokeTool, "name", "", ValueError),
]


def copy_fields(cls):
    return [p for p in inspect.signature(cls.copy).parameters if p != "self"]


def check_copy(cls, field, value, exception):
    obj = sample(cls)
    with pytest.raises(exception):
        obj.copy(**{field: value})
    parameters = list(inspect.signature(cls).parameters)
    if parameters == copy_fields(cls):
        arguments = dict(zip(parameters, obj.__getnewargs__()), **{field: value})
        with pytest.raises(exception):
            cls(**arguments)


def check_setstate(cls, state):
    assert_refused_unchanged(sample(cls), state)


def check_parse_failure(name, parse):
    r = renderer(name)
    stop = r.stop()[:1]  # the end of a turn with nothing in it
    _, parser = r.render_for_completion(HELLO)
    with pytest.raises(ValueError) as info:
        parse(parser, stop)
    assert info.value.sampled_tokens == stop
    assert info.value.kind is not None


def check_messages_argument(name, method, messages):
    with pytest.raises(ValueError) as info:
        getattr(renderer(name), method)(messages)
    assert info.value.__notes__ == ["while processing 'messages'"]


def cases():
    """(documented member, exception, case id, trigger)."""
    out = []
    for cls in record_classes():
        name = cls.__name__
        if copy_fields(cls):
            for target, field, value, exception in COPY_VALUES:
                if target is cls:
                    field = field or copy_fields(cls)[0]
                    out.append((f"{name}.copy", exception, f"{name}.copy({field}={value!r:.12})",
                                functools.partial(check_copy, cls, field, value, exception)))
        pickled = sample(cls).__reduce__()[1][0]
        for value, exception in [("text", TypeError), (bytearray(pickled), TypeError),
                                 (b"", ValueError), (b"\xc1", ValueError)]:
            out.append((f"{name}.wkz_unpickle_from_bytes", exception, f"{name}.unpickle({value!r:.16})",
                        functools.partial(raises, exception, cls.wkz_unpickle_from_bytes, value)))
        for state in ["[]", "{", '{"no such field": 1}']:
            out.append((f"{name}.__setstate__", ValueError, f"{name}.__setstate__({state})",
                        functools.partial(check_setstate, cls, state)))
    # A field that does not decode after others that did: nothing is kept.
    out.append(("Author.__setstate__", ValueError, "Author.__setstate__(bad name)",
                lambda: assert_refused_unchanged(chat.Author(chat.AuthorKind.Tool, "x"), {"kind": "Model", "name": 5})))
    out.append(("ImagePointer.__setstate__", ValueError, "ImagePointer.__setstate__(bad height)",
                lambda: assert_refused_unchanged(chat.ImagePointer("a", chat.ImageFormat.Png, 3, 4), {
                    "location": "b", "format": "Jpeg", "width": 9, "height": -1,
                    "override_width": None, "override_height": None})))

    for cls in (chat.Message, chat.StreamingContent, chat.ParseUpdate, chat.TokenSpan):
        for value in (5, "text", object()):
            out.append((f"{cls.__name__}.from_py", TypeError, f"{cls.__name__}.from_py({value!r:.12})",
                        functools.partial(raises, TypeError, cls.from_py, value)))
    for value in (5, "text", [1], [chat.Text("x")]):
        out.append(("MessageList.from_messages", ValueError, f"from_messages({value!r:.12})",
                    functools.partial(raises, ValueError, chat.MessageList.from_messages, value)))
    for enum in (chat.AuthorKind, chat.MessageChannel, chat.ImageFormat, chat.AudioFormat):
        out.append((f"{enum.__name__}.from_id", ValueError, f"{enum.__name__}.from_id(99)",
                    functools.partial(raises, ValueError, enum.from_id, 99)))
        out.append((f"{enum.__name__}.from_str", ValueError, f"{enum.__name__}.from_str(nope)",
                    functools.partial(raises, ValueError, enum.from_str, "nope")))

    for name in TOKENIZERS:
        for method in ("decode", "decode_strict", "decode_bytes"):
            out.append((f"Tokenizer.{method}", ValueError, f"{name}.{method}(unknown id)",
                        lambda name=name, method=method: raises(ValueError, getattr(tokenizer(name), method),
                                                                [2**32 - 1])))
            for outside in (-1, 2**32):
                out.append((f"Tokenizer.{method}", OverflowError, f"{name}.{method}([{outside}])",
                            lambda name=name, method=method, outside=outside:
                                raises(OverflowError, getattr(tokenizer(name), method), [7, outside])))
        out.append(("Tokenizer.decode_strict", ValueError, f"{name}.decode_strict(lone byte)",
                    lambda name=name: raises(ValueError, tokenizer(name).decode_strict,
                                             [lone_byte_id(tokenizer(name))])))
        out.append(("Tokenizer.encode_special", ValueError, f"{name}.encode_special(unknown)",
                    lambda name=name: raises(ValueError, tokenizer(name).encode_special, "no_such_special_token")))

    for name in RENDERERS:
        for method in ("render_for_sft", "render_for_completion"):
            for messages in ("text", [1, 2], [chat.Text("x")]):
                out.append((f"_RendererBase.{method}", ValueError, f"{name}.{method}({messages!r:.12})",
                            functools.partial(check_messages_argument, name, method, messages)))
            # Audio as the model's own output: no format renders it.
            unrenderable = [chat.Message(AUDIO, MODEL), chat.Message(chat.ModelEndSampling(), MODEL)]
            out.append((f"_RendererBase.{method}", ValueError, f"{name}.{method}(model audio)",
                        lambda name=name, method=method: raises(ValueError, getattr(renderer(name), method),
                                                                 unrenderable)))
        out.append(("_ParserBase.parse_tokens", ValueError, f"{name}.parse_tokens(stop)",
                    functools.partial(check_parse_failure, name, lambda p, ids: p.parse_tokens(ids))))
        out.append(("_ParserBase.parse", ValueError, f"{name}.parse(stop)",
                    functools.partial(check_parse_failure, name,
                                      lambda p, ids: p.parse([chat.TokenSpan(chat.EncodedTextTokenSpan(ids))]))))
    # The v0 format over a tokenizer that lacks its special tokens.
    for name in ("Qwen3Tokenizer", "GlmTokenizer"):
        out.append(("_RendererBase.stop", ValueError, f"v0 over {name}.stop()",
                    lambda name=name: raises(ValueError, v0.Renderer(tokenizer(name)).stop)))

    for content in (IMAGE, AUDIO):
        conversation = [chat.Message(content, USER), chat.Message(chat.Text("ok"), MODEL)]
        out.append(("Glm53Flash", ValueError, f"Glm53Flash({type(content).__name__})",
                    lambda c=conversation: raises(ValueError, renderer("Glm53Flash").render_for_sft, c)))

    for value in (torch.tensor([1, 2], dtype=torch.int8), torch.zeros(2), np.zeros(2, dtype=np.int16), [1, 2]):
        out.append(("_dmel_to_tensor_container_bytes", TypeError, f"dmel({type(value).__name__} {value.dtype})"
                    if hasattr(value, "dtype") else "dmel(list)",
                    functools.partial(raises, TypeError, _wkz_renderers._dmel_to_tensor_container_bytes, value)))
    return out


def raises(exception, function, *args):
    with pytest.raises(exception):
        function(*args)


CASES = cases()


@pytest.mark.parametrize("member, exception, trigger", [(m, e, t) for m, e, _, t in CASES],
                         ids=[case_id for _, _, case_id, _ in CASES])
def test_documented_error_is_raised(member, exception, trigger):
    trigger()


def test_every_documented_error_has_a_case_and_every_case_is_documented():
    documented = documented_errors()
    # A docstring shared by many members: each exception it names is raised
    # by the case of at least one of them.
    triggered = {}
    for member, exception, _, _ in CASES:
        triggered.setdefault(documented.get(member, ("", set()))[0], set()).add(exception.__name__)
    problems = {
        "raised but not documented": sorted({(m, e.__name__) for m, e, _, _ in CASES
                                             if e.__name__ not in documented.get(m, ("", set()))[1]}),
        "documented member without a case": sorted(set(documented) - {m for m, _, _, _ in CASES}),
        "documented but never raised": sorted((doc[:60], sorted(names - triggered.get(doc, set())))
                                              for doc, names in set((d, frozenset(n)) for d, n in documented.values())
                                              if names - triggered.get(doc, set())),
    }
    assert problems == {key: [] for key in problems}


def test_documented_dtypes_are_written():
    for dtype in (torch.uint8, torch.int32, torch.int64):
        assert _wkz_renderers._dmel_to_tensor_container_bytes(torch.zeros(2, 3, dtype=dtype))
    assert _wkz_renderers._dmel_to_tensor_container_bytes(np.zeros(2, dtype=np.uint8))


def test_glm53_renders_what_flash_refuses():
    conversation = [chat.Message(IMAGE, USER), chat.Message(chat.Text("ok"), MODEL)]
    assert renderer("Glm53").render_for_sft(conversation)
