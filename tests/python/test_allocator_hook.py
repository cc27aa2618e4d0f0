"""The allocator hook inside a Python process. When another module of the
process exports an allocator table before the package loads (here the test
table library, preloaded with RTLD_GLOBAL), the module's hooked blocks (token-id
buffers, the working memory of the gzip vocabulary reader) come from that table
and all go back to it.
"""

import os
import subprocess
import sys

NATIVE = os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native")
TABLE = os.path.join(NATIVE, "libwkz_test_allocator_table.so")

SCRIPT = r"""
import ctypes, gc, sys
table = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import torch
import wkz_renderers
from wkz_renderers import chat, tokenizers, v0

calls, live = table.wkz_test_table_call_count, table.wkz_test_table_live_blocks
live.restype = ctypes.c_long
start_calls, start_live = calls(), live()

def user(text):
    return chat.Message(chat.Text(text), chat.Author(chat.AuthorKind.User))

renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
spans, parser = renderer.render_for_completion([user("hello there " * 50)])
render_calls, render_live = calls() - start_calls, live() - start_live
del spans, parser
gc.collect()
after_render_live = live() - start_live

before_gzip = calls()
tokenizers.DeepSeekV3Tokenizer()
gzip_calls, gzip_live = calls() - before_gzip, live() - start_live
print(render_calls, render_live, after_render_live, gzip_calls, gzip_live)
"""


def test_hooked_blocks_come_from_an_exported_table_and_return_to_it():
    assert os.path.exists(TABLE), TABLE
    result = subprocess.run([sys.executable, "-c", SCRIPT, TABLE], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    render_calls, render_live, after_render_live, gzip_calls, gzip_live = map(int, result.stdout.split())
    # the rendered token ids live in table blocks until the spans are dropped
    assert render_calls > 0 and render_live > 0
    assert after_render_live == 0
    # inflating the gzip vocabulary takes its state and window from the table
    # and releases both
    assert gzip_calls >= 4
    assert gzip_live == 0
