// The official MCP TypeScript v2 client as an OAuth client of halvoro-mcp
// checking tokens (-http-auth jwt), against a fake authorization server of
// the test's own (client credentials). From a bare 401 it finds the
// protected resource metadata and gets a token for the scope the 401 names;
// a tool beyond it gets 403 naming one scope more, and the client steps up.
// Its tokens hold exactly the scopes its calls needed.
//   node oauth.mjs <halvoro-mcp> <halvoro-devbackend>
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";

import { Client, ClientCredentialsProvider, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { argumentsOf, startOAuthEndpoint, text } from "./clients.mjs";

const [mcpBinary, backendBinary] = process.argv.slice(2);
if (!mcpBinary || !backendBinary) {
  console.error("usage: node oauth.mjs <halvoro-mcp> <halvoro-devbackend>");
  process.exit(2);
}

const credentials = { clientId: "agent", clientSecret: "agent-secret" };
let failed = false;
let endpoint, as, http;
const client = new Client({ name: "halvoro-oauth", version: "1.0.0" }, { versionNegotiation: { mode: "legacy" } });
try {
  endpoint = await startOAuthEndpoint(mcpBinary, backendBinary, { ...credentials });
  ({ as, http } = endpoint);
  const { resource } = endpoint;
  const provider = new ClientCredentialsProvider({ ...credentials, expectedIssuer: as.issuer });
  await client.connect(new StreamableHTTPClientTransport(new URL(resource), { authProvider: provider }));
  assert.deepEqual(as.issued, [{ scope: ["halvoro:read"], resource }]);
  console.log("ok - from a bare 401 the client gets a token for the default scope, halvoro:read");

  let result = await client.callTool({ name: "task_get", arguments: { task_id: "#2" } });
  assert.ok(!result.isError, text(result));
  const { tools } = await client.listTools();
  assert.equal(tools.length, 42);
  assert.equal(as.issued.length, 1);
  console.log("ok - that token reads: task_get answers, tools/list lists the 42 tools");

  result = await client.callTool({ name: "task_create", arguments: { project_id: "demo", title: "stepped up" } });
  assert.ok(!result.isError, text(result));
  assert.equal(as.issued.length, 2);
  assert.deepEqual(as.issued[1], { scope: ["halvoro:read", "halvoro:tasks"], resource });
  console.log("ok - task_create steps up to halvoro:tasks alone; the new token holds halvoro:read halvoro:tasks");

  result = await client.callTool({ name: "tasks_list", arguments: { project_id: "demo" } });
  assert.ok(!result.isError, text(result));
  assert.equal(as.issued.length, 2);
  console.log("ok - calls the token admits need no new token");

  // Every tool, stepping up one scope at a time where a call needs one.
  // (What memory_get reads and memory_delete takes away, memory_store puts
  // there first.)
  const rank = (tool) => ({ memory_store: 0, memory_get: 1, memory_delete: 2 })[tool.name] ?? -1;
  const order = [...tools].sort((a, b) => rank(a) - rank(b));
  for (const tool of order) {
    result = await client.callTool({ name: tool.name, arguments: argumentsOf(tool) });
    assert.ok(!result.isError, `${tool.name}: ${text(result)}`);
  }
  const last = as.issued[as.issued.length - 1].scope;
  assert.ok(!last.includes("halvoro:all"), `never all: ${last}`);
  console.log(`ok - all 42 tools called; ${as.issued.length} tokens, the last for ${last.join(" ")}`);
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
