"""Audio: dmel features of audio pointers through the v0 renderer, and the dmel
tensor container function.

The features are checked against an independent numpy implementation of the
framing, STFT, Slaney filterbank and quantisation (the one the C++ encoder
tests use); the container bytes against a writer of the format in plain Python
(little-endian elements, LEB128 varints). Audio fixtures are made at test time:
exact PCM with `wave`, 44.1 kHz and other files with the ffmpeg command-line
tool, and WAVs streamed to a pipe with ffmpeg and sox.
"""

import base64
import gc
import importlib.util
import io
import json
import shutil
import struct
import subprocess
import sys
import threading
import time
import wave
import zlib
from pathlib import Path

import numpy as np
import pytest
import torch

import wkz_renderers
import matroska_shapes
import mp4_shapes
from mp4_shapes import AT_LIMIT, FRAGMENT_SAMPLE, ONE_BYTE_SAMPLE
import render_peak_probe
from wkz_renderers import chat, tokenizers, v0

dmel_to_bytes = wkz_renderers._dmel_to_tensor_container_bytes

_oracle_spec = importlib.util.spec_from_file_location(
    "dmel_oracle", Path(__file__).resolve().parents[1] / "cpp" / "media" / "oracles" / "dmel_oracle.py")
dmel_oracle = importlib.util.module_from_spec(_oracle_spec)
_oracle_spec.loader.exec_module(dmel_oracle)

USER = chat.Author(chat.AuthorKind.User)
# The v0 renderer's encoder: the defaults with an RMS floor of 0.01.
SR, HOP, WIN, N_FFT, N_MELS, BINS, LO, HI = 16000, 800, 1600, 1600, 80, 16, -7.0, 2.0


@pytest.fixture(scope="module")
def tokenizer():
    return tokenizers.O200kBaseChatTokenizer()


@pytest.fixture
def renderer(tokenizer):
    return v0.Renderer(tokenizer)


