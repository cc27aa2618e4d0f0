"""The allocator hook inside a Python process. When another module of the
process exports an allocator table before the package loads (here the test
table library, preloaded with RTLD_GLOBAL), every block the module makes for
its own data (strings, message content, lists, MessagePack and JSON buffers,
token-id buffers, the gzip reader's working memory) comes from that table and
goes back to it. The table is strict: releasing a block it did not make, or
freeing one of its blocks with the C library, aborts the process, so a block
paired with the wrong allocator anywhere in the workload fails the test.
"""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import wkz_renderers

NATIVE = os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native")
TABLE = os.path.join(NATIVE, "libwkz_test_allocator_table.so")

SCRIPT = r"""
import base64, ctypes, gc, io, json, math, pickle, struct, sys, wave
table = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import torch
import wkz_renderers
from wkz_renderers import chat, tokenizers, v0

table.wkz_test_table_live_blocks.restype = ctypes.c_long
table.wkz_test_table_live_bytes.restype = ctypes.c_long
table.wkz_test_table_bytes_allocated.restype = ctypes.c_ulonglong

def counters():
    return (table.wkz_test_table_call_count(), table.wkz_test_table_bytes_allocated(),
            table.wkz_test_table_live_blocks(), table.wkz_test_table_live_bytes())

results = {}

def measure(name, action):
    calls, allocated, _, _ = counters()
    kept = action()
    after = counters()
    results[name] = {"calls": after[0] - calls, "allocated": after[1] - allocated}
    return kept

USER = chat.Author(chat.AuthorKind.User)
BIG = "x" * 5_000_000
SMALL = ["message number %03d, long enough to leave the inline buffer" % i for i in range(100)]

def wav_uri():
    samples = [int(8000 * math.sin(2 * math.pi * 440 * i / 16000)) for i in range(16000)]
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
    return "data:audio/wav;base64," + base64.b64encode(out.getvalue()).decode()

AUDIO = wav_uri()
renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())

def workload():
    kept = {}
    kept["big"] = big = measure("big_message", lambda: chat.Message(chat.Text(BIG), USER))
    kept["list"] = measure(
        "message_list", lambda: chat.MessageList([chat.Message(chat.Text(t), USER) for t in SMALL]))
    kept["pickle"] = data = measure("pickle", lambda: pickle.dumps(big))
    kept["unpickled"] = measure("unpickle", lambda: pickle.loads(data))
    kept["state"] = state = measure("json_state", lambda: big.__getstate__())
    restored = chat.Message.default()
    measure("json_state_restore", lambda: restored.__setstate__(state))
    kept["restored"] = restored
    kept["render"] = measure(
        "render", lambda: renderer.render_for_completion([chat.Message(chat.Text("hello there " * 50), USER)]))
    # the dmel encoder also hands libtorch cells that libtorch frees itself
    kept["audio"] = measure(
        "audio", lambda: renderer.render_for_completion(
            [chat.Message(chat.AudioPointer(AUDIO, chat.AudioFormat.Wav, 0, 16000), USER)]))
    return kept

# The first round also makes what lives as long as the process (class objects,
# caches); the second one is measured.
workload()
gc.collect()
_, _, start_blocks, start_bytes = counters()
kept = workload()
results["held_blocks"] = table.wkz_test_table_live_blocks() - start_blocks
del kept
gc.collect()
_, _, end_blocks, end_bytes = counters()
results["leaked_blocks"] = end_blocks - start_blocks
results["leaked_bytes"] = end_bytes - start_bytes

# The vocabulary is inflated from the embedded gzip data once and kept for the
# process; a second tokenizer shares it.
before_gzip = table.wkz_test_table_call_count()
tokenizers.DeepSeekV3Tokenizer()
gc.collect()
calls, _, blocks, _ = counters()
tokenizers.DeepSeekV3Tokenizer()
gc.collect()
results["gzip"] = {"calls": calls - before_gzip, "kept_blocks": blocks - end_blocks,
                   "second_calls": table.wkz_test_table_call_count() - calls}
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def workload_results():
    assert os.path.exists(TABLE), TABLE
    result = subprocess.run([sys.executable, "-c", SCRIPT, TABLE], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-4000:]
    return json.loads(result.stdout)


BIG = 5_000_000


@pytest.mark.parametrize(
    "step, least_bytes, least_calls",
    [
        # the text is copied into the message's content
        ("big_message", BIG, 1),
        # one hundred messages of 60-byte texts, and the list's storage
        ("message_list", 100 * 60, 101),
        # the MessagePack buffer, then the text read back out of it
        ("pickle", BIG, 1),
        ("unpickle", BIG, 1),
        # the JSON text, then the text parsed out of it
        ("json_state", BIG, 1),
        ("json_state_restore", BIG, 1),
        ("render", 1, 2),
        ("audio", 1, 2),
    ],
)
def test_module_data_comes_from_the_exported_table(workload_results, step, least_bytes, least_calls):
    got = workload_results[step]
    assert got["allocated"] >= least_bytes, got
    assert got["calls"] >= least_calls, got


def test_every_table_block_goes_back_to_the_table(workload_results):
    # the workload's values held blocks, and dropping them released every one
    assert workload_results["held_blocks"] > 100
    assert workload_results["leaked_blocks"] == 0
    assert workload_results["leaked_bytes"] == 0
    # inflating the gzip vocabulary takes the inflater's state and window and
    # the text from the table, and the vocabulary kept for the process lives
    # there too (the inflater's own release is checked by the C++ tests)
    gzip = workload_results["gzip"]
    assert gzip["calls"] >= 4 and gzip["kept_blocks"] > 1000
    assert gzip["second_calls"] == 0


def dynamic_symbols(path, which):
    """(type letter, demangled name) of each dynamic symbol."""
    out = subprocess.run(["nm", "-D", "-C", which, path], capture_output=True, text=True, check=True).stdout
    rows = [line[17:] if line[0] != " " else line.strip() for line in out.splitlines() if line.strip()]
    return [tuple(row.split(" ", 1)) for row in rows]


ALLOCATION_FUNCTIONS = re.compile(r"^operator (new|delete)\b")  # the global ones; a class's own are its business
# Compiled library code that builds, grows or hands back a std::string (or a
# stream's buffer) would allocate it with the process's operator new, and the
# module would free it with its own. Taking one by const reference only reads it.
STRING_BY_CONST_REF = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&"
STRING_PRODUCERS = re.compile(r"basic_string|stringstream|stringbuf|basic_[io]?stream|locale|error_category|"
                              r"filesystem|getline")


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_module_keeps_its_operator_new_to_itself():
    path = wkz_renderers._wkz_renderers.__file__
    exported = dynamic_symbols(path, "--defined-only")
    imported = [name for _, name in dynamic_symbols(path, "--undefined-only")]
    # the only function offered to the process is the module's init
    assert [name for kind, name in exported if kind in "TtWwi"] == ["PyInit__wkz_renderers"]
    # and no new or delete is taken from it: each one binds to the module's own
    assert [name for name in imported if ALLOCATION_FUNCTIONS.search(name)] == []
    library = [name.split("@")[0] for name in imported if "@GLIBCXX" in name]
    assert library, "expected some libstdc++ imports"
    assert [name for name in library if STRING_PRODUCERS.search(name.replace(STRING_BY_CONST_REF, ""))] == []
