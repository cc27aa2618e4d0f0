"""What two builds decode from a corpus of genuine audio files.

    .venv/bin/python bench/audio_differential.py make-corpus DIR
    PYTHONPATH=/other/checkout/python .venv/bin/python bench/audio_differential.py run DIR --out before.json
    PYTHONPATH=python .venv/bin/python bench/audio_differential.py run DIR --out after.json
    .venv/bin/python bench/audio_differential.py compare before.json after.json

`make-corpus` writes, with the ffmpeg and sox tools, every accepted container
(WAV, Ogg, Matroska/WebM, MP4, ADTS AAC, MPEG audio, FLAC) with every codec
its muxer takes, in mono, stereo and 5.1 at several rates, plus files with a
cover picture, a video track, chapters or several audio tracks, codecs that
are not read, and containers that are not accepted (foreign/); then the
corpus of bench/mp4_corpus.py (mp4/) and the audio seeds of the fuzz target
(fuzz_seeds/). A file a tool cannot write is skipped.

`run` renders each file with a v0.Renderer from its path and notes the
outcome: the error text, or the dmel levels' hash and token count. Audio at
any rate but the encoder's 16 kHz is handed to librosa.resample; `run`
replaces that function by one that notes the hash of the decoded samples
(the decoder's output, mixed to mono, exactly) and their rate and count, and
returns silence of the resampled length, so those files are compared sample
for sample. It also notes what counting the file as an OpenAI input_audio
part gives.

`compare` lists every file whose outcome differs, grouped by the kind of
change, and exits 1 when any differs.
"""

import argparse
import base64
import hashlib
import itertools
import json
import shutil
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SECONDS = 1.3
LAYOUTS = {1: "mono", 2: "stereo", 6: "5.1"}


def ffmpeg(out, inputs, args):
    out.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *inputs, *args, str(out)],
                          capture_output=True)
    if done.returncode != 0:
        out.unlink(missing_ok=True)
    return done.returncode == 0


def sox(out, args):
    out.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["sox", *args, str(out)], capture_output=True)
    if done.returncode != 0:
        out.unlink(missing_ok=True)
    return done.returncode == 0


def tone(rate, channels, seconds=SECONDS):
    """A tone per channel (another pitch each) with a little noise: lavfi input arguments."""
    voices = "|".join(f"0.25*sin(2*PI*{330 + 110 * c}*t)+0.1*sin(2*PI*{2500 + 300 * c}*t)+0.02*(random({c})-0.5)"
                      for c in range(channels))
    return ["-f", "lavfi", "-i", f"aevalsrc={voices}:s={rate}:d={seconds}:c={LAYOUTS[channels]}"]


# Container extension, codec, encoder arguments, channel counts, rates.
COMMON_RATES = (8000, 22050, 44100, 48000)
PCM = ["pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le", "pcm_s64le", "pcm_alaw",
       "pcm_mulaw"]
