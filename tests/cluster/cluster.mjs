// A small cluster on loopback for the rolling-restart test and the scaling
// benchmark: the sample backend, copies of halvoro-mcp serving HTTP, HAProxy
// with examples/haproxy.cfg in front, and callers that keep tools/call
// requests going over keep-alive connections. Node.js only, no packages.
//
// Every process started here writes its standard output and error to files
// under the work directory and its PID to `pids` there, so that a shell
// wrapper can end them even when this process dies first.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const kListening = /MCP HTTP listening on 127\.0\.0\.1:(\d+)/;

// A port nobody listens on right now. Another program may take it before
// we bind it; on loopback in a test run that has not been seen.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Waits until `file` holds a line matching `pattern` and gives the match.
// Fails when `proc` ends first or after `timeoutMs`.
async function waitForLine(file, pattern, proc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let text = "";
    try {
      text = fs.readFileSync(file, "utf8");
    } catch {}
    const match = text.match(pattern);
    if (match) return match;
    if (proc.exit !== null) {
      throw new Error(`${proc.name} ended (${proc.exit.code ?? proc.exit.signal}) before ` +
                      `writing ${pattern}; its output:\n${text}`);
    }
    if (Date.now() > deadline) {
      throw new Error(`${proc.name} did not write ${pattern} within ${timeoutMs} ms`);
    }
    await sleep(20);
  }
}

// CPU seconds (user + system, all threads) and resident memory of a process.
export function procUsage(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime, stime
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number((status.match(new RegExp(`${key}:\\s+(\\d+)`)) || [0, 0])[1]);
  return { cpuSeconds: ticks / 100, rssKiB: kib("VmRSS"), peakRssKiB: kib("VmHWM") };
}

export class Cluster {
  // bin: { mcp, devbackend }; dir: a fresh work directory; haproxyConfig:
  // the configuration file. mcpArgs / backendArgs are added to each start.
  constructor({ bin, dir, haproxyConfig, mcpArgs = [], backendArgs = [], mcpEnv = {} }) {
    Object.assign(this, { bin, dir, haproxyConfig, mcpArgs, backendArgs, mcpEnv });
    this.procs = [];      // every process started, ended or not
    this.replicas = [];   // the current process of each copy, by index
    this.ports = [];      // each copy's port, kept across restarts
    this.pidFile = path.join(dir, "pids");
  }

