"""Audio: the dmel tensor container function.

The container bytes are checked against a writer of the format in plain Python
(little-endian elements, LEB128 varints), independent of the native one.
"""

import struct
import sys
import threading
import time

import numpy as np
import pytest
import torch

import wkz_renderers

dmel_to_bytes = wkz_renderers._dmel_to_tensor_container_bytes

CODES = {np.dtype("int32"): 2, np.dtype("int64"): 3, np.dtype("uint8"): 4}
CONSTANT_TAGS = {np.dtype("int32"): (2, "<i"), np.dtype("int64"): (3, "<q")}


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def container(array):
    array = np.array(array, order="C", copy=True)  # ascontiguousarray would make a 0-d array 1-d
    code = CODES[array.dtype]
    header = bytes([code]) + varint(array.ndim) + b"".join(varint(d) for d in array.shape)
    flat = array.reshape(-1)
    if array.dtype in CONSTANT_TAGS and flat.size >= 2 and (flat == flat[0]).all():
        tag, fmt = CONSTANT_TAGS[array.dtype]
        return b"\xfe" + header + bytes([tag]) + struct.pack(fmt, int(flat[0]))
    return header + array.astype(array.dtype.newbyteorder("<")).tobytes()


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.uint8).reshape(2, 3) + 1,
        np.random.default_rng(0).integers(0, 16, size=(137, 80), dtype=np.uint8),
        np.random.default_rng(1).integers(-(2**31), 2**31, size=(3, 200), dtype=np.int32),
        np.random.default_rng(2).integers(-(2**62), 2**62, size=(5,), dtype=np.int64),
        np.full((4, 80), 7, dtype=np.int32),  # constant form
        np.full((4, 80), 7, dtype=np.uint8),  # uint8 is always dense
        np.full((1,), 9, dtype=np.int64),  # one element: dense
        np.zeros((0, 80), dtype=np.uint8),
        np.array(5, dtype=np.int64),  # zero-dimensional
    ],
    ids=lambda a: f"{a.dtype}{list(a.shape)}",
)
def test_bytes_match_an_independent_writer_from_torch_and_numpy(array):
    expected = container(array)
    assert dmel_to_bytes(torch.from_numpy(array.copy())) == expected
    assert dmel_to_bytes(array) == expected
    assert dmel_to_bytes(dmel=array) == expected


def test_known_bytes_and_element_type_is_part_of_the_format():
    values = [[1, 2, 3], [4, 5, 6]]
    as_uint8 = dmel_to_bytes(torch.tensor(values, dtype=torch.uint8))
    as_int32 = dmel_to_bytes(torch.tensor(values, dtype=torch.int32))
    assert as_uint8 == bytes.fromhex("04 02 02 03 01 02 03 04 05 06")
    assert as_int32 != as_uint8
    assert as_int32[:4] == bytes.fromhex("02 02 02 03")


def test_views_are_written_in_row_major_order():
    t = torch.arange(12, dtype=torch.int32).reshape(3, 4)
    assert dmel_to_bytes(t.t()) == container(t.t().contiguous().numpy())
    assert dmel_to_bytes(t[:, 1::2]) == container(t[:, 1::2].contiguous().numpy())


def test_argument_binding_errors():
    cases = [
        ((), {}, "_dmel_to_tensor_container_bytes() missing 1 required positional argument: 'dmel'"),
        ((torch.zeros(1, dtype=torch.uint8), 1), {}, "_dmel_to_tensor_container_bytes() takes"),
        ((), {"tensor": torch.zeros(1, dtype=torch.uint8)},
         "_dmel_to_tensor_container_bytes() got an unexpected keyword argument 'tensor'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as info:
            dmel_to_bytes(*args, **kwargs)
        assert str(info.value).startswith(text), str(info.value)


def test_extraction_errors_pass_through_without_a_note():
    with pytest.raises(TypeError) as info:
        dmel_to_bytes([1, 2, 3])
    assert str(info.value).startswith("expected a torch.Tensor or numpy.ndarray, got ")
    assert not getattr(info.value, "__notes__", None)


def test_element_types_without_a_container_code_are_type_errors():
    with pytest.raises(TypeError) as info:
        dmel_to_bytes(torch.tensor([1, 2], dtype=torch.int8))
    text = str(info.value)
    assert text.startswith("Unsupported tensor dtype: ")
    assert "Unsupported dtype kind: Int8" in text


def test_text_signature():
    assert dmel_to_bytes.__text_signature__ == "(dmel)"
    assert "_dmel_to_tensor_container_bytes" in wkz_renderers.__all__


def test_other_threads_run_while_a_large_tensor_is_serialised():
    # Random levels never take the constant form, so the writer copies every byte.
    big = torch.randint(0, 16, (96 * 1024 * 1024,), dtype=torch.uint8)
    ticks = []
    stop = threading.Event()
    serialising = threading.Event()

    def ticker():
        while not stop.is_set():
            if serialising.is_set():
                ticks.append(time.perf_counter())
            time.sleep(0)

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        serialising.set()
        start = time.perf_counter()
        out = dmel_to_bytes(big)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    assert len(out) == big.numel() + 1 + len(varint(1)) + len(varint(big.numel()))
    assert any(start <= t <= end for t in ticks)
