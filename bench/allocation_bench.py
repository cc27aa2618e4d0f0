"""Costs of the allocation-heavy operations: building messages and message
lists, pickling and JSON state round trips, and rendering a conversation.
Every one of them takes its memory from the module's operator new, so this is
the figure to compare when the allocator behind it changes. Run two builds of
the module side by side, pinned to one core and interleaved, e.g.

  for i in 1 2 3; do for tree in /path/a /path/b; do
    PYTHONPATH=$tree/python taskset -c 3 .venv/bin/python bench/allocation_bench.py; done; done

Figures are best-of-N wall times in microseconds per operation.
"""

import pickle
import sys
import time

import torch  # noqa: F401  (the native module attaches to torch's libtorch)

import wkz_renderers
from wkz_renderers import chat, tokenizers, v0

USER, MODEL = (chat.Author(getattr(chat.AuthorKind, k)) for k in ("User", "Model"))
TEXTS = ["turn %d: the model renders every message as a run of special tokens and text, %s" % (i, "ça va " * (i % 7))
         for i in range(200)]


def best(action, repeat=15, number=20):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            action()
        times.append((time.perf_counter() - start) / number)
    return min(times) * 1e6


def main():
    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    messages = [chat.Message(chat.Text(t), USER if i % 2 == 0 else MODEL) for i, t in enumerate(TEXTS)]
    listing = chat.MessageList(messages)
    pickled = pickle.dumps(listing)
    state = listing.__getstate__()
    conversation = messages[:20]
    spans, _ = renderer.render_for_completion(conversation)
    assert spans and pickle.loads(pickled) == listing

    def restore():
        fresh = chat.MessageList([])
        fresh.__setstate__(state)

    rows = [
        ("build 200 messages", lambda: [chat.Message(chat.Text(t), USER) for t in TEXTS]),
        ("MessageList of 200", lambda: chat.MessageList(messages)),
        ("pickle list", lambda: pickle.dumps(listing)),
        ("unpickle list", lambda: pickle.loads(pickled)),
        ("JSON state of list", lambda: listing.__getstate__()),
        ("list from JSON state", restore),
        ("render 20 turns", lambda: renderer.render_for_completion(conversation)),
    ]
    where = wkz_renderers.__file__.rsplit("/python/", 1)[0]
    print(where)
    for name, action in rows:
        print("  %-24s %9.1f us" % (name, best(action)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
