"""A Python host driving the shared library through ctypes, as an
application would: create, fill, search and free indexes, and check the
interface's edge cases from outside the process's C++ world.

Usage: host_ctypes.py <path to liblumora_index.so>
"""
import ctypes
import math
import os
import random
import sys
import unittest

LIB_PATH = None
lib = None

c_size = ctypes.c_size_t
c_u64 = ctypes.c_uint64
c_float_p = ctypes.POINTER(ctypes.c_float)
c_u64_p = ctypes.POINTER(ctypes.c_uint64)
c_size_p = ctypes.POINTER(ctypes.c_size_t)


class FfiSearchResult(ctypes.Structure):
    _fields_ = [("id_lo", ctypes.c_uint64), ("id_hi", ctypes.c_uint64),
                ("distance", ctypes.c_float), ("reserved", ctypes.c_uint32)]


Handle = ctypes.c_void_p
SEARCHES = ("hnsw_search", "hnsw_search_fast", "hnsw_search_ultra")
SENTINEL = 0xA5


def load(path):
    l = ctypes.CDLL(path)
    sig = {
        "hnsw_new": (Handle, [c_size, c_size, c_size]),
        "hnsw_free": (None, [Handle]),
        "hnsw_dimension": (c_size, [Handle]),
        "hnsw_len": (c_size, [Handle]),
        "hnsw_get_ef_search": (c_size, [Handle]),
        "hnsw_set_ef_search": (ctypes.c_int, [Handle, c_size]),
        "hnsw_insert": (ctypes.c_int, [Handle, c_u64, c_u64, c_float_p, c_size]),
        "hnsw_insert_flat": (ctypes.c_int, [Handle, c_u64, c_u64, c_float_p, c_size]),
        "hnsw_insert_batch": (ctypes.c_int, [Handle, c_u64_p, c_float_p, c_size, c_size]),
        "hnsw_insert_batch_flat": (ctypes.c_int, [Handle, c_u64_p, c_float_p, c_size, c_size]),
        "hnsw_build_flat_cache": (ctypes.c_int, [Handle]),
    }
    for name in SEARCHES:
        sig[name] = (ctypes.c_int, [Handle, c_float_p, c_size, c_size,
                                    ctypes.POINTER(FfiSearchResult), c_size_p])
    for name, (res, args) in sig.items():
        fn = getattr(l, name)
        fn.restype = res
        fn.argtypes = args
    return l


def floats(values):
    return (ctypes.c_float * len(values))(*values)


def sentinel_results(n):
    arr = (FfiSearchResult * n)()
    ctypes.memset(arr, SENTINEL, ctypes.sizeof(arr))
    return arr


def record_bytes(arr, i):
    return bytes(ctypes.string_at(ctypes.addressof(arr) + 24 * i, 24))


class Index:
    def __init__(self, dim, m=0, efc=0):
        self.h = lib.hnsw_new(dim, m, efc)
        self.dim = dim

    def close(self):
        lib.hnsw_free(self.h)
        self.h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return 1.0 - dot / (na * nb)


