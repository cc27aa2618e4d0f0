"""Peak memory and time of hand-made MP4 inputs of at most 64 KiB that state
far more than their bytes hold (tests/python/mp4_shapes.py), each in a fresh
process after a genuine file has been rendered (so that librosa's import and
the encoder's caches are not counted).

    PYTHONPATH=python taskset -c 7 .venv/bin/python bench/mp4_limits.py [--max-alloc MIB] [shape ...]

For each shape: the rise of the resident peak over a v0.Renderer render, the
render's wall time, the time to count its frames as an OpenAI input_audio
part, and the outcome of each. With --max-alloc, FFmpeg's cap on a single
allocation (av_max_alloc) is set to MIB in the measuring process first (for
a build linked to the shared libavutil only).
"""

import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import mp4_shapes  # noqa: E402
from mp4_shapes import AT_LIMIT, FRAGMENT_SAMPLE, ONE_BYTE_SAMPLE  # noqa: E402
import render_peak_probe  # noqa: E402

PROBE = render_peak_probe.PROBE_HEAD + r"""
import json, time


def count(data):
    value = {"data": base64.b64encode(data).decode(), "format": "wav"}
    try:
        part = chat.OpenAIMessage.from_oss_dict(
            {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}).content[0]
        return f"{part.num_frames} frames"
    except ValueError as error:
        return str(error)


warm, data = (open(path, "rb").read() for path in sys.argv[1:3])
render(warm)
if int(sys.argv[3]):
    # The FFmpeg backstop measured against the pre-read: a cap on any one
    # allocation by libavutil, for the whole process. Only a module linked to
    # the shared libavutil (builds before FFmpeg was built into the module)
    # has one to set: the built-in copy's symbols are not exported.
    if not any("libavutil.so" in line for line in open("/proc/self/maps")):
        sys.exit("--max-alloc: this build's FFmpeg is inside the module, whose av_max_alloc is not reachable")
    ctypes.CDLL("libavutil.so.57").av_max_alloc(ctypes.c_size_t(int(sys.argv[3]) << 20))
before = reset_peak()
start = time.perf_counter()
rendered = render(data)
render_s = time.perf_counter() - start
rise = status_kib("VmHWM") - before
start = time.perf_counter()
counted = count(data)
count_s = time.perf_counter() - start
print(json.dumps({"rise_mib": rise / 1024, "render_s": render_s, "count_s": count_s,
                  "render": rendered[:110], "count": counted[:110]}))
"""


def padded(data):
    return mp4_shapes.padded(data, 65536)


