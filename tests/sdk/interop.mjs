// Drives halvoro-mcp with the official MCP TypeScript SDK client against the
// sample backend, the way an agent's host does: over stdio, or over
// Streamable HTTP (-http) with a bearer token of the caller's own.
//   node interop.mjs <halvoro-mcp> <halvoro-devbackend> [stdio|http]
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { AjvJsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/ajv";
import { startBackend, startHttpServer, text } from "./clients.mjs";

const [mcpBinary, backendBinary, transportName = "stdio"] = process.argv.slice(2);
if (!mcpBinary || !backendBinary || !["stdio", "http"].includes(transportName)) {
  console.error("usage: node interop.mjs <halvoro-mcp> <halvoro-devbackend> [stdio|http]");
  process.exit(2);
}
const overHttp = transportName === "http";

const checks = [];
function check(name, fn) {
  checks.push({ name, fn });
}

const { backend, address } = await startBackend(backendBinary);
const env = { HALVORO_PROJECT: "demo", HALVORO_AGENT_ID: "sdk" };
let transport;
let http;
let stderr = "";
if (overHttp) {
  http = await startHttpServer(mcpBinary, address, env);
  transport = new StreamableHTTPClientTransport(new URL(http.url), {
    requestInit: { headers: { Authorization: "Bearer interop-token" } },
  });
} else {
  transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["-insecure", "-addr", address, "-token", "interop-token"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env },
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => (stderr += chunk));
}
const client = new Client({ name: "halvoro-interop", version: "1.0.0" });
// The only transport complaints allowed come from the cancelled calls: a
// late answer to one (stdio), or the request of one aborted while it was
// still being sent, which the SDK's HTTP transport reports as well as
// rejecting the call (how far the request got depends on timing alone).
const complaints = [];
client.onerror = (error) => {
  if (/unknown message ID/i.test(String(error?.message))) return;
  if (overHttp && error?.name === "AbortError") return;
  complaints.push(error);
};

if (overHttp) {
  check("a caller without a token is refused with 401", async () => {
    const anonymous = new Client({ name: "halvoro-interop", version: "1.0.0" });
    await assert.rejects(anonymous.connect(new StreamableHTTPClientTransport(new URL(http.url))), (error) => {
      assert.equal(error.code, 401, String(error));
      return true;
    });
  });
}

check("connect: the server names itself and offers tools", async () => {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "halvoro", version: "5.2.0" });
  assert.ok(client.getServerCapabilities()?.tools, "tools capability");
  await client.ping();
});

let tools = [];
check("tools/list: the SDK accepts all 42 definitions", async () => {
  ({ tools } = await client.listTools());
  assert.equal(tools.length, 42);
  const ajv = new AjvJsonSchemaValidator();
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", tool.name);
    // Compiling throws on a schema the SDK's validator cannot use.
    ajv.getValidator(tool.inputSchema);
    if (tool.outputSchema) ajv.getValidator(tool.outputSchema);
  }
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...new Set(names)], "names are unique");
});

check("a local tool answers", async () => {
  const result = await client.callTool({
    name: "error_classify",
    arguments: { error: "rate limit exceeded (429)" },
  });
  assert.ok(!result.isError, text(result));
  assert.match(text(result), /rate/i);
});

check("status comes from the backend", async () => {
  const result = await client.callTool({ name: "status", arguments: {} });
  assert.ok(!result.isError, text(result));
  assert.match(text(result), /5\.2\.0-dev/);
});

let shortID = "";
check("a backend tool lists the sample tasks as UFN rows", async () => {
  const result = await client.callTool({ name: "tasks_list", arguments: { project_id: "demo" } });
  const rows = text(result);
  assert.ok(!result.isError, rows);
  const ids = [...rows.matchAll(/\bi:([0-9a-f]{8})\b/g)].map((m) => m[1]);
  assert.ok(ids.length >= 4, `task rows with short ids in: ${rows}`);
  shortID = ids[1];
});

check("the short id of a row names its task", async () => {
  const result = await client.callTool({ name: "task_get", arguments: { task_id: shortID } });
  assert.ok(!result.isError, text(result));
  assert.match(text(result), new RegExp(shortID));
});

check("a failing call is a tool result with isError", async () => {
  const result = await client.callTool({ name: "task_get", arguments: { task_id: "no-such-task" } });
  assert.equal(result.isError, true);
  assert.match(text(result), /not found/i);
});

check("a call cancelled by AbortSignal leaves the session healthy", async () => {
  for (let i = 0; i < 3; i++) {
    const abort = new AbortController();
    const call = client.callTool({ name: "tasks_list", arguments: { project_id: "demo" } }, undefined, {
      signal: abort.signal,
    });
    abort.abort(new Error("host gave up"));
    await assert.rejects(call, /host gave up/);
  }
  // Whether or not the cancelled calls were answered, the next ones are.
  await client.ping();
  const result = await client.callTool({ name: "task_get", arguments: { task_id: "#2" } });
  assert.ok(!result.isError, text(result));
});

if (overHttp) {
  check("SIGTERM with nothing in flight ends the program with status 0", async () => {
    await client.close();
    await http.stop();
    assert.equal(http.server.exitCode, 0);
    assert.deepEqual(complaints, []);
  });
} else {
  check("closing the input ends the program by itself", async () => {
    const pid = transport.pid;
    const started = Date.now();
    await client.close();
    // The SDK waits 2 s for the program before it sends SIGTERM.
    assert.ok(Date.now() - started < 1900, "ended without a signal");
    assert.throws(() => process.kill(pid, 0), /ESRCH/);
    assert.deepEqual(complaints, []);
  });
}

let failed = false;
try {
  for (const { name, fn } of checks) {
    try {
      await fn();
      console.log(`ok - ${name}`);
    } catch (error) {
      failed = true;
      console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
      break;
    }
  }
} finally {
  await client.close().catch(() => {});
  await http?.stop();
  backend.kill("SIGTERM");
}
if (http) stderr = http.stderr();
if (failed && stderr) console.log(`halvoro-mcp standard error:\n${stderr}`);
process.exit(failed ? 1 : 0);
