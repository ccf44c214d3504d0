// Loader of the pad's WebAssembly module "vunst_wasm_bg.wasm".
//
//   import init, { Pad, TripleStore, load_digit_pcm } from './vunst_wasm.js';
//   await init();                 // fetches vunst_wasm_bg.wasm beside this file
//   await init(bytes);            // or the module's bytes, or a WebAssembly.Module
//   const pad = new Pad(), triples = new TripleStore();
//
// The module imports nothing. Its calls take text and bytes as (pointer,
// length) pairs in its memory and answer 0 (a value), 1 (nothing) or 2 (an
// error, thrown here as an Error). A Pad keeps a copy of its texts and
// blocks in the browser's local storage and takes them back when made.

let wasm = null;
const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

const OK = 0, NOTHING = 1, ERROR = 2;
const PASTE_KEY = 'vunst:paste:';
const BLOCK_KEY = 'vunst:block:';

function ready() {
  if (!wasm) throw new Error('the WebAssembly module is not initialised: call init() first');
  return wasm;
}

function memory() { return new Uint8Array(wasm.memory.buffer); }

function textBytes(value) { return encoder.encode(value == null ? '' : String(value)); }

function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value);
  throw new TypeError('expected bytes (Uint8Array, ArrayBuffer or an array of numbers)');
}

function int(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : fallback;
}

// Calls fn with args: Uint8Array arguments become (pointer, length) pairs,
// numbers pass as they are. Answers the bytes of a value, or undefined.
function call(fn, ...args) {
  const w = ready();
  const flat = [], taken = [];
  try {
    for (const a of args) {
      if (typeof a === 'number') { flat.push(a); continue; }
      const p = w.vunst_alloc(a.length);
      memory().set(a, p);
      taken.push(p);
      flat.push(p, a.length);
    }
    const status = fn(...flat);
    const at = w.vunst_out_ptr(), len = w.vunst_out_len();
    const out = memory().slice(at, at + len);
    if (status === ERROR) throw new Error(decoder.decode(out));
    if (status === NOTHING) return undefined;
    if (status !== OK) throw new Error('unexpected answer ' + status + ' from the module');
    return out;
  } finally {
    for (const p of taken) w.vunst_free(p);
  }
}

function text(bytes) { return bytes === undefined ? undefined : decoder.decode(bytes); }
function json(bytes) { return bytes === undefined ? undefined : JSON.parse(decoder.decode(bytes)); }
function count(bytes) { return Number(text(bytes)); }

function base64(bytes) { return text(call(wasm.pad_to_base64, bytes)); }
function unbase64(b64) { return call(wasm.vunst_base64_decode, textBytes(b64)); }

function storage() {
  try { return globalThis.localStorage || null; } catch (e) { return null; }
}

// The Pad's entries in local storage, oldest first.
function saved(prefix) {
  const s = storage();
  if (!s) return [];
  const out = [];
  for (let i = 0; i < s.length; i++) {
    const key = s.key(i);
    if (!key || !key.startsWith(prefix)) continue;
    try { out.push(JSON.parse(s.getItem(key))); } catch (e) { /* not ours: left alone */ }
  }
  return out.filter((e) => e && typeof e === 'object')
    .sort((a, b) => (a.created_ms || 0) - (b.created_ms || 0));
}

export class Pad {
  constructor() {
    this.__h = ready().store_new();
    // The last failure to keep an entry in local storage (full, or none
    // there); the entry still lives until the page closes.
    this.storage_error = null;
    for (const e of saved(PASTE_KEY)) {
      if (typeof e.text === 'string') call(wasm.store_paste, this.__h, textBytes(e.text));
    }
    for (const e of saved(BLOCK_KEY)) {
      if (typeof e.b64 !== 'string') continue;
      try {
        call(wasm.store_ipfs_put, this.__h, unbase64(e.b64), textBytes(e.mime), textBytes(e.encoding),
          textBytes(e.source), int(e.created_ms, 0));
      } catch (err) { this.storage_error = err; }
    }
  }

  free() { if (this.__h) { wasm.store_free(this.__h); this.__h = 0; } }

