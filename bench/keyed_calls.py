"""Conversations for bench/sft_ab.py: one tool call of 120 arguments, every
tenth an object of 60 keys, each key holding {"aK": [1, {"x": LEAF}], "b":
LEAF}, the others short strings. The NFC families check the keys of such
objects at render; these shapes show what that check costs:

- "leaf-escapes": ASCII keys, leaf strings written with \\u escapes (what
  `json.dumps` writes by default for text past ASCII);
- "key-escapes": keys past ASCII, in NFC, written with \\u escapes;
- "raw-keys": the same keys written as they are (UTF-8).

    python bench/keyed_calls.py DIR

writes DIR/<shape>.json, each a `MessageList` JSON state; then, per renderer,

    CORE=6 REPEAT=5 ROUNDS=3 python bench/sft_ab.py Qwen35 DIR/raw-keys.json OLD/python NEW/python
"""
import json
import os
import sys

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

from wkz_renderers import chat

USER, MODEL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model"))
ARGUMENTS, KEYS = 120, 60


def nested_object(key, leaf):
    """An object of KEYS keys (key(j)), each holding a small nested value around `leaf`."""
    return {key(j): {"aK": [1, {"x": leaf}], "b": leaf} for j in range(KEYS)}


SHAPES = {
    "leaf-escapes": (lambda j: f"k{j}", "caf\u00e9 \u00fcber", True),
    "key-escapes": (lambda j: f"cl\u00e9{j}", "leaf", True),
    "raw-keys": (lambda j: f"cl\u00e9{j}", "leaf", False),
}


def conversation(shape):
    key, leaf, ascii_escapes = SHAPES[shape]
    args = []
    for i in range(ARGUMENTS):
        value = nested_object(key, leaf) if i % 10 == 0 else f"value {i}"
        args.append(chat.ToolArg(f"arg{i}", json.dumps(value, ensure_ascii=ascii_escapes)))
    call = chat.StructuredToolCall("f", args, tool_call_id="functions.f:0")
    return chat.MessageList([chat.Message(chat.Text("Call f."), USER), chat.Message(chat.InvokeTool(call), MODEL)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for shape in SHAPES:
        with open(os.path.join(out, f"{shape}.json"), "w", encoding="utf-8") as f:
            f.write(conversation(shape).__getstate__())


if __name__ == "__main__":
    main()
