// Checks a built bundle the way a host meets it, with the official bundle
// tool's own code (@anthropic-ai/mcpb in <tool-dir>): unpacked by `mcpb
// unpack`, its manifest validated by `mcpb validate`, its settings turned
// into the program's command and environment by the tool's
// getMcpConfigForManifest, and the bundled program started with them
// against the sample backend.
//   node mcpb_check.mjs <bundle> <tool-dir> <work-dir> <program version> <backend address>
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const [bundle, toolDir, work, version, backend] = process.argv.slice(2);
const mcpbBin = join(toolDir, "node_modules/.bin/mcpb");
const { getMcpConfigForManifest } = await import(
  pathToFileURL(join(toolDir, "node_modules/@anthropic-ai/mcpb/dist/index.js")).href);
const faults = [];
const check = (ok, what) => { if (!ok) faults.push(what); };
const finish = () => {
  if (faults.length) {
    console.log(`FAIL: ${faults.join("\n      ")}`);
    process.exit(1);
  }
};

const dir = join(work, "unpacked");
execFileSync(mcpbBin, ["unpack", bundle, dir], { stdio: "pipe" });
execFileSync(mcpbBin, ["validate", join(dir, "manifest.json")], { stdio: "pipe" });
const manifest = JSON.parse(readFileSync(join(dir, "manifest.json"), "utf8"));
const program = join(dir, manifest.server.entry_point);

check(manifest.manifest_version === "0.3", `manifest_version ${manifest.manifest_version}`);
check(manifest.version === version, `version ${manifest.version}, the program's ${version}`);
check(manifest.server.type === "binary", `server type ${manifest.server.type}`);
check(JSON.stringify(manifest.compatibility?.platforms) === '["linux"]',
      `platforms ${JSON.stringify(manifest.compatibility?.platforms)}`);
check((statSync(program).mode & 0o111) !== 0, `${manifest.server.entry_point} is not executable`);
check(manifest.server.mcp_config.command === `\${__dirname}/${manifest.server.entry_point}`,
      `command ${manifest.server.mcp_config.command} is not the bundled program`);

// Every setting reaches a variable that the program reads, and the token is
// a secret of the host's.
const known = new Set(readFileSync(program).toString("latin1").match(/HALVORO_[A-Z0-9_]+/g));
const config = manifest.user_config;
const want = { address: "HALVORO_ADDR", token: "HALVORO_TOKEN", project: "HALVORO_PROJECT",
               scopes: "HALVORO_MCP_SCOPES", read_only: "HALVORO_READ_ONLY" };
const env = manifest.server.mcp_config.env;
for (const [name, value] of Object.entries(env)) {
  check(known.has(name), `env ${name} is not a variable of the program`);
  const used = value.match(/^\$\{user_config\.([a-z_]+)\}$/);
  check(used && config[used[1]], `env ${name} = ${value} names no user_config entry`);
}
for (const [key, variable] of Object.entries(want)) {
  check(env[variable] === `\${user_config.${key}}`, `user_config.${key} does not reach ${variable}`);
}
for (const [key, entry] of Object.entries(config)) {
  check(Object.values(env).includes(`\${user_config.${key}}`), `user_config.${key} is used nowhere`);
  // The tool leaves ${user_config.x} as it is when x has no value: the
  // program would take the placeholder itself for the setting.
  check(entry.required || entry.default !== undefined, `optional user_config.${key} has no default`);
}
check(config.token?.sensitive === true, "the token is not marked sensitive");
check(config.read_only?.type === "boolean", "read_only is not a boolean");
check(!JSON.stringify(manifest).match(/"(HALVORO_TOKEN|token)":\s*"(?!\$\{)[^"]+"/), "a token is written into the manifest");

// The tools the manifest lists are the program's.
const listed = manifest.tools.map((t) => t.name).sort();
const answer = execFileSync(program, ["-insecure", "-addr", "127.0.0.1:9"],
  { input: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' }).toString();
const served = JSON.parse(answer).result.tools.map((t) => t.name).sort();
check(JSON.stringify(listed) === JSON.stringify(served),
      `the manifest lists ${listed.length} tools, the program serves ${served.length}`);
finish();

// resolve(userConfig): the command, arguments and environment a host starts.
const resolve = (userConfig) => getMcpConfigForManifest({
  manifest, extensionPath: dir, systemDirs: {}, userConfig, pathSeparator: "/" });
const minimal = await resolve({ address: backend, token: "bundle-token" });
check(minimal !== undefined, "the required settings alone do not give a configuration");
check(!JSON.stringify(minimal ?? {}).includes("${"), `a placeholder is left: ${JSON.stringify(minimal?.env)}`);
check((await resolve({ address: backend })) === undefined, "the host would start the program without a token");

// A session as a host runs it; plaintext to the sample backend is the
// test's own addition, no setting of the bundle's.
const started = await resolve({ address: backend, token: "bundle-token", project: "demo",
                                scopes: "tasks", read_only: true });
const child = spawn(started.command, started.args,
  { env: { ...started.env, HALVORO_INSECURE: "1" }, stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
child.stderr.on("data", (d) => { stderr += d; });
const lines = createInterface({ input: child.stdout });
const answers = new Map();
lines.on("line", (line) => { const m = JSON.parse(line); answers.set(m.id, m); });
const requests = [
  { id: 1, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {},
                                           clientInfo: { name: "mcpb-test", version: "1" } } },
  { id: 2, method: "tools/list" },
  { id: 3, method: "tools/call", params: { name: "task_get", arguments: { task_id: "#2" } } },
];
for (const r of requests) child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...r }) + "\n");
child.stdin.end();
const status = await new Promise((done) => child.on("close", done));
check(status === 0, `the bundled program ended with status ${status}: ${stderr}`);
check(answers.get(1)?.result?.serverInfo?.version === version, `initialize: ${JSON.stringify(answers.get(1))}`);
// scopes "tasks" and read-only: the three reading task tools.
const names = (answers.get(2)?.result?.tools ?? []).map((t) => t.name).sort().join(",");
check(names === "board,task_get,tasks_list", `tools/list with scopes tasks, read-only: ${names}`);
// "#2" resolves only within the project the setting names.
const text = answers.get(3)?.result?.content?.[0]?.text ?? "";
check(text.includes("Session expires too early"), `task_get #2 in project demo: ${JSON.stringify(answers.get(3))}`);
finish();
console.log(`${bundle.split("/").pop()}: unpacked and validated by mcpb; ${listed.length} tools; ` +
            "address, token, project, scopes and read-only reach the program");
