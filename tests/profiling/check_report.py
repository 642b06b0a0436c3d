#!/usr/bin/python3
"""Checks the profiling reports against an independent model.

Generates samples, has profiling_report_writer record them through the
exports on three threads and dump, then rebuilds the expected statistics,
summary table and JSON report here (numbers formatted with exact decimal
arithmetic, names escaped by Python's json module) and compares them line by
line. The report must also parse with Python's json module.

Usage: check_report.py <writer> <work-dir>
"""

import json
import os
import random
import re
import shlex
import subprocess
import sys
from decimal import ROUND_HALF_EVEN, Decimal, localcontext

U64 = 1 << 64


def fixed(x: float, decimals: int) -> str:
    with localcontext() as ctx:
        ctx.prec = 2000
        q = Decimal(x).quantize(Decimal(1).scaleb(-decimals), rounding=ROUND_HALF_EVEN)
        return format(q, "f")


class Stats:
    def __init__(self):
        self.count = self.total = self.self_ns = self.min = self.max = self.items = 0

    def add(self, total, self_ns, items):
        self.count = (self.count + 1) % U64
        self.total = (self.total + total) % U64
        self.self_ns = (self.self_ns + self_ns) % U64
        self.items = (self.items + items) % U64
        if self.min == 0 or total < self.min:
            self.min = total
        if total > self.max:
            self.max = total


def make_samples(rng):
    """(group, name bytes, duration, count) in recording order per group."""
    samples = []
    for i in range(20):
        name = f"op.shared.{i:02d}".encode()
        for g in range(3):
            for _ in range(rng.randint(1, 4)):
                samples.append((g, name, rng.randint(1, 10**9), rng.randint(0, 500)))
    specials = [
        'quote"name', "back\\slash", "new\nline", "ctl\x01\x1fend", "tab\there",
        "del\x7f", "größe.ü", "x" * 40, "a" * 26 + "é" + "x" * 10,
        "b" * 23 + "😀" + "tail", "€" * 10, "", "exactly.thirty.bytes.long.name",
    ]
    for name in specials:
        for _ in range(2):
            # Large enough for several of them to reach the summary.
            samples.append((1, name.encode(), rng.randint(10**9, 4 * 10**9), rng.randint(0, 3)))
    # Names that are not UTF-8 are dropped.
    samples.append((1, b"bad\xff", 123, 1))
    samples.append((2, b"\xc0\x80", 456, 1))
    # A zero total resets the minimum; the next sample sets it again.
    for d in (50_000, 0, 70_000):
        samples.append((2, b"zero.min", d, 1))
    # One item per sample: no per_item_us.
    for d in (1000, 2000, 3000):
        samples.append((2, b"one.item.each", d, 1))
    # Sums wrap around; the largest duration converts to 2^64 as a double.
    samples.append((0, b"wrap", (1 << 63) + 5, 1))
    samples.append((0, b"wrap", (1 << 63) + 5, 1))
    samples.append((0, b"huge", U64 - 1, 7))
    # Exact binary ties in the summary: 250 000 ns self is 0.25 ms.
    samples.append((0, b"tie.quarter", 250_000, 0))
    return samples


def valid_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def aggregate(samples):
    ops, threads = {}, {}
    for g, name, d, c in samples:
        if not valid_utf8(name):
            continue
        n = name.decode()
        ops.setdefault(n, Stats()).add(d, d, c)
        threads.setdefault(g, {}).setdefault(n, Stats()).add(d, d, c)
    return ops, threads


def sorted_ops(ops):
    totals = [s.total for s in ops.values()]
    assert len(set(totals)) == len(totals), "the model needs distinct totals"
    return sorted(ops.items(), key=lambda kv: -kv[1].total)


def shorten(name):
    b = name.encode()
    if len(b) <= 30:
        return name
    cut = 27
    while cut > 0 and (b[cut] & 0xC0) == 0x80:
        cut -= 1
    return b[:cut].decode() + "..."


def expected_summary(ops):
    rows = []
    for name, s in sorted_ops(ops)[:15]:
        rows.append(
            "║ " + shorten(name).ljust(30) + " ║ " + str(s.count).rjust(7) + " ║ "
            + fixed(float(s.total) / 1e6, 2).rjust(8) + " ║ "
            + fixed(float(s.self_ns) / 1e6, 1).rjust(7) + " ║ "
            + str(s.items).rjust(8) + " ║")
    return [
        "",
        "╔" + "═" * 74 + "╗",
        "║" + " " * 21 + "Lumora HNSW Profiling Summary" + " " * 24 + "║",
        "╠" + "═" * 74 + "╣",
        None,  # elapsed line, checked by pattern
        "╠" + "╦".join("═" * n for n in (32, 9, 10, 10, 10)) + "╣",
        "║ Operation" + " " * 22 + "║  Count  ║ Total ms ║  Self ms ║ Items    ║",
        "╠" + "╬".join("═" * n for n in (32, 9, 10, 10, 10)) + "╣",
        *rows,
        "╚" + "╩".join("═" * n for n in (32, 9, 10, 9, 10)) + "╝",
        "",
    ]


