// Drives halvoro-mcp with the official MCP TypeScript v2 client against the
// sample backend, in each of the client's negotiation modes: "legacy"
// (initialize), "auto" (probe with server/discover, fall back to initialize)
// and pinned to 2026-07-28 (no fallback). Over stdio, or over Streamable HTTP
// (-http), where one server answers every mode and each client brings its own
// bearer token.
//   node eras.mjs <halvoro-mcp> <halvoro-devbackend> <instructions file> [stdio|http]
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { encode } from "gpt-tokenizer/encoding/o200k_base";
import { startBackend, startHttpServer, text } from "./clients.mjs";

const [mcpBinary, backendBinary, instructionsFile, transportName = "stdio"] = process.argv.slice(2);
if (!mcpBinary || !backendBinary || !instructionsFile || !["stdio", "http"].includes(transportName)) {
  console.error("usage: node eras.mjs <halvoro-mcp> <halvoro-devbackend> <instructions file> [stdio|http]");
  process.exit(2);
}
const instructions = readFileSync(instructionsFile, "utf8").replace(/\n$/, "");

const modes = [
  { name: "legacy", mode: "legacy", era: "legacy", version: "2025-11-25" },
  { name: "auto", mode: "auto", era: "modern", version: "2026-07-28" },
  { name: "pinned 2026-07-28", mode: { pin: "2026-07-28" }, era: "modern", version: "2026-07-28" },
];

// Whatever the client warns about on the console.
const warnings = [];
const warn = console.warn;
console.warn = (...args) => {
  warnings.push(args.map(String).join(" "));
  warn(...args);
};

const { backend, address } = await startBackend(backendBinary);
const env = { HALVORO_PROJECT: "demo" };
const http = transportName === "http" ? await startHttpServer(mcpBinary, address, env) : null;
let failed = false;
let stderr = "";

function connectTransport(name) {
  if (http) {
    return new StreamableHTTPClientTransport(new URL(http.url), {
      // A token of this mode's own; a bearer token has no spaces.
      authProvider: { token: async () => `eras-token-${name.replace(/[^A-Za-z0-9]+/g, "-")}` },
    });
  }
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["-insecure", "-addr", address, "-token", "eras-token"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env },
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  return transport;
}

// One session in one mode: handshake or discovery, listing, a local and a
// backend call, and an argument the input check refuses.
async function session({ name, mode, era, version }) {
  stderr = "";
  const transport = connectTransport(name);
  const client = new Client({ name: "halvoro-eras", version: "1.0.0" }, { versionNegotiation: { mode } });
  const complaints = [];
  client.onerror = (error) => complaints.push(error);
  try {
    await client.connect(transport);
    assert.equal(client.getProtocolEra(), era, "era");
    assert.equal(client.getNegotiatedProtocolVersion(), version, "protocol version");
    assert.deepEqual(client.getServerVersion(), { name: "halvoro", version: "5.2.0" });
    assert.ok(client.getServerCapabilities()?.tools, "tools capability");
    assert.equal(client.getInstructions(), instructions, "instructions");
    console.log(`ok - ${name}: connects in the ${era} era at ${version}, with the instructions`);

    const { tools } = await client.listTools();
    assert.equal(tools.length, 42);
    const typed = era === "modern";
    for (const tool of tools) assert.equal(tool.outputSchema !== undefined, typed, tool.name);
    console.log(`ok - ${name}: lists the 42 tools, ${typed ? "each with" : "without"} an output schema`);

    // The client checks each result's data against the tool's schema itself
    // and refuses one that does not match.
    let result = await client.callTool({ name: "error_classify", arguments: { error: "rate limit exceeded (429)" } });
    assert.ok(!result.isError, text(result));
    assert.match(text(result), /rate/i);
    assert.deepEqual(result.structuredContent, typed ? JSON.parse(text(result)) : undefined);
    result = await client.callTool({ name: "task_get", arguments: { task_id: "#2" } });
    assert.ok(!result.isError, text(result));
    assert.match(text(result), /^t;i:[0-9a-f-]+;n:2;/);
    assert.equal(result.structuredContent?.number, typed ? 2 : undefined);
    result = await client.callTool({ name: "board", arguments: { project_id: "demo" } });
    assert.ok(!result.isError, text(result));
    assert.deepEqual(result.structuredContent, typed ? JSON.parse(text(result)) : undefined);
    result = await client.callTool({ name: "docs_read", arguments: { name: "getting-started" } });
    assert.equal(result.structuredContent, typed ? text(result) : undefined);
    console.log(`ok - ${name}: local and backend tools answer${typed ? ", with data that matches their schemas" : ""}`);

    result = await client.callTool({ name: "task_get", arguments: { task_id: 2 } });
    assert.equal(result.isError, true);
    assert.equal(text(result), "invalid arguments: task_id must be a string");
    console.log(`ok - ${name}: a mistyped argument is an error result`);

    await client.close();
    assert.deepEqual(complaints, []);
    assert.deepEqual(warnings, [], "the client's warnings");
  } finally {
    await client.close().catch(() => {});
  }
}

try {
  const tokens = encode(instructions).length;
  assert.ok(tokens < 300, `the instructions are ${tokens} o200k tokens`);
  console.log(`ok - the instructions are ${tokens} o200k tokens`);
  for (const mode of modes) {
    try {
      await session(mode);
    } catch (error) {
      failed = true;
      console.log(`not ok - ${mode.name}\n  ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
      if (http) stderr = http.stderr();
      if (stderr) console.log(`halvoro-mcp standard error:\n${stderr}`);
    }
  }
} finally {
  await http?.stop();
  backend.kill("SIGTERM");
}
process.exit(failed ? 1 : 0);
