// Traces of halvoro-mcp as the OpenTelemetry project's own code reads
// them. A receiver here decodes every export with the OTLP protobuf
// definitions that @opentelemetry/otlp-transformer ships (the JSON form is
// checked against the same definitions), and the official MCP TypeScript
// client, traced by the OpenTelemetry JS SDK, calls tools: its trace must go
// on through our server span and our backend spans (same trace id, right
// parents) into the sample backend's call metadata. Over stdio with
// http/protobuf, then over HTTP with http/json.
//   node traces.mjs <halvoro-mcp> <halvoro-devbackend>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { trace } from "@opentelemetry/api";
import {
  InMemorySpanExporter,
  NodeTracerProvider,
  SimpleSpanProcessor,
} from "@opentelemetry/sdk-trace-node";
import { startHttpServer, text } from "./clients.mjs";

const [mcpBinary, backendBinary] = process.argv.slice(2);
if (!mcpBinary || !backendBinary) {
  console.error("usage: node traces.mjs <halvoro-mcp> <halvoro-devbackend>");
  process.exit(2);
}

const require = createRequire(import.meta.url);
const { opentelemetry } = require("@opentelemetry/otlp-transformer/build/src/generated/root.js");
const ExportRequest = opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;

const SECRET_ARGUMENT = "an-argument-value-never-traced";
const SECRET_TOKEN = "a-token-never-traced";

// The host's own tracing: every span it makes, in memory.
const hostSpans = new InMemorySpanExporter();
const provider = new NodeTracerProvider({ spanProcessors: [new SimpleSpanProcessor(hostSpans)] });
provider.register();
const hostTracer = trace.getTracer("halvoro-otel-test");

// The receiver: its first export is answered 503 (with Retry-After), so
// the program's retry is seen too.
const exports = [];
let posts = 0;
const receiver = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    posts += 1;
    if (posts === 1) {
      res.writeHead(503, { "Retry-After": "1" }).end();
      return;
    }
    exports.push({ path: req.url, type: req.headers["content-type"], body, headers: req.headers });
    res.writeHead(200, { "Content-Type": "application/x-protobuf" }).end();
  });
});
receiver.listen(0, "127.0.0.1");
await once(receiver, "listening");
const endpoint = `http://127.0.0.1:${receiver.address().port}`;

const hex = (b) => Buffer.from(b).toString("hex");
const b64 = (h) => Buffer.from(h, "hex").toString("base64");

// One export as plain spans, decoded by the OTLP definitions.
function decode({ type, body }) {
  let message;
  if (type === "application/x-protobuf") {
    message = ExportRequest.decode(body);
  } else {
    assert.equal(type, "application/json");
    const json = JSON.parse(body.toString("utf8"));
    // OTLP/JSON writes ids in hex where protobuf's JSON mapping has base64.
    for (const rs of json.resourceSpans) {
      for (const ss of rs.scopeSpans) {
        for (const s of ss.spans) {
          s.traceId = b64(s.traceId);
          s.spanId = b64(s.spanId);
          if (s.parentSpanId) s.parentSpanId = b64(s.parentSpanId);
          for (const l of s.links ?? []) {
            l.traceId = b64(l.traceId);
            l.spanId = b64(l.spanId);
          }
        }
      }
    }
    // verify() wants numbers where OTLP/JSON writes 64-bit integers as
    // strings (as proto3's JSON mapping does); fromObject() takes both.
    const numeric = JSON.parse(JSON.stringify(json), (key, value) =>
      ["startTimeUnixNano", "endTimeUnixNano", "intValue"].includes(key) ? Number(value) : value,
    );
    const fault = ExportRequest.verify(numeric);
    assert.equal(fault, null, `OTLP/JSON that the definitions refuse: ${fault}`);
    message = ExportRequest.fromObject(json);
  }
  const object = ExportRequest.toObject(message, { longs: String, enums: Number, defaults: false });
  const spans = [];
  for (const rs of object.resourceSpans) {
    const resource = attributes(rs.resource.attributes);
    for (const ss of rs.scopeSpans) {
      for (const s of ss.spans) {
        spans.push({
          resource,
          scope: ss.scope,
          traceId: hex(s.traceId),
          spanId: hex(s.spanId),
          parentSpanId: s.parentSpanId && s.parentSpanId.length ? hex(s.parentSpanId) : undefined,
          name: s.name,
          kind: s.kind,
          attributes: attributes(s.attributes ?? []),
          status: s.status?.code ?? 0,
          links: (s.links ?? []).map((l) => ({ traceId: hex(l.traceId), spanId: hex(l.spanId) })),
          start: BigInt(s.startTimeUnixNano),
          end: BigInt(s.endTimeUnixNano),
        });
      }
    }
  }
  return spans;
}