def shapes(folder):
    plain = mp4_shapes.ffmpeg_m4a(folder / "plain.m4a")
    fragments = mp4_shapes.ffmpeg_m4a(folder / "fragments.m4a", "frag_keyframe+empty_moov")
    per_frame = mp4_shapes.ffmpeg_m4a(folder / "per_frame.m4a", "frag_every_frame+empty_moov")
    silent = mp4_shapes.ffmpeg_silent_m4a(folder / "silent.m4a")
    alac = mp4_shapes.ffmpeg_m4a(folder / "alac.m4a", duration=0.2, codec="alac")
    return {
        "fragment runs, 1,000 x 65,536 samples": lambda: mp4_shapes.fragment_runs(fragments),
        "senc, 1,000,000 entries of no bytes": lambda: mp4_shapes.stream_encryption_entries(plain),
        "stsz size 1, 80 M samples": lambda: mp4_shapes.constant_sample_size(plain),
        "stsz size 1, 80 M samples, one ctts entry": lambda: mp4_shapes.constant_sample_size(plain, ctts=True),
        "edit list, 4,000 x 20,000 samples": lambda: mp4_shapes.repeated_edits(plain),
        "cmov holding a 16 M-entry stsz": lambda: mp4_shapes.compressed_movie(plain),
        # Just within what the decoder lets a 64 KiB input state: 64 MiB and
        # 128 bytes per input byte, at 64 bytes per indexed sample and 512
        # per encryption entry.
        "at the limit: stsz size 1, 1.10 M samples, one ctts entry":
            lambda: padded(mp4_shapes.constant_sample_size(plain, AT_LIMIT // ONE_BYTE_SAMPLE, ctts=True)),
        "at the limit: senc, 143,953 entries": lambda: padded(mp4_shapes.stream_encryption_entries(plain, AT_LIMIT // 512)),
        "at the limit: fragment runs, 16 x 2,868 samples":
            lambda: mp4_shapes.fragment_runs(fragments, runs=16, samples=AT_LIMIT // FRAGMENT_SAMPLE // 16),
        "at the limit: edit list, 2,000 x 550 samples":
            lambda: padded(mp4_shapes.repeated_edits(plain, edits=2000, samples=AT_LIMIT // ONE_BYTE_SAMPLE // 2000)),
        "800 tracks, 800 fragments referenced ahead, 1,200 runs": lambda: mp4_shapes.references_ahead(),
        "60 tracks, 1,000 fragments referenced ahead, 1,500 runs": lambda: mp4_shapes.references_ahead(60, 1000, 1500),
        "within the bound: 40 tracks, 370 references ahead, 390 runs":
            lambda: mp4_shapes.references_ahead(40, 370, 390),
        "AC-3 fragment, 3,500 runs of 42 samples of 576 bytes sharing their bytes":
            lambda: mp4_shapes.runs_sharing_their_bytes(mp4_shapes.ffmpeg_ac3_fragments(folder / "ac3.mp4")),
        "within the bound: AC-3 fragment, 1,200 runs of 42 samples of 380 bytes sharing their bytes":
            lambda: mp4_shapes.runs_sharing_their_bytes(mp4_shapes.ffmpeg_ac3_fragments(folder / "ac3.mp4"), 1200, size=380),
        "ALAC configuration stating 16,777,216 samples per frame": lambda: mp4_shapes.alac_frame_length(alac),
        "within the bound: ALAC configuration stating 2,500,000 samples per frame":
            lambda: mp4_shapes.alac_frame_length(alac, 2_500_000),
        "95 AAC tracks of 4,000 silent frames": lambda: mp4_shapes.many_audio_tracks(silent),
        "within the bound: 45 AAC tracks of 4,000 silent frames": lambda: mp4_shapes.many_audio_tracks(silent, 45),
        "empty trak, one fragment per frame (0.1 s)": lambda: mp4_shapes.empty_track_appended(per_frame),
        "empty trak in the data information box, edit list of 4,000 x 20,000 samples":
            lambda: mp4_shapes.edits_over_a_nested_track(plain),
        "movie box holding a track where a sample description's boxes may start, edit list of 4,000 x 20,000 samples":
            lambda: mp4_shapes.movie_in_sample_description(plain),
        "movie box typed free, stsz size 1, 80 M samples":
            lambda: mp4_shapes.movie_as_free(mp4_shapes.constant_sample_size(plain)),
        "movie box typed free, cmov holding a 16 M-entry stsz":
            lambda: mp4_shapes.movie_as_free(mp4_shapes.compressed_movie(plain)),
        "indexed by chunk, 42 chunks of 2^31 - 1,024 samples": lambda: mp4_shapes.chunk_indexed(plain),
        "HEVC track, sync group, ctts counting 250 M samples": lambda: mp4_shapes.hevc_sync_offsets(plain),
        "keys box stating 200 M metadata keys": lambda: mp4_shapes.metadata_keys(plain),
        "sample description past the end, over 1 M senc entries":
            lambda: mp4_shapes.sample_description_past_the_end(plain),
        "2,000 chapters named 2,000 times": lambda: mp4_shapes.chapter_references(plain),
        "within the bound: 20 chapters named once": lambda: mp4_shapes.chapter_references(plain, 20, 1),
        "empty trak, track header after the fragments (0.1 s)":
            lambda: mp4_shapes.track_id_after_fragments(per_frame),
        "empty trak, one fragment per frame (1 s)":
            lambda: mp4_shapes.empty_track_appended(
                mp4_shapes.ffmpeg_m4a(folder / "per_frame_1s.m4a", "frag_every_frame+empty_moov", 1.0)),
    }


def main():
    wanted = sys.argv[1:]
    max_alloc_mib = 0
    if wanted[:1] == ["--max-alloc"]:
        max_alloc_mib, wanted = int(wanted[1]), wanted[2:]
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        warm = mp4_shapes.ffmpeg_m4a(folder / "warm.m4a", duration=1.0)
        (folder / "warm.m4a").write_bytes(warm)
        print("| input | size | peak rise | render | count | render outcome | count outcome |")
        print("|---|---|---|---|---|---|---|")
        for label, build in shapes(folder).items():
            if wanted and not any(word in label for word in wanted):
                continue
            data = build()
            (folder / "shape.m4a").write_bytes(data)
            out = subprocess.run([sys.executable, "-c", PROBE, str(folder / "warm.m4a"), str(folder / "shape.m4a"),
                                  str(max_alloc_mib)],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"| {label} | {len(data):,} B | process failed: {out.stderr.strip()[-200:]} |")
                continue
            row = json.loads(out.stdout.splitlines()[-1])
            print(f"| {label} | {len(data):,} B | +{row['rise_mib']:.0f} MiB | {row['render_s']:.2f} s | "
                  f"{row['count_s']:.2f} s | {row['render']} | {row['count']} |", flush=True)


if __name__ == "__main__":
    main()
