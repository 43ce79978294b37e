// Writes the bundle's manifest.json from manifest.json.in: the @NAME@
// placeholders from the environment (VERSION, SOURCE_URL, LICENSE), and the
// tools, name and description, from the program's own tools/list answer.
//   node fill.mjs <manifest.json.in> <tools/list answer line> <manifest.json>
import { readFileSync, writeFileSync } from "node:fs";

const [template, toolsAnswer, out] = process.argv.slice(2);
let text = readFileSync(template, "utf8");
for (const key of ["VERSION", "SOURCE_URL", "LICENSE"]) {
  const value = process.env[key];
  if (!value) throw new Error(`${key} is not set`);
  text = text.replaceAll(`@${key}@`, value);
}
const left = text.match(/@[A-Z_]+@/);
if (left) throw new Error(`${template}: ${left[0]} has no value`);

const manifest = JSON.parse(text);
const answer = JSON.parse(readFileSync(toolsAnswer, "utf8"));
const tools = answer?.result?.tools;
if (!Array.isArray(tools) || tools.length === 0) {
  throw new Error(`the program's tools/list answer holds no tools: ${JSON.stringify(answer).slice(0, 200)}`);
}
manifest.tools = tools.map(({ name, description }) => ({ name, description }));
writeFileSync(out, JSON.stringify(manifest, null, 2) + "\n");