function attributes(list) {
  const out = {};
  for (const { key, value } of list) {
    out[key] = value.stringValue ?? (value.intValue !== undefined ? Number(value.intValue) : value.boolValue);
  }
  return out;
}

async function received(count, what) {
  for (let i = 0; i < 200; i++) {
    const spans = exports.flatMap(decode);
    if (spans.length >= count) return spans;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}: ${exports.length} exports`);
}

// The sample backend, saying the traceparent each call brings.
async function startTracedBackend() {
  const backend = spawn(backendBinary, ["-log-metadata", "traceparent"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const traceparents = [];
  createInterface({ input: backend.stderr }).on("line", (line) => {
    const m = /^metadata (\S+) traceparent=(\S+)$/.exec(line);
    if (m) traceparents.push({ method: m[1], traceparent: m[2] });
  });
  const [address] = await once(createInterface({ input: backend.stdout }), "line");
  return { backend, address, traceparents };
}

const otelEnv = (protocol) => ({
  OTEL_EXPORTER_OTLP_ENDPOINT: endpoint,
  OTEL_EXPORTER_OTLP_PROTOCOL: protocol,
  OTEL_EXPORTER_OTLP_HEADERS: "x-receiver-key=k%201",
  OTEL_SERVICE_NAME: "halvoro-under-test",
  OTEL_RESOURCE_ATTRIBUTES: "deployment.environment.name=ci,team=tools%20and%20traces",
  OTEL_BSP_SCHEDULE_DELAY: "200",
  HALVORO_PROJECT: "demo",
});

// The checks both runs share: the host's client span is the parent of our
// server span, which is the parent of our backend spans, whose ids reached
// the backend.
function checkToolCallTrace(spans, traceparents, transport) {
  const client = hostSpans.getFinishedSpans().find((s) => s.name === "tools/call task_get");
  assert.ok(client, "the host traced its tools/call");
  const traceId = client.spanContext().traceId;
  const server = spans.find((s) => s.name === "tools/call task_get" && s.traceId === traceId);
  assert.ok(server, `our server span continues the host's trace ${traceId}`);
  assert.equal(server.parentSpanId, client.spanContext().spanId);
  assert.equal(server.kind, 2, "SERVER");
  assert.equal(server.attributes["mcp.method.name"], "tools/call");
  assert.equal(server.attributes["gen_ai.tool.name"], "task_get");
  assert.equal(server.attributes["gen_ai.operation.name"], "execute_tool");
  assert.equal(server.attributes["network.transport"], transport);
  assert.ok(server.attributes["jsonrpc.request.id"] !== undefined);
  assert.equal(server.attributes["error.type"], undefined);

  const backendSpans = spans.filter((s) => s.parentSpanId === server.spanId);
  assert.deepEqual(backendSpans.map((s) => s.name).sort(), [
    "halvoro.v1.TaskService/GetTask",
    "halvoro.v1.TaskService/ListTasks",
  ]);
  for (const b of backendSpans) {
    assert.equal(b.traceId, traceId);
    assert.equal(b.kind, 3, "CLIENT");
    assert.equal(b.attributes["rpc.system.name"], "grpc");
    assert.equal(b.attributes["rpc.method"], b.name);
    assert.equal(b.attributes["rpc.response.status_code"], "OK");
    assert.equal(b.attributes["server.address"], "127.0.0.1");
    assert.ok(b.start >= server.start && b.end <= server.end, "within the server span");
    const seen = traceparents.find((t) => t.traceparent === `00-${traceId}-${b.spanId}-01`);
    assert.ok(seen, `the backend got ${b.name}'s context: ${JSON.stringify(traceparents)}`);
    assert.equal(seen.method, `/${b.name}`);
  }
  for (const s of spans) {
    assert.equal(s.resource["service.name"], "halvoro-under-test");
    assert.equal(s.resource["deployment.environment.name"], "ci");
    assert.equal(s.resource["team"], "tools and traces");
    assert.equal(s.resource["service.version"], "5.2.0");
    assert.equal(s.scope.name, "halvoro-mcp");
  }
  for (const e of exports) {
    assert.equal(e.path, "/v1/traces");
    assert.equal(e.headers["x-receiver-key"], "k 1");
    for (const secret of [SECRET_ARGUMENT, SECRET_TOKEN]) {
      assert.equal(e.body.includes(secret), false, `${secret} in an export`);
    }
  }
}