  spawnLogged(name, command, args, env = {}) {
    const out = path.join(this.dir, `${name}.out`);
    const err = path.join(this.dir, `${name}.err`);
    const child = spawn(command, args, {
      stdio: ["ignore", fs.openSync(out, "w"), fs.openSync(err, "w")],
      env: { ...process.env, ...env },
    });
    const proc = { name, child, pid: child.pid, out, err, exit: null };
    proc.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        proc.exit = { code, signal };
        resolve(proc.exit);
      });
    });
    child.on("error", (e) => {
      proc.exit = { code: null, signal: null, error: e };
    });
    if (child.pid === undefined) throw new Error(`cannot start ${command}`);
    fs.appendFileSync(this.pidFile, `${child.pid}\n`);
    this.procs.push(proc);
    return proc;
  }

  async startBackend() {
    const proc = this.spawnLogged("devbackend", this.bin.devbackend, this.backendArgs);
    const [address] = await waitForLine(proc.out, /127\.0\.0\.1:\d+/, proc, 10000);
    this.backend = { ...proc, address };
    return this.backend;
  }

  // Starts copy `index` (0-based) on its earlier port, or a free one the
  // first time, and waits for its listening line.
  async startReplica(index) {
    const generation = this.procs.filter((p) => p.name.startsWith(`mcp${index + 1}.`)).length;
    const port = this.ports[index] ?? 0;
    const proc = this.spawnLogged(
        `mcp${index + 1}.${generation}`, this.bin.mcp,
        ["-http", `127.0.0.1:${port}`, "-insecure", "-addr", this.backend.address, ...this.mcpArgs],
        // Two serving threads each, on any machine.
        { HALVORO_PROJECT: "demo", HALVORO_HTTP_THREADS: "2", ...this.mcpEnv });
    const match = await waitForLine(proc.err, kListening, proc, 10000);
    proc.port = Number(match[1]);
    this.ports[index] = proc.port;
    this.replicas[index] = proc;
    return proc;
  }

  // SIGTERM to copy `index`; resolves with its exit once it has ended.
  async stopReplica(index, timeoutMs = 30000) {
    const proc = this.replicas[index];
    process.kill(proc.pid, "SIGTERM");
    const exit = await Promise.race([proc.exited, sleep(timeoutMs, null, { ref: false })]);
    if (exit === null) throw new Error(`${proc.name} did not end within ${timeoutMs} ms of SIGTERM`);
    return exit;
  }

  // HAProxy with the configuration file; `ports` of servers beyond the
  // copies started point at free ports nobody serves.
  async startHaproxy() {
    this.lbPort = await freePort();
    this.statsSocket = path.join(this.dir, "haproxy.sock");
    const env = {
      HALVORO_LB_ADDR: `127.0.0.1:${this.lbPort}`,
      HALVORO_HAPROXY_STATS: this.statsSocket,
    };
    for (let i = 0; i < 3; ++i) {
      env[`HALVORO_MCP${i + 1}`] = `127.0.0.1:${this.ports[i] ?? await freePort()}`;
    }
    this.haproxy = this.spawnLogged("haproxy", "haproxy", ["-db", "-f", this.haproxyConfig], env);
    const deadline = Date.now() + 10000;
    while (!(await this.stats().catch(() => null))) {
      if (this.haproxy.exit !== null || Date.now() > deadline) {
        throw new Error(`haproxy did not start: ${fs.readFileSync(this.haproxy.err, "utf8")}`);
      }
      await sleep(50);
    }
    return this.haproxy;
  }

  // One command on HAProxy's admin socket; its whole answer.
  adminCommand(command) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(this.statsSocket);
      let answer = "";
      socket.setEncoding("utf8");
      socket.on("connect", () => socket.end(`${command}\n`));
      socket.on("data", (chunk) => (answer += chunk));
      socket.on("end", () => resolve(answer));
      socket.on("error", reject);
    });
  }

  // `show stat` as objects keyed by "proxy/server" ("halvoro_mcp/mcp1",
  // "halvoro_mcp/BACKEND", "mcp/FRONTEND").
  async stats() {
    const lines = (await this.adminCommand("show stat")).trim().split("\n");
    const header = lines[0].replace(/^# /, "").split(",");
    const rows = {};
    for (const line of lines.slice(1)) {
      const values = line.split(",");
      const row = Object.fromEntries(header.map((h, i) => [h, values[i]]));
      rows[`${row.pxname}/${row.svname}`] = row;
    }
    return rows;
  }

  // Waits until HAProxy reports `server` ("mcp1") with `status` ("UP").
  async waitServer(server, status, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const row = (await this.stats())[`halvoro_mcp/${server}`];
      if (row && row.status.startsWith(status)) return;
      if (Date.now() > deadline) {
        throw new Error(`HAProxy did not see ${server} ${status} within ${timeoutMs} ms ` +
                        `(last: ${row ? row.status : "absent"})`);
      }
      await sleep(25);
    }
  }

  // Ends every process still running, by PID: SIGTERM, SIGKILL after 5 s.
  async close() {
    const running = this.procs.filter((p) => p.exit === null);
    for (const p of running) {
      try { process.kill(p.pid, "SIGTERM"); } catch {}
    }
    await Promise.race([Promise.all(running.map((p) => p.exited)), sleep(5000, null, { ref: false })]);
    for (const p of running.filter((p) => p.exit === null)) {
      try { process.kill(p.pid, "SIGKILL"); } catch {}
    }
  }
}

// The kinds of tools/call the callers send, in turn. `era2026` adds the
// 2026-07-28 headers and _meta.
export const kCallKinds = [
  { tool: "tasks_list", args: { project_id: "demo" } },
  { tool: "task_get", args: { task_id: "#2" } },
  { tool: "error_classify", args: { error: "rate limit exceeded (429)" } },
  { tool: "task_get", args: { task_id: "#3" }, era2026: true },
  { tool: "tasks_list", args: { project_id: "demo" }, era2026: true },
];

const kMeta2026 = {
  "io.modelcontextprotocol/protocolVersion": "2026-07-28",
  "io.modelcontextprotocol/clientCapabilities": {},
};

function requestOf(kind, id, token) {
  const params = { name: kind.tool, arguments: kind.args };
  const headers = {
    "Content-Type": "application/json",
    "Accept": "application/json, text/event-stream",
    "Authorization": `Bearer ${token}`,
  };
  if (kind.era2026) {
    params._meta = kMeta2026;
    Object.assign(headers, {
      "MCP-Protocol-Version": "2026-07-28",
      "Mcp-Method": "tools/call",
      "Mcp-Name": kind.tool,
    });
  }
  const body = JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params });
  headers["Content-Length"] = Buffer.byteLength(body);
  return { body, headers };
}

