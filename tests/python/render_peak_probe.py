"""The start of a program, run in a fresh process, that measures the peak
memory of v0.Renderer renders of audio bytes: `PROBE_HEAD` defines `renderer`,
`render(data)` (its outcome: "rendered" or the error's text),
`status_kib(field)` (a /proc/self/status figure) and `reset_peak()`. Used by
the peak-memory tests and the benches of hostile audio, which append their
own loop or use the two below: `peak_rises` (many inputs in one process) and
`measure_render` (one input in a fresh process, with its time)."""

import json
import os
import subprocess
import sys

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


BATCH_PROBE = PROBE_HEAD + """
cases = [sys.stdin.buffer.read(int(line)) for line in iter(sys.stdin.buffer.readline, b"\\n")]
render(cases[0])  # imports librosa and fills the encoder's caches
for data in cases[1:]:
    before = reset_peak()
    text = render(data)
    print(status_kib("VmHWM") - before, text.replace("\\n", " "), flush=True)
"""


def peak_rises(warm, inputs):
    """Renders `warm`, then each of `inputs`, in one fresh process: for each
    input, the rise of the resident peak over its render in KiB and the
    render's outcome."""
    stdin = b"".join(b"%d\n" % len(data) + data for data in [warm, *inputs]) + b"\n"
    probe = subprocess.run([sys.executable, "-c", BATCH_PROBE], input=stdin, capture_output=True)
    assert probe.returncode == 0, probe.stderr.decode()
    lines = probe.stdout.decode().splitlines()
    assert len(lines) == len(inputs), probe.stdout
    return [(int(kib), text) for kib, text in (line.split(" ", 1) for line in lines)]


TIMED_PROBE = PROBE_HEAD + r"""
import json, time

warm, data = (open(path, "rb").read() for path in sys.argv[1:3])
assert render(warm) == "rendered", render(warm)
before = reset_peak()
start = time.perf_counter()
rendered = render(data)
seconds = time.perf_counter() - start
rise = status_kib("VmHWM") - before
print(json.dumps({"rise_mib": rise / 1024, "seconds": seconds, "outcome": rendered}))
"""


def measure_render(pythonpath, warm, path, timeout=600, width=100):
    """The render of the file `path` in a fresh process that imports the
    module from `pythonpath` and has rendered the file `warm` first, as the
    cells of a Markdown row: the peak's rise, the wall time, the outcome (cut
    to `width` characters, without the renderer's prefix)."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    try:
        out = subprocess.run([sys.executable, "-c", TIMED_PROBE, str(warm), str(path)], capture_output=True, text=True,
                             env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"over {timeout} s | | "
    if out.returncode != 0:
        return f"process failed ({out.returncode}) | | {out.stderr.strip()[-120:]}"
    row = json.loads(out.stdout.splitlines()[-1])
    outcome = row["outcome"].removeprefix("Media handler error: Encoding failed: ")[:width]
    return f"+{row['rise_mib']:.0f} MiB | {row['seconds']:.2f} s | {outcome}"


def measured_row(label, size, pythonpaths, warm, path, **options):
    """A Markdown row: `label`, `size` in bytes, then measure_render's cells
    for each build on `pythonpaths` (a None among them is left out)."""
    cells = [measure_render(p, warm, path, **options) for p in pythonpaths if p]
    return f"| {label} | {size:,} B | " + " | ".join(cells) + " |"