  // Copies one entry to local storage; a text already there keeps its place.
  __keep(key, entry, replace) {
    const s = storage();
    if (!s) return;
    try {
      if (!replace && s.getItem(key) !== null) return;
      s.setItem(key, JSON.stringify(entry()));
    } catch (e) { this.storage_error = e; }
  }

  cid(value) { return text(call(wasm.pad_cid, textBytes(value))); }
  sha256(value) { return text(call(wasm.pad_sha256, textBytes(value))); }
  to_morse(value) { return text(call(wasm.pad_to_morse, textBytes(value))); }
  from_morse(code) { return text(call(wasm.pad_from_morse, textBytes(code))); }
  to_morse_wav(value, wpm) { return call(wasm.pad_to_morse_wav, textBytes(value), int(wpm, 15)); }
  to_dtmf_freqs(value) { return text(call(wasm.pad_to_dtmf_freqs, textBytes(value))); }
  to_bbs_wav(value, toneMs) { return call(wasm.pad_to_bbs_wav, textBytes(value), int(toneMs, 80)); }
  to_data_url(value, mime) { return text(call(wasm.pad_to_data_url, textBytes(value), textBytes(mime))); }
  from_data_url(url) { return text(call(wasm.pad_from_data_url, textBytes(url))); }
  // Base64 of text, or of bytes when given a byte array.
  to_base64(value) {
    const data = value instanceof Uint8Array || value instanceof ArrayBuffer || ArrayBuffer.isView(value)
      ? bytesOf(value) : textBytes(value);
    return text(call(wasm.pad_to_base64, data));
  }
  from_base64(b64) { return text(call(wasm.pad_from_base64, textBytes(b64))); }

  stego_capacity(width, height) { return ready().pad_stego_capacity(int(width, 0), int(height, 0)); }
  stego_encode(value, rgba, width, height) {
    const out = call(wasm.pad_stego_encode, textBytes(value), bytesOf(rgba), int(width, 0), int(height, 0));
    return new Uint8ClampedArray(out.buffer, out.byteOffset, out.byteLength);
  }
  stego_decode(rgba, width, height) {
    return text(call(wasm.pad_stego_decode, bytesOf(rgba), int(width, 0), int(height, 0)));
  }

  to_tape_wav(value) { return call(wasm.pad_to_tape_wav, textBytes(value)); }
  from_tape_wav(wav) { return text(call(wasm.pad_from_tape_wav, bytesOf(wav))); }

  to_number_groups(value) { return text(call(wasm.pad_to_number_groups, textBytes(value))); }
  from_number_groups(groups) { return text(call(wasm.pad_from_number_groups, textBytes(groups))); }
  to_numbers_wav(value) { return call(wasm.pad_to_numbers_wav, textBytes(value)); }
  from_numbers_wav(wav) { return text(call(wasm.pad_from_numbers_wav, bytesOf(wav))); }
  to_numbers_speech_wav(value) { return call(wasm.pad_to_numbers_speech_wav, textBytes(value)); }

  store_paste(value) {
    const id = text(call(wasm.store_paste, this.__h, textBytes(value)));
    this.__keep(PASTE_KEY + id, () => ({ created_ms: Date.now(), text: String(value == null ? '' : value) }), false);
    return id;
  }
  load_paste(id) { return text(call(wasm.store_load_paste, this.__h, textBytes(id))); }
  list_pastes() { return json(call(wasm.store_list_pastes, this.__h)); }

  ipfs_put(bytes) { return this.ipfs_put_tarquel(bytes, 'application/octet-stream', 'raw', ''); }
  ipfs_put_tarquel(bytes, mime, encoding, source) {
    const data = bytesOf(bytes), now = Date.now();
    const id = text(call(wasm.store_ipfs_put, this.__h, data, textBytes(mime), textBytes(encoding),
      textBytes(source), now));
    this.__keep(BLOCK_KEY + id, () => ({
      created_ms: now, mime: String(mime == null ? '' : mime), encoding: String(encoding == null ? '' : encoding),
      source: String(source == null ? '' : source), b64: base64(data),
    }), true);
    return id;
  }
  ipfs_list() { return json(call(wasm.store_ipfs_list, this.__h)); }
  ipfs_meta(id) { return text(call(wasm.store_ipfs_meta, this.__h, textBytes(id))); }
  ipfs_get(id) { return call(wasm.store_ipfs_get, this.__h, textBytes(id)); }
  ipfs_size() { return ready().store_ipfs_size(this.__h); }
  export_tar() { return call(wasm.store_export_tar, this.__h); }
}

