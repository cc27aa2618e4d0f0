"""A corpus of genuine MP4-family files, and what two builds read from them.

    /usr/bin/python3 bench/mp4_corpus.py make DIR   # a Python with mutagen, for its retags
    PYTHONPATH=/other/checkout/python .venv/bin/python bench/mp4_corpus.py read DIR before.json
    PYTHONPATH=python .venv/bin/python bench/mp4_corpus.py read DIR after.json
    .venv/bin/python bench/mp4_corpus.py compare before.json after.json

`make` writes the files with the tools at hand: the ffmpeg tool's MP4, MOV,
M4A, 3GP, 3G2, ISMV and DASH muxers over its audio encoders, with its
movflags (fragmented, fragment per frame, empty moov, faststart, CMAF),
edit lists (a start cut, an offset input, no edit list), chapters, cover
art, tags, several audio tracks and a video track; GStreamer's mp4mux and
qtmux, fragmented or not; MP4Box's imports, fragmentation and DASH
segments; mutagen and AtomicParsley retags of some of the files. Tools not
installed are skipped. `read` renders each file with a v0.Renderer and notes
the dmel tokens (a hash of the token ids and levels) or the error text, and
the outcome of counting the file as an OpenAI input_audio part; `compare`
lists every file whose outcome differs.
"""

import hashlib
import itertools
import json
import shutil
import subprocess
import sys
from pathlib import Path


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs).returncode == 0


def ffmpeg(out, inputs, args):
    return run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *inputs, *args, str(out)])


def sine(rate, channels, seconds, frequency=440):
    layout = "mono" if channels == 1 else "stereo"
    return ["-f", "lavfi", "-i", f"sine=frequency={frequency}:sample_rate={rate}:duration={seconds}",
            "-f", "lavfi", "-i", f"anullsrc=r={rate}:cl={layout}"]


def tone(rate, channels, seconds, frequency=440):
    """Inputs and the filter for a tone of `channels` channels."""
    return sine(rate, channels, seconds, frequency), ["-filter_complex", f"[0:a][1:a]amix=inputs=2:duration=first,"
                                                      f"aformat=channel_layouts={'mono' if channels == 1 else 'stereo'}"]


# Codec, encoder arguments, containers it goes in.
CODECS = [
    ("aac", ["-c:a", "aac"], ["m4a", "mp4", "mov", "3gp", "3g2"]),
    ("aac_96k", ["-c:a", "aac", "-b:a", "96k"], ["m4a", "mp4"]),
    ("alac", ["-c:a", "alac"], ["m4a", "mov"]),
    ("mp3", ["-c:a", "libmp3lame"], ["mp4", "mov"]),
    ("opus", ["-c:a", "libopus"], ["mp4"]),
    ("flac", ["-c:a", "flac", "-strict", "-2"], ["mp4"]),
    ("ac3", ["-c:a", "ac3"], ["mp4", "mov"]),
    ("mp2", ["-c:a", "mp2"], ["mp4", "mov"]),
    ("s16le", ["-c:a", "pcm_s16le"], ["mov"]),
    ("s16be", ["-c:a", "pcm_s16be"], ["mov"]),
    ("ima_qt", ["-c:a", "adpcm_ima_qt"], ["mov"]),
]
MOVFLAGS = [None, "faststart", "frag_keyframe+empty_moov", "frag_every_frame+empty_moov",
            "frag_keyframe+empty_moov+default_base_moof", "empty_moov+separate_moof+frag_keyframe",
            "cmaf+frag_keyframe+empty_moov", "frag_keyframe+empty_moov+omit_tfhd_offset"]
SHAPES = [(16000, 1, 0.5), (44100, 2, 3), (48000, 2, 0.05), (22050, 1, 10), (8000, 1, 2)]


def make_ffmpeg(folder):
    made = []
    for (codec, encoder, containers), (rate, channels, seconds) in itertools.product(CODECS, SHAPES):
        if codec in ("opus",) and rate not in (8000, 16000, 48000):
            continue
        inputs, mix = tone(rate, channels, seconds)
        for container, flags in itertools.product(containers, MOVFLAGS):
            if container in ("3gp", "3g2") and (rate not in (8000, 16000) or channels != 1):
                continue
            name = folder / f"ff_{codec}_{rate}_{channels}_{seconds}_{(flags or 'plain').replace('+', '-')}.{container}"
            args = [*mix, *encoder] + (["-movflags", flags] if flags else [])
            if ffmpeg(name, inputs, args):
                made.append(name)
    return made


