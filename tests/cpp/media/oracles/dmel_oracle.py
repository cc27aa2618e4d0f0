"""Independent numpy reference of the dmel features, for the C++ encoder tests.

Usage: dmel_oracle.py OUT_DIR CONFIG_JSON

Writes OUT_DIR/audio.wav (16-bit PCM mono, written with `wave`, so the samples
the encoder decodes are exactly the int16 values / 32768) and OUT_DIR/oracle.bin:
  int64 T, int64 n_mels, int64 n_freqs,
  float64 mel[T][n_mels], uint8 levels[T][n_mels], float64 midpoint_gap[T][n_mels],
  float64 filterbank[n_mels][n_freqs] (librosa.filters.mel, Slaney scale and norm).
midpoint_gap is the distance of each log-mel value from the nearest midpoint
between two levels: where it is tiny, float rounding may pick either level.
"""

import json
import sys
import wave
from pathlib import Path

import numpy as np


def slaney_hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_hz / f_sp + np.log(np.maximum(f, 1e-300) / min_log_hz) / logstep, mels)


def slaney_mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, 1000.0 * np.exp(logstep * (m - min_log_mel)), f_sp * m)


def filterbank(sr, n_fft, n_mels, fmin, fmax):
    freqs = np.arange(n_fft // 2 + 1, dtype=np.float64) * sr / n_fft
    mel_points = np.linspace(slaney_hz_to_mel(fmin), slaney_hz_to_mel(fmax), n_mels + 2)
    hz = slaney_mel_to_hz(mel_points)
    weights = np.zeros((n_mels, freqs.size))
    for i in range(n_mels):
        rising = (freqs - hz[i]) / (hz[i + 1] - hz[i])
        falling = (hz[i + 2] - freqs) / (hz[i + 2] - hz[i + 1])
        weights[i] = np.maximum(0.0, np.minimum(rising, falling)) * 2.0 / (hz[i + 2] - hz[i])
    return weights


def reference_dmel(x, sr, hop, win, n_fft, n_mels, bins, lo, hi):
    """(log-mel [T, n_mels], levels [T, n_mels] uint8, midpoint gap, librosa filterbank) of samples x."""
    # Framing: n_fft - hop zeros before, zeros after up to a whole number of hops.
    n = x.size
    left = max(n_fft - hop, 0)
    right = (-n) % hop
    xp = np.concatenate([np.zeros(left), x, np.zeros(right)])
    frames = 1 + (xp.size - n_fft) // hop

    # Periodic Hann window of `win` samples, centred in n_fft as torch.stft does.
    k = np.arange(win)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * k / win)
    offset = (n_fft - win) // 2
    full_window = np.zeros(n_fft)
    full_window[offset:offset + win] = window

    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    spectrum = np.fft.rfft(xp[idx] * full_window, n=n_fft, axis=1)  # [T, n_freqs]
    magnitude = np.sqrt(np.maximum(spectrum.real ** 2 + spectrum.imag ** 2, 1e-10))

    fmax = float(np.float32(sr) * np.float32(0.5))
    fb = filterbank(sr, n_fft, n_mels, 0.0, fmax)
    import librosa

    reference = librosa.filters.mel(sr=sr, n_fft=n_fft, n_mels=n_mels, fmin=0.0, fmax=fmax, htk=False,
                                    norm="slaney", dtype=np.float64)
    assert np.allclose(fb, reference, rtol=1e-9, atol=1e-12), np.abs(fb - reference).max()

    mel = np.log10(np.maximum(magnitude @ fb.T, 1e-10))  # [T, n_mels]

    levels = np.linspace(lo, hi, bins) if bins > 1 else np.array([lo])
    clamped = np.clip(mel, lo, hi)
    level_idx = np.argmin(np.abs(clamped[..., None] - levels), axis=-1).astype(np.uint8)
    if bins > 1:
        midpoints = (levels[:-1] + levels[1:]) / 2
        gap = np.min(np.abs(clamped[..., None] - midpoints), axis=-1)
    else:
        gap = np.full(mel.shape, np.inf)
    return mel, level_idx, gap, reference


def signal(kind, n, sr, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    if kind == "silence":
        return np.zeros(n)
    if kind == "tones":
        x = 0.4 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 3150.0 * t + 0.3)
        x += 0.05 * rng.standard_normal(n)
        envelope = np.minimum(1.0, np.linspace(0.0, 4.0, n))
        return x * envelope
    if kind == "chirp":
        return 0.5 * np.sin(2 * np.pi * (100.0 + 2000.0 * t) * t) + 0.01 * rng.standard_normal(n)
    raise ValueError(kind)


def main():
    out_dir = Path(sys.argv[1])
    cfg = json.loads(sys.argv[2])
    sr = cfg["sample_rate"]
    hop = cfg["hop"]
    win = cfg["window"]
    n_fft = cfg["n_fft"]
    n_mels = cfg["n_mels"]
    bins = cfg["bins"]
    lo, hi = float(np.float32(cfg["min"])), float(np.float32(cfg["max"]))

    pcm = np.clip(np.round(signal(cfg["signal"], cfg["samples"], sr, cfg.get("seed", 0)) * 32767), -32768, 32767)
    pcm = pcm.astype("<i2")
    with wave.open(str(out_dir / "audio.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.tobytes())
    x = pcm.astype(np.float64) / 32768.0
    mel, level_idx, gap, reference = reference_dmel(x, sr, hop, win, n_fft, n_mels, bins, lo, hi)
    frames = mel.shape[0]
    fb = reference

    with open(out_dir / "oracle.bin", "wb") as f:
        np.array([frames, n_mels, fb.shape[1]], dtype="<i8").tofile(f)
        mel.astype("<f8").tofile(f)
        level_idx.tofile(f)
        gap.astype("<f8").tofile(f)
        reference.astype("<f8").tofile(f)


if __name__ == "__main__":
    main()
