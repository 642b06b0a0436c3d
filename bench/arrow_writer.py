"""Writes Arrow IPC streams of (UInt64 id, FixedSizeList<Float32>[dim] vector)
rows for the benchmark host's test, encoding the FlatBuffers messages by hand
(plain Python, no Arrow or FlatBuffers package).

The encoder lays every object out front to back: a table's vtable, then the
table, then the objects it refers to, so that every reference is a forward
unsigned offset as FlatBuffers requires.
"""
import struct


class _Writer:
    def __init__(self):
        self.buf = bytearray(4)  # root offset, patched last

    def align(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def table(self, fields):
        """fields: one entry per slot, None for absent, else ('s', fmt, value)
        for a scalar or ('o', writer) for a referenced object, where writer()
        writes the object and returns its position."""
        layout, size = [], 4
        for f in fields:
            if f is None:
                layout.append(None)
                continue
            width = struct.calcsize("<" + f[1]) if f[0] == "s" else 4
            size += (-size) % width
            layout.append(size)
            size += width
        size += (-size) % 4
        self.align(2)
        vtable = len(self.buf)
        self.buf += struct.pack("<HH", 4 + 2 * len(fields), size)
        for off in layout:
            self.buf += struct.pack("<H", off or 0)
        self.align(8)
        start = len(self.buf)
        self.buf += bytearray(size)
        struct.pack_into("<i", self.buf, start, start - vtable)
        pending = []
        for f, off in zip(fields, layout):
            if f is None:
                continue
            if f[0] == "s":
                struct.pack_into("<" + f[1], self.buf, start + off, f[2])
            else:
                pending.append((start + off, f[1]))
        for at, writer in pending:
            target = writer()
            struct.pack_into("<I", self.buf, at, target - at)
        return start

    def string(self, text):
        self.align(4)
        start = len(self.buf)
        raw = text.encode()
        self.buf += struct.pack("<I", len(raw)) + raw + b"\0"
        return start

    def table_vector(self, writers):
        self.align(4)
        start = len(self.buf)
        self.buf += struct.pack("<I", len(writers)) + bytearray(4 * len(writers))
        for i, w in enumerate(writers):
            at = start + 4 + 4 * i
            target = w()
            struct.pack_into("<I", self.buf, at, target - at)
        return start

    def struct_vector(self, items, fmt):
        self.align(8)
        self.buf += bytearray(4)  # so that the data after the length is 8-aligned
        start = len(self.buf)
        self.buf += struct.pack("<I", len(items))
        for it in items:
            self.buf += struct.pack("<" + fmt, *it)
        return start

    def finish(self, root_writer):
        root = root_writer()
        struct.pack_into("<I", self.buf, 0, root)
        self.align(8)
        return bytes(self.buf)


def _message(header_type, header, body_length):
    w = _Writer()
    return w.finish(lambda: w.table([
        ("s", "h", 4),              # version V5
        ("s", "B", header_type),    # header_type
        ("o", lambda: header(w)),   # header
        ("s", "q", body_length),    # bodyLength
    ]))


def _schema(dim):
    def field(w, name, type_type, type_fields, children):
        return w.table([
            ("o", lambda: w.string(name)),
            ("s", "B", 0),  # nullable: false
            ("s", "B", type_type),
            ("o", lambda: w.table(type_fields)),
            None,  # dictionary
            ("o", lambda: w.table_vector(children)),
        ])

    def header(w):
        id_field = lambda: field(w, "id", 2, [("s", "i", 64), ("s", "B", 0)], [])
        item = lambda: field(w, "item", 3, [("s", "h", 1)], [])
        vec_field = lambda: field(w, "vector", 16, [("s", "i", dim)], [item])
        return w.table([("s", "h", 0), ("o", lambda: w.table_vector([id_field, vec_field]))])

    return _message(1, header, 0)


def _pad8(b):
    return b + bytes((-len(b)) % 8)


def _record_batch(ids, rows, dim):
    n = len(ids)
    id_bytes = _pad8(struct.pack("<%dQ" % n, *ids))
    vec_bytes = _pad8(struct.pack("<%df" % (n * dim), *[x for r in rows for x in r]))
    body = id_bytes + vec_bytes
    buffers = [(0, 0), (0, n * 8), (len(id_bytes), 0), (len(id_bytes), 0),
               (len(id_bytes), n * dim * 4)]
    nodes = [(n, 0), (n, 0), (n * dim, 0)]

    def header(w):
        return w.table([("s", "q", n), ("o", lambda: w.struct_vector(nodes, "qq")),
                        ("o", lambda: w.struct_vector(buffers, "qq"))])

    return _message(3, header, len(body)), body


def stream(ids, rows, dim, batch_rows=1000):
    """The whole stream: schema, one record batch per batch_rows rows, end."""
    out = bytearray()

    def frame(meta, body=b""):
        out.extend(struct.pack("<Ii", 0xFFFFFFFF, len(meta)))
        out.extend(meta)
        out.extend(body)

    frame(_schema(dim))
    for i in range(0, len(ids), batch_rows):
        meta, body = _record_batch(ids[i:i + batch_rows], rows[i:i + batch_rows], dim)
        frame(meta, body)
    out.extend(struct.pack("<Ii", 0xFFFFFFFF, 0))
    return bytes(out)
