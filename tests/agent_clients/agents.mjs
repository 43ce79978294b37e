// Drives halvoro-mcp with the MCP clients of three agent frameworks, as an
// agent would use them but with no model: the AI SDK's (@ai-sdk/mcp),
// LangChain's (@langchain/mcp-adapters) and Mastra's (@mastra/mcp), those of
// them that the package set beside this file (package.json) names, in the
// version it pins: agent_clients holds the lines that run on Node.js 20,
// agent_clients_next the later ones, on the Node.js 22 it ships. Each one
// lists the tools and calls a JSON-answer tool (status), a task tool whose
// text is UFN (task_get) and a local prose tool (docs_read); nothing may be
// warned about or printed as an error, on the console or on standard error.
// A framework that negotiates 2026-07-28 must hand over the typed data
// beside the text; one that negotiates a 2025 revision must see the results
// of a 2025 client, with no output schema and no data. Over stdio (through
// tap.mjs, which records both directions), or over Streamable HTTP (-http),
// where each framework brings a bearer token of its own.
//   node agents.mjs <halvoro-mcp> <halvoro-devbackend> [stdio|http]
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startBackend, startHttpServer, text } from "./clients.mjs";

const [mcpBinary, backendBinary, transportName = "stdio"] = process.argv.slice(2);
if (!mcpBinary || !backendBinary || !["stdio", "http"].includes(transportName)) {
  console.error("usage: node agents.mjs <halvoro-mcp> <halvoro-devbackend> [stdio|http]");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const kModern = "2026-07-28";
const kLegacy = "2025-11-25";

// The frameworks to run are the ones the package set names; each in the
// version installed beside this file.
const readJson = (...path) => JSON.parse(readFileSync(join(here, ...path), "utf8"));
const packageSet = readJson("package.json").dependencies;
const installed = (name) => readJson("node_modules", name, "package.json");
const major = (name) => Number(installed(name).version.split(".")[0]);

// Which revision each framework's pinned line negotiates.
const frameworks = {
  "@ai-sdk/mcp": () => [{ name: "AI SDK", run: aiSdk, expect: major("@ai-sdk/mcp") >= 2 ? kModern : kLegacy }],
  "@langchain/mcp-adapters": () =>
    ["legacy", "auto", "modern"].map((mode) => ({
      name: `LangChain, mode ${mode}`,
      run: () => langChain(mode),
      expect: mode === "legacy" ? kLegacy : kModern,
    })),
  "@mastra/mcp": () => [{ name: "Mastra", run: mastra, expect: major("@mastra/mcp") >= 1 ? kModern : kLegacy }],
};
const chosen = Object.keys(frameworks).filter((name) => name in packageSet);
assert.ok(chosen.length > 0, "the package set names no framework");
const cases = chosen.flatMap((name) =>
  frameworks[name]().map((c) => ({ ...c, name: `${c.name} (${name} ${installed(name).version}, Node.js ${process.version})` })),
);
// A line that needs a later Node.js than this one (the package set ships
// Node.js 22 for Linux on x64 and arm64 only) is skipped, not failed.
const numeric = (version) => version.split(".").map(Number);
const older = (a, b) => {
  const i = a.findIndex((part, k) => part !== (b[k] ?? 0));
  return i >= 0 && a[i] < (b[i] ?? 0);
};
for (const name of chosen) {
  const wanted = /^>=\s*([0-9.]+)$/.exec(installed(name).engines?.node ?? "")?.[1];
  if (wanted && older(numeric(process.versions.node), numeric(wanted))) {
    console.log(`SKIPPED: ${name} ${installed(name).version} needs Node.js ${wanted}, this is ${process.version}`);
    process.exit(77);
  }
}

// Everything a framework says on the console or on standard error, and
// every warning Node.js raises for it (deprecations and the like).
const complaints = [];
for (const level of ["warn", "error"]) {
  const original = console[level];
  console[level] = (...args) => {
    complaints.push(`console.${level}: ${args.map(String).join(" ")}`);
    original(...args);
  };
}
const stderrWrite = process.stderr.write.bind(process.stderr);
process.stderr.write = (chunk, ...rest) => {
  complaints.push(`stderr: ${String(chunk)}`);
  return stderrWrite(chunk, ...rest);
};
process.on("warning", (warning) => complaints.push(`warning: ${warning.name}: ${warning.message}`));

// Over HTTP the version a client works at is the MCP-Protocol-Version header
// it sends with its tools/call requests; every framework here calls the
// global fetch.
const httpCalls = [];
const fetchOriginal = globalThis.fetch;
globalThis.fetch = async (input, init = {}) => {
  const body = typeof init.body === "string" ? init.body : "";
  if (body.includes('"tools/call"')) {
    httpCalls.push(new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined)));
  }
  return fetchOriginal(input, init);
};