async function calls(client) {
  await hostTracer.startActiveSpan("agent turn", async (turn) => {
    const got = await client.callTool({ name: "task_get", arguments: { task_id: "#2" } });
    assert.match(text(got), /;n:2;/);
    await client.callTool({ name: "error_classify", arguments: { error: SECRET_ARGUMENT } });
    turn.end();
  });
}

let failed = false;
async function run(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed = true;
    console.log(`not ok - ${name}`);
    console.log(error);
  }
}

await run("stdio, http/protobuf: the host's trace runs through our spans to the backend", async () => {
  exports.length = 0;
  hostSpans.reset();
  const { backend, address, traceparents } = await startTracedBackend();
  let stderr = "";
  const transport = new StdioClientTransport({
    command: mcpBinary,
    args: ["-insecure", "-addr", address, "-token", SECRET_TOKEN],
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", ...otelEnv("http/protobuf") },
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  const client = new Client({ name: "halvoro-otel", version: "1.0.0" }, { openTelemetry: true });
  await client.connect(transport);
  await calls(client);
  // A tool that is not served: an error answer, and a span that says so.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }));
  await client.close();  // the program ends and flushes what it holds
  const spans = await received(6, "the stdio spans");
  assert.ok(posts >= 2, "the 503 was retried");
  assert.ok(exports.every((e) => e.type === "application/x-protobuf"));
  checkToolCallTrace(spans, traceparents, "pipe");
  const local = spans.find((s) => s.name === "tools/call error_classify");
  assert.ok(local && local.parentSpanId, "the local tool's span has the host's parent");
  const unknown = spans.find((s) => s.attributes["mcp.method.name"] === "tools/call" && s.name === "tools/call");
  assert.ok(unknown, "a tool not served goes unnamed");
  assert.equal(unknown.attributes["error.type"], "-32602");
  assert.equal(unknown.status, 2, "ERROR");
  assert.equal(stderr.includes("Trace export"), false, stderr);
  backend.kill();
});

await run("http, http/json: context from params._meta and from the headers", async () => {
  exports.length = 0;
  hostSpans.reset();
  const { backend, address, traceparents } = await startTracedBackend();
  const http = await startHttpServer(mcpBinary, address, otelEnv("http/json"));
  const client = new Client({ name: "halvoro-otel", version: "1.0.0" }, { openTelemetry: true });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(http.url), { authProvider: { token: async () => SECRET_TOKEN } }),
  );
  await calls(client);
  await client.close();

  // A host without MCP instrumentation: the context is in the header only;
  // then one whose _meta context is malformed (ignored, never an error).
  const header = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  const post = async (body, headers = {}) => {
    const res = await fetch(http.url, {
      method: "POST",
      headers: {
        "content-type": "application/json",
        accept: "application/json, text/event-stream",
        authorization: `Bearer ${SECRET_TOKEN}`,
        "mcp-protocol-version": "2025-06-18",
        ...headers,
      },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, await res.clone().text());
    return res.json();
  };
  await post({ jsonrpc: "2.0", id: 41, method: "ping" }, { traceparent: header, tracestate: "k=v" });
  const pong = await post({ jsonrpc: "2.0", id: 42, method: "ping", params: { _meta: { traceparent: "00-zz-bad-01" } } });
  assert.deepEqual(pong.result, {});
  await http.stop();

  const spans = await received(7, "the HTTP spans");
  assert.ok(exports.every((e) => e.type === "application/json"));
  checkToolCallTrace(spans, traceparents, "tcp");
  const byHeader = spans.find((s) => s.attributes["jsonrpc.request.id"] === "41");
  assert.ok(byHeader, "the ping with a traceparent header");
  assert.equal(byHeader.traceId, "0af7651916cd43dd8448eb211c80319c");
  assert.equal(byHeader.parentSpanId, "b7ad6b7169203331");
  assert.equal(byHeader.attributes["network.protocol.name"], "http");
  assert.equal(byHeader.attributes["mcp.protocol.version"], "2025-06-18");
  const malformed = spans.find((s) => s.attributes["jsonrpc.request.id"] === "42");
  assert.ok(malformed, "the ping with a malformed context");
  assert.equal(malformed.parentSpanId, undefined, "a new trace");
  backend.kill();
});

receiver.close();
await provider.shutdown();
process.exit(failed ? 1 : 0);
