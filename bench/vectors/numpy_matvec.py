# Times numpy's A @ q (BLAS sgemv) on the float32 matrix the comparison wrote.
# Usage: numpy_matvec.py MATRIX ROWS DIM QUERY REPS; prints the best seconds.
import sys
import time

import numpy as np

path, rows, dim, query, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
a = np.fromfile(path, dtype="<f4", count=rows * dim).reshape(rows, dim)
q = np.fromfile(query, dtype="<f4", count=dim)
best = float("inf")
for _ in range(reps + 1):
    t = time.perf_counter()
    s = a @ q
    best = min(best, time.perf_counter() - t)
print(f"{best:.6f} {int(np.argmax(s))}")