const { backend, address } = await startBackend(backendBinary);
const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HALVORO_PROJECT: "demo" };
const http = transportName === "http" ? await startHttpServer(mcpBinary, address, env) : null;

// How each framework reaches the program: a command for stdio (the program
// behind tap.mjs, logging to `log`), or the URL and a bearer token of its own.
function stdioServer(name) {
  const log = join(here, `tap-${name}.jsonl`);
  const args = [join(here, "tap.mjs"), log, mcpBinary, "-insecure", "-addr", address, "-token", `${name}-token`];
  return { command: process.execPath, args, env, log };
}
const bearer = (name) => ({ Authorization: `Bearer agent-token-${name}` });

function tapLog(log) {
  return readFileSync(log, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The revision the session works at, read from what went over the wire.
function negotiated(name, log) {
  if (http) {
    const versions = new Set(httpCalls.splice(0).map((headers) => headers.get("mcp-protocol-version")));
    assert.equal(versions.size, 1, `one protocol version on every tools/call: ${[...versions]}`);
    return [...versions][0];
  }
  const entries = tapLog(log);
  const printed = entries.filter((e) => e.from === "stderr").map((e) => e.line);
  assert.deepEqual(printed.filter((line) => /warn|error|fail/i.test(line)), [], "halvoro-mcp's standard error");
  const messages = entries.filter((e) => e.from !== "stderr").map((e) => ({ from: e.from, message: JSON.parse(e.line) }));
  const call = messages.find((m) => m.from === "client" && m.message.method === "tools/call");
  assert.ok(call, `${name} sent a tools/call`);
  const pinned = call.message.params._meta?.["io.modelcontextprotocol/protocolVersion"];
  if (pinned) return pinned;
  const initialize = messages.find((m) => m.from === "client" && m.message.method === "initialize");
  assert.ok(initialize, `${name} either names a version on each request or initializes`);
  const answer = messages.find((m) => m.from === "server" && m.message.id === initialize.message.id);
  return answer.message.result.protocolVersion;
}

// What every framework must get from the three calls, given the results as
// the framework hands them over: the text, and the typed data where the
// framework passes it on (undefined: it got none; null: it does not say).
function checkAnswers(name, version, answers) {
  const typed = version === kModern;
  const { status, task, docs } = answers;
  const statusRecord = JSON.parse(status.text);
  assert.equal(typeof statusRecord, "object", "status answers a JSON record");
  assert.match(task.text, /^t;i:[0-9a-f-]+;n:2;/, "task_get answers UFN");
  assert.match(docs.text, /\S/, "docs_read answers prose");
  if (status.data === null) return;
  if (typed) {
    assert.deepEqual(status.data, statusRecord, "status data is the record its text holds");
    assert.equal(task.data?.number, 2, "task_get data is the task record");
    assert.equal(docs.data, docs.text, "docs_read data is its text");
  } else {
    for (const [tool, answer] of Object.entries(answers)) assert.equal(answer.data, undefined, `${tool}: no data`);
  }
}

const callsOf = () => [
  ["status", "status", {}],
  ["task", "task_get", { task_id: "#2" }],
  ["docs", "docs_read", { name: "getting-started" }],
];

// The AI SDK: its own client, which speaks up to 2025-11-25 in the 1.x line
// and 2026-07-28 from 2.x on.
async function aiSdk() {
  const { createMCPClient } = await import("@ai-sdk/mcp");
  const { Experimental_StdioMCPTransport } = await import("@ai-sdk/mcp/mcp-stdio");
  const name = "ai-sdk";
  const server = stdioServer(name);
  const transport = http
    ? { type: "http", url: http.url, headers: bearer(name) }
    : new Experimental_StdioMCPTransport({ command: server.command, args: server.args, env: server.env });
  const errors = [];
  const client = await createMCPClient({ transport, onUncaughtError: (error) => errors.push(error) });
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 42);
    const withSchema = tools.filter((tool) => tool.outputSchema !== undefined).map((tool) => tool.name);
    const toolset = await client.tools();
    assert.equal(Object.keys(toolset).length, 42);
    const answers = {};
    for (const [key, tool, args] of callsOf()) {
      const result = await toolset[tool].execute(args, { toolCallId: `call-${key}`, messages: [] });
      assert.ok(!result.isError, `${tool}: ${JSON.stringify(result)}`);
      answers[key] = { text: text(result), data: result.structuredContent };
    }
    const version = negotiated(name, server.log);
    assert.deepEqual(withSchema, version === kModern ? tools.map((tool) => tool.name) : [], "output schemas");
    checkAnswers(name, version, answers);
    assert.deepEqual(errors, []);
    return version;
  } finally {
    await client.close();
  }
}