def write_pcm(path, samples, rate):
    pcm = np.clip(np.round(np.asarray(samples) * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / np.float32(32768)


def read_pcm(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        rate = w.getframerate()
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / np.float32(32768), rate


def wav_uri(data):
    return "data:audio/wav;base64," + base64.b64encode(data).decode()


def data_uri(path):
    return wav_uri(Path(path).read_bytes())


def tones(n, rate, seed=0):
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    return 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.15 * np.sin(2 * np.pi * 2500.0 * t) + 0.03 * rng.standard_normal(n)


def dmel_span(renderer, location, sample_rate=SR):
    pointer = chat.AudioPointer(location, chat.AudioFormat.Wav, 0, sample_rate)
    spans, _ = renderer.render_for_completion([chat.Message(pointer, USER)])
    found = [s.span for s in spans if type(s.span).__name__ == "DmelTokenSpan"]
    assert len(found) == 1
    return found[0]


def dmel_levels(renderer, data):
    """The dmel levels of the audio file `data`, given as a data URI."""
    return dmel_span(renderer, wav_uri(data)).dmel


def assert_matches_reference(levels, samples, near_silence_misses=0.0):
    """levels: the renderer's uint8 [T, 80]; samples: float32 audio at 16 kHz, as the encoder saw it.
    near_silence_misses: the share of levels allowed one step off, for audio whose
    near-silent edges (a codec's delay and padding) put mel energies where float32
    and float64 logarithms part."""
    x = samples.astype(np.float64)
    rms = np.sqrt(np.mean(x * x))
    assert rms == 0 or rms >= 0.01  # silence or above the v0 floor: no gain is applied
    mel, expected, gap, _ = dmel_oracle.reference_dmel(x, SR, HOP, WIN, N_FFT, N_MELS, BINS, LO, HI)
    assert levels.dtype == torch.uint8
    assert tuple(levels.shape) == expected.shape
    got = levels.numpy()
    clear = gap > 1e-3
    assert clear.mean() > 0.9
    if near_silence_misses:
        off = np.abs(got[clear].astype(int) - expected[clear])
        assert off.max() <= 1 and off.mean() <= near_silence_misses, off.mean()
        return
    np.testing.assert_array_equal(got[clear], expected[clear])


def test_dmel_of_16k_pcm_matches_the_numpy_reference(renderer, tokenizer, tmp_path):
    path = tmp_path / "clip.wav"
    samples = write_pcm(path, tones(16000 + 4321, SR), SR)
    for location in (data_uri(path), str(path)):
        span = dmel_span(renderer, location)
        assert span.target_audio_token == tokenizer.encode_special("audio")
        assert span.token_count() == 26  # ceil(20321 / 800)
        assert_matches_reference(span.dmel, samples)


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="no ffmpeg command-line tool")
def test_44k_audio_is_resampled_with_librosa_before_encoding(renderer, tmp_path):
    import librosa

    path = tmp_path / "clip44k.wav"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=523:sample_rate=44100:duration=1.37", "-ac", "1", "-c:a", "pcm_s16le", str(path)],
        check=True)
    decoded, rate = read_pcm(path)
    assert rate == 44100
    # The decoder hands librosa the float32 samples as Python floats (so float64)
    # and narrows its result back to float32.
    resampled = librosa.resample(decoded.astype(np.float64), orig_sr=44100, target_sr=SR).astype(np.float32)
    span = dmel_span(renderer, data_uri(path), sample_rate=44100)
    assert span.token_count() == -(-resampled.size // HOP)
    assert_matches_reference(span.dmel, resampled)


# PCM layouts the decoder reads, written with `wave`, and the float each
# stored integer stands for, computed here in numpy: unsigned 8-bit u / 128 - 1,
# signed 16-bit s / 32768, signed 32-bit s / 2^31 in float64 narrowed to float32.
PCM_LAYOUTS = {
    "u8": (1, lambda x: np.clip(np.round(x * 127) + 128, 1, 255).astype(np.uint8),
           lambda v: v.astype(np.float32) / np.float32(128) - np.float32(1)),
    "s16": (2, lambda x: np.round(x * 32767).astype("<i2"), lambda v: v.astype(np.float32) / np.float32(32768)),
    "s32": (4, lambda x: np.round(x * (2**31 - 1)).astype("<i4"),
            lambda v: (v.astype(np.float64) / 2**31).astype(np.float32)),
}
# The counterpart of a stored sample in a channel that cancels it in the mix.
CANCEL = {"u8": lambda v: (256 - v.astype(np.int32)).astype(np.uint8), "s16": np.negative, "s32": np.negative}
PCM_FRAMES = 16000 + 1234


def write_wave(path, stored, width, channels):
    """stored: integers [frames, channels] in the file's sample type."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(SR)
        w.writeframes(np.ascontiguousarray(stored).tobytes())
    return path.read_bytes()


def pcm_case(layout, channels, content):
    width, store, to_float = PCM_LAYOUTS[layout]
    left = store(tones(PCM_FRAMES, SR, seed=channels))
    if channels == 1:
        stored = left[:, None]
    elif content == "cancelling":
        stored = np.stack([left, CANCEL[layout](left)], axis=1)
    else:
        stored = np.stack([left, store(0.5 * tones(PCM_FRAMES, SR, seed=9))], axis=1)
    # The mono mix: channels added in order in float32, then divided by their count.
    mono = np.zeros(PCM_FRAMES, dtype=np.float32)
    for c in range(channels):
        mono += to_float(stored[:, c])
    return width, stored, mono / np.float32(channels)


PCM_CASES = [(layout, channels, content) for layout in PCM_LAYOUTS
             for channels, content in ((1, "tones"), (2, "tones"), (2, "cancelling"))]


@pytest.mark.parametrize("layout,channels,content", PCM_CASES, ids=str)
def test_pcm_wav_decodes_to_the_expected_floats(renderer, tmp_path, layout, channels, content):
    width, stored, mono = pcm_case(layout, channels, content)
    if content == "cancelling":
        assert not mono.any()
    data = write_wave(tmp_path / "clip.wav", stored, width, channels)
    span = dmel_span(renderer, wav_uri(data))
    assert span.token_count() == -(-PCM_FRAMES // HOP)
    assert_matches_reference(span.dmel, mono)


@pytest.mark.parametrize("layout,channels", [(layout, channels) for layout in PCM_LAYOUTS for channels in (1, 2)],
                         ids=str)
def test_cut_pcm_wav_fails(renderer, tmp_path, layout, channels):
    width, stored, _ = pcm_case(layout, channels, "tones")
    data = write_wave(tmp_path / "clip.wav", stored, width, channels)
    start = data.index(b"data") + 8
    block = width * channels
    kept = PCM_FRAMES // 3
    prefix = "Media handler error: Encoding failed: "
    # Cut between two frames: the header's frame count no longer holds.
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, wav_uri(data[:start + kept * block]))
    assert str(info.value) == (f"{prefix}Frame count mismatch: expected {PCM_FRAMES} frames from metadata, "
                               f"but decoded {kept} frames. Likely packet drops.")
    # Cut inside a frame: the last frame is not whole.
    if block > 1:
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, wav_uri(data[:start + kept * block + 1]))
        assert str(info.value).startswith((prefix + "Frame count mismatch: ", prefix + "Decode error: ")), info.value


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="no ffmpeg command-line tool")
def test_24_bit_pcm_is_refused(renderer, tmp_path):
    path = tmp_path / "s24.wav"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=16000:duration=1", "-c:a", "pcm_s24le", str(path)],
        check=True)
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, data_uri(path))
    assert str(info.value) == "Media handler error: Encoding failed: Unsupported audio sample format"


needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="no ffmpeg command-line tool")
FAILED = "Media handler error: Encoding failed: "


def sine_file(path, encoder_args, duration):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency=440:sample_rate=16000:duration={duration}", "-ac", "1", *encoder_args, str(path)],
                   check=True)
    return path.read_bytes()


def command_line_decode(path, untrimmed=True):
    """The ffmpeg tool's decode as float32; with untrimmed, the decoder leaves its
    delay and padding trimming to the caller, which the tool does not do."""
    flags = ["-flags2", "+skip_manual"] if untrimmed else []
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *flags, "-i", str(path), "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<f4")


# File, encoder, the rate the codec decodes at, and whether a default decode
# trims an encoder delay or padding off the samples.
CODEC_ROWS = [
    ("sine.mp3", ["-c:a", "libmp3lame"], 16000, True),
    ("sine.m4a", ["-c:a", "aac"], 16000, True),
    ("sine.ogg", ["-c:a", "libvorbis"], 16000, True),
    ("sine.opus", ["-c:a", "libopus"], 48000, True),
    ("sine.flac", ["-c:a", "flac"], 16000, False),
    ("sine.aac", ["-c:a", "aac", "-f", "adts"], 16000, False),
    ("sine.webm", ["-c:a", "libvorbis"], 16000, False),
    ("sine.wav", ["-c:a", "pcm_s16le"], 16000, False),
]


@needs_ffmpeg
@pytest.mark.parametrize("name,encoder_args,rate,trimmed", CODEC_ROWS, ids=[row[0] for row in CODEC_ROWS])
def test_encoded_audio_keeps_every_decoded_sample(renderer, tmp_path, name, encoder_args, rate, trimmed):
    path = tmp_path / name
    sine_file(path, encoder_args, 4.3)
    samples = command_line_decode(path)
    assert (command_line_decode(path, untrimmed=False).size < samples.size) == trimmed
    if rate != SR:
        import librosa

        samples = librosa.resample(samples.astype(np.float64), orig_sr=rate, target_sr=SR).astype(np.float32)
    span = dmel_span(renderer, data_uri(path))
    assert span.token_count() == -(-samples.size // HOP)
    assert_matches_reference(span.dmel, samples, near_silence_misses=1e-3)


def audio_packets(path):
    """(byte position, size, samples) of each audio packet, as ffprobe lists them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=time_base,sample_rate:packet=pos,size,duration", "-of", "json", str(path)],
                         check=True, capture_output=True).stdout
    info = json.loads(out)
    num, den = map(int, info["streams"][0]["time_base"].split("/"))
    rate = int(info["streams"][0]["sample_rate"])
    return [(int(p["pos"]), int(p["size"]), int(p["duration"]) * num * rate // den) for p in info["packets"]]


@needs_ffmpeg
@pytest.mark.parametrize("name,encoder_args", [("cut.flac", ["-c:a", "flac"]), ("cut.mp3", ["-c:a", "libmp3lame"])])
def test_cut_files_that_state_a_frame_count_report_it(renderer, tmp_path, name, encoder_args):
    # FLAC's stream info and MP3's Xing/Info frame state the count; a cut
    # between two packets or inside one leaves the packets before it.
    path = tmp_path / name
    data = sine_file(path, encoder_args, 3)
    stated = command_line_decode(path).size
    packets = audio_packets(path)
    assert sum(n for _, _, n in packets) == stated
    for k in (len(packets) // 4, len(packets) // 2, len(packets) - 1):
        pos, size, _ = packets[k]
        whole = sum(n for _, _, n in packets[:k])
        for cut in (pos, pos + size // 2):
            with pytest.raises(ValueError) as info:
                dmel_span(renderer, wav_uri(data[:cut]))
            assert str(info.value) == (f"{FAILED}Frame count mismatch: expected {stated} frames from metadata, "
                                       f"but decoded {whole} frames. Likely packet drops."), (k, cut)


needs_sox = pytest.mark.skipif(shutil.which("sox") is None, reason="no sox command-line tool")
STREAMED_FRAMES = 6400  # 0.4 s at 16 kHz: the last of FFmpeg's 4096-byte reads comes up short


def tone_wav_by(tool, destination, path, codec="pcm_s16le"):
    """A mono 16 kHz WAV of a 440 Hz tone (16-bit, or ffmpeg's `codec`), written
    by `tool` to a file or to a pipe, which it cannot seek back in to fill in
    the sizes."""
    if tool == "sox":
        return sox_wav(["-b", "16"], 1, destination, path)
    target = str(path) if destination == "file" else "-"
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          f"sine=frequency=440:sample_rate=16000:duration={STREAMED_FRAMES / SR}", "-c:a", codec,
                          "-f", "wav", target], check=True, stdout=subprocess.PIPE).stdout
    if destination == "pipe":
        path.write_bytes(out)
    return path.read_bytes()


# Tool, destination, the RIFF and data sizes it writes (None: the real ones),
# and what is done to the file before it is read.
STREAMED_ROWS = [
    pytest.param(tool, destination, sizes, change, marks=needs_ffmpeg if tool == "ffmpeg" else needs_sox,
                 id=f"{tool}-{destination}-{change}")
    for tool, destination, sizes in [("ffmpeg", "file", None), ("ffmpeg", "pipe", (0xFFFFFFFF, 0xFFFFFFFF)),
                                     ("sox", "file", None), ("sox", "pipe", (0x7FFFF024, 0x7FFFF000))]
    for change in ("whole", "partial frame", "cut")]


@pytest.mark.parametrize("tool,destination,sizes,change", STREAMED_ROWS)
def test_wav_streamed_with_placeholder_sizes_is_read_to_the_end(renderer, tmp_path, tool, destination, sizes,
                                                                  change):
    data = tone_wav_by(tool, destination, tmp_path / "tone.wav")
    start = data.index(b"data") + 8
    riff_size, data_size = struct.unpack_from("<I", data, 4)[0], struct.unpack_from("<I", data, start - 4)[0]
    assert (riff_size, data_size) == (sizes or (len(data) - 8, 2 * STREAMED_FRAMES))
    assert len(data) == start + 2 * STREAMED_FRAMES
    kept = STREAMED_FRAMES // 3 if change == "cut" else STREAMED_FRAMES
    # One byte more: with a placeholder size, a partial frame at the end of the
    # audio; after a real size, a stray byte past the data chunk.
    data = data[:start + 2 * kept] + (b"\x7f" if change == "partial frame" else b"")
    samples = np.frombuffer(data, dtype="<i2", count=kept, offset=start).astype(np.float32) / np.float32(32768)
    if change == "cut" and sizes is None:
        # A real size states the frame count: a cut file still fails.
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, wav_uri(data))
        assert str(info.value) == (f"{FAILED}Frame count mismatch: expected {STREAMED_FRAMES} frames from metadata, "
                                   f"but decoded {kept} frames. Likely packet drops.")
        return
    span = dmel_span(renderer, wav_uri(data))
    assert span.token_count() == -(-kept // HOP)
    assert_matches_reference(span.dmel, samples)


def sox_wav(encoding_args, channels, destination, path, rate=SR, frames=STREAMED_FRAMES):
    """A 440 Hz tone of `frames` frames at `rate` that sox writes as WAV to a
    file or to a pipe."""
    target = str(path) if destination == "file" else "-"
    # -D: no dither, which sox otherwise adds at random, so that the file and
    # the pipe, and every run, hold the same samples.
    args = ["sox", "-V1", "-D", "-n", "-r", str(rate), "-c", str(channels), *encoding_args, "-t", "wav", target,
            "synth", f"{frames / rate}", "sine", "440"]
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout
    if destination == "pipe":
        path.write_bytes(out)
    return path.read_bytes()


def rendered(renderer, data):
    """The dmel levels of `data`, or the error text the renderer gives."""
    try:
        return dmel_levels(renderer, data)
    except ValueError as error:
        return str(error)


def wav_chunk_size(data, chunk_id):
    """The size a chunk states: big-endian in a RIFX file."""
    return struct.unpack_from(">I" if data.startswith(b"RIFX") else "<I", data, data.index(chunk_id) + 4)[0]


SOX_ENCODINGS = [("u8", ["-b", "8"]), ("s16", ["-b", "16"]), ("s24", ["-b", "24"]), ("s32", ["-b", "32"]),
                 ("f32", ["-e", "floating-point", "-b", "32"]), ("f64", ["-e", "floating-point", "-b", "64"]),
                 ("mu-law", ["-e", "u-law"]), ("a-law", ["-e", "a-law"]), ("ima-adpcm", ["-e", "ima-adpcm"]),
                 ("ms-adpcm", ["-e", "ms-adpcm"]), ("gsm", ["-e", "gsm-full-rate"]),
                 # Big-endian (RIFX); FFmpeg's reader refuses it in the extensible form sox
                 # writes past two channels or 16 bits.
                 ("u8-rifx", ["-b", "8", "-B"]), ("s16-rifx", ["-b", "16", "-B"])]
# FFmpeg's MS ADPCM decoder reads sox's 6-channel blocks in another layout and
# fails on the last one: the file states a count, which the count check
# reports first; the pipe states none, so the decoder's fault is the error.
PIPED_ERRORS = {("ms-adpcm", 6): f"{FAILED}Decode error: Invalid data found when processing input"}


@needs_sox
@needs_ffmpeg
@pytest.mark.parametrize("channels", [1, 2, 6])
@pytest.mark.parametrize("encoding,encoding_args", SOX_ENCODINGS, ids=[name for name, _ in SOX_ENCODINGS])
def test_wav_sox_writes_to_a_pipe_reads_as_the_file_it_writes(renderer, tmp_path, encoding, encoding_args, channels):
    # sox leaves 0x7FFFF000 rounded down to its blocks for the data size
    # (0x7FFFEFFC for 6 channels of 16 bits, 0x7FFFEC00 for 6-channel ADPCM,
    # 0x7FFFEFC2 for GSM) and, for other than plain PCM, a fact count as large.
    piped = sox_wav(encoding_args, channels, "pipe", tmp_path / "piped.wav")
    regular = sox_wav(encoding_args, channels, "file", tmp_path / "regular.wav")
    if encoding == "gsm" and channels != 1:
        assert struct.unpack_from("<H", regular, 22)[0] == 1
        pytest.skip("sox writes GSM in WAV as mono only")
    assert len(piped) == len(regular)
    assert 0x7FFF0000 <= wav_chunk_size(piped, b"data") <= 0x7FFFF000
    assert wav_chunk_size(regular, b"data") == len(regular) - regular.index(b"data") - 8
    from_pipe, from_file = rendered(renderer, piped), rendered(renderer, regular)
    if (encoding, channels) in PIPED_ERRORS:
        refused = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-xerror", "-i",
                                  str(tmp_path / "regular.wav"), "-f", "f32le", "-"], capture_output=True)
        assert refused.returncode != 0
        assert isinstance(from_file, str) and from_pipe == PIPED_ERRORS[encoding, channels]
    elif isinstance(from_file, str):
        assert from_pipe == from_file
    else:
        assert torch.equal(from_pipe, from_file)


@needs_sox
@pytest.mark.parametrize("destination", ["file", "pipe"])
@pytest.mark.parametrize("bits,channels", [(16, 1), (16, 2), (8, 1)])
def test_rifx_wav_decodes_to_the_samples_sox_reads_from_it(renderer, tmp_path, bits, channels, destination):
    # RIFX stores its samples big-endian, as it does its header fields: sox
    # reads them back as the samples it writes little-endian in a RIFF file,
    # and they render as that file does.
    rifx = sox_wav(["-b", str(bits), "-B"], channels, destination, tmp_path / "rifx.wav")
    riff = sox_wav(["-b", str(bits), "-L"], channels, "file", tmp_path / "riff.wav")
    assert rifx.startswith(b"RIFX") and riff.startswith(b"RIFF")
    read_by_sox = subprocess.run(["sox", "-V1", str(tmp_path / "rifx.wav"), "-L", "-t", "raw", "-"], check=True,
                                 stdout=subprocess.PIPE).stdout
    assert read_by_sox == riff[riff.index(b"data") + 8:]
    assert torch.equal(rendered(renderer, rifx), rendered(renderer, riff))


def pcm16_mono_wav(pcm, riff_size, data_size, block_align):
    fmt = struct.pack("<HHIIHH", 1, 1, SR, SR * block_align, block_align, 16)
    return (b"RIFF" + struct.pack("<I", riff_size) + b"WAVEfmt " + struct.pack("<I", len(fmt)) + fmt + b"data" +
            struct.pack("<I", data_size) + pcm)


# The RIFF and data sizes stated (None: the real ones), the fmt chunk's block
# size, and bytes past the last whole frame. arecord writing to standard output
# states its 2 GiB cap; the block sizes are ones 16-bit mono PCM does not have.
HEADER_ROWS = [
    ("arecord", 0x80000024, 0x80000000, 2, b""),
    ("size 0x7FFFFFFF", 0x7FFFFFFF, 0x7FFFFFFF, 2, b""),
    ("size 0", 0, 0, 2, b""),
    ("size 0, a partial frame", 0, 0, 2, b"\x7f"),
    ("block_align 4096", 0x7FFFF024, 0x7FFFF000, 4096, b""),
    ("block_align 8000", 0x7FFFF024, 0x7FFFF000, 8000, b""),
    ("block_align 65535", 0x7FFFF024, 0x7FFFF000, 65535, b"\x7f"),
    ("real sizes, block_align 4096", None, None, 4096, b""),
    ("real sizes, block_align 65535", None, None, 65535, b""),
]


@needs_ffmpeg
@pytest.mark.parametrize("riff_size,data_size,block_align,tail", [row[1:] for row in HEADER_ROWS],
                         ids=[row[0] for row in HEADER_ROWS])
def test_wav_open_ended_headers_read_as_ffmpeg_reads_them(renderer, tmp_path, riff_size, data_size, block_align,
                                                          tail):
    pcm = write_pcm(tmp_path / "regular.wav", tones(STREAMED_FRAMES, SR), SR)
    regular = (tmp_path / "regular.wav").read_bytes()
    path = tmp_path / "open.wav"
    audio = regular[44:]
    if data_size is None:
        riff_size, data_size = 36 + len(audio), len(audio)
    path.write_bytes(pcm16_mono_wav(audio, riff_size, data_size, block_align) + tail)
    np.testing.assert_array_equal(command_line_decode(path), pcm)
    span = dmel_span(renderer, data_uri(path))
    assert torch.equal(span.dmel, dmel_span(renderer, wav_uri(regular)).dmel)
    assert_matches_reference(span.dmel, pcm)


# ---- what an OpenAI input_audio part reads from a WAV -------------------------------------------
# The frame count and rate of a "wav" part come from the decoder that renders
# the audio, so they are the frames decoding gives: for float, extensible and
# compressed formats, and for WAVs streamed to a pipe, whose header states a
# placeholder for a size.

class NonSeekableSink(io.RawIOBase):
    """A pipe for Python writers: bytes in order, no going back."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, chunk):
        self.data += chunk
        return len(chunk)

    def tell(self):
        raise OSError("not seekable")

    def seek(self, *args):
        raise OSError("not seekable")


def scipy_float32(destination, path):
    from scipy.io import wavfile
    wavfile.write(path, SR, tones(STREAMED_FRAMES, SR).astype(np.float32))
    return path.read_bytes()


def python_wave(destination, path):
    pcm = np.round(tones(STREAMED_FRAMES, SR) * 32767).astype("<i2").tobytes()
    sink = NonSeekableSink() if destination == "pipe" else io.BytesIO()
    writer = wave.open(sink, "wb")
    writer.setnchannels(1)
    writer.setsampwidth(2)
    writer.setframerate(SR)
    writer.setnframes(STREAMED_FRAMES)  # stated up front: a writer to a pipe cannot go back
    writer.writeframes(pcm)
    writer.close()
    return bytes(sink.data) if destination == "pipe" else sink.getvalue()


def sox_writer(rate, channels, *encoding_args, frames=STREAMED_FRAMES):
    return lambda destination, path: sox_wav(list(encoding_args), channels, destination, path, rate, frames)


def ffmpeg_writer(codec):
    return lambda destination, path: tone_wav_by("ffmpeg", destination, path, codec)


def tool_decoded_frames(path):
    """Frames that FFmpeg's command-line tool decodes, mixed to one channel."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-flags2", "+skip_manual", "-i", str(path),
                          "-ac", "1", "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return len(out) // 4


# Writer, how it writes, the rate it writes at, and the render's refusal where
# the audio path counts what it will not encode (24-bit and 64-bit audio is
# counted, as Python's wave counts it, and refused at render).
WAV_WRITERS = [
    ("scipy-float32", scipy_float32, SR, None),
    ("python-wave", python_wave, SR, None),
    ("sox-float", sox_writer(SR, 1, "-e", "floating-point", "-b", "32"), SR, None),
    ("sox-float64-22050", sox_writer(22050, 2, "-e", "floating-point", "-b", "64"), 22050, None),
    ("sox-extensible-3ch", sox_writer(SR, 3, "-b", "16"), SR, None),
    ("sox-extensible-24bit", sox_writer(SR, 2, "-b", "24"), SR, "Unsupported audio sample format"),
    ("sox-a-law", sox_writer(SR, 1, "-e", "a-law"), SR, None),
    ("sox-mu-law", sox_writer(SR, 2, "-e", "u-law"), SR, None),
    ("sox-ima-adpcm", sox_writer(SR, 1, "-e", "ima-adpcm"), SR, None),
    ("sox-ms-adpcm", sox_writer(SR, 2, "-e", "ms-adpcm"), SR, None),
    ("sox-ima-adpcm-stereo", sox_writer(SR, 2, "-e", "ima-adpcm"), SR, None),
    # 21 blocks of 65 bytes: an odd size, whose pad byte sox counts in it.
    ("sox-gsm-odd-blocks", sox_writer(8000, 1, "-e", "gsm-full-rate", frames=21 * 320), 8000, None),
    # Big-endian (RIFX), the second as in a report: 6,000 frames at 8 kHz.
    ("sox-rifx-stereo", sox_writer(SR, 2, "-b", "16", "-B"), SR, None),
    ("sox-rifx-8000", sox_writer(8000, 1, "-b", "16", "-B", frames=6000), 8000, None),
    ("ffmpeg-s16", ffmpeg_writer("pcm_s16le"), SR, None),
    ("ffmpeg-f32", ffmpeg_writer("pcm_f32le"), SR, None),
    ("ffmpeg-s64", ffmpeg_writer("pcm_s64le"), SR, "Unsupported audio sample format"),
    ("ffmpeg-ima-adpcm", ffmpeg_writer("adpcm_ima_wav"), SR, None),
]
WAV_WRITER_ROWS = [
    pytest.param(writer, destination, rate, refusal, id=f"{name}-{destination}",
                 marks=needs_sox if name.startswith("sox") else needs_ffmpeg)
    for name, writer, rate, refusal in WAV_WRITERS for destination in ("file", "pipe")
    if not (name.startswith("scipy") and destination == "pipe")]  # scipy seeks back to write its sizes


@needs_ffmpeg
@pytest.mark.parametrize("writer,destination,rate,refusal", WAV_WRITER_ROWS)
def test_input_audio_wav_counts_the_frames_the_audio_path_decodes(renderer, tmp_path, writer, destination, rate,
                                                                     refusal):
    path = tmp_path / "clip.wav"
    data = writer(destination, path)
    path.write_bytes(data)
    encoded = base64.b64encode(data).decode()
    pointer = chat.OpenAIMessage.from_oss_dict(
        {"role": "user", "content": [{"type": "input_audio", "input_audio": {"data": encoded, "format": "wav"}}]}
    ).content[0]
    assert (pointer.num_frames, pointer.sample_rate) == (tool_decoded_frames(path), rate)
    if refusal:
        with pytest.raises(ValueError, match=f"^{FAILED}{refusal}$"):
            dmel_span(renderer, pointer.location)
        return
    # The audio path renders the same bytes to as many tokens as that many
    # frames at the encoder's rate give.
    at_encoder_rate = -(-pointer.num_frames * SR // rate)
    assert dmel_span(renderer, pointer.location).token_count() == -(-at_encoder_rate // HOP)


def test_input_audio_wav_headers_that_state_another_count():
    """Sizes as streaming writers leave them, a cut file, and what is no WAV."""
    pcm = np.arange(-3200, 3200, dtype="<i2").tobytes()
    whole = pcm16_mono_wav(pcm, 36 + len(pcm), len(pcm), 2)
    rows = [
        (pcm16_mono_wav(pcm, 0xFFFFFFFF, 0xFFFFFFFF, 2), 6400),  # FFmpeg to a pipe
        (pcm16_mono_wav(pcm, 0x7FFFF024, 0x7FFFF000, 2), 6400),  # sox to a pipe
        (pcm16_mono_wav(pcm, 0, 0, 2), 6400),  # a data size of 0 with audio after it
        (pcm16_mono_wav(pcm + b"\x01", 0xFFFFFFFF, 0xFFFFFFFF, 2), 6400),  # a partial frame is dropped
        (pcm16_mono_wav(b"", 36, 0, 2), 0),
        (whole, 6400),
        (whole[:-100], "Frame count mismatch: expected 6400 frames from metadata, but decoded 6350 frames. "
                       "Likely packet drops."),
        (b"RIFF\x04\x00\x00\x00WAVE", "Probe error: Invalid data found when processing input"),
        (b"OggS" + whole[4:], "not a RIFF/WAVE file"),
    ]
    for data, expected in rows:
        value = {"data": base64.b64encode(data).decode(), "format": "wav"}
        message = {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}
        if isinstance(expected, int):
            pointer = chat.OpenAIMessage.from_oss_dict(message).content[0]
            assert (pointer.num_frames, pointer.sample_rate) == (expected, SR)
        else:
            with pytest.raises(ValueError) as info:
                chat.OpenAIMessage.from_oss_dict(message)
            assert str(info.value).startswith(f"could not read WAV header from input_audio data: {expected}")


def input_audio_frames(data):
    """The frame count of an OpenAI input_audio part holding the WAV `data`, or
    the text of the error that reading it raises."""
    value = {"data": base64.b64encode(data).decode(), "format": "wav"}
    try:
        pointer = chat.OpenAIMessage.from_oss_dict(
            {"role": "user", "content": [{"type": "input_audio", "input_audio": value}]}).content[0]
    except ValueError as error:
        return str(error)
    return pointer.num_frames


def tool_frames(tool, path, channels):
    """Frames that FFmpeg's or sox's command-line tool decodes from `path`."""
    if tool == "ffmpeg":
        args = ["ffmpeg", "-nostdin", "-loglevel", "quiet", "-i", str(path), "-f", "s16le", "-"]
    else:
        args = ["sox", "-V1", str(path), "-t", "s16", "-"]
    return len(subprocess.run(args, capture_output=True).stdout) // (2 * channels)


needs_soundfile = pytest.mark.skipif(importlib.util.find_spec("soundfile") is None, reason="no soundfile package")
# libsndfile writes a fact chunk that counts stereo IMA ADPCM in half its
# frames (16 blocks of 1017 frames: 8136); FFmpeg's tool, sox and libsndfile
# itself read the blocks the data holds. One block, two (the fact count a
# whole block short) and many; GSM is mono only.
SOUNDFILE_ROWS = [(subtype, channels, frames) for subtype in ("IMA_ADPCM", "MS_ADPCM") for channels in (1, 2)
                  for frames in (100, 2034, 16000)] + [("GSM610", 1, 100), ("GSM610", 1, 16000)]


@needs_soundfile
@needs_ffmpeg
@needs_sox
@pytest.mark.parametrize("subtype,channels,frames", SOUNDFILE_ROWS)
def test_input_audio_reads_soundfile_block_codec_wavs_as_other_readers_do(renderer, tmp_path, subtype, channels,
                                                                          frames):
    # libsndfile refuses to write a WAV to a pipe ("this file format does not
    # support pipe write"), so only files are written.
    import soundfile
    path = tmp_path / "clip.wav"
    samples = tones(frames, SR)
    soundfile.write(path, samples if channels == 1 else np.stack([samples, -samples], axis=1), SR, subtype=subtype)
    data = path.read_bytes()
    expected = tool_frames("ffmpeg", path, channels)
    assert tool_frames("sox", path, channels) == expected
    assert input_audio_frames(data) == expected
    assert dmel_span(renderer, wav_uri(data)).token_count() == -(-expected // HOP)


# Cuts inside the second block of a sox ADPCM stream (blocks of 256 bytes a
# channel): a byte in, within and just past the block's header, past it by
# part of a group of IMA nibbles, and further in. FFmpeg's tool and sox decode
# the part of the block that is there, and agree but for one cut: a stereo MS
# ADPCM block cut a byte short of its 14-byte header, where FFmpeg reckons a
# frame from the 13 bytes and sox none. The decoder is FFmpeg's, so its count
# is the one read.
SOX_CUT_ROWS = [(encoding, channels, k, 1 if (encoding, channels, k) == ("ms-adpcm", 2, 13) else 0)
                for encoding, header in (("ima-adpcm", 4), ("ms-adpcm", 7)) for channels in (1, 2)
                for k in sorted({1, header * channels - 1, header * channels, header * channels + 1,
                                 header * channels + 4 * channels + 3, 100, 256 * channels - 1})]


@needs_sox
@needs_ffmpeg
@pytest.mark.parametrize("encoding,channels,k,sox_short", SOX_CUT_ROWS)
def test_input_audio_counts_an_adpcm_stream_cut_inside_a_block_as_the_tools_decode_it(renderer, tmp_path, encoding,
                                                                                     channels, k, sox_short):
    streamed = sox_wav(["-e", encoding], channels, "pipe", tmp_path / "piped.wav")
    path = tmp_path / "cut.wav"
    data = streamed[:streamed.index(b"data") + 8 + 256 * channels + k]
    path.write_bytes(data)
    expected = tool_frames("ffmpeg", path, channels)
    assert tool_frames("sox", path, channels) == expected - sox_short
    assert input_audio_frames(data) == expected
    assert dmel_span(renderer, wav_uri(data)).token_count() == -(-expected // HOP)


def without_fact_chunk(data):
    """`data` with its fact chunk taken out and its RIFF size made to match."""
    at = data.index(b"fact")
    size = 8 + wav_chunk_size(data, b"fact")
    data = data[:at] + data[at + size:]
    return data[:4] + struct.pack("<I", len(data) - 8) + data[8:]


def block_codec_wav(writer, encoding, channels, destination, path):
    """About 0.7 s of tone in `encoding`, written by sox, ffmpeg or libsndfile
    to a file or (sox and ffmpeg) to a pipe."""
    if writer == "sox":
        # GSM at 8 kHz: 17 blocks of 65 bytes, an odd size whose pad byte sox counts in it.
        rate, frames = (8000, 17 * 320) if encoding == "gsm-full-rate" else (22050, 15000)
        return sox_wav(["-e", encoding] if encoding != "signed" else ["-b", "16"], channels, destination, path,
                       rate, frames)
    if writer == "ffmpeg":
        rate = 8000 if encoding == "libgsm_ms" else 22050
        target = str(path) if destination == "file" else "-"
        out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              f"sine=frequency=440:sample_rate={rate}:duration=0.7", "-ac", str(channels), "-c:a",
                              encoding, "-f", "wav", target], check=True, stdout=subprocess.PIPE).stdout
        if destination == "pipe":
            path.write_bytes(out)
        return path.read_bytes()
    import soundfile
    rate = 8000 if encoding == "GSM610" else 22050
    samples = tones(int(0.7 * rate), rate)
    soundfile.write(path, samples if channels == 1 else np.stack([samples, -samples], axis=1), rate, subtype=encoding)
    return path.read_bytes()


# Writer, encoding, channels. The block codecs each writer makes, and PCM.
CUT_WAV_WRITERS = [("sox", "ima-adpcm", 1), ("sox", "ima-adpcm", 2), ("sox", "ms-adpcm", 1), ("sox", "ms-adpcm", 2),
                   ("sox", "gsm-full-rate", 1), ("sox", "signed", 2),
                   ("ffmpeg", "adpcm_ima_wav", 1), ("ffmpeg", "adpcm_ms", 2), ("ffmpeg", "libgsm_ms", 1),
                   ("ffmpeg", "pcm_s16le", 1),
                   ("soundfile", "IMA_ADPCM", 1), ("soundfile", "IMA_ADPCM", 2), ("soundfile", "MS_ADPCM", 1),
                   ("soundfile", "MS_ADPCM", 2), ("soundfile", "GSM610", 1), ("soundfile", "PCM_16", 1)]
CUT_WAV_ROWS = [
    pytest.param(writer, encoding, channels, fact, id=f"{writer}-{encoding}-{channels}ch-{fact}",
                 marks=needs_sox if writer == "sox" else needs_soundfile if writer == "soundfile" else [])
    for writer, encoding, channels in CUT_WAV_WRITERS
    for fact in (("fact", "no fact") if encoding not in ("signed", "pcm_s16le", "PCM_16") else ("pcm",))]


@needs_ffmpeg
@pytest.mark.parametrize("writer,encoding,channels,fact", CUT_WAV_ROWS)
def test_a_wav_cut_short_of_its_data_size_fails_wherever_the_cut_falls(renderer, tmp_path, writer, encoding, channels,
                                                                       fact):
    # FFmpeg's WAV reader takes 4096 bytes a packet (whole blocks of them), so
    # cuts there leave no packet short. A cut is expected to read only where
    # FFmpeg's tool decodes as many frames as from the whole file, which only
    # the cut of the last byte may leave: the bytes cut off make no frame (the
    # pad byte that sox counts in a GSM chunk's size), and a count is stated;
    # with none, the reader flags the packet that the cut leaves short.
    path = tmp_path / "clip.wav"
    data = block_codec_wav(writer, encoding, channels, "file", path)
    if fact == "no fact":
        data = without_fact_chunk(data)
    path.write_bytes(data)
    start = data.index(b"data") + 8
    stated = wav_chunk_size(data, b"data")
    assert start + stated == len(data)
    whole_frames = tool_decoded_frames(path)
    assert input_audio_frames(data) == whole_frames
    block = struct.unpack_from("<H", data, data.index(b"fmt ") + 20)[0]
    packet = 4096 // block * block
    kept_sizes = sorted({n for n in (4096, 8192, packet, 2 * packet, block, stated // block * block, stated - 1)
                         if 0 < n < stated})
    piped = block_codec_wav(writer, encoding, channels, "pipe", tmp_path / "piped.wav") if writer != "soundfile" else None
    for kept in kept_sizes:
        cut = data[:start + kept]
        path.write_bytes(cut)
        if kept == stated - 1 and fact != "no fact" and tool_decoded_frames(path) == whole_frames:
            assert input_audio_frames(cut) == whole_frames, kept
        else:
            counted = input_audio_frames(cut)
            assert isinstance(counted, str) and counted.startswith(tuple(
                f"could not read WAV header from input_audio data: {text}"
                for text in ("Decode error: ", "Frame count mismatch: "))), (kept, counted)
            with pytest.raises(ValueError, match=f"^{FAILED}(Decode error|Frame count mismatch): "):
                dmel_span(renderer, wav_uri(cut))
        if piped is not None:
            # Written to a pipe, the data size is a placeholder: the same cut reads as far as it goes.
            cut = piped[:piped.index(b"data") + 8 + kept]
            path.write_bytes(cut)
            assert input_audio_frames(cut) == tool_decoded_frames(path), kept


def flac_stating(wav_path, stated_rate):
    """The PCM of `wav_path` as FLAC, whose frame headers state the WAV's rate,
    with its STREAMINFO block made to state `stated_rate` (no checksum covers it)."""
    flac_path = wav_path.with_suffix(".flac")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", str(wav_path), "-c:a", "flac",
                    str(flac_path)], check=True)
    data = bytearray(flac_path.read_bytes())
    # "fLaC", the STREAMINFO block's header, block and frame sizes (10 bytes),
    # then the rate in the 20 bits from byte 18.
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0
    field = int.from_bytes(data[18:21], "big")
    data[18:21] = (stated_rate << 4 | field & 0xF).to_bytes(3, "big")
    return bytes(data)


# Container, the rate of the samples (and of FLAC's frame headers), the rate
# the file's header states, and the rate refused (None: the audio is read).
RATE_FLOOR_ROWS = [("wav", rate, rate, rate if rate < 1000 else None) for rate in (1, 10, 100, 999, 1000, 8000)] + [
    pytest.param("flac", frames, stated, refused, marks=needs_ffmpeg, id=f"flac-{frames}-stating-{stated}")
    for frames, stated, refused in [(16000, 1, 1), (16000, 999, 999), (999, 999, 999), (1000, 1000, None)]]


@pytest.mark.parametrize("container,rate,stated,refused", RATE_FLOOR_ROWS)
def test_sample_rates_below_1000_hz_are_refused(renderer, tmp_path, container, rate, stated, refused):
    import librosa

    path = tmp_path / "clip.wav"
    samples = write_pcm(path, tones(2048, 8000), rate)
    data = path.read_bytes() if container == "wav" else flac_stating(path, stated)
    if refused:
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, wav_uri(data), sample_rate=rate)
        assert str(info.value) == f"{FAILED}Decode error: sample rate {refused} Hz is below the lowest supported rate of 1000 Hz"
        return
    resampled = librosa.resample(samples.astype(np.float64), orig_sr=rate, target_sr=SR).astype(np.float32)
    span = dmel_span(renderer, wav_uri(data), sample_rate=rate)
    assert span.token_count() == -(-resampled.size // HOP)
    assert_matches_reference(span.dmel, resampled, near_silence_misses=1e-3)


BAD_WAV_580 = base64.b64decode(
    "UklGRmpkAABXQVZFZm10ICgAAAD+/wEAgD4AAAD6AAAEACAAFgAgAAQAAAADAAAAAAAQAIAAAKoAOJtxZmFjdAQAAAAAGQAATElTVP///39JTkZP"
    "//P9UBW/fv379+/fvn79+/fv379+/fv1sWxbFsWxbFsWxbFsWxbFsWxbFsWxbFsgwXdGPTftX+148hEIYuUWfHId5vlfRH8F7GfuHz6A6fxYMB/E"
    "fuXa2LYti2LY3q2LYti2LYti2LYti2LGti2IW/PDW7PRaJ3GWRoXbx4W1k4kM90Zjopl8gjZ/mGLg74guBycjkvRmRQUCOHoUEn2YohQA9UirWQC"
    "M96+eAWIkiFMg1+ZP/c1iKvGBBWgnaeA8fIHDd9EfwYciA7fvXrh/DewH8d+tixrYti1rati2LqtixrYuq2LGti2LYtlr/5/tf78OTsgGYzwbQPZ"
    "fRgTjQZQJyyq+MvMufcrNaY4XXz7fhk5ho8ztLdCHQntmXKmxNYUdsrINTATZgWFd/V/2X8fMcgsxzCQ5WNGJzSf/3AeDEhWKVsm7bpkwCdOpw2Z"
    "+lryxGXzjocYEMJKfpqNqvqyUMKJoG2BiNz2z/sv7D/+tdTM7bIwo/o5mxtQZTzS/dOqUyfXfu5jKk1poTbdHrsUoZKRiVZG+GIWA213HdxtnkPR"
    "G0sAKMF+Xf2X9d/QOQZMNqJ2WHys2hlYyx80dPXsLFYPjxYYa/sWH7OnLf5bC/jfVJfFFFk2FW5SOtE1tnAU1byg9DCTA/4f+D/qYA==")


def pcm16_wav(count, rate):
    """A mono 16-bit WAV of `count` samples of a tone whose header states `rate`."""
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.round(0.3 * np.sin(np.arange(count) * 0.05) * 32767).astype("<i2").tobytes())
    return buffer.getvalue()


def padded_flac(data, size):
    """`data` (a FLAC file with a PADDING block, as ffmpeg writes it) grown to
    `size` bytes by enlarging that block: more input bytes, the same audio."""
    pos = 4
    while True:
        kind, length = data[pos] & 0x7F, int.from_bytes(data[pos + 1:pos + 4], "big")
        if kind == 1:
            grow = size - len(data)
            header = bytes([data[pos]]) + (length + grow).to_bytes(3, "big")
            return data[:pos] + header + data[pos + 4:pos + 4 + length] + bytes(grow) + data[pos + 4 + length:]
        assert not data[pos] & 0x80, "no PADDING block"
        pos += 4 + length


def silent_flac(tmp_path, rate, samples):
    path = tmp_path / f"silence{rate}_{samples}.flac"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"anullsrc=r={rate}:cl=mono",
                    "-t", f"{samples / rate}", "-c:a", "flac", "-frame_size", "65535", str(path)], check=True)
    return path.read_bytes()