export class TripleStore {
  constructor() { this.__h = ready().triples_new(); }
  free() { if (this.__h) { wasm.triples_free(this.__h); this.__h = 0; } }

  add(s, p, o) { return text(call(wasm.triples_add, this.__h, textBytes(s), textBytes(p), textBytes(o))); }
  query(s, p, o) { return json(call(wasm.triples_query, this.__h, textBytes(s), textBytes(p), textBytes(o))); }
  list() { return this.query('', '', ''); }
  to_ntriples() { return text(call(wasm.triples_to_ntriples, this.__h)); }
  from_ntriples(nt) { return count(call(wasm.triples_from_ntriples, this.__h, textBytes(nt))); }
  to_rdfa() { return text(call(wasm.triples_to_rdfa, this.__h)); }
  to_cbor() { return call(wasm.triples_to_cbor, this.__h); }
  from_cbor(bytes) { return count(call(wasm.triples_from_cbor, this.__h, bytesOf(bytes))); }
  split(chunkSize) { return text(call(wasm.triples_split, this.__h, int(chunkSize, 10))); }
  join(chunks) {
    const doc = typeof chunks === 'string' ? chunks : JSON.stringify(chunks);
    return count(call(wasm.triples_join, this.__h, textBytes(doc)));
  }
  fractran_load(program, state) {
    return count(call(wasm.triples_fractran_load, this.__h, textBytes(program), textBytes(state)));
  }
  fractran_run(maxSteps) { return json(call(wasm.triples_fractran_run, this.__h, int(maxSteps, 1000))); }
  fractran_step(state) { return text(call(wasm.triples_fractran_step, this.__h, textBytes(state))); }
  clear() { ready().triples_clear(this.__h); }
  get size() { return ready().triples_count(this.__h); }
}

// Keeps the voice sample of one digit (16-bit little-endian PCM, 8000 Hz)
// for Pad.to_numbers_speech_wav.
export function load_digit_pcm(digit, pcm) {
  call(wasm.pad_load_digit_pcm, int(digit, -1), bytesOf(pcm));
}

function start(instance) {
  wasm = instance.exports;
  if (typeof wasm._initialize === 'function') wasm._initialize();
  return wasm;
}

// Initialises the module once. input: nothing (fetch vunst_wasm_bg.wasm
// beside this file), a URL or Request or fetch Response (or a promise of
// one), the module's bytes, or a WebAssembly.Module.
export default async function init(input) {
  if (wasm) return wasm;
  if (input && typeof input === 'object' && 'module_or_path' in input) input = input.module_or_path;
  if (input === undefined) input = new URL('vunst_wasm_bg.wasm', import.meta.url);
  if (typeof input === 'string' || input instanceof URL ||
      (typeof Request === 'function' && input instanceof Request)) {
    input = fetch(input);
  }
  input = await input;
  if (input instanceof WebAssembly.Module) return start(await WebAssembly.instantiate(input, {}));
  if (typeof Response === 'function' && input instanceof Response) {
    if (!input.ok) throw new Error('could not load the WebAssembly module: HTTP ' + input.status);
    input = await input.arrayBuffer();
  }
  const { instance } = await WebAssembly.instantiate(bytesOf(input), {});
  if (wasm) return wasm;
  return start(instance);
}

// The same without waiting, for bytes or a compiled module at hand.
export function initSync(input) {
  if (wasm) return wasm;
  const module = input instanceof WebAssembly.Module ? input : new WebAssembly.Module(bytesOf(input));
  return start(new WebAssembly.Instance(module, {}));
}
