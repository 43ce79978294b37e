// The official MCP TypeScript v1 client as an OAuth client of halvoro-mcp
// checking tokens (-http-auth jwt), against the same fake authorization
// server as the v2 client's test (client credentials): from a bare 401 it
// finds the metadata and gets a token for the scopes it is configured with,
// then calls all 42 tools. (Its client-credentials provider asks for those
// scopes every time, so it cannot step up: after a 403 it asks again for
// the same token and gives up; the v2 client's test covers the step-up.)
//   node oauth_v1.mjs <halvoro-mcp> <halvoro-devbackend>
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { ClientCredentialsProvider } from "@modelcontextprotocol/sdk/client/auth-extensions.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { argumentsOf, startOAuthEndpoint, text } from "./clients.mjs";

const [mcpBinary, backendBinary] = process.argv.slice(2);
if (!mcpBinary || !backendBinary) {
  console.error("usage: node oauth_v1.mjs <halvoro-mcp> <halvoro-devbackend>");
  process.exit(2);
}

const credentials = { clientId: "agent", clientSecret: "agent-secret" };
let failed = false;
let endpoint, as, http;
const client = new Client({ name: "halvoro-oauth-v1", version: "1.0.0" });
try {
  endpoint = await startOAuthEndpoint(mcpBinary, backendBinary, { ...credentials });
  ({ as, http } = endpoint);
  const { resource } = endpoint;
  // The scopes the 42 tools need, each the one a 403 would name.
  const scope = ["read", "git", "memory", "messages", "safety", "tasks", "workflow"].map((s) => `halvoro:${s}`);
  const provider = new ClientCredentialsProvider({ ...credentials, expectedIssuer: as.issuer, scope: scope.join(" ") });
  await client.connect(new StreamableHTTPClientTransport(new URL(resource), { authProvider: provider }));
  assert.equal(as.issued.length, 1);
  assert.deepEqual(as.issued[0].scope, [...scope].sort());
  console.log("ok - from a bare 401 the v1 client finds the metadata and gets a token for its scopes");

  const { tools } = await client.listTools();
  assert.equal(tools.length, 42);
  // (What memory_get reads and memory_delete takes away, memory_store puts
  // there first.)
  const rank = (tool) => ({ memory_store: 0, memory_get: 1, memory_delete: 2 })[tool.name] ?? -1;
  for (const tool of [...tools].sort((a, b) => rank(a) - rank(b))) {
    const result = await client.callTool({ name: tool.name, arguments: argumentsOf(tool) });
    assert.ok(!result.isError, `${tool.name}: ${text(result)}`);
  }
  assert.equal(as.issued.length, 1);
  console.log("ok - all 42 tools called with that one token");
} catch (error) {
  failed = true;
  console.log(`not ok - ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
  console.log(`tokens issued: ${JSON.stringify(as?.issued)}`);
  if (http) console.log(`halvoro-mcp standard error:\n${http.stderr()}`);
} finally {
  await client.close().catch(() => {});
  await endpoint?.stop();
}
process.exit(failed ? 1 : 0);