def id3_inflating_to(size):
    """An ID3v2.4 tag with one zlib-compressed text frame that inflates to `size` bytes."""
    def syncsafe(n):
        return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])

    text = b"\x03" + b"A" * (size - 1)  # UTF-8, no terminator
    body = struct.pack(">I", len(text)) + zlib.compress(text, 9)  # data length indicator, then the frame
    frame = b"TIT2" + syncsafe(len(body)) + b"\x00\x09" + body  # flags: compressed, data length indicator
    return b"ID3\x04\x00\x00" + syncsafe(len(frame)) + frame


def with_stco_count(data, count):
    """An MP4 file with the entry count of its chunk offset box replaced."""
    at = data.index(b"stco") + 8  # past the type, the version and the flags
    return data[:at] + struct.pack(">I", count) + data[at + 4:]


def with_trun_samples(data, count):
    """A fragmented MP4 file whose first fragment run names no field per sample
    (each takes the fragment's defaults) and counts `count` samples."""
    at = data.index(b"trun") + 4
    flags = struct.unpack(">I", data[at:at + 4])[0] & 0xFF  # keep the data offset, drop the per-sample fields
    return data[:at] + struct.pack(">II", flags, count) + data[at + 8:]


def mp4_stating_more_than_it_holds(tmp_path):
    """MP4 inputs of at most 64 KiB whose boxes together state far more for
    FFmpeg's reader to index than their bytes hold, each count within its own
    box's bound, then inputs of 64 KiB just within what the decoder lets them
    state (64 MiB and 128 bytes per input byte, at 64 bytes per sample and
    three times its bytes, 512 per encryption entry and 1 MiB per track), which
    FFmpeg reads or refuses itself."""
    plain = mp4_shapes.ffmpeg_m4a(tmp_path / "plain.m4a")
    fragments = mp4_shapes.ffmpeg_m4a(tmp_path / "fragments.m4a", "frag_keyframe+empty_moov")
    silent = mp4_shapes.ffmpeg_silent_m4a(tmp_path / "silent.m4a")
    ac3_fragments = mp4_shapes.ffmpeg_ac3_fragments(tmp_path / "ac3_fragments.mp4")
    alac = mp4_shapes.ffmpeg_m4a(tmp_path / "alac.m4a", duration=0.2, codec="alac")
    over = "Decode error: MP4 boxes state more than "
    return [
        ("fragmented M4A with 1,000 runs of 65,536 samples that name no field",
         mp4_shapes.fragment_runs(fragments), over),
        ("M4A with a million encryption entries of no bytes", mp4_shapes.stream_encryption_entries(plain), over),
        ("M4A stating 80 million samples of one size", mp4_shapes.constant_sample_size(plain), over),
        ("the same with a composition offset entry over them", mp4_shapes.constant_sample_size(plain, ctts=True),
         over),
        ("M4A with an edit list of 4,000 entries over 20,000 samples", mp4_shapes.repeated_edits(plain), over),
        ("M4A whose compressed movie box holds a sample size table of 16 million entries",
         mp4_shapes.compressed_movie(plain), "Decode error: MP4 compressed movie box (cmov) at byte "),
        ("M4A at the limit: 143,953 encryption entries",
         mp4_shapes.padded(mp4_shapes.stream_encryption_entries(plain, AT_LIMIT // 512), 65536), "rendered"),
        ("M4A at the limit: 1.10 million samples of one size with a composition offset",
         mp4_shapes.padded(mp4_shapes.constant_sample_size(plain, AT_LIMIT // ONE_BYTE_SAMPLE, ctts=True), 65536),
         "Decode error: Invalid data found when processing input"),
        ("M4A at the limit: 2,000 edits over 550 samples",
         mp4_shapes.padded(mp4_shapes.repeated_edits(plain, 2000, AT_LIMIT // ONE_BYTE_SAMPLE // 2000), 65536),
         "Decode error: Invalid data found when processing input"),
        ("fragmented M4A at the limit: 16 runs of 2,868 samples",
         mp4_shapes.fragment_runs(fragments, 16, AT_LIMIT // FRAGMENT_SAMPLE // 16), "Decode error: Invalid data found"),
        # Each read by FFmpeg's reader where the walk of the boxes read them
        # otherwise before, from 0.46 to 2 GB.
        ("M4A with that edit list, an empty track in its data information box",
         mp4_shapes.edits_over_a_nested_track(plain), over),
        ("M4A with that edit list, a movie box holding a track where a sample description's boxes may start",
         mp4_shapes.movie_in_sample_description(plain), "Decode error: MP4 sample description at byte "),
        ("M4A stating 80 million samples in a movie box typed free", mp4_shapes.movie_as_free(
            mp4_shapes.constant_sample_size(plain)), over),
        ("the compressed movie box typed free", mp4_shapes.movie_as_free(mp4_shapes.compressed_movie(plain)),
         "Decode error: MP4 compressed movie box (cmov) at byte "),
        ("M4A indexed by chunk, 42 chunks of 2^31 - 1,024 samples", mp4_shapes.chunk_indexed(plain), over),
        ("M4A with an HEVC track of 250 million composition offsets", mp4_shapes.hevc_sync_offsets(plain), over),
        ("M4A stating 200 million metadata keys", mp4_shapes.metadata_keys(plain), over),
        ("M4A whose sample description runs past the end, over a million encryption entries",
         mp4_shapes.sample_description_past_the_end(plain), "Decode error: MP4 sample description at byte "),
        # FFmpeg's AC-3 parser holds every packet while none begins a frame:
        # 85 MB read again and again from the same few bytes, +175 MiB before.
        ("fragmented AC-3 MP4 of 3,500 runs of 42 samples of 576 bytes, all at the fragment's start",
         mp4_shapes.runs_sharing_their_bytes(ac3_fragments), over),
        # FFmpeg's ALAC decoder takes three buffers of 32-bit samples per
        # channel for the frame length it is told, +128 MiB before.
        ("ALAC M4A stating 16,777,216 samples per frame", mp4_shapes.alac_frame_length(alac), over),
        # Probing the tracks opens a decoder for each, about 0.8 MB for AAC.
        ("M4A of 95 AAC tracks", mp4_shapes.many_audio_tracks(silent, 95), over),
        ("M4A of 45 AAC tracks", mp4_shapes.many_audio_tracks(silent, 45), "Decode error: the audio decodes to more"),
    ]


@needs_ffmpeg
def matroska_compression_cases(tmp_path):
    """Matroska content compression that would inflate past the input's budget,
    bzip2, and packets past the input's bytes: each refused (see
    test_audio_matroska.py)."""
    vorbis = matroska_shapes.ffmpeg_matroska(tmp_path / "vorbis.mkv", "libvorbis")
    return [(f"Matroska: {label}", data, "Decode error: " + matroska_shapes.refusal(kind, len(data)))
            for label, (data, kind) in matroska_shapes.hostile(vorbis).items()]


def test_small_inputs_keep_peak_memory_low(tmp_path):
    # The renders run one after another in one process, after a first one that
    # warms up; each is measured from the resident size before it to its peak.
    decoded_limit = 2**18 + 64 * 65536  # the sample bounds of a 64 KiB input, decoded
    target_limit = (decoded_limit + 2) // 3  # and at 16 kHz, a third of it
    cases = [
        ("warm-up, 44.1 kHz", pcm16_wav(22050, 44100), "rendered"),
        ("580-byte WAV with a LIST chunk of 2 GiB", BAD_WAV_580, "Probe error: "),
        ("4 KB WAV claiming 1 Hz", pcm16_wav(2048, 1), "Decode error: sample rate 1 Hz"),
        ("60 KB WAV claiming 1 Hz", pcm16_wav(30000, 1), "Decode error: sample rate 1 Hz"),
        ("10 min of silence in 10 KB of FLAC", silent_flac(tmp_path, 16000, 9_600_000),
         "Decode error: the audio decodes to more than 916096 samples, the most that 10218 bytes of input may hold"),
        ("16 kHz FLAC at the decoded bound", padded_flac(silent_flac(tmp_path, 16000, decoded_limit - 65535), 65536),
         f"Decode error: the audio holds {decoded_limit - 65535} samples at 16000 Hz, more than the {target_limit} "
         "that 65536 bytes of input may give"),
        ("ID3v2 frame inflating to 60 MiB before an MP3",
         id3_inflating_to(60 << 20) + sine_file(tmp_path / "short.mp3", ["-c:a", "libmp3lame"], 0.2), "rendered"),
        ("M4A whose chunk offset box counts 50 million entries in 20 bytes",
         with_stco_count(sine_file(tmp_path / "short.m4a", ["-c:a", "aac"], 0.2), 0x03030303),
         "Decode error: MP4 stco box at byte "),
        ("fragmented M4A whose run counts 10 million samples of no bytes each",
         with_trun_samples(sine_file(tmp_path / "fragments.m4a",
                                     ["-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"], 0.2), 10_000_000),
         "Decode error: MP4 trun box at byte "),
        *mp4_stating_more_than_it_holds(tmp_path),
        *matroska_compression_cases(tmp_path),
        ("16 kHz FLAC at the bound", padded_flac(silent_flac(tmp_path, 16000, target_limit), 65536), "rendered"),
        ("1 kHz FLAC resampled to the bound", padded_flac(silent_flac(tmp_path, 1000, target_limit // 16), 65536),
         "rendered"),
    ]
    assert all(len(data) <= 65536 for _, data, _ in cases)
    rises = render_peak_probe.peak_rises(cases[0][1], [data for _, data, _ in cases[1:]])
    for (name, _, expected), (grown_kib, text) in zip(cases[1:], rises):
        assert text.startswith("rendered" if expected == "rendered" else FAILED + expected), (name, text)
        assert grown_kib < 100 * 1024, (name, f"peak RSS grew by {grown_kib // 1024} MiB")


@needs_ffmpeg
def test_a_fragmented_mp4_with_a_track_without_an_id_is_refused_before_ffmpeg_reads_it(renderer, tmp_path):
    # FFmpeg's reader cannot index the fragments of such a file and walks some
    # 2^30 empty slots for each fragment run: 0.7 s a run, twice per render.
    # The refusal comes from the walk of the boxes, before FFmpeg reads any.
    per_frame = mp4_shapes.ffmpeg_m4a(tmp_path / "per_frame.m4a", "frag_every_frame+empty_moov", 1.0)
    damaged = mp4_shapes.empty_track_appended(per_frame)
    assert damaged.count(b"moof") > 10
    at = damaged.index(struct.pack(">I", 8) + b"trak")
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, wav_uri(damaged))
    assert str(info.value) == (f"{FAILED}Decode error: MP4 trak box at byte {at} has no track header with a track id, "
                               "in a file with movie fragments")
    # A track header after the fragments gives the track an id only once
    # FFmpeg has read them, each at 0.7 s a run.
    named_late = mp4_shapes.track_id_after_fragments(per_frame)
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, wav_uri(named_late))
    assert str(info.value) == (f"{FAILED}Decode error: MP4 trak box at byte {at} has no track header with a track id "
                               f"before the movie fragment at byte {named_late.index(b'moof') - 4}")
    # Without fragments, the same empty track is left to FFmpeg, which reads
    # the file as it reads it without the track.
    plain = mp4_shapes.ffmpeg_m4a(tmp_path / "plain.m4a", duration=1.0)
    boxes = mp4_shapes.parse(plain)
    mp4_shapes.find(boxes, b"moov")[1].append([b"trak", []])
    with_empty_track = mp4_shapes.write(boxes)
    assert torch.equal(dmel_span(renderer, wav_uri(with_empty_track)).dmel, dmel_span(renderer, wav_uri(plain)).dmel)
    assert dmel_span(renderer, wav_uri(per_frame)).token_count() > 0


@pytest.mark.parametrize("tracks,references,runs,refused", [
    (60, 1000, 1500, True),  # 90 million steps in 38,232 bytes
    (40, 370, 390, False),  # 5.8 million
])
def test_fragment_runs_over_fragments_referenced_ahead_are_bounded_by_the_steps_they_cost(renderer, tracks,
                                                                                         references, runs, refused):
    # FFmpeg's reader looks, for each fragment run, at every track's record of
    # each fragment that a segment index names ahead of the run's own:
    # runs x references x tracks steps (800 tracks, 800 references and 1,200
    # runs took 1.9 s an open), which are counted, not timed, here.
    data = mp4_shapes.references_ahead(tracks, references, runs)
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, wav_uri(data))
    steps = runs * references * tracks + 4 * runs * tracks  # and a look at every track per sample
    if refused:
        assert str(info.value).startswith(
            f"{FAILED}Decode error: MP4 boxes state {tracks} tracks and {runs} fragment runs over {references} "
            f"fragment references: about {steps} steps for the reader, more than the "), str(info.value)
    else:
        assert str(info.value) == f"{FAILED}No default audio track"  # the file holds no audio; FFmpeg read it


@needs_ffmpeg
def test_chapter_references_are_bounded_by_the_steps_they_cost(renderer, tmp_path):
    # FFmpeg's reader makes a track's chapters once per reference to it,
    # looking for each among those made: 2,000 chapters named 2,000 times took
    # 9 s an open from 18 KB. A chapter track named once reads.
    plain = mp4_shapes.ffmpeg_m4a(tmp_path / "plain.m4a")
    with pytest.raises(ValueError) as info:
        dmel_span(renderer, wav_uri(mp4_shapes.chapter_references(plain, 2000, 2000)))
    assert str(info.value).startswith(f"{FAILED}Decode error: MP4 boxes state "), str(info.value)
    once = dmel_span(renderer, wav_uri(mp4_shapes.chapter_references(plain, 20, 1)))
    assert torch.equal(once.dmel, dmel_span(renderer, wav_uri(plain)).dmel)


def test_loader_failures_are_value_errors(renderer, tmp_path):
    clip = tmp_path / "clip.wav"
    write_pcm(clip, tones(1600, SR), SR)
    prefix = "Media handler error: Encoding failed: "
    cases = [
        ("data:audio/wav;base64,", SR, "audio has no samples to encode"),
        (str(tmp_path / "empty.wav"), SR, None),  # a WAV file without samples, written below
        ("https://example.com/a.wav", SR,
         "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got https://example.com/a.wav"),
        (data_uri(clip), 0, "AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is malformed"),
        (str(tmp_path / "missing.wav"), SR, f"failed to read {tmp_path / 'missing.wav'}: No such file or directory"),
        (data_uri(clip)[:-2], SR, "invalid base64 payload in audio data: URI: "),
    ]
    write_pcm(tmp_path / "empty.wav", [], SR)
    for location, rate, text in cases:
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, location, rate)
        message = str(info.value)
        assert message.startswith(prefix), message
        assert message[len(prefix):].startswith(text or "audio has no samples to encode"), message


def test_span_levels_serialise_as_dense_uint8(renderer, tmp_path):
    path = tmp_path / "clip.wav"
    write_pcm(path, tones(8000, SR), SR)
    levels = dmel_span(renderer, str(path)).dmel
    assert dmel_to_bytes(levels) == container(levels.numpy())

CODES = {np.dtype("int32"): 2, np.dtype("int64"): 3, np.dtype("uint8"): 4}
CONSTANT_TAGS = {np.dtype("int32"): (2, "<i"), np.dtype("int64"): (3, "<q")}


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def container(array):
    array = np.array(array, order="C", copy=True)  # ascontiguousarray would make a 0-d array 1-d
    code = CODES[array.dtype]
    header = bytes([code]) + varint(array.ndim) + b"".join(varint(d) for d in array.shape)
    flat = array.reshape(-1)
    if array.dtype in CONSTANT_TAGS and flat.size >= 2 and (flat == flat[0]).all():
        tag, fmt = CONSTANT_TAGS[array.dtype]
        return b"\xfe" + header + bytes([tag]) + struct.pack(fmt, int(flat[0]))
    return header + array.astype(array.dtype.newbyteorder("<")).tobytes()


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.uint8).reshape(2, 3) + 1,
        np.random.default_rng(0).integers(0, 16, size=(137, 80), dtype=np.uint8),
        np.random.default_rng(1).integers(-(2**31), 2**31, size=(3, 200), dtype=np.int32),
        np.random.default_rng(2).integers(-(2**62), 2**62, size=(5,), dtype=np.int64),
        np.full((4, 80), 7, dtype=np.int32),  # constant form
        np.full((4, 80), 7, dtype=np.uint8),  # uint8 is always dense
        np.full((1,), 9, dtype=np.int64),  # one element: dense
        np.zeros((0, 80), dtype=np.uint8),
        np.array(5, dtype=np.int64),  # zero-dimensional
    ],
    ids=lambda a: f"{a.dtype}{list(a.shape)}",
)
def test_bytes_match_an_independent_writer_from_torch_and_numpy(array):
    expected = container(array)
    assert dmel_to_bytes(torch.from_numpy(array.copy())) == expected
    assert dmel_to_bytes(array) == expected
    assert dmel_to_bytes(dmel=array) == expected


def test_known_bytes_and_element_type_is_part_of_the_format():
    values = [[1, 2, 3], [4, 5, 6]]
    as_uint8 = dmel_to_bytes(torch.tensor(values, dtype=torch.uint8))
    as_int32 = dmel_to_bytes(torch.tensor(values, dtype=torch.int32))
    assert as_uint8 == bytes.fromhex("04 02 02 03 01 02 03 04 05 06")
    assert as_int32 != as_uint8
    assert as_int32[:4] == bytes.fromhex("02 02 02 03")


def test_views_are_written_in_row_major_order():
    t = torch.arange(12, dtype=torch.int32).reshape(3, 4)
    assert dmel_to_bytes(t.t()) == container(t.t().contiguous().numpy())
    assert dmel_to_bytes(t[:, 1::2]) == container(t[:, 1::2].contiguous().numpy())


def test_argument_binding_errors():
    cases = [
        ((), {}, "_dmel_to_tensor_container_bytes() missing 1 required positional argument: 'dmel'"),
        ((torch.zeros(1, dtype=torch.uint8), 1), {}, "_dmel_to_tensor_container_bytes() takes"),
        ((), {"tensor": torch.zeros(1, dtype=torch.uint8)},
         "_dmel_to_tensor_container_bytes() got an unexpected keyword argument 'tensor'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as info:
            dmel_to_bytes(*args, **kwargs)
        assert str(info.value).startswith(text), str(info.value)


def test_extraction_errors_pass_through_without_a_note():
    with pytest.raises(TypeError) as info:
        dmel_to_bytes([1, 2, 3])
    assert str(info.value).startswith("expected a torch.Tensor or numpy.ndarray, got ")
    assert not getattr(info.value, "__notes__", None)


def test_non_tensors_are_type_errors_without_numpy_installed():
    # numpy is an optional extra: without it a list is still refused with the
    # TypeError naming what is accepted, and torch tensors still convert.
    code = """if True:
        import sys
        sys.modules["numpy"] = None  # as if numpy were not installed
        import warnings
        warnings.simplefilter("ignore")
        import torch
        import wkz_renderers
        from wkz_renderers import chat
        for make in (lambda v: chat.DmelTokenSpan(v, 5), wkz_renderers._dmel_to_tensor_container_bytes):
            try:
                make([1, 2])
            except TypeError as error:
                print(error)
        print(len(chat.DmelTokenSpan(torch.zeros((2, 80), dtype=torch.uint8), 5)))
    """
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["expected a torch.Tensor or numpy.ndarray, got <class 'list'>"] * 2 + ["2"]


def test_objects_that_misstate_their_memory_are_refused_or_read_as_the_tensor_they_hold():
    # The data is read at the tensor's own address for its own shape: an object
    # that only looks like a tensor is refused, and a tensor subclass that
    # misstates its size or address gives its real data. Run apart, since
    # trusting such an object would read memory it does not own.
    code = """if True:
        import torch
        from wkz_renderers import chat
        import wkz_renderers

        class LooksLikeATensor:
            dtype, shape = "torch.uint8", [1 << 20]
            def detach(self): return self
            def cpu(self): return self
            def contiguous(self): return self
            def numel(self): return 1 << 20
            def element_size(self): return 1
            def data_ptr(self): return 4096

        class Misstated(torch.Tensor):
            shape = property(lambda self: [1 << 30])
            def numel(self): return 1 << 30
            def data_ptr(self): return 4096
            def as_subclass(self, cls): return self

        for make in (lambda v: chat.DmelTokenSpan(v, 5).dmel.tolist(), wkz_renderers._dmel_to_tensor_container_bytes):
            try:
                make(LooksLikeATensor())
            except TypeError as error:
                print(error)
            print(make(torch.tensor([[1, 2], [3, 4]], dtype=torch.uint8).as_subclass(Misstated)))
    """
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    refused = "expected a torch.Tensor or numpy.ndarray, got <class '__main__.LooksLikeATensor'>"
    container = dmel_to_bytes(torch.tensor([[1, 2], [3, 4]], dtype=torch.uint8))
    assert run.stdout.splitlines() == [refused, "[[1, 2], [3, 4]]", refused, repr(container)]


def test_element_types_without_a_container_code_are_type_errors():
    with pytest.raises(TypeError) as info:
        dmel_to_bytes(torch.tensor([1, 2], dtype=torch.int8))
    text = str(info.value)
    assert text.startswith("Unsupported tensor dtype: ")
    assert "Unsupported dtype kind: Int8" in text


def test_text_signature():
    assert dmel_to_bytes.__text_signature__ == "(dmel)"
    assert "_dmel_to_tensor_container_bytes" in wkz_renderers.__all__


def test_other_threads_run_while_a_large_tensor_is_serialised():
    # Random levels never take the constant form, so the writer copies every byte.
    big = torch.randint(0, 16, (96 * 1024 * 1024,), dtype=torch.uint8)
    ticks = []
    stop = threading.Event()
    serialising = threading.Event()

    def ticker():
        while not stop.is_set():
            if serialising.is_set():
                ticks.append(time.perf_counter())
            time.sleep(0)

    # Renderers of earlier tests left in reference cycles are collected now, on
    # this thread: collected on the ticker they would be dropped on a thread
    # that did not make them, which reports an unraisable error.
    gc.collect()
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        serialising.set()
        start = time.perf_counter()
        out = dmel_to_bytes(big)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old_interval)
    assert len(out) == big.numel() + 1 + len(varint(1)) + len(varint(big.numel()))
    assert any(start <= t <= end for t in ticks)


@pytest.mark.parametrize("rate", [SR, 44100])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_samples_are_refused_at_every_rate(renderer, tmp_path, rate, bad):
    """A float WAV holding NaN or infinity is no audio: refused before it is
    resampled, naming where it came from, rather than encoded as silence at
    the encoder's rate or failing inside librosa at another."""
    from scipy.io import wavfile
    samples = tones(rate // 10, rate).astype(np.float32)
    samples[len(samples) // 2] = bad
    path = tmp_path / "clip.wav"
    wavfile.write(path, rate, samples)
    for location, source in [(str(path), f"file {path}"), (data_uri(path), "in a data: URI of audio/wav")]:
        with pytest.raises(ValueError) as info:
            dmel_span(renderer, location, rate)
        assert str(info.value) == f"{FAILED}audio {source} holds non-finite samples (NaN or infinity)"
