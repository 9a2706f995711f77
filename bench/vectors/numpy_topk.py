# Times numpy's exact top k by cosine on the float32 matrix the comparison
# wrote: the BLAS product A @ q scaled by the rows' inverse norms (computed
# beforehand, as the packed form keeps its norms), then argpartition and a
# sort of the k best, the work TopK does.
# Usage: numpy_topk.py MATRIX ROWS DIM QUERY K REPS
# Prints the best seconds, the best row, the BLAS library numpy loaded and
# the threads it runs on.
import ctypes
import os
import sys
import time

import numpy as np

path, rows, dim, query, k, reps = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]),
                                   int(sys.argv[6]))
a = np.fromfile(path, dtype="<f4", count=rows * dim).reshape(rows, dim)
q = np.fromfile(query, dtype="<f4", count=dim)
norms = np.linalg.norm(a, axis=1)
inv = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0).astype(np.float32)


def topk():
    s = (a @ q) * inv
    top = np.argpartition(s, rows - k)[rows - k:]
    return top[np.argsort(-s[top], kind="stable")]


best, top = float("inf"), None
for _ in range(reps + 1):
    t = time.perf_counter()
    top = topk()
    best = min(best, time.perf_counter() - t)

# numpy resolves BLAS through Debian's libblas.so.3 alternative; name the
# library that is really mapped, so a reference BLAS cannot pass unnoticed.
blas = "unknown"
with open("/proc/self/maps") as maps:
    for line in maps:
        name = line.split()[-1]
        if "blas" in os.path.basename(name):
            blas = os.path.realpath(name)
            break
# OpenBLAS says how many threads it runs; -1 for a BLAS that cannot say.
threads = -1
try:
    threads = int(ctypes.CDLL(blas).openblas_get_num_threads())
except (OSError, AttributeError):
    pass
print(f"{best:.6f} {int(top[0])} {blas} {threads}")
