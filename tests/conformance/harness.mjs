// Loaded into the conformance suite's process (node --import) by run.mjs.
//
// The suite has no way to send headers of the caller's choosing, and every
// request to halvoro-mcp -http must carry a bearer token; without one the
// server answers 401 before it reads the body. So each request the suite
// makes to HALVORO_CONFORMANCE_ORIGIN gets "Authorization: Bearer
// HALVORO_CONFORMANCE_TOKEN" added on its way out: through undici's global
// dispatcher, which both fetch() and undici's request() use, and through
// node:http's request(), which the suite uses where it needs header names
// sent exactly as written. Nothing else in the request changes, and the
// suite talks to the server directly.
//
// The suite also imports fs.globSync, which Node.js has only from version 22
// on; on older versions its import is pointed at node:fs plus a stand-in that
// refuses (the suite uses it only to read a results tree for tier-check,
// which run.mjs does not run).
import fs from "node:fs";
import http from "node:http";
import { createRequire, register } from "node:module";

if (!fs.globSync) {
  const shim = encodeURIComponent(
    "export * from 'node:fs'; export { default } from 'node:fs';" +
      "export function globSync() { throw new Error('fs.globSync needs Node.js 22'); }",
  );
  const hooks = `
    export async function resolve(specifier, context, next) {
      if ((specifier === "fs" || specifier === "node:fs") &&
          context.parentURL?.includes("/@modelcontextprotocol/conformance/"))
        return { url: "data:text/javascript,${shim}", shortCircuit: true };
      return next(specifier, context);
    }`;
  register(`data:text/javascript,${encodeURIComponent(hooks)}`);
}

const token = process.env.HALVORO_CONFORMANCE_TOKEN;
const origin = process.env.HALVORO_CONFORMANCE_ORIGIN;
if (token && origin) {
  // The suite's own undici, so the dispatcher speaks the version it expects.
  const suite = new URL("./node_modules/@modelcontextprotocol/conformance/", import.meta.url);
  const { Agent, setGlobalDispatcher } = createRequire(suite)("undici");
  const withToken = (headers) => {
    if (Array.isArray(headers)) {
      const names = Array.isArray(headers[0]) ? headers.map(([n]) => n) : headers.filter((_, i) => i % 2 === 0);
      if (names.some((n) => String(n).toLowerCase() === "authorization")) return headers;
      return Array.isArray(headers[0])
        ? [...headers, ["authorization", `Bearer ${token}`]]
        : [...headers, "authorization", `Bearer ${token}`];
    }
    if (Object.keys(headers ?? {}).some((n) => n.toLowerCase() === "authorization")) return headers;
    return { ...headers, authorization: `Bearer ${token}` };
  };
  const request = http.request;
  http.request = function (...args) {
    const req = request.apply(this, args);
    const [first] = args;
    const options = typeof first === "string" || first instanceof URL ? new URL(first) : first;
    const target = `http://${options.hostname ?? options.host}:${options.port ?? 80}`;
    if (new URL(target).origin === origin && !req.hasHeader("authorization")) {
      req.setHeader("authorization", `Bearer ${token}`);
    }
    return req;
  };
  setGlobalDispatcher(
    new Agent().compose((dispatch) => (options, handler) => {
      const target = new URL(String(options.origin)).origin;
      if (target !== origin) return dispatch(options, handler);
      return dispatch({ ...options, headers: withToken(options.headers) }, handler);
    }),
  );
}
