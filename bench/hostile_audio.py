"""Peak memory and time of hostile audio inputs per container
(tests/python/hostile_audio_shapes.py): pictures stating 16000x16000 pixels,
video tracks, many audio tracks, Vorbis and Opus set-up data stating large
tables, Matroska content compression. Each input is rendered in a fresh
process after a genuine file has been rendered (so that librosa's import and
the encoder's caches are not counted).

    PYTHONPATH=python taskset -c 7 .venv/bin/python bench/hostile_audio.py [--baseline PYTHONPATH] [--write DIR] [word ...]

For each shape: its size, the rise of the resident peak over the render, the
render's wall time and its outcome; with --baseline, the same for the module
found on that PYTHONPATH (an earlier build), side by side. Words select the
shapes whose label holds any of them. --write DIR writes the inputs to DIR
(for fuzz seeds or other tools) and measures nothing.
"""

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import hostile_audio_shapes  # noqa: E402
import render_peak_probe  # noqa: E402

def main():
    args = sys.argv[1:]
    baseline, write_to, timeout = None, None, 120
    while args[:1] and args[0].startswith("--"):
        flag, value, args = args[0], args[1], args[2:]
        if flag == "--baseline":
            baseline = value
        elif flag == "--write":
            write_to = Path(value)
        elif flag == "--timeout":
            timeout = int(value)
        else:
            raise SystemExit(f"unknown option {flag}")
    current = os.environ.get("PYTHONPATH", "python")
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        warm = folder / "warm.wav"
        warm.write_bytes(hostile_audio_shapes.sine(folder, "warm.wav", "pcm_s16le", duration=1.0, rate=48000))
        if write_to:
            write_to.mkdir(parents=True, exist_ok=True)
        elif baseline:
            print("| input | size | peak rise | time | outcome | baseline peak rise | baseline time | baseline outcome |")
            print("|---|---|---|---|---|---|---|---|")
        else:
            print("| input | size | peak rise | time | outcome |")
            print("|---|---|---|---|---|")
        for label, (extension, build) in hostile_audio_shapes.shapes(folder).items():
            if args and not any(word in label for word in args):
                continue
            data = build()
            if write_to:
                slug = "".join(c if c.isalnum() else "_" for c in label.lower()).strip("_")
                (write_to / f"{slug}.{extension}").write_bytes(data)
                print(f"{len(data):>8} {slug}.{extension}")
                continue
            shape = folder / f"shape.{extension}"
            shape.write_bytes(data)
            print(render_peak_probe.measured_row(label, len(data), (current, baseline), warm, shape, timeout=timeout),
                  flush=True)


if __name__ == "__main__":
    main()
