// A caller's day checked answer by answer against the served OpenAPI
// document by the response validator of a validating proxy, used as a
// library (so that redirects reach it as they are sent, not followed):
// accounts, logins, pastes by JSON, form and multipart, raw text, the feed,
// search, the tool server, and the refusals each documents (a name that
// names nothing, a stale token, pacing, a busy server). Prints one JSON
// array: per answer the step, its status and where it differs from the
// document.
// Usage: node validated_sequence.js <node_modules> <document file> <server base URL>
const [modules, documentFile, base] = process.argv.slice(2);
// The validator is the proxy's own, found as the proxy finds it.
const proxy = require('path').join(modules, '@stoplight/prism-cli');
const from = (name) => require(require.resolve(name, { paths: [proxy] }));
const prism = from('@stoplight/prism-http');
const route = from('@stoplight/prism-http/dist/router').default;
const { validateOutput } = from('@stoplight/prism-http/dist/validator');

let operations;
const steps = [];

// What the validator finds the answer to differ in; [] when it matches.
// `unlisted`: check against the operation as if it did not list the answer's
// status, to show the validator looks.
function differences(method, path, response, text, unlisted = false) {
  const found = route({ resources: operations, input: { method: method.toLowerCase(), url: { path } } });
  if (found._tag === 'Left') return ['no operation for ' + method + ' ' + path + ': ' + found.left.message];
  let resource = found.right;
  if (unlisted) {
    const code = String(response.status);
    resource = { ...resource, responses: resource.responses.filter((r) => r.code !== code) };
  }
  const headers = {};
  response.headers.forEach((value, name) => { headers[name.toLowerCase()] = value; });
  const type = headers['content-type'] || '';
  let body = text;
  if (/^application\/([a-z.+-]*\+)?json/.test(type) && text !== '') {
    try { body = JSON.parse(text); } catch (e) { return ['a JSON answer that does not read: ' + e]; }
  }
  const checked = validateOutput({ resource, element: { statusCode: response.status, headers, body } });
  return checked._tag === 'Left' ? checked.left.map((v) => v.message) : [];
}

async function send(step, method, path, { headers = {}, body, probe = false } = {}) {
  const r = await fetch(base + path, { method, headers, body, redirect: 'manual' });
  const text = await r.text();
  const bare = path.split('?')[0];
  steps.push({ step, status: r.status, differences: differences(method, bare, r, text) });
  if (probe) steps.push({ step: step + ', its status unlisted', status: r.status, differences: differences(method, bare, r, text, true) });
  return { status: r.status, text };
}

const json = (value, extra = {}) => ({
  headers: { 'Content-Type': 'application/json', ...extra }, body: JSON.stringify(value),
});
const form = (text, extra = {}) => ({
  headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...extra }, body: text,
});
const bearer = (token) => ({ Authorization: 'Bearer ' + token });
const mcp = (value, extra = {}) => json(value, { Accept: 'application/json, text/event-stream', ...extra });

