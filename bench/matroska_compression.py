"""Peak memory and time of Matroska content compression, hostile and genuine
(tests/python/matroska_shapes.py): zlib, bzip2 and LZO frames and codec
private data, and header-stripped frames that decode to nothing. Each input
is rendered in a fresh process after a genuine file has been rendered (so
that librosa's import and the encoder's caches are not counted).

    PYTHONPATH=python taskset -c 7 .venv/bin/python bench/matroska_compression.py [--baseline PYTHONPATH]

For each input: its size, the rise of the resident peak over the render, the
render's wall time and its outcome; with --baseline, the same for the module
found on that PYTHONPATH (an earlier build), side by side.
"""

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import matroska_shapes  # noqa: E402
import render_peak_probe  # noqa: E402


def main():
    args = sys.argv[1:]
    baseline = None
    if args[:1] == ["--baseline"]:
        baseline = args[1]
    own = os.environ.get("PYTHONPATH", "python")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        vorbis = matroska_shapes.ffmpeg_matroska(folder / "vorbis.mkv", "libvorbis")
        inputs = {label: data for label, (data, _) in matroska_shapes.hostile(vorbis).items()}
        for codec in ("libmp3lame", "mp2", "libvorbis", "flac"):
            source = matroska_shapes.ffmpeg_matroska(folder / f"{codec}.mkv", codec, seconds=3.0)
            for compression in ("stripped", "zlib"):
                if compression == "stripped" and codec in ("libvorbis", "flac"):
                    continue
                inputs[f"genuine {codec}, {compression} frames"] = matroska_shapes.rebuilt(source, compression)
        warm = folder / "warm.mkv"
        warm.write_bytes(matroska_shapes.rebuilt(vorbis))
        header = "| input | size | peak rise | time | outcome |"
        rule = "|---|---|---|---|---|"
        if baseline:
            header += " baseline peak rise | baseline time | baseline outcome |"
            rule += "---|---|---|"
        print(header)
        print(rule)
        for label, data in inputs.items():
            path = folder / "input.mkv"
            path.write_bytes(data)
            print(render_peak_probe.measured_row(label, len(data), (own, baseline), warm, path, width=110), flush=True)


if __name__ == "__main__":
    main()
