// Drives an MCP endpoint with the official MCP client, as an outside AI tool would.
//
//   MCP_TOKEN=<bearer token> node client.mjs [--cue] ENDPOINT list
//   MCP_TOKEN=<bearer token> node client.mjs [--cue] ENDPOINT call NAME [ARGUMENTS_JSON]
//
// The token comes from the environment so that it never shows in the process list. Prints one JSON
// object: for "list" the server's info, instructions, negotiated version and tools; for "call" the tool
// result. Exits 1 with the error (and an HTTP refusal's status) on standard error when the exchange
// fails.
//
// With --cue the client first prints the line "ready" and waits for one line on standard input before it
// connects: a test can then start several exchanges at the same moment, whatever node's start-up costs.
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const usage = 'usage: MCP_TOKEN=... node client.mjs [--cue] ENDPOINT list | call NAME [ARGUMENTS_JSON]';

async function cue() {
  process.stdout.write('ready\n');
  const lines = createInterface({ input: process.stdin });
  try {
    await new Promise((resolve, reject) => {
      lines.once('line', resolve);
      lines.once('close', () => reject(new Error('no cue on standard input')));
    });
  } finally {
    lines.close();
    process.stdin.destroy();
  }
}

async function main(argv) {
  const cued = argv[0] === '--cue';
  const [endpoint, command, name, args] = cued ? argv.slice(1) : argv;
  const token = process.env.MCP_TOKEN;
  if (!endpoint || !token || !['list', 'call'].includes(command) || (command === 'call' && !name)) {
    throw new Error(usage);
  }
  if (cued) await cue();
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
