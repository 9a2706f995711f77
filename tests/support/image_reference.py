#!/usr/bin/python3
"""Reference image preprocessing for the C++ tests, written from the formulas
with numpy and PIL, so the tests compare against code that shares nothing
with the implementation.

  image_reference.py clip SIZE OUT_DIR IMAGE...   # OUT_DIR/<i>.f32: 3*SIZE*SIZE values
  image_reference.py gemma OUT_DIR IMAGE...       # OUT_DIR/<i>.f32 pixels, <i>.i64 positions,
                                                  # <i>.txt "width height patches soft_tokens"

Pictures are decoded by PIL (the same libjpeg, libpng and libwebp builds)
and premultiplied as 16-bit colour c*0x101*a/0xff, then shifted to 8 bits.
Resampling is the separable Catmull-Rom kernel (a = -0.5), each output
centred on (i + 0.5) * scale - 0.5, the support widened by the scale when
shrinking, weights normalised to sum 1 and used as float32. The passes run
in float32 in a fixed order, first across then down, summing the taps from
the first to the last, and the 8-bit result rounds half up with colour
clamped to alpha: float32 sums in another order would differ in the last
bit, and near a rounding boundary that changes a whole 8-bit step.
"""
import math
import os
import sys

import numpy as np
from PIL import Image

F32 = np.float32


def premultiplied(path):
    with Image.open(path) as im:
        rgba = np.asarray(im.convert("RGBA")).astype(np.uint32)
    alpha = rgba[..., 3:4]
    colour = (rgba[..., :3] * 0x101 * alpha // 0xFF) >> 8
    return np.concatenate([colour, alpha], axis=-1).astype(np.uint8)


def kernel(x):
    x = abs(x)
    if x < 1:
        return (1.5 * x - 2.5) * x * x + 1
    if x < 2:
        return ((-0.5 * x + 2.5) * x - 4) * x + 2
    return 0.0


def taps(src_len, dst_len):
    """Source indices and float32 weights, (dst_len, K), padded with weight 0."""
    scale = src_len / dst_len
    widen = max(scale, 1.0)
    support = 2 * widen
    rows = []
    for i in range(dst_len):
        centre = (i + 0.5) * scale - 0.5
        lo = max(0, math.ceil(centre - support))
        hi = min(src_len - 1, math.floor(centre + support))
        ks = [kernel((j - centre) / widen) for j in range(lo, hi + 1)]
        total = sum(ks)
        rows.append((lo, [k / total for k in ks]))
    width = max(len(w) for _, w in rows)
    index = np.zeros((dst_len, width), np.int64)
    weight = np.zeros((dst_len, width), F32)
    for i, (lo, ws) in enumerate(rows):
        index[i, :] = lo
        index[i, : len(ws)] = np.arange(lo, lo + len(ws))
        weight[i, : len(ws)] = np.array(ws, dtype=np.float64).astype(F32)
    return index, weight


def resize(img, dst_w, dst_h):
    src_h, src_w, _ = img.shape
    if (dst_w, dst_h) == (src_w, src_h):
        return img.copy()
    ix, wx = taps(src_w, dst_w)
    iy, wy = taps(src_h, dst_h)
    src = img.astype(F32)
    across = np.zeros((src_h, dst_w, 4), F32)
    for k in range(ix.shape[1]):
        across += wx[:, k][None, :, None] * src[:, ix[:, k], :]
    down = np.zeros((dst_h, dst_w, 4), F32)
    for k in range(iy.shape[1]):
        down += wy[:, k][:, None, None] * across[iy[:, k], :, :]
    alpha = np.clip(down[..., 3:4] + F32(0.5), F32(0), F32(255))
    colour = np.minimum(np.maximum(down[..., :3] + F32(0.5), F32(0)), alpha)
    return np.concatenate([colour, alpha], axis=-1).astype(np.uint8)


MEAN = np.array([0.48145466, 0.4578275, 0.40821073]).astype(F32)
STD = np.array([0.26862954, 0.26130258, 0.27577711]).astype(F32)


def clip(img, size):
    h, w = img.shape[:2]
    if w < h:
        sw, sh = size, h * size // w
    else:
        sw, sh = w * size // h, size
    scaled = resize(img, sw, sh)
    x0, y0 = (sw - size) // 2, (sh - size) // 2
    square = scaled[y0 : y0 + size, x0 : x0 + size, :3].astype(F32)
    values = (square / F32(255) - MEAN) / STD
    return values.transpose(2, 0, 1).reshape(-1)


BUDGET, SIDE, PATCH, ROWS, STRIP = 645120, 48, 16, 2520, 1488


def gemma_size(w, h):
    s = math.sqrt(BUDGET / (w * h))
    tw = int(w * s) // SIDE * SIDE
    th = int(h * s) // SIDE * SIDE
    if tw == 0 and th == 0:
        return SIDE, SIDE
    if tw == 0:
        return SIDE, min(SIDE * (h // w), STRIP)
    if th == 0:
        return min(SIDE * (w // h), STRIP), SIDE
    return tw, th


def gemma(img):
    h, w = img.shape[:2]
    tw, th = gemma_size(w, h)
    scaled = resize(img, tw, th)
    values = scaled[..., :3].astype(F32) / F32(255)
    rows, cols = th // PATCH, tw // PATCH
    patches = values.reshape(rows, PATCH, cols, PATCH, 3).transpose(0, 2, 1, 3, 4)
    n = rows * cols
    pixels = np.zeros((ROWS, PATCH * PATCH * 3), F32)
    pixels[:n] = patches.reshape(n, PATCH * PATCH * 3)
    positions = np.full((ROWS, 2), -1, np.int64)
    positions[:n, 0] = np.arange(n) % cols
    positions[:n, 1] = np.arange(n) // cols
    return tw, th, n, pixels, positions


def main(argv):
    if argv[1] == "clip":
        size, out = int(argv[2]), argv[3]
        for i, path in enumerate(argv[4:]):
            clip(premultiplied(path), size).tofile(os.path.join(out, f"{i}.f32"))
    elif argv[1] == "gemma":
        out = argv[2]
        for i, path in enumerate(argv[3:]):
            tw, th, n, pixels, positions = gemma(premultiplied(path))
            pixels.tofile(os.path.join(out, f"{i}.f32"))
            positions.tofile(os.path.join(out, f"{i}.i64"))
            with open(os.path.join(out, f"{i}.txt"), "w") as f:
                f.write(f"{tw} {th} {n} {n // 9}\n")
    else:
        raise SystemExit(f"unknown mode {argv[1]}")


if __name__ == "__main__":
    main(sys.argv)
