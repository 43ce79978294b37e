// A browser client's first steps against -http-auth jwt, in headless
// Chromium: a page on another loopback origin (accepted, like every
// loopback origin) meets the 401 and reads its challenge, follows it to the
// protected resource metadata (a preflighted fetch, as the MCP clients
// make), calls a tool with a token of the fake authorization server's, and
// reads a 403's challenge. Any answer without CORS headers would reach the
// page as "Failed to fetch".
//   node browser_cors.mjs <halvoro-mcp> <halvoro-devbackend>
// Chromium is found as $CHROMIUM, else chromium or chromium-browser on
// PATH; without one the test is skipped (status 77).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { once } from "node:events";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";

import { argumentsOf, startOAuthEndpoint } from "./clients.mjs";

const [mcpBinary, backendBinary] = process.argv.slice(2);
if (!mcpBinary || !backendBinary) {
  console.error("usage: node browser_cors.mjs <halvoro-mcp> <halvoro-devbackend>");
  process.exit(2);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {}
    }
  }
  return null;
}
const chromium = findChromium();
if (!chromium) {
  console.log("SKIPPED: no chromium on PATH and CHROMIUM not set (scripts/install-deps installs Debian's)");
  process.exit(77);
}

// What the page does, in order; it posts what it saw to /report.
function pageScript(mcp, calls) {
  return `
const mcp = ${JSON.stringify(mcp)};
const calls = ${JSON.stringify(calls)};
const out = {};
const body = (id, name, args = {}) => JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } });
const headers = (token) => ({
  "Content-Type": "application/json",
  Accept: "application/json, text/event-stream",
  "MCP-Protocol-Version": "2025-11-25",
  ...(token ? { Authorization: "Bearer " + token } : {}),
});
async function step(name, run) {
  try { out[name] = await run(); } catch (error) { out[name] = { error: String(error) }; }
}
(async () => {
  await step("unauthorized", async () => {
    const r = await fetch(mcp, { method: "POST", headers: headers(), body: body(1, "status") });
    return { status: r.status, challenge: r.headers.get("WWW-Authenticate") };
  });
  await step("metadata", async () => {
    const url = /resource_metadata="([^"]+)"/.exec(out.unauthorized.challenge ?? "")?.[1];
    const r = await fetch(url, { headers: { "MCP-Protocol-Version": "2025-11-25" } });
    return { status: r.status, url, document: await r.json() };
  });
  const token = await (await fetch("/token?scope=" + encodeURIComponent(out.unauthorized.challenge?.match(/scope="([^"]+)"/)?.[1] ?? ""))).text();
  await step("call", async () => {
    const r = await fetch(mcp, { method: "POST", headers: headers(token), body: body(2, "task_get", { task_id: "#2" }) });
    return { status: r.status, answer: await r.json() };
  });
  await step("forbidden", async () => {
    const r = await fetch(mcp, { method: "POST", headers: headers(token), body: body(3, "task_create", { project_id: "demo", title: "x" }) });
    return { status: r.status, challenge: r.headers.get("WWW-Authenticate") };
  });
  await step("refused", async () => {
    const r = await fetch(mcp, { method: "POST", headers: headers("not-a-jwt"), body: body(4, "status") });
    return { status: r.status, challenge: r.headers.get("WWW-Authenticate") };
  });
  // Every tool, as an agent in the page would call them: on a 403 it asks
  // for a token with the one scope the challenge names added, and retries.
  await step("all", async () => {
    let scopes = (out.unauthorized.challenge?.match(/scope="([^"]+)"/)?.[1] ?? "").split(" ").filter(Boolean);
    let current = await (await fetch("/token?scope=" + encodeURIComponent(scopes.join(" ")))).text();
    const seen = { ok: 0, failed: [], tokens: 1 };
    let id = 10;
    for (const [name, args] of calls) {
      for (let attempt = 0; attempt < 2; ++attempt) {
        const r = await fetch(mcp, { method: "POST", headers: headers(current), body: body(++id, name, args) });
        if (r.status === 403) {
          const more = r.headers.get("WWW-Authenticate")?.match(/scope="([^"]+)"/)?.[1];
          scopes = [...new Set([...scopes, ...(more ?? "").split(" ").filter(Boolean)])];
          current = await (await fetch("/token?scope=" + encodeURIComponent(scopes.join(" ")))).text();
          ++seen.tokens;
          continue;
        }
        const answer = await r.json();
        if (r.status === 200 && answer.result && !answer.result.isError) ++seen.ok;
        else seen.failed.push(name + ": " + r.status);
        break;
      }
    }
    seen.scopes = scopes.sort();
    return seen;
  });
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
`;
}

