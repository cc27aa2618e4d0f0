"""Rendering stays linear in the conversation's length, in every family: the
bytes the module allocates and the most it holds at once, per returned token,
at one size and at eight times that size. A render that redoes earlier work
for every later turn (time in the square of the length) allocates in the
square too, so its bytes per token grow about eightfold; a linear one stays
near 1x. Counted through the test allocator table, which serves every block
of the module and is deterministic, where a timing would wobble on a busy
machine (timings are `bench/scaling.py`'s).

Shapes, as in `bench/scaling.py`: "agentic" (turns of question, thinking,
tool call, tool result, answer), "plain" (question, answer), "agent loop"
(one request, rounds of thinking, tool call and tool result, one answer) and
"agent session" (four such requests one after another, the size being the
rounds of each), an agent loop with a second tool declared halfway, and one
with a system message every quarter of its rounds (reminders, as agent
frameworks inject; DeepSeek V3.1 gathers them ahead of each prompt, so each
ends an example, and a render that redoes the prompts before the last one
grows as above). The
families that return one example per model turn (Qwen, the DeepSeek V3
family) return output in the square of the rounds; per token it stays flat.
"""

import json
import os
import subprocess
import sys

import pytest

NATIVE = os.environ.get("WKZ_BIND_TESTING_DIR") or os.path.join(os.path.dirname(__file__), "native")
TABLE = os.path.join(NATIVE, "libwkz_test_allocator_table.so")
SIZES = (12, 96)
# Growth of a figure per token from the smaller size to the larger one. The
# linear renders read 0.1-1.1x; a quadratic one reads about 8x.
MOST_GROWTH = 2.0
# Renders known to grow faster.
KNOWN_GROWING = set()
# Shapes a family refuses, with its error.
REFUSED = {"GptOss / system reminders": "Harmony takes a system message only as the first message"}

