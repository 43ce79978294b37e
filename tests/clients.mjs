// What the client-driven tests share: the sample backend and the reading of
// a tool result's one text item. Copied beside each test script.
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
