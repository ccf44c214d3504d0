// live.wasm under node: findings rendered per second at 5,000 and 50,000.
//   node bench_wasm.mjs path/to/live.wasm
import fs from 'node:fs';
import { fixture } from './fixture.mjs';

const { exports } = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(process.argv[2])), {});
const enc = new TextEncoder();
function render(f, s) {
  const fp = exports.alloc(f.length), sp = exports.alloc(s.length);
  new Uint8Array(exports.memory.buffer, fp, f.length).set(f);
  new Uint8Array(exports.memory.buffer, sp, s.length).set(s);
  exports.render(fp, f.length, sp, s.length);
  const n = exports.out_len();
  exports.dealloc(fp, f.length);
  exports.dealloc(sp, s.length);
  return n;
}
for (const n of [5000, 50000]) {
  const { findings, state } = fixture(n);
  const f = enc.encode(findings), s = enc.encode(state);
  render(f, s);
  let best = Infinity;
  for (let r = 0; r < 5; r++) {
    const t = process.hrtime.bigint();
    render(f, s);
    best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
  }
  console.log(`wasm ${n} findings: ${(best * 1e3).toFixed(1)} ms, ${Math.round(n / best)} findings/s`);
}
