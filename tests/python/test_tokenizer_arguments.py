"""Argument conversion and error texts of every Tokenizer method.

Each row names a call, the exception type, its exact text and the parameter
the note must name. Every row runs against tokenizers of each kind (the o200k
chat tokenizer, a fixed-configuration family, Kimi, DeepSeek): conversion
happens before the tokenizer is reached, so all answer alike.
"""

import array
import gc
import re

import numpy as np
import pytest

import wkz_renderers.tokenizers as tk
from memory_checks import assert_calls_keep_no_memory

KINDS = ["O200kBaseChatTokenizer", "Qwen3Tokenizer", "KimiK25Tokenizer", "DeepSeekV3Tokenizer"]
OUT_OF_RANGE = "out of range integral type conversion attempted"
ID_METHODS = ["decode", "decode_strict", "decode_bytes"]


def not_sequence(type_name):
    return f"'{type_name}' object is not an instance of 'Sequence'"


CONVERSION_ERRORS = [
    # (method, argument, exception, exact text, parameter named by the note)
    *[(m, "ab", TypeError, "Can't extract `str` to `Vec`", "token_ids") for m in ID_METHODS],
    *[(m, 5, TypeError, not_sequence("int"), "token_ids") for m in ID_METHODS],
    ("decode", None, TypeError, "'None' is not an instance of 'Sequence'", "token_ids"),
    ("decode", {1, 2}, TypeError, not_sequence("set"), "token_ids"),
    ("decode", {1: 2}, TypeError, not_sequence("dict"), "token_ids"),
    ("decode", iter([1]), TypeError, not_sequence("list_iterator"), "token_ids"),
    *[(m, [-1], OverflowError, OUT_OF_RANGE, "token_ids") for m in ID_METHODS],
    *[(m, [1, 2**32], OverflowError, OUT_OF_RANGE, "token_ids") for m in ID_METHODS],
    # Beyond the C long range the interpreter's own conversion speaks first.
    ("decode", [2**70], OverflowError, "Python int too large to convert to C long", "token_ids"),
    ("decode", [1.0], TypeError, "'float' object cannot be interpreted as an integer", "token_ids"),
    ("decode_bytes", ["1"], TypeError, "'str' object cannot be interpreted as an integer", "token_ids"),
    ("decode_strict", [None], TypeError, "'NoneType' object cannot be interpreted as an integer", "token_ids"),
    # The first bad item ends the conversion.
    ("decode", [1, 1.0, -1], TypeError, "'float' object cannot be interpreted as an integer", "token_ids"),
    ("decode", [1, -1, 1.0], OverflowError, OUT_OF_RANGE, "token_ids"),
    ("encode_ordinary", b"text", TypeError, "'bytes' object is not an instance of 'str'", "text"),
    ("encode_ordinary", None, TypeError, "'None' is not an instance of 'str'", "text"),
    ("encode_ordinary", 1, TypeError, "'int' object is not an instance of 'str'", "text"),
    ("encode_ordinary", ["a"], TypeError, "'list' object is not an instance of 'str'", "text"),
    ("encode_ordinary", "\ud800", UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed", "text"),
    ("encode_special", b"im_end", TypeError, "'bytes' object is not an instance of 'str'", "name"),
    ("encode_special", 3, TypeError, "'int' object is not an instance of 'str'", "name"),
    ("encode_special", "\udfff", UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udfff' in position 0: surrogates not allowed", "name"),
    *[(m, -1, OverflowError, OUT_OF_RANGE, "token_id") for m in ("decode_special", "is_special_token")],
    *[(m, 2**32, OverflowError, OUT_OF_RANGE, "token_id") for m in ("decode_special", "is_special_token")],
    ("decode_special", 1.5, TypeError, "'float' object cannot be interpreted as an integer", "token_id"),
    ("decode_special", "7", TypeError, "'str' object cannot be interpreted as an integer", "token_id"),
    ("is_special_token", None, TypeError, "'NoneType' object cannot be interpreted as an integer", "token_id"),
    ("is_special_token", [7], TypeError, "'list' object cannot be interpreted as an integer", "token_id"),
]


@pytest.fixture(scope="module", params=KINDS)
def tokenizer(request):
    return getattr(tk, request.param)()


@pytest.mark.parametrize("method, argument, exception, text, parameter", CONVERSION_ERRORS,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(CONVERSION_ERRORS)])
def test_conversion_errors(tokenizer, method, argument, exception, text, parameter):
    with pytest.raises(exception) as info:
        getattr(tokenizer, method)(argument)
    assert type(info.value) is exception
    assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


ARGUMENT_MATCHING_ERRORS = [
    # (method, args, kwargs, exact text)
    ("encode_ordinary", (), {}, "Tokenizer.encode_ordinary() missing 1 required positional argument: 'text'"),
    ("encode_ordinary", ("a", "b"), {}, "Tokenizer.encode_ordinary() takes 1 positional arguments but 2 were given"),
    ("encode_ordinary", (), {"txt": "a"}, "Tokenizer.encode_ordinary() got an unexpected keyword argument 'txt'"),
    ("encode_ordinary", ("a",), {"text": "a"}, "Tokenizer.encode_ordinary() got multiple values for argument 'text'"),
    ("decode", (), {}, "Tokenizer.decode() missing 1 required positional argument: 'token_ids'"),
    ("decode_strict", ([], []), {}, "Tokenizer.decode_strict() takes 1 positional arguments but 2 were given"),
    ("decode_bytes", (), {"ids": []}, "Tokenizer.decode_bytes() got an unexpected keyword argument 'ids'"),
    ("encode_special", (), {}, "Tokenizer.encode_special() missing 1 required positional argument: 'name'"),
    ("decode_special", (), {}, "Tokenizer.decode_special() missing 1 required positional argument: 'token_id'"),
    ("is_special_token", (1, 2), {}, "Tokenizer.is_special_token() takes 1 positional arguments but 2 were given"),
    # A method without parameters is matched by the interpreter, which names
    # the object's own class.
    ("special_tokens", (1,), {}, "{cls}.special_tokens() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("method, args, kwargs, text", ARGUMENT_MATCHING_ERRORS)
def test_argument_matching_errors(tokenizer, method, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        getattr(tokenizer, method)(*args, **kwargs)
    assert str(info.value) == text.format(cls=type(tokenizer).__name__)
    assert not getattr(info.value, "__notes__", None)


def test_accepted_arguments(tokenizer):
    t = tokenizer
    ids = [t.encode_ordinary("ab")[0]] * 2
    expected = t.decode(ids)
    # Any sequence of integers: list, tuple, range, bytes, bytearray, array,
    # a numpy array, numpy integers and bools through the integer protocol.
    for token_ids in (tuple(ids), array.array("I", ids), np.array(ids), [np.int64(i) for i in ids]):
        assert t.decode(token_ids) == expected
    assert t.decode(b"ab") == t.decode(bytearray(b"ab")) == t.decode([97, 98]) == t.decode(range(97, 99))
    assert t.decode([True]) == t.decode([1])
    assert t.decode_bytes(ids) == expected.encode() and t.decode_strict(ids) == expected
    assert t.encode_ordinary(text="ab") == t.encode_ordinary(type("Text", (str,), {})("ab"))
    assert t.decode(token_ids=ids) == expected
    assert t.decode_special(token_id=2**32 - 1) is None and t.is_special_token(2**32 - 1) is False
    name = t.special_tokens()[0]
    assert t.encode_special(name=name) == t.encode_special(name)


TOKENIZER_ERRORS = [
    # (method, argument, exact ValueError text)
    ("decode", [0, 10**9], "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 1000000000"),
    ("decode_strict", [2**32 - 1], "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 4294967295"),
    ("decode_bytes", [4_000_000], "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 4000000"),
    ("encode_special", "no such token", "Special token not found: no such token"),
    ("encode_special", "", "Special token not found: "),
    ("encode_special", " im_end", "Special token not found:  im_end"),
]


@pytest.mark.parametrize("method, argument, text", TOKENIZER_ERRORS)
def test_tokenizer_errors_are_value_errors(tokenizer, method, argument, text):
    with pytest.raises(ValueError) as info:
        getattr(tokenizer, method)(argument)
    assert type(info.value) is ValueError and str(info.value) == text


def test_invalid_utf8_only_fails_strict_decoding(tokenizer):
    t = tokenizer
    ids = t.encode_ordinary("€")  # three bytes; some vocabulary splits it
    lead = next(i for i in range(1024) if t.decode_bytes([i]) == b"\xe2")
    assert t.decode([lead]) == "\ufffd" and t.decode_bytes([lead]) == b"\xe2"
    with pytest.raises(ValueError, match=f"^{re.escape('Invalid UTF-8')}$"):
        t.decode_strict([lead])
    with pytest.raises(ValueError, match="^Invalid UTF-8$"):
        t.decode_strict(ids + [lead])
    assert t.decode(ids + [lead] + ids) == "€\ufffd€"


def test_properties_are_read_only(tokenizer):
    for name in ("all_special_tokens", "eos_token", "bos_token"):
        with pytest.raises(AttributeError):
            setattr(tokenizer, name, "x")
    with pytest.raises(AttributeError):
        tokenizer.anything = 1


def test_id_lists_share_int_objects_that_outlive_every_list(tokenizer):
    """Lists take their ints from one table of objects kept for good, without
    counting references to them: dropping any number of lists must neither
    free an object still in use nor keep any list's memory."""
    text = "Hello world, 中文 1234 " * 50
    first = tokenizer.encode_ordinary(text)
    expected = [int(str(i)) for i in first]  # objects of their own
    probe = first[1]
    del first

    def encode_expected():
        assert tokenizer.encode_ordinary(text) == expected

    assert_calls_keep_no_memory(encode_expected, 500, 4096, "lists were not released")
    again = tokenizer.encode_ordinary(text)
    assert probe == expected[1] and again[1] is probe
    assert all(type(i) is int for i in again)


def test_a_finalizer_that_encodes_while_the_result_list_is_built(tokenizer):
    """Making the result list can run the cyclic collector, and with it a
    finalizer that encodes on the same thread: both calls keep their ids."""
    text, other = "Hello world, 中文 1234 " * 50, "other text 99 " * 70
    expected, expected_other = tokenizer.encode_ordinary(text), tokenizer.encode_ordinary(other)
    inner = []

    class Cycle:
        def __del__(self):
            inner.append(tokenizer.encode_ordinary(other))

    thresholds = gc.get_threshold()
    gc.collect()
    try:
        for _ in range(30):
            cycle = Cycle()
            cycle.me = cycle
            del cycle
            gc.set_threshold(1)
            outer = tokenizer.encode_ordinary(text)
            gc.set_threshold(*thresholds)
            assert outer == expected
    finally:
        gc.set_threshold(*thresholds)
    gc.collect()
    assert len(inner) == 30 and all(ids == expected_other for ids in inner)


def test_a_text_of_more_ids_than_the_kept_buffer_holds_then_a_short_one():
    t = tk.O200kBaseChatTokenizer()
    [one] = t.encode_ordinary("123")
    ids = t.encode_ordinary("123" * 1_600_000)  # 6.4 MB of ids: beyond the 4 MiB a thread keeps
    assert len(ids) == 1_600_000 and ids.count(one) == 1_600_000
    assert t.encode_ordinary("123 ") == [one, t.encode_ordinary(" ")[0]]
