#!/usr/bin/python3
"""Reference log-mel features for the C++ tests, written from the formulas
with numpy (its own FFT and a dense matrix product), sharing nothing with the
implementation.

  audio_reference.py OUT_DIR RAW [LENGTH...]

RAW holds signed 16-bit little-endian mono samples at 16 kHz (as sox writes
them). For the whole clip and for each of its first LENGTH samples the script
writes OUT_DIR/<i>.f32 (frames x 128 values), <i>.mask (one byte per frame),
and OUT_DIR/mel.f64 (128 x 257 filter weights) and window.f64 (320 values).
"""
import os
import sys

import numpy as np

RATE, FFT, FRAME, HOP, BANDS, FLOOR, MAX_LEN = 16000, 512, 320, 160, 128, 0.001, 480000


def mel(f):
    return 2595.0 * np.log10(1.0 + f / 700.0)


def hz(m):
    return 700.0 * (10.0 ** (m / 2595.0) - 1.0)


def filter_bank():
    corners = hz(np.linspace(mel(0.0), mel(8000.0), BANDS + 2))
    bins = np.arange(FFT // 2 + 1) * (RATE // 2) / (FFT // 2)
    lower, centre, upper = corners[:-2, None], corners[1:-1, None], corners[2:, None]
    rising = (bins - lower) / (centre - lower)
    falling = (upper - bins) / (upper - centre)
    return np.where((lower <= bins) & (bins <= centre), rising,
                    np.where((centre < bins) & (bins < upper), falling, 0.0))


WINDOW = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(FRAME) / FRAME)
MEL = filter_bank()


def features(samples):
    x = samples[:MAX_LEN].astype(np.float64)
    n = len(x)
    padded = np.concatenate([np.zeros(HOP), x, np.zeros(-n % 128), np.zeros(FRAME)])
    frames = (n - 161) // HOP + 1 if n >= 321 else 1
    windows = np.stack([padded[HOP * i : HOP * i + FRAME] for i in range(frames)]) * WINDOW
    spectrum = np.fft.rfft(windows, n=FFT, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    logmel = np.log(power @ MEL.T + FLOOR).astype(np.float32)
    mask = HOP * np.arange(frames) + FRAME < n + HOP
    logmel[~mask] = 0
    return logmel, mask.astype(np.uint8)


def main(argv):
    out = argv[1]
    samples = np.fromfile(argv[2], dtype="<i2").astype(np.float32) / np.float32(32768)
    clips = [samples] + [samples[: int(n)] for n in argv[3:]]
    for i, clip in enumerate(clips):
        logmel, mask = features(clip)
        logmel.tofile(os.path.join(out, f"{i}.f32"))
        mask.tofile(os.path.join(out, f"{i}.mask"))
    MEL.tofile(os.path.join(out, "mel.f64"))
    WINDOW.tofile(os.path.join(out, "window.f64"))


if __name__ == "__main__":
    main(sys.argv)
