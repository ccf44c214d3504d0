// Every operation of the served OpenAPI document called once as a client
// made from the document alone would: its path fields filled, its required
// query fields given, the body its document describes built from the
// schema (in the first media type listed), once with no credentials and
// once with those its security list names. Each answer is checked by the
// response validator of a validating proxy, used as a library, and for
// what a client could not expect: a status the operation does not list, a
// content type it does not list for that status, a server error, and a
// documented body refused as unreadable or of the wrong type. Where the
// document says what a route cannot go without (a required JSON member, a
// required text field), a third call leaves it out and must be refused with
// a status the operation lists; each whole-number query field is sent "-1"
// and "abc", and must be refused 400 naming it. Prints one JSON array: per call its
// operation, whether credentials went with it, what was left out, the
// status and the problems found.
// Usage: node every_operation.js <node_modules> <document file> <server base URL> <fixtures JSON file>
//   fixtures: {"credentials": {scheme: header pair}, "values": {field name: value}}
const fs = require('fs');
const [modules, documentFile, base, fixturesFile] = process.argv.slice(2);
const proxy = require('path').join(modules, '@stoplight/prism-cli');
const from = (name) => require(require.resolve(name, { paths: [proxy] }));
const prism = from('@stoplight/prism-http');
const route = from('@stoplight/prism-http/dist/router').default;
const { validateOutput } = from('@stoplight/prism-http/dist/validator');

const doc = JSON.parse(fs.readFileSync(documentFile, 'utf8'));
const fixtures = JSON.parse(fs.readFileSync(fixturesFile, 'utf8'));
const METHODS = ['get', 'put', 'post', 'delete', 'patch'];

function resolve(schema) {
  let s = schema || {};
  while (s.$ref) s = s.$ref.split('/').slice(1).reduce((o, k) => o[k], doc);
  return s;
}

// A value the schema describes: its example, a fixture named like the
// member, else the least the schema allows.
function sample(schema, name) {
  const s = resolve(schema);
  if (Array.isArray(s.examples) && s.examples.length) return s.examples[0];
  if (name !== undefined && name in fixtures.values) return fixtures.values[name];
  if (s.enum) return s.enum[0];
  const type = Array.isArray(s.type) ? s.type.find((t) => t !== 'null') : s.type;
  if (type === 'object' || (!type && s.properties)) {
    const out = {};
    const required = new Set(s.required || []);
    // Of alternatives, the first one's members.
    for (const alt of [...(s.anyOf || []).slice(0, 1), ...(s.oneOf || []).slice(0, 1)])
      for (const r of resolve(alt).required || []) required.add(r);
    for (const key of required) out[key] = sample((s.properties || {})[key], key);
    return out;
  }
  if (type === 'array') return Array.from({ length: s.minItems || 0 }, () => sample(s.items, name));
  if (type === 'integer' || type === 'number') return Math.max(s.minimum ?? 1, 1);
  if (type === 'boolean') return false;
  if (type === 'string') return 'x'.repeat(Math.max(s.minLength || 1, 1));
  return {};
}

function fill(path, params) {
  return path.replace(/\{([^}]+)\}/g, (_, name) => {
    const p = params.find((q) => q.in === 'path' && q.name === name);
    return encodeURIComponent(String(sample(p && p.schema, name)));
  });
}

function request(path, method, op) {
  const params = [...(doc.paths[path].parameters || []), ...(op.parameters || [])];
  let url = fill(path, params);
  const query = new URLSearchParams();
  const headers = {};
  for (const p of params.filter((q) => q.required)) {
    if (p.in === 'query') query.set(p.name, String(sample(p.schema, p.name)));
    if (p.in === 'header') headers[p.name] = String(sample(p.schema, p.name));
  }
  if ([...query].length) url += '?' + query;
  let body;
  const content = op.requestBody && op.requestBody.content;
  if (content) {
    const [type, media] = Object.entries(content)[0];
    const value = sample(media.schema);
    if (type === 'multipart/form-data') {
      body = new FormData();
      const props = resolve(media.schema).properties || {};
      for (const [k, v] of Object.entries(value)) {
        if (resolve(props[k]).contentMediaType) body.append(k, new Blob(['a file of the caller\n']), 'notes.txt');
        else body.append(k, String(v));
      }
    } else if (type === 'application/x-www-form-urlencoded') {
      headers['Content-Type'] = type;
      body = new URLSearchParams(Object.entries(value).map(([k, v]) => [k, String(v)])).toString();
    } else if (type === 'application/octet-stream' || type === 'text/plain') {
      headers['Content-Type'] = type;
      body = typeof value === 'string' ? value : JSON.stringify(value);
    } else {
      headers['Content-Type'] = type === '*/*' ? 'application/json' : type;
      body = JSON.stringify(value);
    }
  }
  return { url, headers, body };
}

// The header fields of the first alternative of the security list; an open
// operation is sent the agent's token all the same.
function credentials(op) {
  const alternatives = op.security || doc.security || [];
  const chosen = alternatives.length ? Object.keys(alternatives[0]) : ['agentBearer'];
  const out = {};
  for (const scheme of chosen) Object.assign(out, fixtures.credentials[scheme] || {});
  return out;
}

function mediaType(value) {
  return (value || '').split(';')[0].trim().toLowerCase();
}

// Whether a listed media type range ("text/*", "*/*") takes the answer's.
function takes(range, type) {
  const [a, b] = range.toLowerCase().split('/');
  const [c, d] = type.split('/');
  return (a === '*' || a === c) && (b === '*' || b === d);
}

