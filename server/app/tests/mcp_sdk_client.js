// The tool server through the reference client library, unmodified, with
// its own schema checks: connect, list the tools, create a paste and read
// it back, ping, close. Prints one JSON line of what came back.
// Usage: node mcp_sdk_client.js <node_modules> <server base URL> <agent token>
const [modules, base, token] = process.argv.slice(2);
const sdk = (name) => require(require.resolve('@modelcontextprotocol/sdk/' + name, { paths: [modules] }));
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
  const protocol = transport.protocolVersion;
  const server = client.getServerVersion();
  const tools = await client.listTools();
  const created = await client.callTool({
    name: 'create_paste',
    arguments: { content: 'written by the reference client', title: 'SDK', keywords: 'sdk, mcp' },
  });
  const made = JSON.parse(created.content[0].text);
  const read = await client.callTool({ name: 'get_paste', arguments: { paste_id: made.id } });
  const pong = await client.ping();
  await client.close();
  console.log(JSON.stringify({
    protocol, server,
    tools: tools.tools.map((t) => t.name),
    created: { isError: created.isError, id: made.id },
    read: { isError: read.isError, text: read.content[0].text },
    ping: pong, errors,
  }));
})().catch((e) => {
  console.log(JSON.stringify({ failed: String((e && e.stack) || e) }));
  process.exitCode = 1;
});
