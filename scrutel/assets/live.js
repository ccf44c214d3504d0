// Live view: repaints the rows with the findings view module every 2 s and
// sends the row actions as JSON. All knowledge of findings stays in the module.
const msg = (t) => { const m = document.getElementById("msg"); if (m) m.textContent = t; };
let wasm = null;

function paint(findings, state) {
  const enc = new TextEncoder();
  const f = enc.encode(JSON.stringify(findings));
  const s = enc.encode(JSON.stringify(state));
  const fp = wasm.alloc(f.length);
  new Uint8Array(wasm.memory.buffer, fp, f.length).set(f);
  const sp = wasm.alloc(s.length);
  new Uint8Array(wasm.memory.buffer, sp, s.length).set(s);
  wasm.render(fp, f.length, sp, s.length);
  const out = new Uint8Array(wasm.memory.buffer, wasm.out_ptr(), wasm.out_len());
  const result = JSON.parse(new TextDecoder().decode(out));
  wasm.dealloc(fp, f.length);
  wasm.dealloc(sp, s.length);
  return result;
}

// Set while the message shows a failed refresh, so a good one clears it
// without wiping an action's answer.
let stale = false;

async function refresh() {
  try {
    const [fr, sr] = await Promise.all([fetch("/findings.json"), fetch("/state.json")]);
    // A failed read is not an empty list: the last good rows stay, and the
    // reason shows beside them.
    const bad = [fr, sr].find((x) => !x.ok);
    if (bad) {
      let why = "";
      try { const j = await bad.json(); why = (j && j.error) || ""; } catch (e) {}
      msg("refresh: HTTP " + bad.status + (why ? " (" + why + ")" : "") + "; showing the last good rows");
      stale = true;
      return;
    }
    const [fj, sj] = await Promise.all([fr.json(), sr.json()]);
    const findings = (fj && fj.findings) || [];
    const state = sj === null ? {} : sj;
    const r = paint(findings, state);
    if (r.error) { msg("render: " + r.error); stale = true; return; }
    document.getElementById("rows").innerHTML = r.rows;
    document.getElementById("counts").textContent = r.counts;
    if (stale) { msg(""); stale = false; }
  } catch (e) {
    msg("refresh: " + e + "; showing the last good rows");
    stale = true;
  }
}

async function act(form) {
  const body = {};
  for (const [k, v] of new FormData(form)) body[k] = v;
  const label = form.dataset.act || "action";
  try {
    const res = await fetch(form.getAttribute("action"), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    const j = await res.json();
    if (j.ok === true) {
      let t = label + " " + body.id;
      if (j.window) t += " -> " + j.window;
      if (j.error) t += " (" + j.error + ")";
      msg(t);
    } else {
      msg(j.error || "failed");
    }
  } catch (e) {
    msg(label + " failed: " + e);
  }
  refresh();
}

async function boot() {
  try {
    const bytes = await (await fetch("/live.wasm")).arrayBuffer();
    const { instance } = await WebAssembly.instantiate(bytes, {});
    wasm = instance.exports;
  } catch (e) {
    msg("wasm: " + e);
    return;
  }
  document.addEventListener("submit", (ev) => {
    const form = ev.target && ev.target.closest && ev.target.closest("form[data-live]");
    if (!form) return;
    ev.preventDefault();
    act(form);
  });
  refresh();
  setInterval(refresh, 2000);
}

boot();
