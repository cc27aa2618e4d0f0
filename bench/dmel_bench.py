"""dmel of 60 s of 16 kHz audio: the native encoder, reached through the v0
renderer (an audio pointer naming a WAV file: reading, decoding and encoding),
against the same computation written with torch in Python (torch.stft, the
Slaney filterbank, nearest-level quantisation) on samples already in memory.

Usage: PYTHONPATH=python .venv/bin/python bench/dmel_bench.py [BUILD_DIR]

Set OMP_NUM_THREADS (read by libtorch in both processes) to compare at a
fixed thread count; on a loaded machine the default thread pool mostly
measures contention.

BUILD_DIR, optional, is a build configured with -DWKZ_BUILD_BENCH=ON whose
media_bench is built: it adds the native figures without Python (the whole
encoder from WAV bytes, and the signal path alone from a sample tensor). Both sides read the same
WAV file (written here with `wave`, 16-bit PCM).
"""

import json
import os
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
    return torch.from_numpy(pcm.astype(np.float32) / 32768.0)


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


def best_of(fn, repeats=7):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    build_dir = Path(sys.argv[1]) if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "clip.wav"
        x = make_clip(wav)
        torch_dmel(x)
        print(f"libtorch threads: {torch.get_num_threads()}")
        print(f"torch in Python (stft + Slaney filterbank + levels): {best_of(lambda: torch_dmel(x)) * 1e3:.1f} ms")
        from wkz_renderers import chat, tokenizers, v0

        renderer = v0.Renderer(tokenizers.O200kBaseChatTokenizer())
        message = chat.Message(chat.AudioPointer(str(wav), chat.AudioFormat.Wav, 0, SR),
                               chat.Author(chat.AuthorKind.User))
        spans, _ = renderer.render_for_completion([message])
        levels = next(s.span.dmel for s in spans if type(s.span).__name__ == "DmelTokenSpan")
        assert torch.equal(levels, torch_dmel(x)), "the two computations disagree"
        seconds = best_of(lambda: renderer.render_for_completion([message]))
        print(f"v0 renderer, audio file to dmel span: {seconds * 1e3:.1f} ms")
        if build_dir is None:
            return
        binary = build_dir / "bench" / "media_bench"
        result = subprocess.run(
            [str(binary), "--benchmark_format=json", "--benchmark_repetitions=7",
             "--benchmark_report_aggregates_only=true"],
            env=dict(os.environ, WKZ_DMEL_BENCH_WAV=str(wav)), capture_output=True, text=True, check=True)
        for row in json.loads(result.stdout)["benchmarks"]:
            if row.get("aggregate_name") == "median":
                print(f"native {row['run_name']}: {row['real_time']:.1f} {row['time_unit']} (median)")


if __name__ == "__main__":
    main()
