// live.wasm under node, as the page drives it: no imports, exactly memory
// and the five functions, the shared case table's bytes, and the browser's
// own JSON round trip giving the bytes the native build gives the original.
// LENSAMEL_WASM and LENSAMEL_CASES are set by CTest.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

const bytes = fs.readFileSync(process.env.LENSAMEL_WASM);
const cases = JSON.parse(fs.readFileSync(process.env.LENSAMEL_CASES, 'utf8'));
const module = new WebAssembly.Module(bytes);
const { exports } = new WebAssembly.Instance(module, {});
const enc = new TextEncoder();
const dec = new TextDecoder();

function put(data) {
  const p = exports.alloc(data.length);
  new Uint8Array(exports.memory.buffer, p, data.length).set(data);
  return p;
}

function paint(findings, state) {
  const f = typeof findings === 'string' ? enc.encode(findings) : findings;
  const s = typeof state === 'string' ? enc.encode(state) : state;
  const fp = put(f), sp = put(s);
  assert.equal(exports.render(fp, f.length, sp, s.length), 0);
  const out = new Uint8Array(exports.memory.buffer, exports.out_ptr(), exports.out_len());
  const text = dec.decode(out.slice());
  exports.dealloc(fp, f.length);
  exports.dealloc(sp, s.length);
  return text;
}

const resultText = (c) => ('result' in c ? c.result : JSON.stringify({ counts: c.counts, rows: c.rows }));

test('imports nothing and exports memory and the five functions', () => {
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  assert.deepEqual(WebAssembly.Module.exports(module).map((e) => e.name).sort(),
    ['alloc', 'dealloc', 'memory', 'out_len', 'out_ptr', 'render']);
});

test('nothing stored before the first render; alloc(0) is 1', () => {
  const fresh = new WebAssembly.Instance(module, {}).exports;
  assert.equal(fresh.out_ptr(), 0);
  assert.equal(fresh.out_len(), 0);
  assert.equal(fresh.alloc(0), 1);
});

test('the case table gives its written-out bytes', () => {
  for (const c of cases) assert.equal(paint(c.findings, c.state), resultText(c), c.name);
  assert.equal(paint(new Uint8Array([0x5b, 0x22, 0xff, 0x22, 0x5d]), ''),
    '{"error":"invalid utf-8 sequence of 1 bytes from index 2"}');
});

test('a repaint after the browser re-serialises gives the same bytes', () => {
  for (const c of cases) {
    if ('result' in c && c.result.startsWith('{"error"')) continue;
    const findings = c.findings === '' ? '' : JSON.stringify(JSON.parse(c.findings));
    const state = c.state === '' ? '' : JSON.stringify(JSON.parse(c.state));
    assert.equal(paint(findings, state), resultText(c), c.name);
  }
});
