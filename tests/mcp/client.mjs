// Drives an MCP endpoint with the official MCP client, as an outside AI tool would.
//
//   MCP_TOKEN=<bearer token> node client.mjs ENDPOINT list
//   MCP_TOKEN=<bearer token> node client.mjs ENDPOINT call NAME [ARGUMENTS_JSON]
//
// The token comes from the environment so that it never shows in the process list. Prints one JSON
// object: for "list" the server's info, instructions, negotiated version and tools; for "call" the tool
// result. Exits 1 with the error (and an HTTP refusal's status) on standard error when the exchange
// fails.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

async function main([endpoint, command, name, args]) {
  const token = process.env.MCP_TOKEN;
  if (!endpoint || !token || !['list', 'call'].includes(command) || (command === 'call' && !name)) {
    throw new Error('usage: MCP_TOKEN=... node client.mjs ENDPOINT list | call NAME [ARGUMENTS_JSON]');
  }
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'tolvane-test-client', version: '0' });
  await client.connect(transport);
  try {
    if (command === 'list') {
      const { tools } = await client.listTools();
      return {
        serverInfo: client.getServerVersion(),
        instructions: client.getInstructions(),
        protocolVersion: transport.protocolVersion,
        tools,
      };
    }
    return await client.callTool({ name, arguments: args === undefined ? {} : JSON.parse(args) });
  } finally {
    await client.close();
  }
}

main(process.argv.slice(2)).then(
  (result) => process.stdout.write(JSON.stringify(result) + '\n'),
  (error) => {
    // An HTTP refusal carries its status as the error's code.
    const status = error && Number.isInteger(error.code) ? `HTTP ${error.code}: ` : '';
    process.stderr.write(`${status}${error && error.message ? error.message : error}\n`);
    process.exit(1);
  },
);
