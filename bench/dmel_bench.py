"""dmel of 60 s of 16 kHz audio: ours against the same computation written with
torch in Python (torch.stft, the Slaney filterbank, nearest-level
quantisation), compared like with like in two parts.

- Signal path: float samples already in memory -> dmel levels. Torch in
  Python against our native `dmel_from_audio` (media_bench).
- End to end: a 16-bit PCM WAV file -> dmel levels. Torch in Python reading
  the file with `wave` and numpy, against the v0 renderer (an audio pointer
  naming the file: reading, decoding, RMS floor, encoding, the span) and our
  native `encode_audio` from the bytes, with `decode_audio_mono` alone beside
  it.

Usage: PYTHONPATH=python .venv/bin/python bench/dmel_bench.py [BUILD_DIR]

Set OMP_NUM_THREADS (read by libtorch in both processes) to compare at a
fixed thread count; on a loaded machine the default thread pool mostly
measures contention.

BUILD_DIR is a build configured with -DWKZ_BUILD_BENCH=ON whose media_bench is
built; without it only the Python-reachable figures are printed. Every figure
is the min and the median of 15 repetitions, each repetition the mean time of
a batch of calls (the native side: Google Benchmark's repetitions). Times are
process CPU time (user and system), which a loaded machine disturbs much less
than wall time; with one thread it is the time the work takes.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np
import torch
import librosa

SR, HOP, WIN, N_FFT, N_MELS, BINS, LO, HI = 16000, 800, 1600, 1600, 80, 16, -7.0, 2.0
REPETITIONS = 15
BATCH = 5


def make_clip(path, seconds=60):
    rng = np.random.default_rng(7)
    t = np.arange(seconds * SR) / SR
    x = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.05 * rng.standard_normal(t.size)
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())


def read_clip(path):
    """The WAV file's samples as float32, the conversion our decoder makes (s / 32768)."""
    with wave.open(str(path), "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return torch.from_numpy(pcm.astype(np.float32) / np.float32(32768))


FILTERBANK = torch.from_numpy(
    librosa.filters.mel(sr=SR, n_fft=N_FFT, n_mels=N_MELS, fmin=0.0, fmax=SR / 2, htk=False, norm="slaney")
).float()
WINDOW = torch.hann_window(WIN, periodic=True)
LEVELS = torch.linspace(LO, HI, BINS, dtype=torch.float64)


def torch_dmel(x):
    n = x.numel()
    xp = torch.nn.functional.pad(x[None], (N_FFT - HOP, (-n) % HOP))
    spec = torch.stft(xp, N_FFT, HOP, WIN, WINDOW, center=False, return_complex=True)
    magnitude = (spec.real.square() + spec.imag.square()).clamp_min(1e-10).sqrt()[0]
    mel = (FILTERBANK @ magnitude).clamp_min(1e-10).log10()
    clamped = mel.double().clamp(LO, HI)
    levels = (clamped[..., None] - LEVELS).abs().argmin(-1).to(torch.uint8)
    return levels.t().contiguous()


def timed(fn):
    """(min, median) CPU ms over REPETITIONS batches of BATCH calls."""
    fn()
    means = []
    for _ in range(REPETITIONS):
        start = time.process_time()
        for _ in range(BATCH):
            fn()
        means.append((time.process_time() - start) / BATCH * 1e3)
    return min(means), statistics.median(means)


def native(build_dir, wav):
    """{benchmark name: (min, median) in ms} from media_bench on the same clip."""
    binary = build_dir / "bench" / "media_bench"
    result = subprocess.run(
        [str(binary), "--benchmark_format=json", f"--benchmark_repetitions={REPETITIONS}"],
        env=dict(os.environ, WKZ_DMEL_BENCH_WAV=str(wav)), capture_output=True, text=True, check=True)
    runs = {}
    for row in json.loads(result.stdout)["benchmarks"]:
        if row.get("run_type") == "iteration":
            assert row["time_unit"] == "ms"
            runs.setdefault(row["run_name"].split("/")[0], []).append(row["cpu_time"])
    return {name: (min(times), statistics.median(times)) for name, times in runs.items()}


def show(label, figures, torch_figures=None):
    """One side's line; ours with how many times faster it is than torch (torch's minimum over ours)."""
    line = f"  {label:<58} {figures[0]:6.1f} ms min {figures[1]:6.1f} ms median"
    if torch_figures is not None:
        line += f"   ours × faster than torch: {torch_figures[0] / figures[0]:.2f}x"
    print(line)


def main():
    build_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "clip.wav"
        make_clip(wav)
        x = read_clip(wav)
        from wkz_renderers import chat, tokenizers, v0

        renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
        message = chat.Message(chat.AudioPointer(str(wav), chat.AudioFormat.Wav, 0, SR),
                               chat.Author(chat.AuthorKind.User))
        spans, _ = renderer.render_for_completion([message])
        levels = next(s.span.dmel for s in spans if type(s.span).__name__ == "DmelTokenSpan")
        assert torch.equal(levels, torch_dmel(x)), "the two computations disagree"

        mine = native(build_dir, wav) if build_dir else {}
        print(f"libtorch threads: {torch.get_num_threads()} (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')})")
        print("signal path, samples in memory -> dmel levels:")
        signal_torch = timed(lambda: torch_dmel(x))
        show("torch in Python", signal_torch)
        if mine:
            show("ours, native dmel_from_audio", mine["BM_DmelFromAudio60s"], signal_torch)
        print("end to end, WAV file -> dmel levels:")
        file_torch = timed(lambda: torch_dmel(read_clip(wav)))
        show("torch in Python, file read with wave + numpy", file_torch)
        show("ours, v0 renderer: audio pointer to dmel span", timed(lambda: renderer.render_for_completion([message])),
             file_torch)
        if mine:
            show("ours, native encode_audio from the bytes", mine["BM_EncodeAudio60s"], file_torch)
            show("  of which decode_audio_mono", mine["BM_DecodeAudio60s"])
        if not mine:
            print("(pass a build dir with media_bench for the native figures)")


if __name__ == "__main__":
    main()
