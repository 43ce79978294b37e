// A request that reaches a copy as it starts draining is either answered or
// not run at all. A balancer replays a request whose connection closed
// without an answer on another copy (examples/haproxy.cfg, retry-on
// empty-response), so a copy that runs a call and then drops its answer
// makes a write happen twice.
//
// Each round: one copy, many idle keep-alive connections; task_create is
// sent on half of them, then SIGTERM, then task_create on the other half.
// At the end the sample backend's task list must hold exactly as many new
// tasks as answers came back.
//   node drain_race.mjs --mcp BIN --devbackend BIN --dir DIR [--rounds 20] [--connections 200]
import net from "node:net";
import { parseArgs } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";

import { Cluster, post, runTest } from "./cluster.mjs";

const { values: opt } = parseArgs({
  options: {
    mcp: { type: "string" }, devbackend: { type: "string" }, dir: { type: "string" },
    config: { type: "string" }, rounds: { type: "string", default: "20" },
    connections: { type: "string", default: "200" },
  },
});
const title = `drain-race-${process.pid}-${Date.now()}`;

function rawRequest(tool, args) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call",
                                params: { name: tool, arguments: args } });
  return `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
         `Accept: application/json, text/event-stream\r\nAuthorization: Bearer drain-race\r\n` +
         `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}
const kWarm = rawRequest("error_classify", { error: "timeout" });
const kCreate = rawRequest("task_create", { project_id: "demo", title });
const answered = (text) => text.startsWith("HTTP/1.1 200") && !text.includes('"isError":true');

async function connect(port) {
  const socket = net.connect(port, "127.0.0.1");
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  socket.text = "";
  socket.on("data", (d) => (socket.text += d));
  socket.on("error", () => {});
  return socket;
}

async function waitFor(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition() && Date.now() < deadline) await sleep(10);
  return condition();
}

async function main() {
  const cluster = new Cluster({ bin: { mcp: opt.mcp, devbackend: opt.devbackend }, dir: opt.dir });
  const problems = [];
  let sent = 0, answers = 0;
  try {
    await cluster.startBackend();
    for (let round = 0; round < Number(opt.rounds); ++round) {
      const copy = await cluster.startReplica(0);
      const sockets = [];
      for (let i = 0; i < Number(opt.connections); ++i) sockets.push(await connect(copy.port));
      for (const s of sockets) s.write(kWarm);
      if (!(await waitFor(() => sockets.every((s) => answered(s.text)), 10000))) {
        throw new Error("the warm-up calls were not all answered");
      }
      for (const s of sockets) s.text = "";
      const half = sockets.length / 2;
      for (const s of sockets.slice(0, half)) s.write(kCreate);
      process.kill(copy.pid, "SIGTERM");
      for (const s of sockets.slice(half)) s.write(kCreate);
      sent += sockets.length;
      const exit = await copy.exited;
      if (exit.code !== 0) problems.push(`${copy.name} ended with ${exit.code ?? exit.signal}`);
      await waitFor(() => sockets.every((s) => s.readableEnded || s.destroyed), 2000);
      answers += sockets.filter((s) => answered(s.text)).length;
      for (const s of sockets) s.destroy();
    }
    const copy = await cluster.startReplica(0);
    const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call",
                                  params: { name: "tasks_list", arguments: { project_id: "demo" } } });
    const res = await post(copy.port, undefined, { body, headers: {
      "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
      "Authorization": "Bearer drain-race", "Content-Length": Buffer.byteLength(body) } });
    const created = JSON.parse(res.body).result.content[0].text.split(title).length - 1;
    console.log(`task_create sent as the copy began to drain: ${sent}; answered ${answers}; ` +
                `tasks the backend created ${created}`);
    if (created !== answers) {
      problems.push(`${created - answers} task_create calls ran without their answer reaching the caller`);
    }
  } finally {
    await cluster.close();
  }
  return problems;
}

runTest(main, opt.dir);
