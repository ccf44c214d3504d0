// The tool server through the reference client library, unmodified, with
// its own schema checks: connect, list the tools, create a paste and read
// it back, ping, end the session, close. Prints one JSON line of what came
// back.
// Usage: node mcp_sdk_client.js <node_modules> <package> <server base URL> <agent token>
// where <package> is the library's folder there (a release under an alias).
const [modules, pkg, base, token] = process.argv.slice(2);
const sdk = (name) => require(require.resolve(pkg + '/' + name, { paths: [modules] }));
const release = JSON.parse(require('fs').readFileSync(require('path').join(modules, pkg, 'package.json'))).version;
const { Client } = sdk('client/index.js');
const { StreamableHTTPClientTransport } = sdk('client/streamableHttp.js');

(async () => {
  const errors = [];
  const transport = new StreamableHTTPClientTransport(new URL(base + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  const client = new Client({ name: 'quillory-sdk-test', version: '1.0.0' });
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  // Releases before the revision field do not tell the revision agreed;
  // the session id names it.
  const protocol = transport.protocolVersion;
  const session = transport.sessionId;
  const server = client.getServerVersion();
  const tools = await client.listTools();
  const created = await client.callTool({
    name: 'create_paste',
    arguments: { content: 'written by the reference client', title: 'SDK', keywords: 'sdk, mcp' },
  });
  const made = JSON.parse(created.content[0].text);
  const read = await client.callTool({ name: 'get_paste', arguments: { paste_id: made.id } });
  const pong = await client.ping();
  // The server keeps no session: its 405 is the protocol's "nothing to end".
  let terminated;
  try {
    await transport.terminateSession();
    terminated = { ok: true, session: transport.sessionId ?? null };
  } catch (e) {
    terminated = { ok: false, error: String(e) };
  }
  await client.close();
  console.log(JSON.stringify({
    release, protocol, session, server,
    tools: tools.tools.map((t) => t.name),
    created: { isError: created.isError, id: made.id },
    read: { isError: read.isError, text: read.content[0].text },
    ping: pong, terminated, errors,
  }));
})().catch((e) => {
  console.log(JSON.stringify({ failed: String((e && e.stack) || e) }));
  process.exitCode = 1;
});
