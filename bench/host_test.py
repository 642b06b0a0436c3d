"""The benchmark host on a tiny synthetic set.

usage: host_test.py BENCH_HOST WORK_DIR

Runs the host with every system and two thread counts, then checks that the
markdown table, the CSV and the PNG are written and that every recall in the
CSV is the recall of the answers the host saved, against exact neighbours
computed here from the vectors the host wrote (plain Python, double
precision). A second run must take the exact neighbours from its cache.
"""
import csv
import math
import os
import shutil
import struct
import subprocess
import sys

N, DIM, NQ, K = 1500, 24, 60, 10
THREADS = [1, 2]
EFS = [10, 40]
CURVES = {("lumora", "standard"), ("lumora", "fast"), ("lumora", "flat-cache"),
          ("hnswlib", "searchKnn"), ("faiss", "IndexHNSWFlat")}


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def read_fvecs(path):
    rows = []
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        (d,) = struct.unpack_from("<i", data, pos)
        rows.append(struct.unpack_from("<%df" % d, data, pos + 4))
        pos += 4 + 4 * d
    return rows


def exact_neighbours(base, queries):
    norms = [math.sqrt(math.fsum(x * x for x in v)) for v in base]
    out = []
    for q in queries:
        nq = math.sqrt(math.fsum(x * x for x in q))
        dist = [(1.0 - math.fsum(a * b for a, b in zip(q, v)) / (nq * nv), i)
                for i, (v, nv) in enumerate(zip(base, norms))]
        dist.sort()
        out.append({i for _, i in dist[:K]})
    return out


def check_recalls(stem, truth, nq, threads):
    """Every recall of the CSV against the saved answers and our truth."""
    hits = {}
    with open(stem + "-neighbours.csv") as f:
        next(f)
        for line in f:
            parts = line.strip().split(",")
            key = (parts[0], parts[1], int(parts[2]), int(parts[3]))
            q, ids = int(parts[4]), [int(x) for x in parts[5:]]
            if len(ids) > K:
                fail("more than %d answers: %s" % (K, line))
            got = len(set(ids) & truth[q])
            total, count = hits.get(key, (0, 0))
            hits[key] = (total + got, count + 1)

    with open(stem + ".csv") as f:
        rows = list(csv.DictReader(f))
    seen = set()
    for r in rows:
        key = (r["system"], r["path"], int(r["threads"]), int(r["ef"]))
        seen.add(key)
        total, count = hits.get(key, (0, 0))
        if count != nq:
            fail("%s: %d answers saved, %d queries" % (key, count, nq))
        mine = total / float(nq * K)
        if abs(float(r["recall_at_10"]) - mine) > 5e-7:
            fail("%s: the host reports recall %s, its answers give %.6f"
                 % (key, r["recall_at_10"], mine))
        if float(r["qps"]) <= 0 or float(r["build_seconds"]) <= 0:
            fail("%s: no timing" % (key,))
        if r["system"] == "lumora" and int(r["ef"]) == 40 and mine < 0.9:
            fail("%s: recall %.3f on a tiny set" % (key, mine))
    want = {(s, p, t, e) for s, p in CURVES for t in threads for e in EFS}
    if seen != want:
        fail("CSV rows %s, expected %s" % (sorted(seen), sorted(want)))

    return len(rows)


