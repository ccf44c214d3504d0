// The benchmark's findings and state, the same for both builds.
export function fixture(n) {
  const findings = [];
  const state = {};
  for (let i = 0; i < n; i++) {
    const id = `F-${i}`;
    findings.push({ id, area: `area ${i % 17}`, title: `Finding <${i}> in "module" ${i % 97}`,
      summary: `It's the summary of finding ${i}, with & and a few more words to read`,
      evidence: `line ${i}: evidence text `.repeat(4), fix: 'change the code', verify: 'run the tests',
      priority: `P${i % 4}` });
    if (i % 3 === 0) state[id] = { status: i % 2 ? 'resolved' : 'dispatched', session: 'work', window: `fix-${id}` };
  }
  return { findings: JSON.stringify(findings), state: JSON.stringify(state) };
}
