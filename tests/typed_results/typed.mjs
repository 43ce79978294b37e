// Typed results as a 2026-07-28 client gets them: every tool's outputSchema
// compiles with ajv in strict mode (draft 2020-12), and every successful
// result's structuredContent validates against it, for the sample backend's
// answers and for the records of edge values of edge_backend (every field
// zero, or at the largest or smallest value of its kind). The text beside it
// is the text a 2025-era client gets, byte for byte; an error result carries
// no data. Also measures both tools/list answers in o200k tokens.
//   node typed.mjs <halvoro-mcp> <halvoro-devbackend> <edge_backend>
// Prints one "ok" line per check; any failure ends with status 1.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import Ajv2020 from "ajv/dist/2020.js";
import { encode } from "gpt-tokenizer/encoding/o200k_base";

import { argumentsOf } from "./clients.mjs";

const [mcpBinary, sampleBinary, edgeBinary] = process.argv.slice(2);
if (!mcpBinary || !sampleBinary || !edgeBinary) {
  console.error("usage: node typed.mjs <halvoro-mcp> <halvoro-devbackend> <edge_backend>");
  process.exit(2);
}

const kModernMeta = {
  "io.modelcontextprotocol/protocolVersion": "2026-07-28",
  "io.modelcontextprotocol/clientCapabilities": {},
};

// The program on pipes: one request a line, answers matched by id.
function startMcp(address) {
  const child = spawn(mcpBinary, ["-insecure", "-addr", address], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HALVORO_PROJECT: "demo" },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    const id = JSON.parse(line).id;
    waiting.get(id)?.(line);
    waiting.delete(id);
  });
  let next = 1;
  return {
    // The answer line to `method` with `params`, in the 2026 era when
    // `modern`.
    async line(method, params, modern) {
      const id = next++;
      const p = { ...params };
      if (modern) p._meta = kModernMeta;
      const answer = new Promise((resolve) => waiting.set(id, resolve));
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params: p }) + "\n");
      return answer;
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => child.on("exit", resolve));
      assert.equal(stderr, "", "halvoro-mcp standard error");
    },
  };
}

async function startBackend(binary, mode) {
  const backend = spawn(binary, mode ? [mode] : [], { stdio: ["ignore", "pipe", "inherit"] });
  const [address] = await new Promise((resolve, reject) => {
    createInterface({ input: backend.stdout }).once("line", (line) => resolve([line]));
    backend.once("exit", (code) => reject(new Error(`${binary} ended (${code}) before listening`)));
  });
  return { backend, address };
}

const ajv = new Ajv2020({ strict: true, allErrors: true });
let validators = null; // tool name -> compiled schema
let failed = false;

function check(name, fn) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed = true;
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
  }
}

// The call order: memory_set before the memory reads, memory_delete last,
// so that every sample call finds what it asks for.
function callOrder(tools) {
  const rank = (t) => (t.name === "memory_set" ? -1 : t.name === "memory_delete" ? 1 : 0);
  return [...tools].sort((a, b) => rank(a) - rank(b));
}

// One backend: the list in both eras, then every tool in both eras.
async function run(label, binary, mode) {
  const { backend, address } = await startBackend(binary, mode);
  const mcp = startMcp(address);
  try {
    const legacyLine = await mcp.line("tools/list", {}, false);
    const modernLine = await mcp.line("tools/list", {}, true);
    const legacyTools = JSON.parse(legacyLine).result.tools;
    const tools = JSON.parse(modernLine).result.tools;
    if (validators === null) {
      check("tools/list: 42 tools, each with an outputSchema that compiles in strict mode", () => {
        assert.equal(tools.length, 42);
        validators = new Map(tools.map((t) => [t.name, ajv.compile(t.outputSchema)]));
        for (const t of legacyTools) assert.equal(t.outputSchema, undefined, t.name);
      });
      const legacy = encode(legacyLine).length;
      const modern = encode(modernLine).length;
      check(`tools/list in o200k tokens: ${legacy} for 2025-11-25, ${modern} for 2026-07-28 (${(modern / legacy).toFixed(2)}x)`, () =>
        assert.ok(modern < 3 * legacy, "the output schemas grew past three times the list"),
      );
    }
    const refused = [];
    for (const tool of callOrder(tools)) {
      const args = argumentsOf(tool);
      const modern = JSON.parse(await mcp.line("tools/call", { name: tool.name, arguments: args }, true)).result;
      const legacy = JSON.parse(await mcp.line("tools/call", { name: tool.name, arguments: args }, false)).result;
      check(`${label}: ${tool.name}`, () => {
        assert.equal(legacy.structuredContent, undefined, "2025-era data");
        assert.equal(modern.isError, undefined, modern.content[0].text);
        const validate = validators.get(tool.name);
        assert.ok(validate(modern.structuredContent), JSON.stringify(validate.errors));
        const text = modern.content[0].text;
        // Writes answer differently the second time; reads and constant
        // answers give the same text.
        if (mode || tool.annotations.readOnlyHint) assert.equal(text, legacy.content[0].text);
        if (tool.outputSchema.type === "string") {
          assert.equal(modern.structuredContent, text);
        } else if (!/^(tasks_list|task_get|task_create|task_move)$/.test(tool.name)) {
          assert.deepEqual(modern.structuredContent, JSON.parse(text));
        }
      });
      // The same call refused for a mistyped argument: no data.
      const property = Object.keys(tool.inputSchema.properties)[0];
      if (property) {
        const bad = { ...args, [property]: [] };
        refused.push(JSON.parse(await mcp.line("tools/call", { name: tool.name, arguments: bad }, true)).result);
      }
    }
    check(`${label}: error results carry no structuredContent`, () => {
      assert.ok(refused.length > 30);
      for (const r of refused) {
        assert.equal(r.isError, true);
        assert.equal(r.structuredContent, undefined);
      }
    });
  } finally {
    await mcp.stop().catch((error) => {
      failed = true;
      console.log(`not ok - ${label}: the program ends cleanly\n  ${error}`);
    });
    backend.kill("SIGTERM");
  }
}

await run("sample backend", sampleBinary, null);
for (const mode of ["zero", "max", "min"]) await run(`${mode} values`, edgeBinary, mode);
process.exit(failed ? 1 : 0);
