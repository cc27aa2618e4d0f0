"""BytesLike, through the test-only module `_wkz_bind_testing` (the extension
module never exposes the class): which buffers it takes, the exact refusals,
zero-copy sharing of exact bytes against copying of every other exporter, the
lifetime of the shared memory, and equality. Memory addresses come from numpy,
an independent reader of the buffer protocol.
"""

import array
import gc
import os
import sys

import numpy as np
import pytest

from wkz_renderers import _wkz_renderers

sys.path.insert(0, os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native"))
try:
    import _wkz_bind_testing as t
finally:
    sys.path.pop(0)

B = t.BytesLike
MAKERS = [B, B.from_bytes, lambda v: B(value=v), lambda v: B.from_bytes(value=v)]


def address(buffer):
    return np.frombuffer(buffer, np.uint8).ctypes.data


def test_class_surface():
    assert B.__module__ == "wkz_renderers.chat" and B.__qualname__ == "BytesLike"
    assert B.__text_signature__ == "(value)" and B.__doc__ == ""
    assert B.from_bytes.__text_signature__ == "(value)"
    assert B.from_bytes.__doc__ == "Creates a BytesLike from bytes using zero-copy buffer sharing."
    assert not hasattr(_wkz_renderers, "BytesLike") and "BytesLike" not in _wkz_renderers.__all__
    with pytest.raises(TypeError):
        type("Sub", (B,), {})
    with pytest.raises(TypeError):
        hash(B(b""))


@pytest.mark.parametrize("make", MAKERS)
def test_exact_bytes_are_shared_not_copied(make):
    data = bytes(range(256)) * 4
    held = make(data)
    view = held.to_bytes()
    assert address(view) == address(data)
    assert bytes(view) == data and len(view) == len(data)
    assert memoryview(view).readonly
    # Two exports of one BytesLike share the memory too.
    assert address(held.to_bytes()) == address(view)


def test_shared_memory_outlives_its_holders():
    data = bytes(range(200))
    expected = bytes(data)
    before = sys.getrefcount(data)
    held = B(data)
    assert sys.getrefcount(data) == before + 1  # the kept view holds the bytes object
    view = held.to_bytes()
    del data, held
    gc.collect()
    assert bytes(view) == expected


@pytest.mark.parametrize("exporter", [
    lambda b: bytearray(b),
    lambda b: memoryview(bytearray(b)),
    lambda b: array.array("B", b),
    lambda b: np.frombuffer(bytearray(b), np.uint8),
    lambda b: type("Sub", (bytes,), {})(b),
    lambda b: memoryview(b).cast("c"),
], ids=["bytearray", "memoryview", "array-B", "numpy-uint8", "bytes-subclass", "char-format"])
def test_other_exporters_are_copied(exporter):
    data = b"abcdef"
    source = exporter(data)
    held = B(source)
    assert bytes(held.to_bytes()) == data
    assert address(held.to_bytes()) != address(source)
    if not isinstance(source, bytes) and not memoryview(source).readonly:
        memoryview(source).cast("B")[0] = 0x7A
        assert bytes(held.to_bytes()) == data


@pytest.mark.parametrize("value,error,text", [
    (memoryview(b"abcdef")[::2], ValueError, "Buffer is not C contiguous"),
    (np.arange(12, dtype=np.uint8).reshape(3, 4)[:, ::2], ValueError, "Buffer is not C contiguous"),
    (array.array("i", [1, 2]), BufferError, "buffer contents are not compatible with unsigned bytes"),
    (array.array("b", [1, 2]), BufferError, "buffer contents are not compatible with unsigned bytes"),
    (np.zeros(3, np.uint16), BufferError, "buffer contents are not compatible with unsigned bytes"),
    (np.zeros((2, 3), np.uint8), ValueError, "strides other than 1 not supported, got: [3, 1] "),
    (memoryview(b"abcdef").cast("B", (2, 3)), ValueError, "strides other than 1 not supported, got: [3, 1] "),
    ("abc", TypeError, "a bytes-like object is required, not 'str'"),
    (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
    (5, TypeError, "a bytes-like object is required, not 'int'"),
])
@pytest.mark.parametrize("make", MAKERS)
def test_refused_buffers(make, value, error, text):
    with pytest.raises(error) as info:
        make(value)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'value'"]


def test_binding_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        B()
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'data'"):
        B.from_bytes(data=b"")


def test_equality_compares_bytes_only_with_bytes_like():
    empty = B(b"")
    assert empty == B(bytearray()) and not empty != B(memoryview(b""))
    assert empty != B(b"\x00") and B(b"\x00") != empty
    assert B(b"ab") == B(bytearray(b"ab")) and B(b"ab") != B(b"ba") and B(b"ab") != B(b"abc")
    data = b"xy"
    assert B(data) != data and not B(data) == data
    assert B(data).__eq__(data) is NotImplemented
    assert B(data).__lt__(B(data)) is NotImplemented
    with pytest.raises(TypeError):
        B(data) < B(data)
