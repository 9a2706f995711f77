#!/usr/bin/python3
"""Reference filter-bank features, written from the feature definition with
numpy alone (its own FFT and matrix product), to check the C++ extractor.

usage: fbank_reference.py SAMPLES_F32 OUT_DIR SCALE [M N CMVN_F32]

SAMPLES_F32 holds float32 samples. Writes to OUT_DIR:
  fbank.f32   T x 80 float32 log-mel frames of the samples times SCALE
  banks.f64   80 x 256 float64 mel weights
  window.f64  400 float64 window weights
and, when M, N and CMVN_F32 (2*M*80 float32: neg_mean then inv_std) are
given, features.f32: the LFR-stacked, CMVN-normalised frames (T' x M*80).
"""
import os
import sys

import numpy as np

FRAME, SHIFT, NFFT, BINS, BANDS = 400, 160, 512, 256, 80
FLOOR = 1.1920929e-7


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_banks():
    lo, hi = mel(20.0), mel(8000.0)
    step = (hi - lo) / (BANDS + 1)
    mu = mel(31.25 * np.arange(BINS))[None, :]
    b = np.arange(BANDS, dtype=np.float64)[:, None]
    left, centre, right = lo + b * step, lo + (b + 1) * step, lo + (b + 2) * step
    rising = (mu - left) / (centre - left)
    falling = (right - mu) / (right - centre)
    weights = np.where(mu <= centre, rising, falling)
    return np.where((mu > left) & (mu < right), weights, 0.0)


def hamming():
    return 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(FRAME) / (FRAME - 1))


def fbank(samples, scale):
    x = (samples * np.float32(scale)).astype(np.float32).astype(np.float64)
    t = 0 if len(x) < FRAME else (len(x) - FRAME) // SHIFT + 1
    if t == 0:
        return np.zeros((0, BANDS), dtype=np.float32)
    frames = x[np.arange(t)[:, None] * SHIFT + np.arange(FRAME)[None, :]]
    frames = frames - frames.mean(axis=1, keepdims=True)
    emph = np.empty_like(frames)
    emph[:, 1:] = frames[:, 1:] - 0.97 * frames[:, :-1]
    emph[:, 0] = frames[:, 0] - 0.97 * frames[:, 0]
    spectrum = np.fft.fft(emph * hamming(), n=NFFT, axis=1)[:, :BINS]
    power = spectrum.real ** 2 + spectrum.imag ** 2
    energy = power @ mel_banks().T
    return np.log(np.maximum(energy, FLOOR)).astype(np.float32)


def lfr_cmvn(frames, m, n, neg_mean, inv_std):
    t = frames.shape[0]
    if t < m:
        return np.zeros((0, m * BANDS), dtype=np.float32)
    rows = (t - m) // n + 1
    stacked = np.stack([frames[n * i:n * i + m].reshape(-1) for i in range(rows)])
    return ((stacked + neg_mean) * inv_std).astype(np.float32)


def main():
    samples = np.fromfile(sys.argv[1], dtype=np.float32)
    out = sys.argv[2]
    scale = float(sys.argv[3])
    frames = fbank(samples, scale)
    frames.tofile(os.path.join(out, "fbank.f32"))
    mel_banks().astype(np.float64).tofile(os.path.join(out, "banks.f64"))
    hamming().astype(np.float64).tofile(os.path.join(out, "window.f64"))
    if len(sys.argv) > 4:
        m, n = int(sys.argv[4]), int(sys.argv[5])
        cmvn = np.fromfile(sys.argv[6], dtype=np.float32)
        neg_mean, inv_std = cmvn[:m * BANDS], cmvn[m * BANDS:]
        lfr_cmvn(frames, m, n, neg_mean, inv_std).tofile(os.path.join(out, "features.f32"))


if __name__ == "__main__":
    main()
