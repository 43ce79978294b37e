// Stands between a framework's stdio client and halvoro-mcp: passes both
// streams through unchanged and writes every message line, and the program's
// standard error, to <log> so the test can see what was negotiated and what
// the program printed.
//   node tap.mjs <log> <program> [argument ...]
import { spawn } from "node:child_process";
import { appendFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [log, program, ...args] = process.argv.slice(2);
writeFileSync(log, "");
const record = (entry) => appendFileSync(log, `${JSON.stringify(entry)}\n`);
const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });

createInterface({ input: process.stdin }).on("line", (line) => {
  record({ from: "client", line });
  child.stdin.write(`${line}\n`);
}).on("close", () => child.stdin.end());
createInterface({ input: child.stdout }).on("line", (line) => {
  record({ from: "server", line });
  process.stdout.write(`${line}\n`);
});
createInterface({ input: child.stderr }).on("line", (line) => record({ from: "stderr", line }));
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 128 : 1)));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => child.kill(signal));