ROWS = (
    [("wav", codec, ["-c:a", codec], (1, 2, 6), COMMON_RATES) for codec in PCM]
    + [
        ("wav", "pcm_s16le_rf64", ["-c:a", "pcm_s16le", "-rf64", "always"], (1, 2), (44100,)),
        ("wav", "adpcm_ima_wav", ["-c:a", "adpcm_ima_wav"], (1, 2, 6), COMMON_RATES),
        ("wav", "adpcm_ms", ["-c:a", "adpcm_ms"], (1, 2), COMMON_RATES),
        ("wav", "gsm_ms", ["-c:a", "libgsm_ms"], (1,), (8000,)),
        ("wav", "mp3", ["-c:a", "libmp3lame"], (1, 2), (22050, 44100)),
        ("wav", "mp2", ["-c:a", "mp2"], (1, 2), (22050, 48000)),
        ("wav", "aac", ["-c:a", "aac"], (1, 2), (44100,)),
        ("wav", "flac", ["-c:a", "flac"], (1, 2), (44100,)),
        ("wav", "alac", ["-c:a", "alac"], (2,), (44100,)),
        ("ogg", "vorbis", ["-c:a", "libvorbis"], (1, 2, 6), COMMON_RATES),
        ("ogg", "vorbis_native", ["-c:a", "vorbis", "-strict", "-2", "-ac", "2"], (2,), (44100,)),
        ("opus", "opus", ["-c:a", "libopus"], (1, 2, 6), (8000, 16000, 48000)),
        ("ogg", "opus_native", ["-c:a", "opus", "-strict", "-2"], (2,), (48000,)),
        ("ogg", "flac", ["-c:a", "flac"], (1, 2, 6), (22050, 44100)),
        ("oga", "flac", ["-c:a", "flac"], (2,), (48000,)),
        ("webm", "vorbis", ["-c:a", "libvorbis"], (1, 2), (22050, 48000)),
        ("webm", "opus", ["-c:a", "libopus"], (1, 2, 6), (48000,)),
        ("aac", "aac", ["-c:a", "aac", "-f", "adts"], (1, 2, 6), COMMON_RATES),
        ("aac", "aac_low_bitrate", ["-c:a", "aac", "-b:a", "24k", "-f", "adts"], (1,), (22050,)),
        ("mp3", "mp3_cbr", ["-c:a", "libmp3lame", "-b:a", "128k"], (1, 2), COMMON_RATES),
        ("mp3", "mp3_vbr", ["-c:a", "libmp3lame", "-q:a", "4"], (1, 2), COMMON_RATES),
        ("mp3", "mp3_shine", ["-c:a", "libshine"], (2,), (44100,)),
        ("mp3", "mp3_no_xing", ["-c:a", "libmp3lame", "-write_xing", "0"], (2,), (44100,)),
        ("mp2", "mp2", ["-c:a", "mp2"], (1, 2), (22050, 32000, 48000)),
        ("mp2", "mp2_fixed", ["-c:a", "mp2fixed"], (2,), (44100,)),
        ("flac", "flac", ["-c:a", "flac"], (1, 2, 6), COMMON_RATES),
        ("flac", "flac_24bit", ["-c:a", "flac", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"], (1, 2),
         (48000,)),
        ("flac", "flac_level12", ["-c:a", "flac", "-compression_level", "12"], (2,), (44100,)),
    ]
    + [("mka", codec, args, channels, rates) for codec, args, channels, rates in [
        ("vorbis", ["-c:a", "libvorbis"], (1, 2, 6), (22050, 44100)),
        ("opus", ["-c:a", "libopus"], (1, 2, 6), (48000,)),
        ("flac", ["-c:a", "flac"], (1, 2, 6), (22050, 44100)),
        ("aac", ["-c:a", "aac"], (1, 2, 6), (22050, 44100, 48000)),
        ("mp3", ["-c:a", "libmp3lame"], (1, 2), (22050, 44100)),
        ("mp2", ["-c:a", "mp2"], (1, 2), (48000,)),
        ("alac", ["-c:a", "alac"], (1, 2, 6), (44100,)),
        ("pcm_u8", ["-c:a", "pcm_u8"], (1, 2), (22050,)),
        ("pcm_s16le", ["-c:a", "pcm_s16le"], (1, 2, 6), (22050, 44100)),
        ("pcm_s16be", ["-c:a", "pcm_s16be"], (2,), (44100,)),
        ("pcm_s24le", ["-c:a", "pcm_s24le"], (2,), (44100,)),
        ("pcm_s32le", ["-c:a", "pcm_s32le"], (2,), (44100,)),
        ("pcm_f32le", ["-c:a", "pcm_f32le"], (1, 2), (44100,)),
        ("pcm_f64le", ["-c:a", "pcm_f64le"], (2,), (44100,)),
    ]]
    + [("mov", codec, ["-c:a", codec], (1, 2), (22050, 44100))
       for codec in ("pcm_s8", "pcm_u8", "pcm_s16be", "pcm_s24be", "pcm_s32le", "pcm_f32be", "pcm_alaw", "pcm_mulaw")]
    # Codecs that are not read.
    + [("other_codecs/" + ext, codec, args, channels, rates) for ext, codec, args, channels, rates in [
        ("wav", "adpcm_yamaha", ["-c:a", "adpcm_yamaha"], (1,), (22050,)),
        ("wav", "g726", ["-c:a", "g726"], (1,), (8000,)),
        ("wav", "ac3", ["-c:a", "ac3"], (2,), (48000,)),
        ("wav", "wmav2", ["-c:a", "wmav2"], (2,), (44100,)),
        ("mka", "ac3", ["-c:a", "ac3"], (2, 6), (48000,)),
        ("mka", "eac3", ["-c:a", "eac3"], (2,), (48000,)),
        ("mka", "wavpack", ["-c:a", "wavpack"], (2,), (44100,)),
        ("mka", "tta", ["-c:a", "tta"], (2,), (44100,)),
        ("mka", "dts", ["-c:a", "dca", "-strict", "-2"], (2,), (48000,)),
        ("mka", "truehd", ["-c:a", "truehd", "-strict", "-2"], (2,), (48000,)),
        ("mka", "speex", ["-c:a", "libspeex"], (1,), (16000,)),
        ("ogg", "speex", ["-c:a", "libspeex"], (1,), (16000,)),
        ("m4a", "ac3", ["-c:a", "ac3"], (2,), (48000,)),
        ("mov", "adpcm_ima_qt", ["-c:a", "adpcm_ima_qt"], (1, 2), (22050,)),
    ]]
)


def make_tones(folder):
    made = []
    for container, codec, args, channel_counts, rates in ROWS:
        for channels, rate in itertools.product(channel_counts, rates):
            out = folder / container.rpartition("/")[0] / f"{codec}_{rate}_{channels}ch.{container.rpartition('/')[2]}"
            if ffmpeg(out, tone(rate, channels), args):
                made.append(out)
    return made


def make_features(folder):
    """Pictures, video tracks, chapters, several audio tracks and tags beside the audio."""
    made = []
    work = folder / "features"
    work.mkdir(parents=True, exist_ok=True)
    cover = folder / "cover.png"
    ffmpeg(cover, ["-f", "lavfi", "-i", "testsrc=size=64x64:duration=1"], ["-frames:v", "1"])
    subtitles = folder / "subtitles.srt"
    subtitles.write_text("1\n00:00:00,000 --> 00:00:00,800\nA tone\n\n2\n00:00:00,800 --> 00:00:01,200\nStill\n")
    chapters = folder / "chapters.txt"
    chapters.write_text(";FFMETADATA1\ntitle=Tone\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=600\ntitle=One\n"
                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=600\nEND=1300\ntitle=Two\n")
    video = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.3"]
    second = tone(16000, 1)
    cases = {
        "cover.mp3": (tone(44100, 2) + ["-i", str(cover)],
                      ["-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v",
                       "attached_pic", "-id3v2_version", "3"]),
        "cover.flac": (tone(44100, 2) + ["-i", str(cover)],
                       ["-map", "0", "-map", "1", "-c:a", "flac", "-c:v", "png", "-disposition:v", "attached_pic"]),
        "cover_attachment.mka": (tone(44100, 2), ["-c:a", "flac", "-attach", str(cover), "-metadata:s:t",
                                                  "mimetype=image/png"]),
        "video_mpeg4.mkv": (video + tone(22050, 2), ["-c:v", "mpeg4", "-c:a", "libvorbis"]),
        "video_h264.mkv": (video + tone(44100, 2), ["-c:v", "libx264", "-c:a", "aac"]),
        "video_vp8.webm": (video + tone(48000, 2), ["-c:v", "libvpx", "-c:a", "libopus"]),
        "video_theora.ogg": (video + tone(44100, 2), ["-c:v", "libtheora", "-c:a", "libvorbis"]),
        "video_png.mov": (video + tone(44100, 2), ["-c:v", "png", "-c:a", "alac"]),
        "two_tracks.mka": (tone(44100, 2) + second, ["-map", "0:a", "-map", "1:a", "-c:a", "flac"]),
        "two_tracks_second_default.mka": (tone(44100, 2) + second,
                                          ["-map", "0:a", "-map", "1:a", "-c:a", "libvorbis", "-disposition:a:0",
                                           "0", "-disposition:a:1", "default"]),
        "two_codecs.mka": (tone(44100, 2) + second, ["-map", "0:a", "-map", "1:a", "-c:a:0", "libopus", "-c:a:1",
                                                     "flac"]),
        "two_tracks.ogg": (tone(44100, 2) + second, ["-map", "0:a", "-map", "1:a", "-c:a", "libvorbis"]),
        "chapters.mka": (tone(44100, 2) + ["-i", str(chapters)],
                         ["-map", "0:a", "-map_metadata", "1", "-map_chapters", "1", "-c:a", "libopus"]),
        "chapters.ogg": (tone(48000, 2) + ["-i", str(chapters)],
                         ["-map", "0:a", "-map_metadata", "1", "-map_chapters", "1", "-c:a", "libopus"]),
        "tags.flac": (tone(44100, 1), ["-c:a", "flac", "-metadata", "title=A tone", "-metadata",
                                       "comment=" + "x" * 3000]),
        "tags.wav": (tone(44100, 1), ["-c:a", "pcm_s16le", "-metadata", "title=A tone", "-write_bext", "1"]),
        "id3v1.mp3": (tone(44100, 2), ["-c:a", "libmp3lame", "-write_id3v1", "1", "-metadata", "title=A tone"]),
        "subtitles.mkv": (tone(44100, 2) + ["-i", str(subtitles)], ["-map", "0:a", "-map", "1:s", "-c:a", "flac"]),
        "at_16k_s16.wav": (tone(16000, 1), ["-c:a", "pcm_s16le"]),
        "at_16k.flac": (tone(16000, 2), ["-c:a", "flac"]),
        "at_16k.ogg": (tone(16000, 1), ["-c:a", "libvorbis"]),
        "at_16k.m4a": (tone(16000, 1), ["-c:a", "aac"]),
        "at_16k.mp3": (tone(16000, 1), ["-c:a", "libmp3lame"]),
    }
    for name, (inputs, args) in cases.items():
        if ffmpeg(work / name, inputs, args):
            made.append(work / name)
    # IEC 61937 bursts of AC-3 stored as the PCM of a WAV.
    burst = folder / "foreign" / "ac3.spdif"
    spdif_wav = folder / "other_codecs" / "spdif_ac3_in_pcm.wav"
    if ffmpeg(burst, tone(48000, 2), ["-c:a", "ac3", "-f", "spdif"]) and ffmpeg(
            spdif_wav, ["-f", "s16le", "-ar", "48000", "-ac", "2", "-i", str(burst)], ["-c:a", "pcm_s16le"]):
        made += [burst, spdif_wav]
    for extra in (cover, chapters, subtitles):
        extra.unlink(missing_ok=True)
    return made


def make_sox(folder):
    """sox's WAV encodings, RIFX, its FLAC and Ogg Vorbis, and containers that are not accepted."""
    made = []
    source = folder / "sox_source.wav"
    ffmpeg(source, tone(22050, 2), ["-c:a", "pcm_s16le"])
    rows = {
        "sox/s16.wav": ["-b", "16"], "sox/u8.wav": ["-e", "unsigned", "-b", "8"],
        "sox/s32.wav": ["-b", "32"], "sox/f32.wav": ["-e", "floating-point", "-b", "32"],
        "sox/ulaw.wav": ["-e", "u-law"], "sox/alaw.wav": ["-e", "a-law"],
        "sox/ima_adpcm.wav": ["-e", "ima-adpcm"], "sox/ms_adpcm.wav": ["-e", "ms-adpcm"],
        "sox/gsm.wav": ["-e", "gsm-full-rate", "-c", "1", "-r", "8000"],
        "sox/rifx_s16.wav": ["-B", "-b", "16"], "sox/rifx_s16_mono.wav": ["-B", "-b", "16", "-c", "1"],
        "sox/s16_6ch.wav": ["-b", "16", "-c", "6"],
        "sox/flac.flac": [], "sox/flac_24.flac": ["-b", "24"], "sox/vorbis.ogg": [],
        "foreign/sox.aiff": [], "foreign/sox.au": [], "foreign/sox.caf": [], "foreign/sox.w64": [],
        "foreign/sox.voc": [], "foreign/sox.wv": [],
    }
    for name, args in rows.items():
        if sox(folder / name, [str(source), *args]):
            made.append(folder / name)
    for name, args in {"foreign/mp2.ts": ["-c:a", "mp2"], "foreign/mp3.avi": ["-c:a", "libmp3lame"],
                       "foreign/mp2.mpg": ["-c:a", "mp2"], "foreign/aac.ts": ["-c:a", "aac"],
                       "foreign/ac3.ac3": ["-c:a", "ac3"], "foreign/pcm.aiff": ["-c:a", "pcm_s16be"],
                       "foreign/adts_in.latm": ["-c:a", "aac", "-f", "latm"]}.items():
        if ffmpeg(folder / name, tone(48000, 2), args):
            made.append(folder / name)
    source.unlink(missing_ok=True)
    return made


def make_corpus(folder):
    folder.mkdir(parents=True, exist_ok=True)
    made = make_tones(folder) + make_features(folder) + make_sox(folder)
    sys.path.insert(0, str(ROOT / "bench"))
    import mp4_corpus

    mp4_corpus.make(folder / "mp4")
    seeds = folder / "fuzz_seeds"
    seeds.mkdir(exist_ok=True)
    for seed in sorted((ROOT / "tests/fuzz/corpus/audio_decoder_fuzz").iterdir()):
        shutil.copyfile(seed, seeds / seed.name)
    total = sum(1 for p in folder.rglob("*") if p.is_file())
    print(f"{len(made)} files written here, {total} in {folder} with mp4/ and fuzz_seeds/")


class SampleNotes:
    """Stands in for librosa.resample: notes the decoded samples, returns silence of the resampled length."""

    def __init__(self):
        self.last = None

    def __call__(self, y, *, orig_sr, target_sr, **_):
        import numpy as np

        samples = np.ascontiguousarray(y, dtype=np.float64)
        self.last = {"rate": int(orig_sr), "samples": int(samples.size),
                     "sha256": hashlib.sha256(samples.tobytes()).hexdigest()}
        return np.zeros(-(-samples.size * int(target_sr) // int(orig_sr)), dtype=np.float32)


def run(folder, out):
    import librosa
    import torch  # noqa: F401

    from wkz_renderers import chat, tokenizers, v0

    notes = SampleNotes()
    librosa.resample = notes
    renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
    user = chat.Author(chat.AuthorKind.User)
    results = {}
    files = sorted(p for p in folder.rglob("*") if p.is_file())
    for path in files:
        notes.last = None
        pointer = chat.AudioPointer(str(path), chat.AudioFormat.Wav, 0, 16000)
        outcome = {}
        try:
            spans, _ = renderer.render_for_completion([chat.Message(pointer, user)])
            dmel = [s.span for s in spans if type(s.span).__name__ == "DmelTokenSpan"]
            outcome["tokens"] = sum(span.token_count() for span in dmel)
            if notes.last:
                outcome["decoded"] = notes.last
            else:
                outcome["dmel"] = hashlib.sha256(b"".join(s.dmel.numpy().tobytes() for s in dmel)).hexdigest()
        except ValueError as error:
            outcome["error"] = str(error)
        value = {"data": base64.b64encode(path.read_bytes()).decode(), "format": "wav"}
        try:
            part = chat.OpenAIMessage.from_oss_dict(
                {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}).content[0]
            outcome["count"] = f"{part.num_frames} frames at {part.sample_rate} Hz"
        except ValueError as error:
            outcome["count"] = str(error)
        results[str(path.relative_to(folder))] = outcome
    Path(out).write_text(json.dumps(results, indent=1, sort_keys=True) + "\n")
    decoded = sum("error" not in r for r in results.values())
    exact = sum("decoded" in r for r in results.values())
    print(f"{len(results)} files: {decoded} decoded ({exact} compared sample for sample), "
          f"{len(results) - decoded} refused")


def kind_of_change(before, after):
    if "error" not in before and "error" in after:
        if after["error"].startswith("Decode error: the audio codec "):
            return "now refused: codec not read"
        return "now refused"
    if "error" in before and "error" not in after:
        return "now decoded"
    if "error" in before:
        if before["error"] == after["error"]:
            return "another input_audio count"
        return "another error"
    if {k: v for k, v in before.items() if k != "count"} != {k: v for k, v in after.items() if k != "count"}:
        return "decoded differently"
    return "another input_audio count"


def compare(first, second):
    a, b = (json.loads(Path(p).read_text()) for p in (first, second))
    groups = defaultdict(list)
    for name in sorted(a.keys() | b.keys()):
        if name not in a or name not in b:
            groups["in one run only"].append((name, a.get(name), b.get(name)))
        elif a[name] != b[name]:
            groups[kind_of_change(a[name], b[name])].append((name, a[name], b[name]))
    for kind, rows in sorted(groups.items()):
        print(f"== {kind}: {len(rows)}")
        for name, before, after in rows:
            print(f"{name}\n    {json.dumps(before, sort_keys=True)}\n -> {json.dumps(after, sort_keys=True)}")
    same = len(a.keys() & b.keys()) - sum(len(rows) for kind, rows in groups.items() if kind != "in one run only")
    exact = sum(1 for name in a.keys() & b.keys() if a[name] == b[name] and "decoded" in a[name])
    print(", ".join([f"{len(a.keys() | b.keys())} files: {same} the same ({exact} of them decoded to the same samples)"]
                    + [f"{len(rows)} {kind}" for kind, rows in sorted(groups.items())]))
    return 1 if groups else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("make-corpus").add_argument("dir", type=Path)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("dir", type=Path)
    run_parser.add_argument("--out", required=True)
    compare_parser = commands.add_parser("compare")
    compare_parser.add_argument("first")
    compare_parser.add_argument("second")
    args = parser.parse_args()
    if args.command == "make-corpus":
        make_corpus(args.dir)
    elif args.command == "run":
        run(args.dir, args.out)
    else:
        sys.exit(compare(args.first, args.second))


if __name__ == "__main__":
    main()
