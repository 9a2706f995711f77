# CLIP image preprocessing the usual Python way, for comparison: PIL decodes,
# resizes the shorter side to 224 with its bicubic filter and crops the
# centre; numpy normalises into [3, 224, 224] float32.
# Usage: pil_preprocess.py ROUNDS OUT IMAGE...; prints the best images/s of
# one thread over ROUNDS passes and writes the first image's values to OUT.
import sys
import time

import numpy as np
from PIL import Image

SIZE = 224
MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)


def preprocess(path):
    with Image.open(path) as im:
        im = im.convert("RGB")
        w, h = im.size
        sw, sh = (SIZE, h * SIZE // w) if w < h else (w * SIZE // h, SIZE)
        im = im.resize((sw, sh), Image.BICUBIC)
        x0, y0 = (sw - SIZE) // 2, (sh - SIZE) // 2
        im = im.crop((x0, y0, x0 + SIZE, y0 + SIZE))
    v = (np.asarray(im, dtype=np.float32) / np.float32(255) - MEAN) / STD
    return np.ascontiguousarray(v.transpose(2, 0, 1))


rounds, out, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
preprocess(paths[0]).tofile(out)
best = 0.0
for _ in range(rounds):
    t = time.perf_counter()
    for p in paths:
        preprocess(p)
    best = max(best, len(paths) / (time.perf_counter() - t))
print(f"{best:.3f}")