// LangChain: the official v2 client underneath, in the adapter's three
// modes. The data comes back as an artifact beside the text when the tool is
// run as a model's tool call.
async function langChain(mode) {
  const name = `langchain-${mode}`;
  const server = stdioServer(name);
  const connection = http
    ? { transport: "http", url: http.url, headers: bearer(name), mode }
    : { transport: "stdio", command: server.command, args: server.args, env: server.env, mode };
  const { MCPAdapter } = await import("@langchain/mcp-adapters");
  const adapter = new MCPAdapter({ servers: { halvoro: connection } });
  try {
    const tools = await adapter.listTools();
    assert.equal(tools.length, 42);
    // The adapter names each tool after its server: halvoro_status.
    const byName = new Map(tools.map((tool) => [tool.name.replace(/^halvoro_/, ""), tool]));
    const answers = {};
    for (const [key, tool, args] of callsOf()) {
      const message = await byName.get(tool).invoke({ type: "tool_call", id: `call-${key}`, name: tool, args });
      assert.notEqual(message.status, "error", `${tool}: ${JSON.stringify(message.content)}`);
      assert.equal(typeof message.content, "string", `${tool}: one text`);
      const structured = (message.artifact ?? []).find((artifact) => artifact.type === "mcp_structured_content");
      answers[key] = { text: message.content, data: structured?.data };
    }
    const version = negotiated(name, server.log);
    checkAnswers(name, version, answers);
    return version;
  } finally {
    await adapter.close();
  }
}

// Mastra: the official v1 client underneath in 0.x, the v2 client from 2.x
// on. A tool's execute gives back the typed data alone when the tool has an
// output schema and the result carries data, the whole result otherwise; 2.x
// keeps the content of a record's result beside it (getMcpCallToolContent)
// and returns a failed check of the data against the schema as a value.
async function mastra() {
  const mcp = await import("@mastra/mcp");
  const modern = major("@mastra/mcp") >= 1;
  const name = "mastra";
  const server = stdioServer(name);
  const definition = http
    ? { url: new URL(http.url), requestInit: { headers: bearer(name) } }
    : { command: server.command, args: server.args, env: server.env };
  const client = new mcp.MCPClient({ id: `halvoro-${transportName}`, servers: { halvoro: definition } });
  try {
    const tools = modern ? await client.listTools() : await client.getTools();
    assert.equal(Object.keys(tools).length, 42);
    const withSchema = Object.entries(tools).filter(([, tool]) => tool.outputSchema !== undefined);
    const answers = {};
    for (const [key, tool, args] of callsOf()) {
      const execute = tools[`halvoro_${tool}`].execute;
      const result = modern ? await execute(args, { toolCallId: `call-${key}` }) : await execute({ context: args });
      assert.ok(result !== undefined && result !== null, `${tool}: a result`);
      assert.ok(!result.isError && result.error !== true, `${tool}: ${JSON.stringify(result)}`);
      const content = mcp.getMcpCallToolContent?.(result);
      if (content !== undefined) {
        answers[key] = { text: text({ content }), data: result };
      } else if (typeof result === "string") {
        // Data that is a string comes alone: it is the text as well.
        answers[key] = { text: result, data: result };
      } else {
        assert.ok(Array.isArray(result.content), `${tool}: a whole result`);
        answers[key] = { text: text(result), data: result.structuredContent };
      }
    }
    const version = negotiated(name, server.log);
    assert.equal(withSchema.length, version === kModern ? 42 : 0, "output schemas");
    checkAnswers(name, version, answers);
    return version;
  } finally {
    await client.disconnect();
  }
}

let failed = false;
try {
  for (const { name, run, expect } of cases) {
    complaints.length = 0;
    try {
      const version = await run();
      assert.equal(version, expect, "negotiated revision");
      assert.deepEqual(complaints, [], "warnings and errors printed");
      const what = version === kModern ? "typed data beside the text" : "the 2025 results, no schema, no data";
      console.log(`ok - ${name} over ${transportName}: ${version}, 42 tools, three calls, ${what}, nothing printed`);
    } catch (error) {
      failed = true;
      console.log(`not ok - ${name} over ${transportName}\n  ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
      if (complaints.length) console.log(`  printed:\n    ${complaints.join("\n    ")}`);
      if (http) console.log(`halvoro-mcp standard error:\n${http.stderr()}`);
    }
  }
} finally {
  await http?.stop();
  backend.kill("SIGTERM");
}
// Setting the status rather than calling process.exit lets Mastra's exit
// hooks end in order, which it otherwise complains about on the console.
process.exitCode = failed ? 1 : 0;
