// Rolling restart under load: three copies of halvoro-mcp behind HAProxy
// (examples/haproxy.cfg), 32 callers sending tools/call over keep-alive
// connections, each copy in turn stopped with SIGTERM and started again on
// its port once it has ended. Passes when every request was answered once
// with 200 and the right answer, every copy (and every restarted copy)
// served a share, and every stopped copy ended with status 0.
//   node rolling_restart.mjs --mcp BIN --devbackend BIN --config CFG --dir DIR
//        [--callers 32] [--before 5] [--settle 1] [--after 3]   (seconds)
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";

import { Cluster, expectedResults, kCallKinds, percentile, runTest, startLoad } from "./cluster.mjs";

const { values: opt } = parseArgs({
  options: {
    mcp: { type: "string" }, devbackend: { type: "string" }, config: { type: "string" },
    dir: { type: "string" }, callers: { type: "string", default: "32" },
    before: { type: "string", default: "5" }, settle: { type: "string", default: "1" },
    after: { type: "string", default: "3" },
  },
});
const kReplicas = 3;
const t0 = Date.now();
const note = (text) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1).padStart(5)} s] ${text}`);
const seconds = (name) => Number(opt[name]) * 1000;

// Tool calls each copy's log shows, one line per request. Only lines that
// name a tools/call count.
function loggedCalls(file) {
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.includes("tools/call")).length;
}

function latencyLine(name, list = []) {
  const f = (p) => percentile(list, p).toFixed(1);
  return `${name.padEnd(7)} ${String(list.length).padStart(7)} requests  p50 ${f(50)} ms  p99 ${f(99)} ms  max ${f(100)} ms`;
}

async function main() {
  const cluster = new Cluster({
    bin: { mcp: opt.mcp, devbackend: opt.devbackend }, dir: opt.dir, haproxyConfig: opt.config,
  });
  const problems = [];
  try {
    await cluster.startBackend();
    for (let i = 0; i < kReplicas; ++i) await cluster.startReplica(i);
    const expected = await expectedResults(cluster.ports[0]);
    await cluster.startHaproxy();
    for (let i = 0; i < kReplicas; ++i) await cluster.waitServer(`mcp${i + 1}`, "UP");
    note(`backend, ${kReplicas} copies and HAProxy up; ${opt.callers} callers start`);
    const startStats = await cluster.stats();

    let phase = "before";
    const load = startLoad({ port: cluster.lbPort, callers: Number(opt.callers), expected,
                             phase: () => phase });
    await sleep(seconds("before"));
    phase = "during";
    const restarts = [];
    for (let i = 0; i < kReplicas; ++i) {
      const old = cluster.replicas[i];
      note(`SIGTERM to ${old.name}`);
      const stopped = Date.now();
      const exit = await cluster.stopReplica(i);
      const ended = Date.now();
      if (exit.code !== 0) problems.push(`${old.name} ended with ${exit.code ?? exit.signal} after SIGTERM`);
      await cluster.startReplica(i);
      const started = Date.now();
      await cluster.waitServer(`mcp${i + 1}`, "UP");
      const up = Date.now();
      restarts.push(`${old.name}: ended ${ended - stopped} ms after SIGTERM, listening again after ` +
                    `${started - ended} ms, UP in HAProxy after ${up - started} ms`);
      await sleep(seconds("settle"));
    }
    phase = "after";
    await sleep(seconds("after"));
    const stats = await load.stop();
    note("callers stopped");
    const endStats = await cluster.stats();

    // Shares: responses HAProxy counted per copy, and calls each process logged.
    const delta = (key, field) => Number(endStats[key][field]) - Number(startStats[key][field]);
    const shares = [];
    for (let i = 0; i < kReplicas; ++i) shares.push(delta(`halvoro_mcp/mcp${i + 1}`, "hrsp_2xx"));
    const logs = cluster.procs.filter((p) => p.name.startsWith("mcp"));
    const perProcess = logs.map((p) => [p.name, loggedCalls(p.err)]);
    const logged = perProcess.reduce((sum, [, n]) => sum + n, 0) - kCallKinds.length;  // minus the probes

    console.log(`requests: ${stats.sent} sent, ${stats.ok} answered right, ${stats.failed} failed; ` +
                `${stats.connections} client connections (${Number(opt.callers)} callers)`);
    console.log(`by kind: ${kCallKinds.map((k, i) => `${k.tool}${k.era2026 ? "@2026" : ""} ${stats.byKind[i]}`).join(", ")}`);
    for (const p of ["before", "during", "after"]) console.log(latencyLine(p, stats.latencyMs[p]));
    for (const line of restarts) console.log(line);
    console.log(`HAProxy 2xx per copy: ${shares.join(" / ")}; retries ${delta("halvoro_mcp/BACKEND", "wretr")}, ` +
                `redispatches ${delta("halvoro_mcp/BACKEND", "wredis")}, ` +
                `5xx to agents ${delta("mcp/FRONTEND", "hrsp_5xx")}`);
    console.log(`tool calls logged per process: ${perProcess.map(([n, c]) => `${n} ${c}`).join(", ")}`);
    console.log(JSON.stringify({
      test: "rolling_restart", sent: stats.sent, ok: stats.ok, failed: stats.failed,
      p50: Object.fromEntries(Object.entries(stats.latencyMs).map(([k, v]) => [k, percentile(v, 50)])),
      p99: Object.fromEntries(Object.entries(stats.latencyMs).map(([k, v]) => [k, percentile(v, 99)])),
      shares, logged, perProcess: Object.fromEntries(perProcess),
      retries: delta("halvoro_mcp/BACKEND", "wretr"), redispatches: delta("halvoro_mcp/BACKEND", "wredis"),
    }));

    if (stats.failed > 0) problems.push(`${stats.failed} requests failed:\n  ${stats.faults.join("\n  ")}`);
    if (stats.sent !== stats.ok + stats.failed) problems.push("a request was neither answered nor failed");
    shares.forEach((n, i) => { if (n === 0) problems.push(`mcp${i + 1} served nothing`); });
    for (const [name, n] of perProcess) if (n === 0) problems.push(`${name} logged no tool call`);
    if (logged !== stats.sent) {
      problems.push(`the copies logged ${logged} tool calls for ${stats.sent} requests sent`);
    }
    // A copy that logged more calls than HAProxy got answers from it ran a
    // call whose answer was lost; HAProxy then replayed it elsewhere.
    for (let i = 0; i < kReplicas; ++i) {
      const name = `mcp${i + 1}`;
      const calls = perProcess.filter(([n]) => n.startsWith(`${name}.`)).reduce((s, [, n]) => s + n, 0) -
                    (i === 0 ? kCallKinds.length : 0);
      if (calls !== shares[i]) {
        problems.push(`${name} logged ${calls} tool calls, HAProxy counted ${shares[i]} answers from it`);
      }
    }
  } finally {
    await cluster.close();
    note("every process ended");
  }
  return problems;
}

runTest(main, opt.dir);