// One POST /mcp; resolves with { status, headers, body } or rejects.
// onSocket sees the connection each request goes over.
export function post(port, agent, { body, headers }, { timeoutMs = 30000, onSocket } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
        { host: "127.0.0.1", port, path: "/mcp", method: "POST", agent, headers,
          timeout: timeoutMs },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => resolve({ status: res.statusCode, headers: res.headers,
                                        body: Buffer.concat(chunks).toString("utf8") }));
          res.on("error", reject);
        });
    if (onSocket) req.on("socket", onSocket);
    req.on("timeout", () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on("error", reject);
    req.end(body);
  });
}

// The result each kind must answer, read once from one copy directly. A
// backend tool must have reached the sample data.
export async function expectedResults(port) {
  const agent = new http.Agent({ keepAlive: false });
  const results = [];
  for (const [i, kind] of kCallKinds.entries()) {
    const res = await post(port, agent, requestOf(kind, `probe-${i}`, "probe-token"));
    assert.equal(res.status, 200, `${kind.tool}: ${res.body}`);
    const answer = JSON.parse(res.body);
    assert.equal(answer.id, `probe-${i}`);
    assert.ok(answer.result && !answer.result.isError, `${kind.tool}: ${res.body}`);
    results.push(answer.result);
  }
  return results;
}

// Checks one answer; a string saying what is wrong, or null.
function fault(res, id, want) {
  if (res.status !== 200) return `status ${res.status}: ${res.body.slice(0, 200)}`;
  let answer;
  try {
    answer = JSON.parse(res.body);
  } catch {
    return `not JSON: ${res.body.slice(0, 200)}`;
  }
  if (answer.jsonrpc !== "2.0" || answer.id !== id) return `id ${JSON.stringify(answer.id)}, sent ${id}`;
  try {
    assert.deepEqual(answer.result, want);
  } catch {
    return `wrong result: ${res.body.slice(0, 300)}`;
  }
  return null;
}

// Percentile `p` (0..100) of sorted numbers.
export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Keeps `callers` callers busy against `port` until stop() is called. Each
// caller has its own keep-alive connection and its own token, and sends the
// kinds of kCallKinds in turn (starting at its own index). Every answer is
// checked against `expected`. phase() names the phase a request starts in;
// latencies are kept per phase.
export function startLoad({ port, callers, expected, phase = () => "run", kinds = null }) {
  const stats = { sent: 0, ok: 0, failed: 0, faults: [], latencyMs: {}, connections: 0,
                  byKind: kCallKinds.map(() => 0) };
  const order = kinds ?? kCallKinds.map((_, i) => i);
  let stopping = false;
  const loops = [];
  const sockets = new WeakSet();
  const onSocket = (socket) => {
    if (!sockets.has(socket)) {
      sockets.add(socket);
      stats.connections++;
    }
  };
  for (let c = 0; c < callers; ++c) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const token = `caller-${c}-${Math.random().toString(36).slice(2)}`;
    loops.push((async () => {
      for (let seq = 0; !stopping; ++seq) {
        const k = order[(c + seq) % order.length];
        const id = seq % 2 === 0 ? c * 1000000 + seq : `c${c}-${seq}`;
        const p = phase();
        const start = process.hrtime.bigint();
        stats.sent++;
        let problem;
        try {
          const res = await post(port, agent, requestOf(kCallKinds[k], id, token), { onSocket });
          problem = fault(res, id, expected[k]);
        } catch (e) {
          problem = `request failed: ${e.message}`;
        }
        const ms = Number(process.hrtime.bigint() - start) / 1e6;
        if (problem === null) {
          stats.ok++;
          stats.byKind[k]++;
          (stats.latencyMs[p] ??= []).push(ms);
        } else {
          stats.failed++;
          if (stats.faults.length < 20) stats.faults.push(`${p} ${kCallKinds[k].tool} id ${id}: ${problem}`);
        }
      }
      agent.destroy();
    })());
  }
  return {
    stats,
    async stop() {
      stopping = true;
      await Promise.all(loops);
      for (const list of Object.values(stats.latencyMs)) list.sort((a, b) => a - b);
      return stats;
    },
  };
}

// Runs a test's body, which gives the list of problems it found: prints
// PASS, or FAIL with the problems (or the error thrown) and ends with 1.
export async function runTest(body, dir) {
  let problems;
  try {
    problems = await body();
  } catch (e) {
    problems = [e.stack];
  }
  if (problems.length > 0) {
    console.log(`FAIL:\n- ${problems.join("\n- ")}\n(logs in ${dir})`);
    process.exit(1);
  }
  console.log("PASS");
}