// What the reader says of a body it cannot read, whatever the route.
const UNREADABLE = /^(Json deserialize error|Content type error|Url encoded error|Query deserialize error)/;

let operations;

async function call(path, method, op, withCredentials) {
  const { url, headers, body } = request(path, method, op);
  const sent = withCredentials ? { ...headers, ...credentials(op) } : headers;
  const r = await fetch(base + url, { method: method.toUpperCase(), headers: sent, body, redirect: 'manual' });
  const text = await r.text();
  const problems = [];
  const responses = op.responses || {};
  const listed = responses[String(r.status)] || responses[String(r.status)[0] + 'XX'] || responses.default;
  const type = mediaType(r.headers.get('content-type'));
  if (!listed) problems.push('status ' + r.status + ' is not listed');
  else if (text !== '' || type) {
    const types = Object.keys(listed.content || {});
    if (!types.some((t) => takes(t, type || 'none/none')))
      problems.push('content type "' + type + '" is not listed for ' + r.status + ' (listed: ' + types.join(', ') + ')');
  }
  // A service missing (501), failing behind (502) or no room (503) is said
  // where listed; anything else of 5xx is the server's own fault.
  if (r.status >= 500 && ![501, 502, 503].includes(r.status)) problems.push('a server error: ' + text.slice(0, 200));
  if (withCredentials && body !== undefined && (r.status === 415 || (r.status === 400 && UNREADABLE.test(text))))
    problems.push('the documented body was refused: ' + text.slice(0, 200));
  // The validator's own reading, for what it says of status and type.
  const found = route({ resources: operations, input: { method, url: { path: url.split('?')[0] } } });
  if (found._tag === 'Left') {
    problems.push('the validator finds no operation: ' + found.left.message);
  } else {
    const h = {};
    r.headers.forEach((value, name) => { h[name.toLowerCase()] = value; });
    let parsed = text;
    if (/^application\/([a-z.+-]*\+)?json/.test(type) && text !== '') {
      try { parsed = JSON.parse(text); } catch (e) { problems.push('a JSON answer that does not read'); }
    }
    const checked = validateOutput({ resource: found.right, element: { statusCode: r.status, headers: h, body: parsed } });
    // An empty answer without a type has no media type to match.
    if (checked._tag === 'Left')
      for (const v of checked.left)
        if (/status code|content type|media type|mediatype/i.test(v.message) && (text !== '' || type))
          problems.push('validator: ' + v.message);
  }
  return { operation: method.toUpperCase() + ' ' + path, credentials: withCredentials, status: r.status, type, problems };
}

// What the document says a route cannot go without, left out: a JSON body
// without the members it requires, a required text field empty.
function without(path, op) {
  const content = op.requestBody && op.requestBody.content;
  const media = content && content['application/json'];
  if (media && Object.keys(content)[0] === 'application/json') {
    const s = resolve(media.schema);
    if ((s.required || []).length || (s.anyOf || []).length) return { what: 'no required member', body: '{}' };
  }
  const params = op.parameters || [];
  const text = params.find((p) => p.in === 'query' && p.required && resolve(p.schema).minLength);
  if (text) return { what: 'an empty ' + text.name, query: [text.name, ''] };
  return null;
}

// Each whole-number query field given a sign and letters: refused 400
// naming the field, as the document says.
function wrongNumbers(path, op) {
  const out = [];
  for (const p of [...(doc.paths[path].parameters || []), ...(op.parameters || [])]) {
    if (p.in !== 'query') continue;
    const type = resolve(p.schema).type;
    if (type !== 'integer' && !(Array.isArray(type) && type.includes('integer'))) continue;
    for (const value of ['-1', 'abc']) out.push({ what: p.name + '=' + value, query: [p.name, value], names: p.name });
  }
  return out;
}

// The same call with what it needs left out or a field it cannot read:
// refused with a status the operation lists, never answered as done.
async function refused(path, method, op, left) {
  let { url, headers, body } = request(path, method, op);
  if (left.body !== undefined) body = left.body;
  if (left.query) {
    const [bare, query] = url.split('?');
    const q = new URLSearchParams(query || '');
    q.set(...left.query);
    url = bare + '?' + q;
  }
  const r = await fetch(base + url, { method: method.toUpperCase(), headers: { ...headers, ...credentials(op) }, body,
                                      redirect: 'manual' });
  const text = await r.text();
  const problems = [];
  const responses = op.responses || {};
  if (!responses[String(r.status)]) problems.push('status ' + r.status + ' is not listed');
  if (r.status < 400 || r.status >= 500) problems.push('not refused');
  if (left.names && (r.status !== 400 || !text.includes(left.names)))
    problems.push('not the 400 naming ' + left.names + ': ' + text.slice(0, 200));
  return { operation: method.toUpperCase() + ' ' + path, credentials: true, left: left.what, status: r.status, problems };
}

(async () => {
  operations = await prism.getHttpOperationsFromSpec(documentFile);
  const calls = [];
  for (const [path, item] of Object.entries(doc.paths))
    for (const method of METHODS)
      if (item[method]) {
        for (const withCredentials of [false, true]) calls.push(await call(path, method, item[method], withCredentials));
        const op = item[method];
        for (const left of [without(path, op), ...wrongNumbers(path, op)])
          if (left) calls.push(await refused(path, method, op, left));
      }
  console.log(JSON.stringify(calls));
})().catch((e) => {
  console.log(JSON.stringify({ failed: String((e && e.stack) || e) }));
  process.exitCode = 1;
});
