"""The start of a program, run in a fresh process, that measures the peak
memory of v0.Renderer renders of audio bytes: `PROBE_HEAD` defines `renderer`,
`render(data)` (its outcome: "rendered" or the error's text),
`status_kib(field)` (a /proc/self/status figure) and `reset_peak()`. Used by
the peak-memory test and bench/mp4_limits.py, which append their own loop."""

PROBE_HEAD = """
import base64, ctypes, gc, sys
import torch
from wkz_renderers import chat, tokenizers, v0

renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
libc = ctypes.CDLL(None)


def render(data):
    uri = "data:audio/wav;base64," + base64.b64encode(data).decode()
    pointer = chat.AudioPointer(uri, chat.AudioFormat.Wav, 0, 16000)
    try:
        renderer.render_for_completion([chat.Message(pointer, chat.Author(chat.AuthorKind.User))])
        return "rendered"
    except ValueError as error:
        return str(error)


def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def reset_peak():
    # Free memory goes back to the system and the peak is reset to the
    # resident size, so the next peak is its own; gives that size in KiB.
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return status_kib("VmRSS")
"""