(async () => {
  operations = await prism.getHttpOperationsFromSpec(documentFile);
  // Accounts: made, taken, unreadable; the form's redirect and its 415.
  const made = await send('account made', 'POST', '/api/account', json({ name: 'valid', password: 'valid-password' }));
  const first = JSON.parse(made.text).token;
  await send('account taken', 'POST', '/api/account', json({ name: 'valid', password: 'valid-password' }));
  await send('account unreadable', 'POST', '/api/account', json({ name: 'x' }));
  await send('account form', 'POST', '/account', form('name=formuser&password=formuser-password'));
  await send('account form type', 'POST', '/account', { headers: { 'Content-Type': 'text/plain' }, body: 'x' });
  await send('account paced', 'POST', '/api/account', json({ name: 'later', password: 'later-password' }));
  await send('account form paced', 'POST', '/account', form('name=later2&password=later2-password'));

  // Logins: the form's redirect, a new token (the first one stops working),
  // a wrong password, then pacing.
  await send('login form', 'POST', '/login', form('name=formuser&password=formuser-password'));
  const login = await send('login', 'POST', '/api/login', json({ name: 'valid', password: 'valid-password' }));
  const token = JSON.parse(login.text).token;
  await send('login wrong', 'POST', '/api/login', json({ name: 'valid', password: 'wrong-password' }));
  await send('login paced', 'POST', '/api/login', json({ name: 'valid', password: 'valid-password' }));
  await send('login form paced', 'POST', '/login', form('name=formuser&password=formuser-password'));

  // Pastes by each road in, and what each refuses.
  const posted = await send('paste json', 'POST', '/paste', json({ content: 'hello validator', title: 'v' }, bearer(token)));
  const id = JSON.parse(posted.text).id;
  await send('paste stale token', 'POST', '/paste', json({ content: 'x' }, bearer(first)));
  await send('paste anonymous', 'POST', '/paste', json({ content: 'x' }));
  await send('paste empty', 'POST', '/paste', json({ content: '' }, bearer(token)));
  await send('paste unreadable', 'POST', '/paste', json({ content: 1 }, bearer(token)));
  await send('paste too large', 'POST', '/paste', json({ content: 'x'.repeat(2200000) }, bearer(token)));
  await send('paste form', 'POST', '/paste-form', form('content=from+a+form&title=f', bearer(token)));
  await send('paste form empty', 'POST', '/paste-form', form('content=', bearer(token)));
  await send('paste form type', 'POST', '/paste-form', json({ content: 'x' }, bearer(token)));
  const big = new FormData();
  big.append('title', 'big');
  big.append('content', 'line of a large paste\n'.repeat(400000));
  const large = await send('paste multipart', 'POST', '/paste-multipart', { headers: bearer(token), body: big });
  const bigId = JSON.parse(large.text).id;
  const none = new FormData();
  none.append('title', 'only a title');
  await send('paste multipart empty', 'POST', '/paste-multipart', { headers: bearer(token), body: none });

  // Reading: raw text, the page, the feed, search; names that name nothing.
  await send('raw', 'GET', '/raw/' + id);
  await send('raw unknown', 'GET', '/raw/nothing-here', { probe: true });
  await send('page', 'GET', '/paste/' + id);
  await send('page unknown', 'GET', '/paste/nothing-here');
  await send('feed', 'GET', '/api/pastes?limit=5');
  await send('feed clamped', 'GET', '/api/pastes?limit=501');
  await send('feed not a number', 'GET', '/api/pastes?limit=abc');
  await send('search', 'GET', '/api/search?q=hello');
  await send('search without q', 'GET', '/api/search');
  await send('browse', 'GET', '/browse?page=1');

  // The tool server: a request, a notification, the refusals of the
  // methods it does not offer and of a version it does not speak.
  const dated = { 'MCP-Protocol-Version': '2025-06-18' };
  await send('mcp initialize', 'POST', '/mcp',
    mcp({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18' } }));
  await send('mcp notification', 'POST', '/mcp', mcp({ jsonrpc: '2.0', method: 'notifications/initialized' }, dated));
  await send('mcp unknown version', 'POST', '/mcp',
    mcp({ jsonrpc: '2.0', id: 2, method: 'ping' }, { 'MCP-Protocol-Version': '1999-01-01' }));
  await send('mcp stream', 'GET', '/mcp', { headers: dated });
  await send('mcp end', 'DELETE', '/mcp', { headers: { ...dated, 'Mcp-Session-Id': '2025-06-18.x' } });

  // A busy server: pages of the large paste at once, more than the budget
  // holds; those that find no room are told when to come back.
  await Promise.all(Array.from({ length: 8 }, (_, i) => send('page at once ' + i, 'GET', '/paste/' + bigId)));

  console.log(JSON.stringify(steps));
})().catch((e) => {
  console.log(JSON.stringify({ failed: String((e && e.stack) || e), steps }));
  process.exitCode = 1;
});