SCRIPT = r"""
import ctypes, gc, json, sys
table = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import torch
from wkz_renderers import chat, tokenizers, v0
from wkz_renderers.renderers import (DeepSeekR1, DeepSeekV3, DeepSeekV4, DeepSeekV31, DeepSeekV41, Glm52, Glm53,
                                     Glm53Flash, GptOss, KimiK2, KimiK25, Nemotron3, Qwen3, Qwen35, Qwen38)

table.wkz_test_table_bytes_allocated.restype = ctypes.c_ulonglong
table.wkz_test_table_live_bytes.restype = ctypes.c_long
table.wkz_test_table_peak_live_bytes.restype = ctypes.c_long

USER, MODEL, SYSTEM = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model", "System"))
TOOL = chat.Author(chat.AuthorKind.Tool, "get_weather")
PARAMETERS = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
DECLARATION = chat.Message(chat.ToolDeclareJson([chat.ToolSpecJson("function", "get_weather", "Weather.", PARAMETERS)]),
                           SYSTEM)

def words(i, n):
    return " ".join(f"word{(i * 7 + k) % 50}" for k in range(n))

def call_and_result(i):
    call_id = f"functions.get_weather:{i}"
    return [chat.Message(chat.InvokeTool(chat.StructuredToolCall(
                "get_weather", [chat.ToolArg("city", json.dumps(f"city {i}"))], tool_call_id=call_id)), MODEL),
            chat.Message(chat.Text(words(i + 2, 16)), TOOL,
                         message_metadata=chat.MessageMetadata(tool_call_id=call_id))]

def agentic(n, declare, think):
    messages = [DECLARATION] if declare else []
    for i in range(n):
        messages.append(chat.Message(chat.Text(f"Weather in city {i}? " + words(i, 12)), USER))
        if think:
            messages.append(chat.Message(chat.Thinking(words(i + 1, 20)), MODEL))
        messages += call_and_result(i) + [chat.Message(chat.Text(words(i + 3, 24)), MODEL)]
    return messages

def plain(n, declare, think):
    messages = []
    for i in range(n):
        messages += [chat.Message(chat.Text(words(i, 12)), USER), chat.Message(chat.Text(words(i + 1, 24)), MODEL)]
    return messages

def agent_loop(n, declare, think):
    messages = [DECLARATION] if declare else []
    messages.append(chat.Message(chat.Text("Plan my trip. " + words(0, 12)), USER))
    for i in range(n):
        if think:
            messages.append(chat.Message(chat.Thinking(words(i + 1, 20)), MODEL))
        messages += call_and_result(i)
    messages.append(chat.Message(chat.Text(words(n, 24)), MODEL))
    return messages

def declared_midway(n, declare, think):
    messages = agent_loop(n, declare, think)
    if declare:
        later = chat.ToolSpecJson("function", "get_time", "Time.", {"type": "object"})
        messages.insert(len(messages) // 2, chat.Message(chat.ToolDeclareJson([later]), USER))
    return messages

def system_reminders(n, declare, think):
    messages = agent_loop(n, declare, think)
    every, per_round = max(1, n // 4), 3 if think else 2
    for i in reversed(range(every, n, every)):
        reminder = chat.Message(chat.Text(f"Reminder {i}: be brief."), SYSTEM)
        messages.insert((2 if declare else 1) + i * per_round, reminder)
    return messages

def agent_session(n, declare, think):
    messages = []
    for request in range(4):
        loop = agent_loop(n, declare, think)
        messages += loop if request == 0 else loop[1:] if declare else loop
    return messages

V3 = {"declare": False, "think": True}
FAMILIES = [("GptOss", GptOss, {}), ("Qwen3", Qwen3, {}), ("Qwen35", Qwen35, {}), ("Qwen38", Qwen38, {}),
            ("Nemotron3", Nemotron3, {}), ("KimiK2", KimiK2, {}), ("KimiK25", KimiK25, {}),
            ("KimiK25 keeps thinking", KimiK25.preserve_thinking_history, {}), ("Glm52", Glm52, {}),
            ("Glm53", Glm53, {}), ("Glm53Flash", Glm53Flash, {}), ("DeepSeekV3", DeepSeekV3, V3),
            ("DeepSeekR1", DeepSeekR1, V3), ("DeepSeekV31", DeepSeekV31, {"declare": False, "think": False}),
            ("DeepSeekV31 thinking", DeepSeekV31.thinking, V3), ("DeepSeekV4", DeepSeekV4, {}),
            ("DeepSeekV41", DeepSeekV41, {}), ("v0", lambda: v0.Renderer(tokenizers.O200kBaseChatTokenizer()), {})]

results = {}
for name, factory, options in FAMILIES:
    options = {"declare": True, "think": True, **options}
    renderer = factory()
    for shape, build in (("agentic", agentic), ("plain", plain), ("agent loop", agent_loop),
                         ("agent session", agent_session), ("tool declared midway", declared_midway),
                         ("system reminders", system_reminders)):
        try:
            renderer.render_for_sft(build(2, **options))  # first-use caches
        except ValueError as error:
            results[f"{name} / {shape}"] = str(error)
            continue
        figures = []
        for n in map(int, sys.argv[2:]):
            messages = build(n, **options)
            gc.collect()
            allocated, live = table.wkz_test_table_bytes_allocated(), table.wkz_test_table_live_bytes()
            table.wkz_test_table_reset_peak()
            examples = renderer.render_for_sft(messages)
            tokens = sum(len(e.per_token_loss_weight_unshifted) for e in examples)
            figures.append({"tokens": tokens,
                            "allocated": (table.wkz_test_table_bytes_allocated() - allocated) / tokens,
                            "peak": (table.wkz_test_table_peak_live_bytes() - live) / tokens})
            del examples
        results[f"{name} / {shape}"] = figures
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def figures():
    assert os.path.exists(TABLE), TABLE
    result = subprocess.run([sys.executable, "-c", SCRIPT, TABLE, *map(str, SIZES)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-4000:]
    return json.loads(result.stdout)


def test_sft_renders_allocate_and_hold_in_proportion_to_their_output(figures):
    assert len(figures) == 18 * 6
    assert {row: error for row, error in figures.items() if isinstance(error, str)} == REFUSED
    grown = {}
    for row, figures_at_sizes in figures.items():
        if row in KNOWN_GROWING or row in REFUSED:
            continue
        small, large = figures_at_sizes
        assert large["tokens"] > small["tokens"] > 0, row
        for what in ("allocated", "peak"):
            growth = large[what] / small[what]
            if growth > MOST_GROWTH:
                grown[f"{row} / {what}"] = round(growth, 2)
    assert grown == {}
