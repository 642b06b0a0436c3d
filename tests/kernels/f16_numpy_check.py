"""Checks the library's binary16 conversions against numpy's float16.

Runs the f16_dump tool given as the first argument, then converts the same
inputs with numpy and compares. Non-NaN results must match bit for bit; a NaN
must stay a NaN with the same sign, and a quiet NaN (whose payload numpy
keeps as it is) must match exactly. Signalling NaNs differ on purpose: the
library sets the quiet bit, numpy does not.
"""
import os
import shlex
import subprocess
import sys
import tempfile

import numpy as np


def main() -> int:
    dump = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        # A cross build's program runs through its emulator (Wine).
        emulator = shlex.split(os.environ.get("LUMORA_TEST_EMULATOR", ""))
        subprocess.run(emulator + [dump, tmp], check=True)
        narrow = np.fromfile(os.path.join(tmp, "narrow.bin"),
                             dtype=np.dtype([("x", "<u4"), ("hw", "<u2"), ("soft", "<u2")]))
        widen = np.fromfile(os.path.join(tmp, "widen.bin"),
                            dtype=np.dtype([("hw", "<u4"), ("soft", "<u4")]))
    failures = 0

    # Narrowing f32 -> binary16.
    x = narrow["x"]
    with np.errstate(all="ignore"):  # overflow to infinity is expected
        want = x.view(np.float32).astype(np.float16).view(np.uint16)
    x_nan = (x & 0x7FFFFFFF) > 0x7F800000
    x_quiet = x_nan & ((x & 0x00400000) != 0)
    for name in ("hw", "soft"):
        got = narrow[name]
        exact = ~x_nan | x_quiet
        bad = exact & (got != want)
        got_nan = ((got & 0x7C00) == 0x7C00) & ((got & 0x03FF) != 0)
        bad |= x_nan & ~(got_nan & ((got & 0x8000) == (want & 0x8000)))
        n_bad = int(bad.sum())
        if n_bad:
            i = int(np.flatnonzero(bad)[0])
            print(f"narrow {name}: {n_bad} mismatches, first f32 0x{int(x[i]):08x}: "
                  f"got 0x{int(got[i]):04x}, numpy 0x{int(want[i]):04x}")
            failures += 1
    print(f"narrowing: {len(x)} values compared")

    # Widening binary16 -> f32, every half value.
    h = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    wantw = h.view(np.float16).astype(np.float32).view(np.uint32)
    h_nan = ((h & 0x7C00) == 0x7C00) & ((h & 0x03FF) != 0)
    h_quiet = h_nan & ((h & 0x0200) != 0)
    for name in ("hw", "soft"):
        got = widen[name]
        bad = (~h_nan | h_quiet) & (got != wantw)
        got_nan = (got & 0x7FFFFFFF) > 0x7F800000
        bad |= h_nan & ~(got_nan & ((got >> 31) == (wantw >> 31)))
        n_bad = int(bad.sum())
        if n_bad:
            i = int(np.flatnonzero(bad)[0])
            print(f"widen {name}: {n_bad} mismatches, first half 0x{i:04x}: "
                  f"got 0x{int(got[i]):08x}, numpy 0x{int(wantw[i]):08x}")
            failures += 1
    print("widening: 65536 values compared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
