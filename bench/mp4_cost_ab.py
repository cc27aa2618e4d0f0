"""The render time of genuine 10 s M4A files under two builds of the module.

    taskset -c 7 .venv/bin/python bench/mp4_cost_ab.py <package dir A> <package dir B> [ROUNDS]

A package dir holds a built `wkz_renderers` package (python/ of a checkout).
The files are 10 s of a 44.1 kHz stereo tone in AAC that the ffmpeg tool
writes: plain (moov after mdat), faststart, and fragmented per keyframe.
Each round starts a process per build, A and B in turn (the first alternating
from round to round), which renders each file 20 times with a v0.Renderer
after a warm-up render; the table gives each build's best and median over
all rounds of the per-process best, in ms, and B's best / A's best.
"""

import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

WORKER = r"""
import base64, json, sys, time
sys.path.insert(0, sys.argv[1])
import torch
from wkz_renderers import chat, tokenizers, v0

renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
best = {}
for path in sys.argv[2:]:
    pointer = chat.AudioPointer(path, chat.AudioFormat.Wav, 0, 16000)
    message = [chat.Message(pointer, chat.Author(chat.AuthorKind.User))]
    renderer.render_for_completion(message)
    times = []
    for _ in range(20):
        start = time.perf_counter()
        renderer.render_for_completion(message)
        times.append(time.perf_counter() - start)
    best[path] = min(times)
print(json.dumps(best))
"""

FLAGS = {"plain": None, "faststart": "faststart", "fragmented": "frag_keyframe+empty_moov"}


def main():
    a, b = sys.argv[1:3]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as name:
        files = []
        for label, flags in FLAGS.items():
            path = Path(name) / f"{label}.m4a"
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=44100:duration=10", "-ac", "2", "-c:a", "aac",
                            *(["-movflags", flags] if flags else []), str(path)], check=True)
            files.append(str(path))
        results = {a: [], b: []}
        for r in range(rounds):
            for package in ((a, b) if r % 2 == 0 else (b, a)):
                out = subprocess.run([sys.executable, "-c", WORKER, package, *files], capture_output=True, text=True,
                                     check=True)
                results[package].append(json.loads(out.stdout.splitlines()[-1]))
        print("| file | A best / median ms | B best / median ms | B / A (best) |")
        print("|---|---|---|---|")
        for label, path in zip(FLAGS, files):
            bests = {p: [run[path] * 1000 for run in results[p]] for p in (a, b)}
            print(f"| 10 s M4A, {label} | {min(bests[a]):.2f} / {statistics.median(bests[a]):.2f} | "
                  f"{min(bests[b]):.2f} / {statistics.median(bests[b]):.2f} | {min(bests[b]) / min(bests[a]):.3f} |")


if __name__ == "__main__":
    main()
