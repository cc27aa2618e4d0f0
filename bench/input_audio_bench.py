"""Reading an OpenAI input_audio WAV part: `OpenAIMessage.from_oss_dict`, which
decodes the WAV with the audio decoder to count its frames, against reading
only its header as Python's `wave` module does (strict base64, then
`wave.open`, `getnframes`, `getframerate`), the way such parts were read
before. Both give the same frame count and rate for these files, checked
first; `wave` states a placeholder count for a WAV streamed to a pipe, and
refuses float, extensible and compressed WAVs, which the decoder reads.

Usage: PYTHONPATH=python taskset -c 7 .venv/bin/python bench/input_audio_bench.py

16-bit mono 16 kHz PCM of 1, 10 and 60 s. Process CPU time per part, min and
median of 15 repetitions of a batch.
"""

import base64
import io
import statistics
import time
import wave

import numpy as np
import torch  # noqa: F401  (first: the module attaches to torch's libtorch)

from wkz_renderers import chat

RATE = 16000
REPETITIONS = 15


def wav_part(seconds):
    t = np.arange(seconds * RATE) / RATE
    pcm = np.round(8000 * np.sin(2 * np.pi * 440 * t)).astype("<i2").tobytes()
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(RATE)
        writer.writeframes(pcm)
    data = base64.b64encode(buffer.getvalue()).decode()
    return {"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": data, "format": "wav"}}]}


def ours(message):
    pointer = chat.OpenAIMessage.from_oss_dict(message).content[0]
    return pointer.num_frames, pointer.sample_rate


def header_only(message):
    raw = base64.b64decode(message["content"][0]["input_audio"]["data"], validate=True)
    with wave.open(io.BytesIO(raw), "rb") as reader:
        return reader.getnframes(), reader.getframerate()


def cpu_seconds_per_call(fn, arg):
    calls = 1
    while True:
        start = time.process_time()
        for _ in range(calls):
            fn(arg)
        spent = time.process_time() - start
        if spent > 0.05:
            break
        calls *= 2
    times = []
    for _ in range(REPETITIONS):
        start = time.process_time()
        for _ in range(calls):
            fn(arg)
        times.append((time.process_time() - start) / calls)
    return min(times), statistics.median(times)


def main():
    print("| part | ours ms (min / median) | header only ms (min / median) | ours × faster (header only ms / ours) |")
    print("|---|---|---|---|")
    for seconds in (1, 10, 60):
        message = wav_part(seconds)
        assert ours(message) == header_only(message) == (seconds * RATE, RATE)
        ours_min, ours_median = cpu_seconds_per_call(ours, message)
        peer_min, peer_median = cpu_seconds_per_call(header_only, message)
        print(f"| {seconds} s, 16-bit PCM | {ours_min * 1e3:.2f} / {ours_median * 1e3:.2f} | "
              f"{peer_min * 1e3:.2f} / {peer_median * 1e3:.2f} | {peer_min / ours_min:.3f}x |")


if __name__ == "__main__":
    main()