def make_ffmpeg_features(folder):
    """Edit lists, chapters, cover art, tags, several tracks, other muxers."""
    made = []
    base = folder / "ff_base_10s.m4a"
    inputs, mix = tone(44100, 2, 10)
    ffmpeg(base, inputs, [*mix, "-c:a", "aac"])
    meta = folder / "chapters.txt"
    meta.write_text(";FFMETADATA1\ntitle=Tone\nartist=Nobody\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\n"
                    "title=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=10000\ntitle=Two\n")
    cover = folder / "cover.png"
    ffmpeg(cover, ["-f", "lavfi", "-i", "testsrc=size=64x64:duration=1"], ["-frames:v", "1"])
    cases = {
        "cut_start_copy.m4a": (["-ss", "1.3", "-t", "4", "-i", str(base)], ["-c", "copy"]),
        "cut_start_copy_frag.mp4": (["-ss", "2.1", "-i", str(base)], ["-c", "copy", "-movflags",
                                                                       "frag_keyframe+empty_moov"]),
        "cut_reencode.m4a": (["-ss", "0.7", "-t", "2.5", "-i", str(base)], ["-c:a", "aac"]),
        "itsoffset.m4a": (["-itsoffset", "0.5", "-i", str(base)], ["-c", "copy"]),
        "itsoffset_neg.mov": (["-itsoffset", "-0.25", "-i", str(base)], ["-c", "copy"]),
        "no_editlist.m4a": (["-i", str(base)], ["-c", "copy", "-use_editlist", "0"]),
        "chapters.m4a": (["-i", str(base), "-i", str(meta)], ["-map_metadata", "1", "-map_chapters", "1", "-c",
                                                               "copy"]),
        "chapters.mov": (["-i", str(base), "-i", str(meta)], ["-map_metadata", "1", "-map_chapters", "1", "-c",
                                                               "copy"]),
        "chapters_faststart.mp4": (["-i", str(base), "-i", str(meta)], ["-map_metadata", "1", "-map_chapters", "1",
                                                                         "-c", "copy", "-movflags", "faststart"]),
        "cover_png.m4a": (["-i", str(base), "-i", str(cover)], ["-map", "0", "-map", "1", "-c:a", "copy", "-c:v",
                                                                "png", "-disposition:v", "attached_pic"]),
        "cover_mjpeg.mp4": (["-i", str(base), "-i", str(cover)], ["-map", "0", "-map", "1", "-c:a", "copy", "-c:v",
                                                                  "mjpeg", "-disposition:v", "attached_pic"]),
        "tags.m4a": (["-i", str(base)], ["-c", "copy", "-metadata", "title=A tone", "-metadata", "album=Tests",
                                         "-metadata", "comment=" + "x" * 3000]),
        "two_tracks.mp4": ([*sine(44100, 2, 3)[:4], *sine(16000, 1, 2, 880)[:4]],
                           ["-map", "0:a", "-map", "1:a", "-c:a:0", "aac", "-c:a:1", "libmp3lame"]),
        "two_tracks_second_default.mp4": ([*sine(44100, 2, 3)[:4], *sine(16000, 1, 2, 880)[:4]],
                                          ["-map", "0:a", "-map", "1:a", "-c:a", "aac", "-disposition:a:0", "0",
                                           "-disposition:a:1", "default"]),
        "three_tracks_frag.mp4": ([*sine(44100, 2, 3)[:4], *sine(16000, 1, 2, 880)[:4], *sine(8000, 1, 1, 300)[:4]],
                                  ["-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:a", "aac", "-movflags",
                                   "frag_keyframe+empty_moov"]),
        "with_video.mp4": (["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", *sine(22050, 1, 3)[:4]],
                           ["-c:v", "mpeg4", "-c:a", "aac"]),
        "with_video_frag.mp4": (["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3",
                                 *sine(22050, 1, 3)[:4]],
                                ["-c:v", "mpeg4", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"]),
        "with_video.mov": (["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", *sine(22050, 1, 3)[:4]],
                           ["-c:v", "mpeg4", "-c:a", "alac"]),
        "ipod.m4a": (["-i", str(base)], ["-c", "copy", "-f", "ipod"]),
        "ismv.ismv": (["-i", str(base)], ["-c", "copy", "-f", "ismv"]),
        "frag_duration.mp4": (["-i", str(base)], ["-c", "copy", "-movflags", "frag_keyframe+empty_moov",
                                                  "-frag_duration", "300000"]),
        "frag_size.mp4": (["-i", str(base)], ["-c", "copy", "-movflags", "empty_moov", "-frag_size", "5000"]),
        "dash_init_like.mp4": (["-i", str(base)], ["-c", "copy", "-movflags", "dash+frag_keyframe+empty_moov"]),
        "global_sidx.mp4": (["-i", str(base)], ["-c", "copy", "-movflags",
                                                "frag_keyframe+empty_moov+global_sidx"]),
        "skip_trailer.mp4": (["-i", str(base)], ["-c", "copy", "-movflags",
                                                 "frag_keyframe+empty_moov+skip_trailer"]),
        "write_colr_gama.mov": (["-i", str(base)], ["-c", "copy", "-movflags", "write_gama"]),
        "negative_cts.mp4": (["-i", str(base)], ["-c", "copy", "-movflags", "negative_cts_offsets"]),
        "use_metadata_tags.mp4": (["-i", str(base)], ["-c", "copy", "-movflags", "use_metadata_tags",
                                                      "-metadata", "custom=1"]),
        "brand_3gp.3gp": ([*sine(8000, 1, 2)[:4]], ["-c:a", "aac", "-ar", "8000", "-brand", "3gp5"]),
    }
    for name, (inputs, args) in cases.items():
        if ffmpeg(folder / f"ff_{name}", inputs, args):
            made.append(folder / f"ff_{name}")
    # DASH and HLS fMP4 segments: the init segment with each media segment.
    for kind in ("dash", "hls"):
        out = folder / f"seg_{kind}"
        out.mkdir(exist_ok=True)
        if kind == "dash":
            ok = ffmpeg(out / "stream.mpd", ["-i", str(base)], ["-c", "copy", "-f", "dash", "-seg_duration", "2"])
        else:
            ok = ffmpeg(out / "stream.m3u8", ["-i", str(base)], ["-c", "copy", "-f", "hls", "-hls_segment_type",
                                                                 "fmp4", "-hls_time", "2"])
        if not ok:
            continue
        inits = sorted(out.glob("init*")) or sorted(out.glob("*.mp4"))[:1]
        segments = sorted(p for p in out.iterdir() if p.suffix in (".m4s",) or ("chunk" in p.name and p not in inits))
        for i, segment in enumerate(segments):
            joined = folder / f"seg_{kind}_{i}.mp4"
            joined.write_bytes(inits[0].read_bytes() + segment.read_bytes())
            made.append(joined)
        whole = folder / f"seg_{kind}_all.mp4"
        whole.write_bytes(inits[0].read_bytes() + b"".join(s.read_bytes() for s in segments))
        made.append(whole)
        shutil.rmtree(out)
    return made


def make_gstreamer(folder):
    if not shutil.which("gst-launch-1.0"):
        return []
    made = []
    encoders = {"aac": "avenc_aac", "alac": "avenc_alac"}
    muxers = {"mp4": "mp4mux", "mov": "qtmux"}
    for (codec, encoder), (ext, muxer), options, (rate, channels) in itertools.product(
            encoders.items(), muxers.items(),
            ["", "faststart=true", "fragment-duration=500", "streamable=true fragment-duration=300"],
            [(44100, 2), (16000, 1)]):
        name = folder / f"gst_{codec}_{rate}_{channels}_{options.replace(' ', '_').replace('=', '-') or 'plain'}.{ext}"
        pipeline = (f"audiotestsrc num-buffers=100 ! audio/x-raw,rate={rate},channels={channels} ! audioconvert ! "
                    f"{encoder} ! {muxer} {options} ! filesink location={name}")
        if run(["gst-launch-1.0", "-q", *pipeline.split()]) and name.exists() and name.stat().st_size:
            made.append(name)
    return made


def make_mp4box(folder, sources):
    if not shutil.which("MP4Box"):
        return []
    made = []
    for source in sources:
        for label, args in [("import", ["-add", str(source)]), ("frag", ["-add", str(source), "-frag", "500"]),
                            ("inter", ["-add", str(source), "-inter", "250"])]:
            out = folder / f"mp4box_{label}_{source.stem}.mp4"
            if run(["MP4Box", "-quiet", *args, "-new", str(out)]):
                made.append(out)
        dash = folder / f"mp4box_dash_{source.stem}"
        dash.mkdir(exist_ok=True)
        if run(["MP4Box", "-quiet", "-dash", "1000", "-rap", "-single-file", "-out", str(dash / "x.mpd"),
                str(source)], cwd=dash):
            for part in sorted(dash.glob("*.mp4")):
                target = folder / f"mp4box_dash_{source.stem}_{part.name}"
                target.write_bytes(part.read_bytes())
                made.append(target)
        shutil.rmtree(dash)
    return made


def make_retags(folder, sources):
    made = []
    try:
        import mutagen.mp4
    except ImportError:
        mutagen = None
    for source in sources:
        if mutagen:
            out = folder / f"mutagen_{source.name}"
            shutil.copy(source, out)
            try:
                tags = mutagen.mp4.MP4(out)
                tags["\xa9nam"] = ["Retagged " * 50]
                tags["covr"] = [mutagen.mp4.MP4Cover(b"\x89PNG" + bytes(5000), mutagen.mp4.MP4Cover.FORMAT_PNG)]
                tags.save()
                made.append(out)
            except Exception:
                out.unlink()
        if shutil.which("AtomicParsley"):
            out = folder / f"ap_{source.name}"
            if run(["AtomicParsley", str(source), "--title", "Retagged", "--comment", "y" * 2000, "-o", str(out)]):
                made.append(out)
    return made


def make(folder):
    folder.mkdir(parents=True, exist_ok=True)
    made = make_ffmpeg(folder) + make_ffmpeg_features(folder) + make_gstreamer(folder)
    plain = [p for p in made if p.name.startswith("ff_") and ("plain" in p.name or "faststart" in p.name)
             and p.suffix in (".m4a", ".mp4", ".mov")]
    made += make_mp4box(folder, plain[::6])
    made += make_retags(folder, plain[::3] + [p for p in made if "chapters" in p.name or "cover" in p.name])
    for extra in ("chapters.txt", "cover.png"):
        (folder / extra).unlink(missing_ok=True)
    print(f"{len(made)} files in {folder}")


def read(folder, out):
    import base64

    import torch  # noqa: F401
    from wkz_renderers import chat, tokenizers, v0

    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    results = {}
    for path in sorted(folder.iterdir()):
        pointer = chat.AudioPointer(str(path), chat.AudioFormat.Wav, 0, 16000)
        try:
            spans, _ = renderer.render_for_completion([chat.Message(pointer, chat.Author(chat.AuthorKind.User))])
            digest = hashlib.sha256()
            for span in spans:
                digest.update(span.__getstate__().encode())
                if type(span.span).__name__ == "DmelTokenSpan":
                    digest.update(span.span.dmel.numpy().tobytes())
            rendered = "tokens " + digest.hexdigest()
        except ValueError as error:
            rendered = str(error)
        value = {"data": base64.b64encode(path.read_bytes()).decode(), "format": "wav"}
        try:
            part = chat.OpenAIMessage.from_oss_dict(
                {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}).content[0]
            counted = f"{part.num_frames} frames at {part.sample_rate} Hz"
        except ValueError as error:
            counted = str(error)
        results[path.name] = {"render": rendered, "count": counted}
    Path(out).write_text(json.dumps(results, indent=1, sort_keys=True))
    read_ok = sum(r["render"].startswith("tokens ") for r in results.values())
    print(f"{len(results)} files, {read_ok} rendered")


def compare(before, after):
    a, b = (json.loads(Path(p).read_text()) for p in (before, after))
    differ = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    for name in differ:
        print(name, a.get(name), "->", b.get(name))
    print(f"{len(a)} files, {len(differ)} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(Path(sys.argv[2]))
    elif command == "read":
        read(Path(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(compare(sys.argv[2], sys.argv[3]))
