// Runs the official MCP conformance suite against halvoro-mcp -http in front
// of the sample backend: every server scenario that applies to a server
// offering only tools, at each wire version the scenario covers (2025-11-25,
// stateful handshake; 2026-07-28, stateless), one suite run per scenario and
// version, judged against expected-failures-<version>.yaml in <baseline dir>
// (a listed failure passes; a listed scenario or check that passes is stale
// and fails the run).
//   node run.mjs <halvoro-mcp> <halvoro-devbackend> <baseline dir> [scenario ...]
// Prints one "ok" line per scenario and version; any failure ends with
// status 1 after printing the suite's report.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { startBackend, startHttpServer } from "./clients.mjs";

const [mcpBinary, backendBinary, baselineDir, ...only] = process.argv.slice(2);
if (!mcpBinary || !backendBinary || !baselineDir) {
  console.error("usage: node run.mjs <halvoro-mcp> <halvoro-devbackend> <baseline dir> [scenario ...]");
  process.exit(2);
}

const here = fileURLToPath(new URL(".", import.meta.url));
const cli = join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const harness = join(here, "harness.mjs");
const versions = ["2025-11-25", "2026-07-28"];
// What a server offering only tools has nothing to answer with: resources,
// prompts (also the input-required round over prompts/get), completions,
// logging, and the tasks and skills extensions.
const notApplicable =
  /^(resources-|prompts-|completion-|logging-|sep-2164-resource|sep-2640-skills|tasks-)|^input-required-result-non-tool-request$/;

// Runs the suite's command line; resolves to its status and output.
async function suite(args, env = {}) {
  const child = spawn(process.execPath, ["--import", harness, cli, ...args], {
    cwd: here,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, NO_COLOR: "1", ...env },
  });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  const [status] = await once(child, "close");
  return { status, output: output.replace(/\x1b\[[0-9;]*m/g, "") };
}

// The server scenarios with the wire versions (of ours) each applies to, as
// the suite lists them: "  - name [2025-06-18,2025-11-25,2026-07-28]".
async function scenarios() {
  const { status, output } = await suite(["list", "--server"]);
  if (status !== 0) throw new Error(`conformance list failed:\n${output}`);
  const runs = [];
  for (const [, name, tags] of output.matchAll(/^\s*- (\S+) \[([^\]]*)\]$/gm)) {
    if (notApplicable.test(name) || (only.length && !only.includes(name))) continue;
    for (const version of versions) if (tags.split(",").includes(version)) runs.push({ name, version });
  }
  return runs;
}

// The checks the suite saved for one run.
function savedChecks(dir) {
  if (!existsSync(dir)) return [];
  for (const entry of readdirSync(dir, { recursive: true })) {
    if (String(entry).endsWith("checks.json")) return JSON.parse(readFileSync(join(dir, String(entry)), "utf8"));
  }
  return [];
}

const { backend, address } = await startBackend(backendBinary);
const http = await startHttpServer(mcpBinary, address, { HALVORO_PROJECT: "demo" });
const tokenEnv = { HALVORO_CONFORMANCE_TOKEN: "conformance-token", HALVORO_CONFORMANCE_ORIGIN: new URL(http.url).origin };
let failed = false;
try {
  const runs = await scenarios();
  if (runs.length === 0) throw new Error("no scenario to run");
  const results = join(here, "results");
  rmSync(results, { recursive: true, force: true });
  for (const { name, version } of runs) {
    const out = join(results, version, name);
    mkdirSync(out, { recursive: true });
    const baseline = join(baselineDir, `expected-failures-${version}.yaml`);
    const args = ["server", "--url", http.url, "--scenario", name, "--spec-version", version, "-o", out];
    const started = Date.now();
    const { status, output } = await suite([...args, "--expected-failures", baseline], tokenEnv);
    const took = `${((Date.now() - started) / 1000).toFixed(1)} s`;
    const checks = savedChecks(out);
    const count = (s) => checks.filter((c) => c.status === s).length;
    const failing = checks.filter((c) => c.status === "FAILURE" || c.status === "WARNING").map((c) => c.id);
    const summary =
      `${count("SUCCESS")} passed` +
      (failing.length ? `, expected to fail: ${[...new Set(failing)].join(" ")}` : "") +
      (count("INFO") ? `, ${count("INFO")} informational` : "");
    if (status === 0 && checks.length > 0) {
      console.log(`ok - ${name} at ${version}: ${summary} (${took})`);
    } else {
      failed = true;
      console.log(`not ok - ${name} at ${version}: status ${status} (${took})\n  ${output.trim().replace(/\n/g, "\n  ")}`);
    }
  }
} catch (error) {
  failed = true;
  console.log(`not ok - ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
} finally {
  await http.stop();
  backend.kill("SIGTERM");
}
if (failed) console.log(`halvoro-mcp standard error (last 100 lines):\n${http.stderr().split("\n").slice(-101).join("\n")}`);
process.exit(failed ? 1 : 0);
