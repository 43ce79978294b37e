// Calls/s through HAProxy (examples/haproxy.cfg) with 1, 2 and 3 copies of
// halvoro-mcp, each capped at -http-max-calls 8, against the sample backend
// answering after -delay 5ms. Runs are interleaved (1, 2, 3, 1, 2, 3, ...)
// with fresh processes each; the table gives medians over the repetitions.
// Also CPU per call of every process and the copies' peak resident memory.
//   node cluster_scaling.mjs --mcp BIN --devbackend BIN --config CFG --dir DIR
//        [--reps 3] [--seconds 8] [--warmup 2] [--callers 32] [--delay 5ms]
//        [--max-calls 8] [--capacity]
// --capacity instead measures one copy alone with its default limits: how
// many calls at once it takes before it answers 503.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { parseArgs } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";

import { Cluster, expectedResults, kCallKinds, percentile, post, procUsage, startLoad }
  from "../tests/cluster/cluster.mjs";

const { values: opt } = parseArgs({
  options: {
    mcp: { type: "string" }, devbackend: { type: "string" }, config: { type: "string" },
    dir: { type: "string" }, reps: { type: "string", default: "3" },
    seconds: { type: "string", default: "8" }, warmup: { type: "string", default: "2" },
    callers: { type: "string", default: "32" }, delay: { type: "string", default: "5ms" },
    "max-calls": { type: "string", default: "8" }, capacity: { type: "boolean", default: false },
  },
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kTasksList = kCallKinds.findIndex((k) => k.tool === "tasks_list" && !k.era2026);

// The share of the machine's CPU time that was busy over `ms`.
async function busyShare(ms) {
  const read = () => fs.readFileSync("/proc/stat", "utf8").split("\n")[0].split(/\s+/).slice(1).map(Number);
  const a = read();
  await sleep(ms);
  const d = read().map((v, i) => v - a[i]);
  const total = d.reduce((s, v) => s + v, 0);
  return 1 - (d[3] + d[4]) / total;  // idle + iowait
}

// Waits up to a minute for the machine to be mostly idle; says so if not.
async function waitQuiet() {
  for (let i = 0; i < 60; ++i) {
    const busy = await busyShare(1000);
    if (busy < 0.3) return busy;
    if (i === 59) console.error(`machine still ${(busy * 100).toFixed(0)}% busy; measuring anyway`);
  }
  return null;
}

// One measured run with `n` copies; fresh processes in a directory of its own.
async function run(n, rep) {
  const quiet = await waitQuiet();
  const dir = path.join(opt.dir, `run-${n}-${rep}`);
  fs.mkdirSync(dir, { recursive: true });
  const cluster = new Cluster({
    bin: { mcp: opt.mcp, devbackend: opt.devbackend }, dir, haproxyConfig: opt.config,
    mcpArgs: ["-http-max-calls", opt["max-calls"]], backendArgs: ["-delay", opt.delay],
  });
  // The shell wrapper ends what is listed in the top directory's pid file.
  cluster.pidFile = path.join(opt.dir, "pids");
  try {
    await cluster.startBackend();
    for (let i = 0; i < n; ++i) await cluster.startReplica(i);
    const expected = await expectedResults(cluster.ports[0]);
    await cluster.startHaproxy();
    for (let i = 0; i < 3; ++i) {
      if (i < n) {
        await cluster.waitServer(`mcp${i + 1}`, "UP");
      } else {
        await cluster.adminCommand(`set server halvoro_mcp/mcp${i + 1} state maint`);
      }
    }
    let measuring = false;
    const load = startLoad({ port: cluster.lbPort, callers: Number(opt.callers), expected,
                             kinds: [kTasksList], phase: () => (measuring ? "run" : "warmup") });
    await sleep(Number(opt.warmup) * 1000);
    const procs = { mcp: cluster.replicas, haproxy: [cluster.haproxy], backend: [cluster.backend] };
    const cpu = () => Object.fromEntries(Object.entries(procs).map(
        ([k, ps]) => [k, ps.reduce((s, p) => s + procUsage(p.pid).cpuSeconds, 0)]));
    const okBefore = load.stats.ok;
    const cpuBefore = cpu();
    const driverBefore = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    measuring = true;
    await sleep(Number(opt.seconds) * 1000);
    const calls = load.stats.ok - okBefore;
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpuAfter = cpu();
    const driver = process.cpuUsage(driverBefore);
    const rssKiB = Math.max(...cluster.replicas.map((p) => procUsage(p.pid).peakRssKiB));
    const stats = await load.stop();
    if (stats.failed > 0) throw new Error(`${stats.failed} calls failed: ${stats.faults.join("; ")}`);
    const lat = stats.latencyMs.run;
    const perCall = (s) => (s * 1e6) / calls;
    return {
      n, rep, callsPerSecond: calls / elapsed, p50: percentile(lat, 50), p99: percentile(lat, 99),
      cpuUsPerCall: {
        mcp: perCall(cpuAfter.mcp - cpuBefore.mcp),
        haproxy: perCall(cpuAfter.haproxy - cpuBefore.haproxy),
        backend: perCall(cpuAfter.backend - cpuBefore.backend),
        driver: perCall((driver.user + driver.system) / 1e6),
      },
      peakRssMiB: rssKiB / 1024, machineBusyBefore: quiet,
    };
  } finally {
    await cluster.close();
  }
}

async function scaling() {
  const results = [];
  for (let rep = 0; rep < Number(opt.reps); ++rep) {
    for (const n of [1, 2, 3]) {
      const r = await run(n, rep);
      results.push(r);
      console.error(`rep ${rep} n=${n}: ${r.callsPerSecond.toFixed(0)} calls/s, p50 ${r.p50.toFixed(2)} ms`);
    }
  }
  const byN = (n) => results.filter((r) => r.n === n);
  const base = median(byN(1).map((r) => r.callsPerSecond));
  console.log(`\ncopies behind HAProxy, -http-max-calls ${opt["max-calls"]}, backend -delay ${opt.delay}, ` +
              `${opt.callers} callers, medians of ${opt.reps} runs of ${opt.seconds} s`);
  console.log("| copies | calls/s | × one copy | p50 ms | p99 ms | CPU µs/call: copies | HAProxy | backend | driver | peak RSS per copy |");
  console.log("|---|---|---|---|---|---|---|---|---|---|");
  for (const n of [1, 2, 3]) {
    const rs = byN(n);
    const m = (f) => median(rs.map(f));
    const cps = m((r) => r.callsPerSecond);
    console.log(`| ${n} | ${cps.toFixed(0)} | ${(cps / base).toFixed(2)}× | ${m((r) => r.p50).toFixed(2)} | ` +
                `${m((r) => r.p99).toFixed(2)} | ${m((r) => r.cpuUsPerCall.mcp).toFixed(0)} | ` +
                `${m((r) => r.cpuUsPerCall.haproxy).toFixed(0)} | ${m((r) => r.cpuUsPerCall.backend).toFixed(0)} | ` +
                `${m((r) => r.cpuUsPerCall.driver).toFixed(0)} | ${m((r) => r.peakRssMiB).toFixed(1)} MiB |`);
  }
  const ranges = [2, 3].map((n) => {
    const xs = byN(n).map((r) => r.callsPerSecond / base);
    return `${n}: ${Math.min(...xs).toFixed(2)}-${Math.max(...xs).toFixed(2)}×`;
  });
  console.log(`ratios per run against the median of one copy: ${ranges.join(", ")}`);
  console.log(JSON.stringify({ bench: "cluster_scaling", results }));
}

// One copy, its default limits, a backend that holds every call for 2 s:
// `total` callers send one call each at once. Counts 200 and 503 answers.
async function capacity() {
  const cluster = new Cluster({
    bin: { mcp: opt.mcp, devbackend: opt.devbackend }, dir: opt.dir, haproxyConfig: opt.config,
    backendArgs: ["-delay", "2s"],
  });
  try {
    await cluster.startBackend();
    await cluster.startReplica(0);
    const port = cluster.ports[0];
    for (const total of [1088, 1200]) {
      const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
      const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call",
                                    params: { name: "tasks_list", arguments: { project_id: "demo" } } });
      const headers = { "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                        "Authorization": "Bearer capacity", "Content-Length": Buffer.byteLength(body) };
      const answers = await Promise.all(Array.from({ length: total }, () =>
          post(port, agent, { body, headers }, { timeoutMs: 60000 }).then((r) => r.status, (e) => e.code || e.message)));
      const count = {};
      for (const a of answers) count[a] = (count[a] ?? 0) + 1;
      console.log(`${total} calls at once: ${JSON.stringify(count)}`);
      agent.destroy();
      await sleep(500);
    }
  } finally {
    await cluster.close();
  }
}

(opt.capacity ? capacity() : scaling()).catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