class HostTests(unittest.TestCase):
    def search(self, name, idx, q, k, cap=None, qlen=None):
        out = sentinel_results(cap if cap is not None else max(k, 1))
        count = c_size(12345)
        qa = floats(q)
        rc = getattr(lib, name)(idx.h, qa, len(q) if qlen is None else qlen, k, out,
                                ctypes.byref(count))
        return rc, count.value, out

    def test_record_layout(self):
        self.assertEqual(ctypes.sizeof(FfiSearchResult), 24)
        self.assertEqual(FfiSearchResult.distance.offset, 16)

    def test_lifecycle_and_getters(self):
        with Index(0) as idx:
            self.assertTrue(idx.h)
            self.assertEqual((lib.hnsw_dimension(idx.h), lib.hnsw_len(idx.h),
                              lib.hnsw_get_ef_search(idx.h)), (0, 0, 50))
        with Index(96, 48, 400) as idx:
            self.assertEqual(lib.hnsw_dimension(idx.h), 96)
            self.assertEqual(lib.hnsw_set_ef_search(idx.h, 0), -1)
            self.assertEqual(lib.hnsw_get_ef_search(idx.h), 50)
            self.assertEqual(lib.hnsw_set_ef_search(idx.h, 2**63), 0)
            self.assertEqual(lib.hnsw_get_ef_search(idx.h), 2**63)
        lib.hnsw_free(None)
        for getter in ("hnsw_dimension", "hnsw_len", "hnsw_get_ef_search"):
            self.assertEqual(getattr(lib, getter)(None), 0)
        self.assertEqual(lib.hnsw_set_ef_search(None, 3), -1)
        self.assertEqual(lib.hnsw_build_flat_cache(None), -1)

    def test_insert_edges(self):
        with Index(3) as idx:
            v = floats([1.0, 2.0, 3.0])
            for fn in (lib.hnsw_insert, lib.hnsw_insert_flat):
                self.assertEqual(fn(idx.h, 1, 0, None, 0), -1)
                self.assertEqual(fn(idx.h, 1, 0, None, 3), -1)
                self.assertEqual(fn(None, 1, 0, v, 3), -1)
                self.assertEqual(fn(idx.h, 1, 0, v, 2), -1)
                self.assertEqual(fn(idx.h, 1, 0, v, 4), -1)
                self.assertEqual(fn(idx.h, 1, 0, v, 2**64 - 1), -1)
            self.assertEqual(lib.hnsw_len(idx.h), 0)
            self.assertEqual(lib.hnsw_insert(idx.h, 7, 2**64 - 1, v, 3), 0)
            self.assertEqual(lib.hnsw_insert(idx.h, 7, 2**64 - 1, v, 3), 0)
            self.assertEqual(lib.hnsw_len(idx.h), 1)
            self.assertEqual(lib.hnsw_insert_flat(idx.h, 7, 2**64 - 1, v, 3), -1)
            self.assertEqual(lib.hnsw_insert_flat(idx.h, 8, 0, v, 3), 0)
            self.assertEqual(lib.hnsw_len(idx.h), 2)
        with Index(0) as zero:
            v = floats([1.0])
            self.assertEqual(lib.hnsw_insert(zero.h, 1, 0, v, 0), 0)
            self.assertEqual(lib.hnsw_insert(zero.h, 2, 0, v, 1), -1)
            self.assertEqual(lib.hnsw_len(zero.h), 1)

    def test_search_edges_and_record_bytes(self):
        with Index(4) as empty, Index(4) as idx:
            q = [0.3, -0.2, 0.9, 0.1]
            self.assertEqual(lib.hnsw_insert(idx.h, 0xFEEDFACECAFEBEEF, 0x0123456789ABCDEF,
                                             floats(q), 4), 0)
            for name in SEARCHES:
                fn = getattr(lib, name)
                out = sentinel_results(3)
                count = c_size(9)
                qa = floats(q + [0.0])
                for args in ((None, qa, 4, 3, out, ctypes.byref(count)),
                             (idx.h, None, 4, 3, out, ctypes.byref(count)),
                             (idx.h, qa, 4, 3, None, ctypes.byref(count)),
                             (idx.h, qa, 4, 0, None, ctypes.byref(count)),
                             (idx.h, qa, 4, 3, out, None),
                             (idx.h, qa, 3, 3, out, ctypes.byref(count)),
                             (idx.h, qa, 5, 3, out, ctypes.byref(count)),
                             (empty.h, qa, 5, 3, out, ctypes.byref(count))):
                    self.assertEqual(fn(*args), -1, name)
                self.assertEqual(count.value, 9)
                self.assertEqual(fn(idx.h, qa, 4, 0, out, ctypes.byref(count)), 0)
                self.assertEqual(count.value, 0)
                self.assertEqual(fn(empty.h, qa, 4, 3, out, ctypes.byref(count)), 0)
                self.assertEqual(count.value, 0)
                for i in range(3):
                    self.assertEqual(record_bytes(out, i), bytes([SENTINEL]) * 24)

                rc, n, out = self.search(name, idx, q, 3)
                self.assertEqual((rc, n), (0, 1), name)
                raw = record_bytes(out, 0)
                self.assertEqual(int.from_bytes(raw[0:8], "little"), 0xFEEDFACECAFEBEEF)
                self.assertEqual(int.from_bytes(raw[8:16], "little"), 0x0123456789ABCDEF)
                self.assertLess(abs(out[0].distance), 1e-5)
                self.assertEqual(raw[20:24], bytes([SENTINEL]) * 4, name)
                self.assertEqual(record_bytes(out, 1), bytes([SENTINEL]) * 24)

    def test_batches_and_brute_force(self):
        rnd = random.Random(5)
        n, dim, k = 1200, 12, 10
        rows = [[rnd.uniform(-1, 1) for _ in range(dim)] for _ in range(n)]
        flat = floats([x for r in rows for x in r])
        ids = (c_u64 * n)(*[(1 << 63) + 3 * i for i in range(n)])
        with Index(dim) as idx:
            self.assertEqual(lib.hnsw_insert_batch(idx.h, ids, flat, 0, dim), -1)
            self.assertEqual(lib.hnsw_insert_batch(idx.h, None, flat, 4, dim), -1)
            self.assertEqual(lib.hnsw_insert_batch_flat(idx.h, ids, None, 4, dim), -1)
            self.assertEqual(lib.hnsw_insert_batch(idx.h, ids, flat, 4, dim + 1), -1)
            self.assertEqual(lib.hnsw_insert_batch_flat(idx.h, ids, flat, 4, dim - 1), -1)
            self.assertEqual(lib.hnsw_insert_batch(idx.h, ids, flat, 2**63 + 1, 2), -1)
            self.assertEqual(lib.hnsw_insert_batch_flat(idx.h, ids, flat, 2**62 + 1, 4), -1)
            self.assertEqual(lib.hnsw_len(idx.h), 0)
            self.assertEqual(lib.hnsw_insert_batch_flat(idx.h, ids, flat, 257, dim), 257)
            rest = ctypes.cast(ctypes.byref(ids, 8 * 257), c_u64_p)
            rest_v = ctypes.cast(ctypes.byref(flat, 4 * 257 * dim), c_float_p)
            self.assertEqual(lib.hnsw_insert_batch(idx.h, rest, rest_v, n - 257, dim), n - 257)
            self.assertEqual(lib.hnsw_len(idx.h), n)
            self.assertEqual(lib.hnsw_build_flat_cache(idx.h), 0)
            self.assertEqual(lib.hnsw_set_ef_search(idx.h, 100), 0)
            hits = {name: 0 for name in SEARCHES}
            queries = [[rnd.uniform(-1, 1) for _ in range(dim)] for _ in range(20)]
            for q in queries:
                truth = sorted(range(n), key=lambda i: cosine(rows[i], q))[:k]
                want = {ids[i] for i in truth}
                for name in SEARCHES:
                    rc, count, out = self.search(name, idx, q, k)
                    self.assertEqual((rc, count), (0, k))
                    got = [out[i].id_lo for i in range(count)]
                    self.assertTrue(all(out[i].id_hi == 0 for i in range(count)))
                    dists = [out[i].distance for i in range(count)]
                    self.assertEqual(dists, sorted(dists))
                    hits[name] += len(want & set(got))
            for name in SEARCHES:
                self.assertGreaterEqual(hits[name] / (20 * k), 0.9, name)

    def test_huge_k_and_breadth_write_only_existing_results(self):
        rnd = random.Random(9)
        n, dim = 40, 6
        rows = [[rnd.uniform(-1, 1) for _ in range(dim)] for _ in range(n)]
        with Index(dim) as idx:
            for i, r in enumerate(rows):
                self.assertEqual(lib.hnsw_insert(idx.h, i, 0, floats(r), dim), 0)
            q = [rnd.uniform(-1, 1) for _ in range(dim)]
            order = sorted(range(n), key=lambda i: cosine(rows[i], q))
            self.assertEqual(lib.hnsw_set_ef_search(idx.h, 1 << 40), 0)
            for name in SEARCHES:
                for k, want in ((5, 5), (2**64 // 32, n), (2**64 - 1, n)):
                    rc, count, out = self.search(name, idx, q, k, cap=n + 4)
                    self.assertEqual((rc, count), (0, want), name)
                    self.assertEqual([out[i].id_lo for i in range(count)], order[:want])
                    for i in range(n, n + 4):
                        self.assertEqual(record_bytes(out, i), bytes([SENTINEL]) * 24)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: host_ctypes.py <liblumora_index.so>")
    LIB_PATH = sys.argv.pop(1)
    os.environ.pop("LUMORA_BATCH_SAFE_MODE", None)
    lib = load(LIB_PATH)
    unittest.main(verbosity=2)