def main():
    host, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    out, data = os.path.join(work, "out"), os.path.join(work, "data")
    name = "synthetic-%dx%d" % (N, DIM)
    cmd = [host, "--synthetic", "%d,%d" % (N, DIM), "--queries", str(NQ),
           "--threads", ",".join(map(str, THREADS)), "--ef", ",".join(map(str, EFS)),
           "--min-time", "0.05", "--out", out, "--data-dir", data, "--save-neighbours"]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if run.returncode != 0:
        fail("host exited %d\n%s\n%s" % (run.returncode, run.stdout, run.stderr))

    # The table on standard output, and the paths it printed.
    text = run.stdout
    for want in ["## " + name, "### Build (M 16, ef_construction 100, cosine)",
                 "### Search, 1 thread: recall@10 and QPS", "### Search, 2 threads",
                 "| lumora rows/s |", "| lumora flat-cache recall | QPS |",
                 "| faiss IndexHNSWFlat recall |", "| 40 |"]:
        if want not in text:
            fail("%r not in the report:\n%s" % (want, text))
    stem = os.path.join(out, name)
    for label, path in [("figures", stem + ".csv"), ("plot", stem + ".png"),
                        ("report", os.path.join(out, "report.md"))]:
        if "%s: %s" % (label, path) not in text:
            fail("the host did not print %s: %s" % (label, path))
        if not os.path.getsize(path):
            fail(path + " is empty")
    with open(stem + ".png", "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            fail("not a PNG: " + stem + ".png")

    # Exact neighbours from the vectors the host wrote.
    base = read_fvecs(os.path.join(data, name, "base.fvecs"))
    queries = read_fvecs(os.path.join(data, name, "queries.fvecs"))
    if len(base) != N or len(queries) != NQ or len(base[0]) != DIM:
        fail("unexpected data shape %d x %d, %d queries" % (len(base), len(base[0]), len(queries)))
    truth = exact_neighbours(base, queries)

    count = check_recalls(stem, truth, NQ, THREADS)

    # A second run takes the exact neighbours from the cache next to the data.
    again = subprocess.run(cmd[:-1] + ["--no-peers"], capture_output=True, text=True, timeout=240)
    if again.returncode != 0 or "exact neighbours: cached in" not in again.stderr:
        fail("second run did not use the cache:\n" + again.stderr)

    # Arguments: --help succeeds, a wrong one is refused.
    if subprocess.run([host, "--help"], capture_output=True).returncode != 0:
        fail("--help failed")
    if subprocess.run([host, "--ef", "ten"], capture_output=True).returncode != 2:
        fail("a bad --ef list was accepted")
    arrow = check_arrow(host, work)
    print("bench host: table, CSV and PNG written; %d recalls match the answers; %s"
          % (count, arrow))


def check_arrow(host, work):
    """--arrow: the host reads the stream (written here by an encoder of our
    own); the library ingests it once it exports hnsw_insert_arrow_ipc."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import arrow_writer
    import random
    rng = random.Random(7)
    n, dim, nq = 1200, 12, 40
    rows = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(n)]
    path = os.path.join(work, "rows.arrows")
    with open(path, "wb") as f:
        f.write(arrow_writer.stream(list(range(n)), rows, dim, batch_rows=500))
    out = os.path.join(work, "arrow-out")
    cmd = [host, "--arrow", path, "--queries", str(nq), "--threads", "1", "--ef", "10,40",
           "--min-time", "0", "--out", out, "--save-neighbours"]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    if "%s: %d rows of %d floats" % (path, n, dim) not in run.stderr:
        fail("the host did not read the Arrow stream:\n" + run.stderr)
    if run.returncode == 2 and "does not export" in run.stderr:
        return "Arrow stream read (the library does not export hnsw_insert_arrow_ipc)"
    if run.returncode != 0:
        fail("--arrow run exited %d\n%s" % (run.returncode, run.stderr))
    # The queries are the rows q * n / nq of the stream.
    queries = [rows[q * n // nq] for q in range(nq)]
    # The host gets the rows through float32; so does the truth here.
    f32 = lambda v: list(struct.unpack("<%df" % len(v), struct.pack("<%df" % len(v), *v)))
    truth = exact_neighbours([f32(r) for r in rows], [f32(q) for q in queries])
    stem = os.path.join(out, "arrow-rows-%dx%d" % (n, dim))
    check_recalls(stem, truth, nq, [1])
    return "Arrow stream ingested and checked"


if __name__ == "__main__":
    main()