let failed = false;
let endpoint, as, http, pages, browser, profile;
let browserOutput = "";
try {
  endpoint = await startOAuthEndpoint(mcpBinary, backendBinary, { clientId: "page", clientSecret: "page-secret" });
  ({ as, http } = endpoint);
  const { resource } = endpoint;

  // The page's own origin: another port, so every request to the endpoint is
  // cross-origin.
  // The calls the page makes, one a tool, with arguments the sample data
  // answers (what memory_get reads and memory_delete takes away,
  // memory_store puts there first).
  const list = await fetch(resource, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json", Authorization: `Bearer ${as.mint({ scope: "halvoro:all", resource })}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  const rank = (tool) => ({ memory_store: 0, memory_get: 1, memory_delete: 2 })[tool.name] ?? -1;
  const calls = (await list.json()).result.tools.sort((a, b) => rank(a) - rank(b)).map((tool) => [tool.name, argumentsOf(tool)]);
  assert.equal(calls.length, 42);
  let report;
  const reported = new Promise((resolve) => (report = resolve));
  pages = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let text = "";
    for await (const chunk of req) text += chunk;
    if (url.pathname === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(`<!doctype html><title>halvoro browser client</title><script>${pageScript(resource, calls)}</script>`);
    }
    if (url.pathname === "/token") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end(as.mint({ scope: url.searchParams.get("scope") ?? "", resource }));
    }
    if (url.pathname === "/report" && req.method === "POST") {
      res.writeHead(204);
      res.end();
      return report(JSON.parse(text));
    }
    res.writeHead(404);
    res.end();
  });
  pages.listen(0, "127.0.0.1");
  await once(pages, "listening");
  const origin = `http://127.0.0.1:${pages.address().port}`;

  profile = mkdtempSync(join(tmpdir(), "halvoro-chromium-"));
  const flags = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--user-data-dir=${profile}`,
  ];
  // Chromium will not start as root with its sandbox; users are not root.
  if (process.getuid?.() === 0) flags.push("--no-sandbox");
  browser = spawn(chromium, [...flags, `${origin}/`], { stdio: ["ignore", "pipe", "pipe"], detached: true });
  browser.stdout.on("data", (d) => (browserOutput += d));
  browser.stderr.on("data", (d) => (browserOutput += d));

  const seen = await Promise.race([
    reported,
    once(browser, "exit").then(([code]) => {
      throw new Error(`chromium ended (${code}) before the page reported`);
    }),
    new Promise((_, reject) => setTimeout(() => reject(new Error("the page did not report within 60 s")), 60_000)),
  ]);
  console.log(`the page saw: ${JSON.stringify(seen)}`);
  assert.equal(seen.unauthorized.status, 401);
  assert.match(seen.unauthorized.challenge, /scope="halvoro:read"/);
  console.log("ok - the page reads the 401 and its challenge: the default scope and the metadata's URL");
  assert.equal(seen.metadata.status, 200);
  assert.equal(seen.metadata.document.resource, resource);
  assert.deepEqual(seen.metadata.document.authorization_servers, [as.issuer]);
  console.log("ok - the page fetches the protected resource metadata, preflight and all");
  assert.equal(seen.call.status, 200);
  assert.ok(!seen.call.answer.result.isError, JSON.stringify(seen.call.answer));
  console.log("ok - the page calls a tool with its token");
  assert.equal(seen.forbidden.status, 403);
  assert.match(seen.forbidden.challenge, /error="insufficient_scope", scope="halvoro:tasks"/);
  assert.equal(seen.refused.status, 401);
  assert.match(seen.refused.challenge, /error="invalid_token"/);
  console.log("ok - the page reads a 403's and a refused token's challenge");
  assert.deepEqual(seen.all.failed, []);
  assert.equal(seen.all.ok, 42);
  assert.ok(!seen.all.scopes.includes("halvoro:all"), seen.all.scopes.join(" "));
  console.log(`ok - the page calls all 42 tools, stepping up to ${seen.all.tokens} tokens: ${seen.all.scopes.join(" ")}`);
} catch (error) {
  failed = true;
  console.log(`not ok - ${String(error?.stack ?? error).replace(/\n/g, "\n  ")}`);
  console.log(`chromium said:\n${browserOutput.slice(-4000)}`);
  if (http) console.log(`halvoro-mcp standard error:\n${http.stderr()}`);
} finally {
  // The browser and its helpers are one process group of the test's own.
  if (browser?.pid) {
    const exited = browser.exitCode === null && browser.signalCode === null ? once(browser, "exit") : null;
    try {
      process.kill(-browser.pid, "SIGTERM");
    } catch {}
    await exited;
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
  pages?.close();
  await endpoint?.stop();
}
process.exit(failed ? 1 : 0);
