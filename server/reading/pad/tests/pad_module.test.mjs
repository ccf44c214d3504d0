// The pad's WebAssembly module through its loader, in node: what it imports
// and exports, and a round trip for each operation of Pad and TripleStore.
// PAD_WASM, PAD_LOADER and PAD_SAMPLES name the built module, the loader
// and the spoken digits (set by CTest).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { pathToFileURL } from 'node:url';

const wasmBytes = fs.readFileSync(process.env.PAD_WASM);

// A stand-in for the browser's local storage, to see what a Pad keeps.
class MemoryStorage {
  constructor() { this.map = new Map(); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
}
globalThis.localStorage = new MemoryStorage();

const loader = await import(pathToFileURL(process.env.PAD_LOADER).href);
const { Pad, TripleStore, load_digit_pcm } = loader;
await loader.default(wasmBytes);

const enc = new TextEncoder();

test('the module imports nothing and exports the calls the loader uses', () => {
  const m = new WebAssembly.Module(wasmBytes);
  assert.deepEqual(WebAssembly.Module.imports(m), []);
  const names = WebAssembly.Module.exports(m).map((e) => e.name).sort();
  assert.deepEqual(names, [
    '_initialize', 'memory',
    'pad_cid', 'pad_from_base64', 'pad_from_data_url', 'pad_from_morse', 'pad_from_number_groups',
    'pad_from_numbers_wav', 'pad_from_tape_wav', 'pad_load_digit_pcm', 'pad_sha256', 'pad_stego_capacity',
    'pad_stego_decode', 'pad_stego_encode', 'pad_to_base64', 'pad_to_bbs_wav', 'pad_to_data_url',
    'pad_to_dtmf_freqs', 'pad_to_morse', 'pad_to_morse_wav', 'pad_to_number_groups', 'pad_to_numbers_speech_wav',
    'pad_to_numbers_wav', 'pad_to_tape_wav',
    'store_export_tar', 'store_free', 'store_ipfs_get', 'store_ipfs_list', 'store_ipfs_meta', 'store_ipfs_put',
    'store_ipfs_size', 'store_list_pastes', 'store_load_paste', 'store_new', 'store_paste',
    'triples_add', 'triples_clear', 'triples_count', 'triples_fractran_load', 'triples_fractran_run',
    'triples_fractran_step', 'triples_free', 'triples_from_cbor', 'triples_from_ntriples', 'triples_join',
    'triples_new', 'triples_query', 'triples_split', 'triples_to_cbor', 'triples_to_ntriples', 'triples_to_rdfa',
    'vunst_alloc', 'vunst_base64_decode', 'vunst_free', 'vunst_out_len', 'vunst_out_ptr',
  ].sort());
  // The file is a version 1 module.
  assert.deepEqual([...wasmBytes.subarray(0, 8)], [0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);
});

test('init also takes a compiled module, and a second init keeps the first', async () => {
  const fresh = await import(pathToFileURL(process.env.PAD_LOADER).href + '?compiled');
  const exports = await fresh.default(new WebAssembly.Module(wasmBytes));
  assert.equal(await fresh.default(wasmBytes), exports);
  assert.equal(new fresh.Pad().cid(''), 'bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku');
  const sync = await import(pathToFileURL(process.env.PAD_LOADER).href + '?sync');
  assert.throws(() => new sync.Pad(), /not initialised/);
  sync.initSync(wasmBytes);
  assert.equal(new sync.TripleStore().size, 0);
});

const pad = new Pad();

test('identifiers and digests', () => {
  // CIDv1 raw of "hello"; SHA-256 test vectors (FIPS 180-2 "abc", the empty text).
  assert.equal(pad.cid('hello'), 'bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq');
  assert.equal(pad.sha256('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.equal(pad.sha256(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
});

test('Morse round trips and its fixed forms', () => {
  assert.equal(pad.to_morse('hello'), '.... . .-.. .-.. ---');
  assert.equal(pad.to_morse('sos  73'), '... --- ... / --... ...--');
  assert.equal(pad.to_morse('é'), '..--..');
  for (const text of ['HELLO WORLD', 'CQ CQ DE QUILLORY 1234567890', 'A.B,C?D/E(F)G=H+I-J@K']) {
    assert.equal(pad.from_morse(pad.to_morse(text)), text);
  }
  assert.equal(pad.from_morse('.... .. / - .... . .-. .'), 'HI THERE');
  assert.equal(pad.from_morse('........'), '?');
});

test('Morse and DTMF tones are WAV files of the expected length', () => {
  const wav = pad.to_morse_wav('paris', 20);
  assert.equal(new TextDecoder().decode(wav.subarray(0, 4)), 'RIFF');
  // PARIS is 43 dits without its trailing word gap; a dit at 20 WPM is 60 ms,
  // at 8000 samples a second of 2 bytes; 0.1 s of silence at each end.
  assert.equal((wav.length - 44) / 2, Math.round(43 * 0.06 * 8000) + 1600);
  assert.throws(() => pad.to_morse_wav('x', 0), /words per minute/);
  assert.equal(pad.to_dtmf_freqs('Hi 1#'), 'H → 4: 770 + 1209 Hz\nI → 4: 770 + 1209 Hz\n␣ → pause\n1 → 1: 697 + 1209 Hz\n# → #: 941 + 1477 Hz');
  const bbs = pad.to_bbs_wav('12', 50);
  assert.equal((bbs.length - 44) / 2, 800 + 4 * 400 + 800);
  assert.throws(() => pad.to_bbs_wav('1', 5), /tone length/);
});

test('Base64 and data URLs round trip UTF-8 text; other input gives nothing', () => {
  for (const text of ['', 'a', 'hé', 'hello, 世界 🌍', '\u0000\n\t']) {
    assert.equal(pad.from_base64(pad.to_base64(text)), text);
    assert.equal(pad.from_data_url(pad.to_data_url(text, '')), text);
  }
  assert.equal(pad.to_base64('hello'), 'aGVsbG8=');
  assert.equal(pad.to_base64(new Uint8Array([0, 255])), 'AP8=');
  assert.equal(pad.to_data_url('hi', 'text/markdown'), 'data:text/markdown;base64,aGk=');
  assert.equal(pad.from_data_url('data:,a%20b'), 'a b');
  assert.equal(pad.from_base64('aGVsbG8'), 'hello');
  assert.equal(pad.from_base64('!!!'), undefined);
  assert.equal(pad.from_base64('/w=='), undefined, 'the byte FF is not UTF-8');
  assert.equal(pad.from_data_url('https://example.org/'), undefined);
  assert.throws(() => pad.to_data_url('x', 'text/plain, evil'), /MIME/);
});

test('decoders refuse output past 16 MiB', () => {
  const big = 'A'.repeat(23 * 1024 * 1024);  // 17.25 MiB once decoded
  assert.throws(() => pad.from_base64(big), /larger than 16 MiB/);
});

// A quality-75 JPEG's loss on the luminance: 8x8 DCT, quantisation by the
// standard table, inverse, rounding.
function jpegLike(rgba, w, h, quality) {
  const base = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17,
    22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121,
    120, 101, 72, 92, 95, 98, 112, 100, 103, 99];
  const scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  const q = base.map((v) => Math.max(1, Math.floor((v * scale + 50) / 100)));
  const c = (k) => (k ? 0.5 : Math.sqrt(0.125));
  const cos = (a, k) => Math.cos(((2 * a + 1) * k * Math.PI) / 16);
  const out = Uint8ClampedArray.from(rgba);
  for (let by = 0; by + 8 <= h; by += 8) {
    for (let bx = 0; bx + 8 <= w; bx += 8) {
      const y = [], cb = [], cr = [];
      for (let r = 0; r < 8; r++) for (let x = 0; x < 8; x++) {
        const i = ((by + r) * w + bx + x) * 4, R = rgba[i], G = rgba[i + 1], B = rgba[i + 2];
        y.push(0.299 * R + 0.587 * G + 0.114 * B - 128);
        cb.push(-0.168736 * R - 0.331264 * G + 0.5 * B);
        cr.push(0.5 * R - 0.418688 * G - 0.081312 * B);
      }
      const F = new Array(64).fill(0);
      for (let u = 0; u < 8; u++) for (let v = 0; v < 8; v++) {
        let s = 0;
        for (let r = 0; r < 8; r++) for (let x = 0; x < 8; x++) s += y[r * 8 + x] * cos(r, u) * cos(x, v);
        F[u * 8 + v] = Math.round((c(u) * c(v) * s) / q[u * 8 + v]) * q[u * 8 + v];
      }
      for (let r = 0; r < 8; r++) for (let x = 0; x < 8; x++) {
        let s = 0;
        for (let u = 0; u < 8; u++) for (let v = 0; v < 8; v++) s += c(u) * c(v) * F[u * 8 + v] * cos(r, u) * cos(x, v);
        const Y = s + 128, i = ((by + r) * w + bx + x) * 4, k = r * 8 + x;
        out[i] = Math.round(Y + 1.402 * cr[k]);
        out[i + 1] = Math.round(Y - 0.344136 * cb[k] - 0.714136 * cr[k]);
        out[i + 2] = Math.round(Y + 1.772 * cb[k]);
      }
    }
  }
  return out;
}

function picture(w, h) {
  const px = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const i = (y * w + x) * 4;
    px[i] = 128 + 80 * Math.sin(x / 9);
    px[i + 1] = 100 + 60 * Math.cos(y / 13);
    px[i + 2] = (x * y) % 200 + 20;
    px[i + 3] = 255;
  }
  return px;
}

test('stego capacity follows floor(floor(w/8) * floor(h/8) * 4/7 * 4/8) - 4', () => {
  for (const [w, h] of [[256, 256], [640, 480], [17, 23], [8, 8], [1000, 7], [1920, 1080]]) {
    const want = Math.max(0, Math.floor(Math.floor(w / 8) * Math.floor(h / 8) * 4 / 7 * 4 / 8) - 4);
    assert.equal(pad.stego_capacity(w, h), want, `${w}×${h}`);
  }
  assert.equal(pad.stego_capacity(256, 256), 288);
});

test('stego hides text in pixels, finds it again, and outlives JPEG-like loss', () => {
  const w = 256, h = 192, px = picture(w, h);
  const text = 'meet at the old mill — 9pm 🌙';
  const carried = pad.stego_encode(text, px, w, h);
  assert.ok(carried instanceof Uint8ClampedArray);
  assert.equal(carried.length, px.length);
  assert.equal(pad.stego_decode(carried, w, h), text);
  assert.equal(pad.stego_decode(px, w, h), undefined);
  assert.equal(pad.stego_decode(jpegLike(carried, w, h, 75), w, h), text);
  // The picture is barely changed.
  let diff = 0;
  for (let i = 0; i < px.length; i++) diff += Math.abs(px[i] - carried[i]);
  assert.ok(diff / (w * h * 3) < 4, 'mean change ' + diff / (w * h * 3));
  assert.throws(() => pad.stego_encode('x'.repeat(pad.stego_capacity(w, h) + 1), px, w, h), /this image holds/);
  assert.throws(() => pad.stego_encode('x', px, w, h + 1), /does not match/);
  assert.throws(() => pad.stego_decode(new Uint8Array(16), 2, 2), /smaller than 8 by 8/);
});

test('tape round trips, also from a 44.1 kHz recording with noise and hum', () => {
  for (const text of ['Hello, tape!', 'ünïcödé ✓', '\u0000\u0001~']) {
    assert.equal(pad.from_tape_wav(pad.to_tape_wav(text)), text);
  }
  const wav = pad.to_tape_wav('KCS at 300 baud');
  const view = new DataView(wav.buffer, wav.byteOffset);
  assert.equal(view.getUint32(24, true), 9600);
  const n = (wav.length - 44) / 2, rate = 44100, m = Math.floor((n * rate) / 9600);
  const out = new Uint8Array(44 + m * 2), ov = new DataView(out.buffer);
  out.set(wav.subarray(0, 44));
  ov.setUint32(4, 36 + m * 2, true);
  ov.setUint32(24, rate, true);
  ov.setUint32(28, rate * 2, true);
  ov.setUint32(40, m * 2, true);
  let seed = 7;
  const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5);
  for (let i = 0; i < m; i++) {
    const t = (i * 9600) / rate, k = Math.floor(t), f = t - k;
    const a = view.getInt16(44 + 2 * Math.min(k, n - 1), true), b = view.getInt16(44 + 2 * Math.min(k + 1, n - 1), true);
    const v = a + (b - a) * f + 3000 * noise() + 2000 * Math.sin((2 * Math.PI * 50 * i) / rate) + 1500;
    ov.setInt16(44 + 2 * i, Math.max(-32768, Math.min(32767, Math.round(v))), true);
  }
  assert.equal(pad.from_tape_wav(out), 'KCS at 300 baud');
  assert.equal(pad.from_tape_wav(pad.to_morse_wav('e', 20)), undefined, 'no tape in it');
  assert.throws(() => pad.from_tape_wav(enc.encode('not a wav')), /not a WAV/);
});

test('numbers station groups, tones and speech', () => {
  assert.equal(pad.to_number_groups('hi'), '10410 59999');
  assert.equal(pad.to_number_groups('abcde'), '09709 80991 00101');
  for (const text of ['', 'x', 'hello', 'numbers ✓']) {
    assert.equal(pad.from_number_groups(pad.to_number_groups(text)), text);
    assert.equal(pad.from_numbers_wav(pad.to_numbers_wav(text)) ?? '', text);
  }
  assert.throws(() => pad.to_numbers_speech_wav('hi'), /voice sample for digit 1 is not loaded/);
  let total = 0;
  for (let d = 0; d < 10; d++) {
    const pcm = fs.readFileSync(path.join(process.env.PAD_SAMPLES, `d${d}.raw`));
    assert.ok(pcm.length > 4000, `digit ${d} says something`);
    load_digit_pcm(d, pcm);
    if ('1041059999'.includes(String(d))) total += pcm.length * [...'1041059999'].filter((c) => c === String(d)).length;
  }
  const speech = pad.to_numbers_speech_wav('hi');
  // Digits, 0.15 s after each, 0.5 s between the groups, 0.3 s at each end.
  assert.equal(speech.length - 44, total + 2 * (10 * 1200 + 4000 + 2 * 2400));
  assert.throws(() => load_digit_pcm(10, new Uint8Array(2)), /digit must be 0 to 9/);
});

test('the local store keeps texts and blocks, lists them, exports a tar, and survives a new Pad', () => {
  localStorage.clear();
  const a = new Pad();
  const id = a.store_paste('first text');
  assert.equal(id, a.cid('first text'));
  assert.equal(a.store_paste('second'), a.cid('second'));
  assert.equal(a.store_paste('first text'), id, 'the same text once');
  assert.deepEqual(a.list_pastes(), [id, a.cid('second')]);
  assert.equal(a.load_paste(id), 'first text');
  assert.equal(a.load_paste('bafkreinothere'), undefined);

  const wav = a.to_morse_wav('e', 20);
  const b1 = a.ipfs_put_tarquel(wav, 'audio/wav', 'morse', 'e');
  const b2 = a.ipfs_put(enc.encode('raw bytes'));
  assert.equal(b2, a.cid('raw bytes'));
  assert.deepEqual(a.ipfs_list(), [b1, b2]);
  const meta = JSON.parse(a.ipfs_meta(b1));
  assert.equal(meta.cid, b1);
  assert.equal(meta.encoding, 'morse');
  assert.equal(meta.mime, 'audio/wav');
  assert.equal(meta.source, 'e');
  assert.equal(meta.size, wav.length);
  assert.match(meta.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(JSON.parse(a.ipfs_meta(b2)).encoding, 'raw');
  assert.equal(a.ipfs_meta('nope'), undefined);
  assert.deepEqual([...a.ipfs_get(b1)], [...wav]);
  assert.equal(a.ipfs_get('nope'), undefined);
  assert.equal(a.ipfs_size(), wav.length + 9);

  const tar = a.export_tar();
  const names = [];
  for (let at = 0; at + 512 <= tar.length;) {
    const head = tar.subarray(at, at + 512);
    if (head.every((b) => b === 0)) break;
    const name = new TextDecoder().decode(head.subarray(0, 100)).replace(/\0.*$/s, '');
    const size = parseInt(new TextDecoder().decode(head.subarray(124, 135)), 8);
    names.push(name + ':' + size);
    at += 512 + Math.ceil(size / 512) * 512;
  }
  assert.deepEqual(names.slice(0, 1), [b1 + '.wav:' + wav.length]);
  assert.ok(names.includes(b2 + '.bin:9'));
  assert.equal(names.length, 4, 'each block and its metadata');
  assert.equal(tar.length % 512, 0);

  const b = new Pad();
  assert.deepEqual(b.list_pastes(), a.list_pastes());
  assert.deepEqual(b.ipfs_list(), a.ipfs_list());
  assert.equal(JSON.parse(b.ipfs_meta(b1)).source, 'e');
  assert.equal(b.ipfs_size(), a.ipfs_size());
  b.free();
  assert.throws(() => b.list_pastes(), /freed/);
});

test('a full local storage loses nothing of this session', () => {
  const full = new MemoryStorage();
  full.setItem = () => { throw new Error('QuotaExceededError'); };
  const saved = globalThis.localStorage;
  globalThis.localStorage = full;
  try {
    const p = new Pad();
    const id = p.ipfs_put(enc.encode('kept anyway'));
    assert.deepEqual(p.ipfs_list(), [id]);
    assert.match(String(p.storage_error), /Quota/);
  } finally {
    globalThis.localStorage = saved;
  }
});

test('triples: add, query, list, N-Triples both ways, RDFa, clear', () => {
  const t = new TripleStore();
  const id = t.add('_:set', 'vunst:name', 'My "set"');
  assert.match(id, /^bafkrei/);
  assert.equal(t.add('_:set', 'vunst:name', 'My "set"'), id, 'the same triple once');
  t.add('_:set', 'vunst:expected', '3');
  t.add('http://ex.org/a', 'http://www.w3.org/1999/02/22-rdf-syntax-ns#type', 'proto:Message');
  assert.deepEqual(t.list(), [
    { s: '_:set', p: 'vunst:name', o: 'My "set"' },
    { s: '_:set', p: 'vunst:expected', o: '3' },
    { s: 'http://ex.org/a', p: 'http://www.w3.org/1999/02/22-rdf-syntax-ns#type', o: 'proto:Message' },
  ]);
  assert.deepEqual(t.query('', 'vunst:expected', ''), [{ s: '_:set', p: 'vunst:expected', o: '3' }]);
  assert.deepEqual(t.query('_:nobody', '', ''), []);
  assert.equal(t.to_ntriples(),
    '_:set <vunst:name> "My \\"set\\"" .\n' +
    '_:set <vunst:expected> "3" .\n' +
    '<http://ex.org/a> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <proto:Message> .\n');
  const rdfa = t.to_rdfa();
  assert.ok(rdfa.includes('<div about="[_:set]">'), rdfa);
  assert.ok(rdfa.includes('<span property="vunst:name">My &quot;set&quot;</span>'), rdfa);
  assert.ok(rdfa.includes('resource="proto:Message"'), rdfa);
  assert.throws(() => t.add('', 'p', 'o'), /subject and predicate/);

  const nt = [
    '# a comment',
    '<http://ex.org/s> <http://ex.org/p> "line\\nbreak and \\u00e9"@fr .',
    '<http://ex.org/s> <http://ex.org/n> "42"^^<http://www.w3.org/2001/XMLSchema#integer> .',
    '_:b1 <http://ex.org/p> <http://ex.org/s> .',
    '',
  ].join('\n');
  const u = new TripleStore();
  assert.equal(u.from_ntriples(nt), 3);
  assert.equal(u.to_ntriples(),
    '<http://ex.org/s> <http://ex.org/p> "line\\nbreak and é"@fr .\n' +
    '<http://ex.org/s> <http://ex.org/n> "42"^^<http://www.w3.org/2001/XMLSchema#integer> .\n' +
    '_:b1 <http://ex.org/p> <http://ex.org/s> .\n');
  const v = new TripleStore();
  assert.equal(v.from_ntriples(u.to_ntriples()), 3);
  assert.equal(v.to_ntriples(), u.to_ntriples());
  assert.throws(() => v.from_ntriples('<a> <b> "c"\n'), /N-Triples line 1: expected '\.'/);
  assert.throws(() => v.from_ntriples('<a> <b> <c> .\n"lit" <b> <c> .'), /line 2/);
  assert.equal(v.size, 3, 'a bad document adds nothing');
  v.clear();
  assert.deepEqual(v.list(), []);
});

test('CBOR round trips the store exactly and refuses what is not its layout', () => {
  const t = new TripleStore();
  t.from_ntriples('<s> <p> "x"@en .\n<s> <p> <o> .\n_:b <p> "y"^^<dt> .\n');
  const bytes = t.to_cbor();
  // An array of 3 triples, each an array of three text strings.
  assert.equal(bytes[0], 0x83);
  assert.equal(bytes[1], 0x83);
  const u = new TripleStore();
  assert.equal(u.from_cbor(bytes), 3);
  assert.equal(u.to_ntriples(), t.to_ntriples());
  assert.throws(() => u.from_cbor(bytes.subarray(0, bytes.length - 1)), /CBOR at byte/);
  assert.throws(() => u.from_cbor(new Uint8Array([0xa0])), /array of triples/);
  assert.throws(() => u.from_cbor(new Uint8Array([0x9f])), /indefinite/);
});

test('split gives CBOR chunks with a manifest, and join takes them back', () => {
  const t = new TripleStore();
  for (let i = 0; i < 25; i++) t.add('ex:s' + i, 'ex:p', 'value ' + i);
  const json = t.split(10);
  const chunks = JSON.parse(json);
  const manifest = chunks.find((c) => c.manifest);
  assert.equal(manifest.chunks, 3);
  assert.equal(manifest.triples, 25);
  assert.deepEqual(chunks.filter((c) => !c.manifest).map((c) => c.count), [10, 10, 5]);
  const u = new TripleStore();
  assert.equal(u.join(json), 25);
  assert.equal(u.to_ntriples(), t.to_ntriples());
  // Out of order is fine; a missing or changed chunk adds nothing.
  const w = new TripleStore();
  assert.equal(w.join(JSON.stringify([chunks[0], chunks[3], chunks[1], chunks[2]])), 25);
  assert.equal(w.to_ntriples(), t.to_ntriples());
  const x = new TripleStore();
  assert.throws(() => x.join(JSON.stringify([chunks[0], chunks[1], chunks[2]])), /names 3 chunks; 2 were given/);
  const changed = structuredClone(chunks);
  changed[2].b64 = chunks[3].b64;
  assert.throws(() => x.join(JSON.stringify([changed[0], changed[1], changed[2], changed[3]])), /missing or changed/);
  assert.throws(() => x.join('{"not": "chunks"}'), /JSON array/);
  assert.equal(x.size, 0);
  assert.throws(() => t.split(0), /at least 1/);
});

test('FRACTRAN: the default program from 108, and PRIMEGAME finds 2^2, 2^3 and 2^5', () => {
  const t = new TripleStore();
  assert.equal(t.fractran_load('3/2, 1/3', '108'), 3);
  assert.deepEqual(t.query('fractran:program', 'fractran:state', ''), [{ s: 'fractran:program', p: 'fractran:state', o: '108' }]);
  assert.deepEqual(t.fractran_run(1000), ['108', '162', '243', '81', '27', '9', '3', '1']);
  assert.equal(t.fractran_step('108'), '162');
  assert.equal(t.fractran_step('1'), '0');
  assert.throws(() => t.fractran_load('3/0', '1'), /fraction 1/);
  assert.throws(() => t.fractran_load('', '1'), /no fractions/);
  assert.throws(() => t.fractran_load('3/2', 'many'), /whole number/);

  const p = new TripleStore();
  const primegame = '17/91, 78/85, 19/51, 23/38, 29/33, 77/29, 95/23, 77/19, 1/17, 11/13, 13/11, 15/2, 1/7, 55/1';
  assert.equal(p.fractran_load(primegame, '2'), 15);
  const states = p.fractran_run(300);
  assert.equal(states.length, 301);
  assert.deepEqual(states.slice(0, 5), ['2', '15', '825', '725', '1925']);
  const powers = states.map((s, i) => [BigInt(s), i]).filter(([b]) => (b & (b - 1n)) === 0n)
    .map(([b, i]) => [b.toString(2).length - 1, i]);
  assert.deepEqual(powers, [[1, 0], [2, 19], [3, 69], [5, 281]]);
  // A new program replaces the old one's triples.
  p.fractran_load('3/2', '4');
  assert.equal(p.query('fractran:program', '', '').length, 2);
});
