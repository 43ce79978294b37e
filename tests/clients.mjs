// What the client-driven tests share: the sample backend, the program serving
// HTTP, and the reading of a tool result's one text item. Copied beside each
// test script.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createPublicKey, generateKeyPairSync, randomUUID, sign } from "node:crypto";
import { once } from "node:events";
import { createServer } from "node:http";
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
// `listen` sets the address (a port known beforehand, for a public URL that
// names it); `args` are more flags.
export async function startHttpServer(mcpBinary, address, env = {}, { listen = "127.0.0.1:0", args = [] } = {}) {
  const server = spawn(mcpBinary, ["-http", listen, "-insecure", "-addr", address, ...args], {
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

// A loopback port free a moment ago, for a server whose URL must be known
// before it starts.
export async function freePort() {
  const probe = createServer();
  probe.listen(0, "127.0.0.1");
  await once(probe, "listening");
  const { port } = probe.address();
  probe.close();
  await once(probe, "close");
  return port;
}

function base64Url(data) {
  return Buffer.from(data).toString("base64url");
}

// A fake OAuth authorization server on a free loopback port: RFC 8414
// metadata, a JWK set, and a token endpoint for the client-credentials
// grant (client_secret_basic) that issues JWT access tokens (RS256,
// at+jwt) with exactly the scopes asked for, for the `resource` asked for.
// `issued` lists what each token was given; `mint` makes one directly.
// With `alsoFor`, every token names that audience too (one token for two
// resources, RFC 8707: the endpoint and the backend behind it).
export async function startFakeAuthServer({ clientId, clientSecret, alsoFor }) {
  const { privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const jwk = { ...createPublicKey(privateKey).export({ format: "jwk" }), kid: "k1", alg: "RS256", use: "sig" };
  const issued = [];
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const issuer = `http://127.0.0.1:${server.address().port}`;

  function mint({ scope, resource, subject = clientId, seconds = 600 }) {
    const now = Math.floor(Date.now() / 1000);
    const header = { alg: "RS256", typ: "at+jwt", kid: "k1" };
    const aud = alsoFor ? [resource, alsoFor] : resource;
    const claims = { iss: issuer, aud, sub: subject, client_id: clientId, scope, iat: now, exp: now + seconds, jti: randomUUID() };
    const input = `${base64Url(JSON.stringify(header))}.${base64Url(JSON.stringify(claims))}`;
    return `${input}.${base64Url(sign("sha256", Buffer.from(input), privateKey))}`;
  }

  function answer(res, status, body) {
    res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
    res.end(JSON.stringify(body));
  }

  server.on("request", async (req, res) => {
    const path = new URL(req.url, issuer).pathname;
    let body = "";
    for await (const chunk of req) body += chunk;
    if (req.method === "GET" && path === "/.well-known/oauth-authorization-server") {
      return answer(res, 200, {
        issuer,
        authorization_endpoint: `${issuer}/authorize`,
        token_endpoint: `${issuer}/token`,
        jwks_uri: `${issuer}/jwks`,
        response_types_supported: ["code"],
        grant_types_supported: ["client_credentials"],
        token_endpoint_auth_methods_supported: ["client_secret_basic"],
      });
    }
    if (req.method === "GET" && path === "/jwks") return answer(res, 200, { keys: [jwk] });
    if (req.method === "POST" && path === "/token") {
      const expected = `Basic ${Buffer.from(`${encodeURIComponent(clientId)}:${encodeURIComponent(clientSecret)}`).toString("base64")}`;
      if (req.headers.authorization !== expected) return answer(res, 401, { error: "invalid_client" });
      const form = new URLSearchParams(body);
      if (form.get("grant_type") !== "client_credentials") return answer(res, 400, { error: "unsupported_grant_type" });
      const resource = form.get("resource");
      if (!resource) return answer(res, 400, { error: "invalid_target", error_description: "no resource" });
      const scope = form.get("scope") ?? "";
      issued.push({ scope: scope.split(" ").filter(Boolean).sort(), resource });
      return answer(res, 200, { access_token: mint({ scope, resource }), token_type: "Bearer", expires_in: 600, scope });
    }
    return answer(res, 404, { error: "not_found" });
  });
  return {
    issuer,
    issued,
    mint,
    server,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Arguments by parameter name: the sample data's ids, so that every call of
// the sample backend succeeds. A full task id needs no lookup.
const kArguments = {
  project_id: "demo",
  task_id: "c41f7a92-5e3b-4d08-a6f1-9b2e7c3d8a14",
  repo_id: "r-web",
  pr_id: "pr-1",
  pipeline_id: "pl-7",
  release_id: "rel-3",
  channel: "project:demo",
  name: "getting-started",
  branch: "main",
  from: "main",
  to: "feat/session",
  ref: "main",
  path: "README.md",
  agent_id: "agent-1",
  key: "k",
  value: "v",
  status: "review",
  error: "rate limit exceeded (429)",
  action_type: "git.commit",
  query: "session",
  title: "Typed results",
  source: "feat/session",
  target: "main",
  step: 3,
  limit: 5,
};
const kIds = { notes_get: "session-handling", notes_backlinks: "session-handling", problems_get: "prob-1" };

export function argumentsOf(tool) {
  const args = {};
  for (const [name, property] of Object.entries(tool.inputSchema.properties)) {
    if (name === "id") args.id = kIds[tool.name];
    else if (name in kArguments) args[name] = kArguments[name];
    else args[name] = property.type === "number" ? 1 : "x";
  }
  return args;
}

// The sample backend, the fake authorization server (client `clientId`)
// and the program checking its tokens (-http-auth jwt, scopes with the
// prefix halvoro:), on a port of its own. The tokens name the backend too
// (urn:halvoro:backend), so they go on as they are. `resource` is the
// endpoint's URL; stop() ends all three.
export async function startOAuthEndpoint(mcpBinary, backendBinary, { clientId, clientSecret }) {
  const { backend, address } = await startBackend(backendBinary);
  const as = await startFakeAuthServer({ clientId, clientSecret, alsoFor: "urn:halvoro:backend" });
  const port = await freePort();
  const resource = `http://127.0.0.1:${port}/mcp`;
  let http;
  try {
    http = await startHttpServer(
      mcpBinary,
      address,
      { HALVORO_PROJECT: "demo" },
      {
        listen: `127.0.0.1:${port}`,
        args: ["-http-auth", "jwt", "-auth-servers", as.issuer, "-http-public-url", resource, "-auth-scope-prefix", "halvoro:",
          "-backend-audience", "urn:halvoro:backend", "-http-backend-token", "forward"],
      },
    );
  } catch (error) {
    await as.stop();
    backend.kill("SIGTERM");
    throw error;
  }
  async function stop() {
    await http.stop();
    await as.stop();
    backend.kill("SIGTERM");
  }
  return { as, http, resource, stop };
}
