// Writes the Arrow IPC stream fixtures of the ingestion tests with the
// apache-arrow writer: node write_fixtures.mjs <output folder>.
//
// Each fixture is a list of batches, each batch a run of consecutive ids
// [first, first + count). Row id's vector is vector_value(id, j) for
// j = 0 .. dim - 1, the formula the tests use to query for every row.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Field, FixedSizeList, Float32, Float64, Int64, List, RecordBatch, RecordBatchStreamWriter,
  Schema, Struct, Uint64, Utf8, makeData,
} from 'apache-arrow';

export function vectorValue(id, j) {
  const h = (id * 2654435761 + j * 40503 + ((id * j) % 977)) % 1999;
  return Math.fround(h / 1000 - 1);
}

function nullBitmap(n, isNull) {
  const bits = new Uint8Array(Math.ceil(n / 8));
  let nulls = 0;
  for (let i = 0; i < n; i++) {
    if (isNull(i)) nulls++;
    else bits[i >> 3] |= 1 << (i & 7);
  }
  return { bits, nulls };
}

const item = () => new Field('item', new Float32(), true);

function vectorSchema(dim) {
  return new Schema([
    new Field('id', new Uint64(), true),
    new Field('vector', new FixedSizeList(dim, item()), true),
  ]);
}

// One batch of ids [first, first + count) of the two-column schema; every
// seventh id and every fifth vector are null when `nulls` is set (their
// slots still hold the row's values).
function vectorBatch(schema, dim, first, count, nulls) {
  const ids = new BigUint64Array(count);
  const floats = new Float32Array(count * dim);
  for (let i = 0; i < count; i++) {
    const id = first + i;
    ids[i] = BigInt(id);
    for (let j = 0; j < dim; j++) floats[i * dim + j] = vectorValue(id, j);
  }
  const idNulls = nulls ? nullBitmap(count, (i) => i % 7 === 3) : null;
  const vecNulls = nulls ? nullBitmap(count, (i) => i % 5 === 1) : null;
  const idData = makeData({
    type: schema.fields[0].type, length: count, data: ids,
    ...(idNulls ? { nullBitmap: idNulls.bits, nullCount: idNulls.nulls } : {}),
  });
  const child = makeData({ type: new Float32(), length: count * dim, data: floats });
  const vecData = makeData({
    type: schema.fields[1].type, length: count, child,
    ...(vecNulls ? { nullBitmap: vecNulls.bits, nullCount: vecNulls.nulls } : {}),
  });
  const data = makeData({ type: new Struct(schema.fields), length: count, children: [idData, vecData] });
  return new RecordBatch(schema, data);
}

function writeStream(schema, batches, legacy) {
  const writer = new RecordBatchStreamWriter({ writeLegacyIpcFormat: legacy });
  writer.reset(undefined, schema);
  for (const b of batches) writer.write(b);
  writer.finish();
  return writer.toUint8Array(true);
}

// The fixtures: the tests list the same names with their expectations.
function fixtures() {
  const out = {};
  const good = (name, dim, runs, { legacy = false, nulls = false } = {}) => {
    const schema = vectorSchema(dim);
    out[name] = writeStream(schema, runs.map(([f, c]) => vectorBatch(schema, dim, f, c, nulls)), legacy);
  };
  good('one_batch_d4', 4, [[1, 100]]);
  good('one_batch_d4_legacy', 4, [[1, 100]], { legacy: true });
  good('several_batches_d4', 4, [[1, 100], [1001, 100], [2001, 37]]);
  good('empty_batch_between_d4', 4, [[1, 100], [500, 0], [1001, 100]]);
  good('empty_batch_between_d4_legacy', 4, [[1, 100], [500, 0], [1001, 100]], { legacy: true });
  good('only_empty_batches_d4', 4, [[1, 0], [2, 0]]);
  good('schema_only_d4', 4, []);
  good('schema_only_d4_legacy', 4, [], { legacy: true });
  good('nulls_d4', 4, [[1, 60], [101, 40]], { nulls: true });
  good('dim1', 1, [[1, 20]]);
  good('dim128', 128, [[1, 150], [1001, 50]]);
  good('dim784', 784, [[1, 120]]);
  good('dim784_legacy', 784, [[1, 60], [1001, 60]], { legacy: true });

  // Wrong schemas, each followed by a batch of its own schema.
  const wrong = (name, fields, legacy = false) => {
    const schema = new Schema(fields);
    const children = schema.fields.map((f) => {
      if (f.type instanceof FixedSizeList || f.type instanceof List) {
        return makeData({ type: f.type, length: 0, child: makeData({ type: f.type.children[0].type, length: 0 }) });
      }
      return makeData({ type: f.type, length: 0 });
    });
    const batch = new RecordBatch(schema, makeData({ type: new Struct(schema.fields), length: 0, children }));
    out[name] = writeStream(schema, [batch], legacy);
  };
  const id = () => new Field('id', new Uint64(), false);
  wrong('three_columns', [id(), new Field('vector', new FixedSizeList(4, item())), new Field('label', new Utf8())]);
  wrong('one_column', [id()]);
  wrong('id_int64', [new Field('id', new Int64()), new Field('vector', new FixedSizeList(4, item()))]);
  wrong('id_utf8_legacy', [new Field('id', new Utf8()), new Field('vector', new FixedSizeList(4, item()))], true);
  wrong('vector_utf8', [id(), new Field('vector', new Utf8())]);
  wrong('vector_list', [id(), new Field('vector', new List(item()))]);
  wrong('inner_float64', [id(), new Field('vector', new FixedSizeList(4, new Field('x', new Float64())))]);
  wrong('list_size_3', [id(), new Field('vector', new FixedSizeList(3, item()))]);
  return out;
}

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node write_fixtures.mjs <output folder>');
  process.exit(2);
}
mkdirSync(dir, { recursive: true });
const all = fixtures();
for (const [name, bytes] of Object.entries(all)) writeFileSync(join(dir, `${name}.arrows`), bytes);
console.log(`wrote ${Object.keys(all).length} fixtures to ${dir}`);