def op_lines(name, s, indent, last):
    pad, fpad = " " * indent, " " * (indent + 2)
    mean = (float(s.total) / float(s.count)) / 1000.0 if s.count else 0.0
    mean_self = (float(s.self_ns) / float(s.count)) / 1000.0 if s.count else 0.0
    fields = [
        ("count", str(s.count)),
        ("total_ms", fixed(float(s.total) / 1e6, 3)),
        ("self_ms", fixed(float(s.self_ns) / 1e6, 3)),
        ("mean_us", fixed(mean, 2)),
        ("mean_self_us", fixed(mean_self, 2)),
        ("min_us", fixed(float(s.min) / 1000.0, 2)),
        ("max_us", fixed(float(s.max) / 1000.0, 2)),
        ("item_count", str(s.items)),
    ]
    if s.items != 0 and s.items != s.count:
        fields.append(("per_item_us", fixed((float(s.total) / float(s.items)) / 1000.0, 2)))
    out = [pad + json.dumps(name, ensure_ascii=False) + ": {"]
    for i, (k, v) in enumerate(fields):
        out.append(fpad + json.dumps(k) + ": " + v + ("" if i + 1 == len(fields) else ","))
    out.append(pad + "}" + ("" if last else ","))
    return out


def expected_json(ops, threads_by_key, elapsed_text):
    lines = ["{", '  "total_elapsed_ms": ' + elapsed_text + ",", '  "operations": {']
    srt = sorted_ops(ops)
    for i, (n, s) in enumerate(srt):
        lines += op_lines(n, s, 4, i + 1 == len(srt))
    lines.append("  }")
    lines.append(',  "threads": {')
    keys = sorted(threads_by_key, key=lambda k: k.encode())
    for ki, key in enumerate(keys):
        lines.append("    " + json.dumps(key) + ": {")
        tsrt = sorted_ops(threads_by_key[key])
        for i, (n, s) in enumerate(tsrt):
            lines += op_lines(n, s, 6, i + 1 == len(tsrt))
        lines.append("    }" + ("" if ki + 1 == len(keys) else ","))
    lines.append("  }")
    lines.append("}")
    return lines


def compare(kind, got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if w is not None and g != w:
            sys.exit(f"{kind} line {i + 1} differs:\n got:  {g!r}\n want: {w!r}")
    if len(got) != len(want):
        sys.exit(f"{kind}: {len(got)} lines, expected {len(want)}")


def main():
    writer, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    report = os.path.join(work, "report.json")
    samples_file = os.path.join(work, "samples.txt")
    if os.path.exists(report):
        os.remove(report)

    rng = random.Random(20240601)
    samples = make_samples(rng)
    with open(samples_file, "w") as f:
        for g, name, d, c in samples:
            f.write(f"{g} {name.hex() if name else '-'} {d} {c}\n")

    # A cross build's program runs through its emulator (Wine).
    emulator = shlex.split(os.environ.get("LUMORA_TEST_EMULATOR", ""))
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMORA_")}
    env.update(LUMORA_PROFILING="1", LUMORA_PROFILING_PER_THREAD="true",
               LUMORA_PROFILE_FILE=report)
    proc = subprocess.run(emulator + [writer, samples_file], env=env, capture_output=True, timeout=120)
    if proc.returncode != 0:
        sys.exit(f"writer failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")

    keys = {}
    for line in proc.stdout.decode().splitlines():
        _, g, key = line.split(" ")
        keys[int(g)] = key
    assert len(set(keys.values())) == 3, keys
    for key in keys.values():
        assert re.fullmatch(r"ThreadId\([1-9][0-9]*\)", key), key

    ops, by_group = aggregate(samples)
    threads_by_key = {keys[g]: m for g, m in by_group.items()}

    # Standard error: the notice, the summary, the success line.
    err = proc.stderr.decode("utf-8")
    notice = "[LUMORA] Profiling enabled. Output: " + report + "\n"
    written = "[LUMORA] Profile written to: " + report + "\n"
    if not err.startswith(notice) or not err.endswith(written):
        sys.exit(f"unexpected standard error:\n{err}")
    summary = err[len(notice):-len(written)]
    assert summary.endswith("\n")
    got = summary[:-1].split("\n")
    m = re.fullmatch(r"║ Total elapsed: (.*) ms {46}║", got[4])
    value = m.group(1) if m else ""
    if not re.fullmatch(r" *\d+\.\d\d", value) or len(value) < 8 or (
            len(value) > 8 and value.startswith(" ")):
        sys.exit(f"bad elapsed line {got[4]!r}")
    want = expected_summary(ops)
    assert len(want) == 8 + 15 + 2
    want[4] = got[4]
    # A name holding a line feed breaks its row in two, in both.
    compare("summary", got, "\n".join(want).split("\n"))
    widths = [len(line) for line in got]
    assert widths[:8] == [0, 76, 76, 76, 75, 77, 77, 77], widths
    assert widths[-2:] == [76, 0], widths

    # The report: valid JSON without duplicate keys, and the exact layout.
    with open(report, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")

    def no_duplicates(pairs):
        names = [k for k, _ in pairs]
        assert len(names) == len(set(names)), f"duplicate keys {names}"
        return dict(pairs)

    parsed = json.loads(text, object_pairs_hook=no_duplicates)
    assert set(parsed["operations"]) == set(ops), set(parsed["operations"]) ^ set(ops)
    assert set(parsed["threads"]) == set(threads_by_key)
    for key, m_ops in threads_by_key.items():
        assert set(parsed["threads"][key]) == set(m_ops)
    assert parsed["operations"]['quote"name']["count"] == 2
    assert parsed["operations"]["zero.min"]["min_us"] == 70.0

    assert text.endswith("}\n") and "\r" not in text
    elapsed = re.match(r'\{\n  "total_elapsed_ms": (\d+\.\d\d),\n', text)
    assert elapsed, text[:80]
    compare("report", text[:-1].split("\n"), expected_json(ops, threads_by_key, elapsed.group(1)))
    print(f"ok: {len(ops)} operations, {len(threads_by_key)} threads")


if __name__ == "__main__":
    main()
