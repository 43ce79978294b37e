// Checks the Kubernetes manifests of examples/kubernetes offline against
// the Kubernetes API's schemas (kubernetes-models: validators compiled from
// the API's OpenAPI definitions): every document by its apiVersion and
// kind. Then a table of faults each of which the check must refuse, so that
// a check that accepts anything cannot pass. These schemas do not refuse
// fields they do not know (a misspelt field name passes).
//   node check.mjs <manifest.yaml>...
import { execFileSync } from "node:child_process";

// The YAML of the manifests, read by Python's yaml (the examples test reads
// it the same way), handed over as JSON.
function readDocuments(path) {
  const json = execFileSync("python3", ["-c",
    "import json, sys, yaml; print(json.dumps([d for d in yaml.safe_load_all(open(sys.argv[1])) if d]))", path]);
  return JSON.parse(json);
}

// "apps/v1" Deployment -> kubernetes-models/apps/v1/Deployment; "v1" Service -> kubernetes-models/v1/Service.
// A module that is missing is a fault of the check, not of the manifest.
async function validate(doc) {
  const model = (await import(`kubernetes-models/${doc.apiVersion}/${doc.kind}`))[doc.kind];
  if (!model) throw new Error(`no model of ${doc.apiVersion} ${doc.kind}`);
  try {
    new model(doc).validate();
  } catch (error) {
    return error.message;
  }
  return "";
}

let failed = false;
for (const path of process.argv.slice(2)) {
  const docs = readDocuments(path);
  for (const doc of docs) {
    const fault = await validate(doc);
    if (fault) {
      console.error(`FAIL: ${path}: ${doc.kind} ${doc.metadata?.name}: ${fault}`);
      failed = true;
    }
  }
  console.log(`${path.split("/").pop()}: ${docs.map((d) => `${d.apiVersion} ${d.kind}`).join(", ")}: valid`);

  const deployment = docs.find((d) => d.kind === "Deployment");
  const faults = [
    ["a port as text", (c) => { c.ports[0].containerPort = "8080"; }],
    ["a probe without a handler's port", (c) => { delete c.livenessProbe.httpGet.port; }],
    ["capabilities as text", (c) => { c.securityContext.capabilities.drop = "ALL"; }],
    ["read-only root as text", (c) => { c.securityContext.readOnlyRootFilesystem = "yes"; }],
    ["a container without a name", (c) => { delete c.name; }],
    ["an env entry without a name", (c) => { c.env.push({ value: "x" }); }],
    ["the sleep action without seconds", (c) => { c.lifecycle.preStop.sleep = {}; }],
  ];
  for (const [what, change] of faults) {
    const copy = structuredClone(deployment);
    change(copy.spec.template.spec.containers[0]);
    if (!(await validate(copy))) {
      console.error(`FAIL: the check accepts the Deployment with ${what}`);
      failed = true;
    }
  }
  console.log(`the check refuses each of ${faults.length} faults`);
}
process.exit(failed ? 1 : 0);
