// What the client-driven tests share: the sample backend, the program serving
// HTTP, and the reading of a tool result's one text item. Copied beside each
// test script.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";

// Starts the sample backend; it writes its address as its first line.
export async function startBackend(backendBinary) {
  const backend = spawn(backendBinary, [], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: backend.stdout });
  const [address] = await Promise.race([
    once(lines, "line"),
    once(backend, "exit").then(([code]) => {
      throw new Error(`halvoro-devbackend ended with status ${code} before listening`);
    }),
  ]);
  return { backend, address };
}

// The text of a tool result, which holds exactly one text item.
export function text(result) {
  assert.equal(result.content.length, 1, "one content item");
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// Starts halvoro-mcp serving HTTP on a free loopback port in front of the
// backend at `address`; it writes the port it took to standard error. The
// program's own token stays unset: every HTTP caller brings its own.
export async function startHttpServer(mcpBinary, address, env = {}) {
  const server = spawn(mcpBinary, ["-http", "127.0.0.1:0", "-insecure", "-addr", address], {
    stdio: ["ignore", "ignore", "pipe"],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...env },
  });
  let stderr = "";
  let listening;
  const url = new Promise((resolve) => (listening = resolve));
  // Read to the end so the one log line per request never fills the pipe.
  createInterface({ input: server.stderr }).on("line", (line) => {
    stderr += `${line}\n`;
    const m = /^MCP HTTP listening on (127\.0\.0\.1:\d+)$/.exec(line);
    if (m) listening(`http://${m[1]}/mcp`);
  });
  await Promise.race([
    url,
    once(server, "exit").then(([code, signal]) => {
      throw new Error(`halvoro-mcp ended (${code ?? signal}) before listening:\n${stderr}`);
    }),
  ]);
  // Stopped by SIGTERM, the program drains and exits; waits for that.
  async function stop() {
    if (server.exitCode !== null || server.signalCode !== null) return;
    const exited = once(server, "exit");
    server.kill("SIGTERM");
    await exited;
  }
  return { server, url: await url, stop, stderr: () => stderr };
}
