// Checks docs/scale/kubernetes-indexed-job.yaml without a cluster, strictly:
// - every document against the Kubernetes API's JSON schemas (the kubernetes-models package);
// - every field by name: the schemas accept fields they do not know, the API server drops them
//   (a misspelt `backoffLimitPerIndx` would simply be lost), so each field is looked up in the
//   model's own type declarations and an unknown one is an error;
// - what the batch relies on: an Indexed Job whose SHARE_COUNT equals its completions, a --shard
//   built from JOB_COMPLETION_INDEX, a shared volume that is ReadWriteMany, restartPolicy Never
//   (a Job's pods must not restart in place: a stopped worker's exit code must reach the Job),
//   a podFailurePolicy for the batch's exit codes, and no literal secret in the manifest (the API
//   key comes from a Secret).
//
// docs/scale/check.sh runs it (it installs the two packages into a temporary folder):
//   node check-kubernetes.mjs kubernetes-indexed-job.yaml
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import yaml from "js-yaml";
import { Job } from "kubernetes-models/batch/v1";
import { PersistentVolumeClaim } from "kubernetes-models/v1";

const require = createRequire(import.meta.url);
const modelsRoot = path.dirname(require.resolve("kubernetes-models/package.json"));
const exists = (file) => {
  try {
    readFileSync(file);
    return true;
  } catch {
    return false;
  }
};

// The fields of a model type, from its .d.ts: name -> the declaration file of the field's own
// type (null for plain values and maps).
const declarations = new Map();
function fieldsOf(file) {
  if (declarations.has(file)) return declarations.get(file);
  if (!exists(file)) {
    declarations.set(file, null);
    return null;
  }
  const text = readFileSync(file, "utf8");
  const imports = new Map();
  for (const m of text.matchAll(/import \{ (\w+) \} from "([^"]+)";/g)) {
    // "./X.js" beside the file, or "@scope/package/sub/path" in node_modules.
    const target = m[2].startsWith(".")
      ? path.resolve(path.dirname(file), m[2].replace(/\.js$/, ".d.ts"))
      : path.join(path.dirname(modelsRoot), `${m[2].replace(/\.js$/, "")}.d.ts`);
    imports.set(m[1], target);
  }
  const body = text.match(/export interface \w+(?: extends [\w, ]+)? \{([\s\S]*?)\n\}/);
  let fields = null;
  if (body) {
    fields = new Map();
    const withoutComments = body[1].replace(/\/\*\*[\s\S]*?\*\//g, "");
    for (const m of withoutComments.matchAll(/"([^"]+)"\??: ([^;]+);/g)) {
      const inner = m[2].replace(/^Array<(.*)>$/, "$1").trim();
      fields.set(m[1], imports.get(inner) ?? null);
    }
  }
  declarations.set(file, fields);
  return fields;
}

function unknownFields(value, file, where, out) {
  const fields = file ? fieldsOf(file) : null;
  if (!fields || value === null || typeof value !== "object") return;
  if (Array.isArray(value)) {
    value.forEach((item, i) => unknownFields(item, file, `${where}[${i}]`, out));
    return;
  }
  for (const [key, item] of Object.entries(value)) {
    if (!fields.has(key)) out.push(`unknown field ${where}.${key}`);
    else unknownFields(item, fields.get(key), `${where}.${key}`, out);
  }
}

const file = process.argv[2];
const documents = yaml.loadAll(readFileSync(file, "utf8"));
const kinds = {
  Job: [Job, "batch/v1/Job.d.ts"],
  PersistentVolumeClaim: [PersistentVolumeClaim, "v1/PersistentVolumeClaim.d.ts"],
};
const problems = [];
for (const doc of documents) {
  const kind = kinds[doc.kind];
  if (!kind) {
    problems.push(`unexpected kind ${doc.kind}`);
    continue;
  }
  try {
    new kind[0](doc).validate();
  } catch (error) {
    problems.push(`${doc.kind} ${doc.metadata?.name}: ${error.message}`);
  }
  unknownFields(doc, path.join(modelsRoot, kind[1]), doc.kind, problems);
}
const job = documents.find((d) => d.kind === "Job");
const claims = documents.filter((d) => d.kind === "PersistentVolumeClaim");
const pod = job.spec.template.spec;
const container = pod.containers[0];
const env = Object.fromEntries(container.env.map((e) => [e.name, e.value]));
const command = [...(container.command ?? []), ...(container.args ?? [])].join(" ");
if (job.spec.completionMode !== "Indexed") problems.push("the Job is not Indexed");
if (Number(env.SHARE_COUNT) !== job.spec.completions)
  problems.push(`SHARE_COUNT ${env.SHARE_COUNT} is not completions ${job.spec.completions}`);
if (!command.includes('--shard "$JOB_COMPLETION_INDEX/$SHARE_COUNT"'))
  problems.push("the command does not shard by JOB_COMPLETION_INDEX");
if (pod.restartPolicy !== "Never")
  problems.push(`restartPolicy ${pod.restartPolicy}: a Job's pods must use Never`);
const exitRules = (job.spec.podFailurePolicy?.rules ?? []).filter((r) => r.onExitCodes);
for (const [code, action] of [[75, "Ignore"], [143, "Ignore"], [2, "FailIndex"]]) {
  if (!exitRules.some((r) => r.action === action && r.onExitCodes.values.includes(code)))
    problems.push(`podFailurePolicy has no ${action} rule for exit code ${code}`);
}
for (const variable of container.env) {
  if (/KEY|SECRET|TOKEN|PASSWORD/i.test(variable.name) && variable.value !== undefined)
    problems.push(`${variable.name} is written into the manifest; take it from a Secret`);
}
if (/GEMINI_API_KEY=/.test(command)) problems.push("the command sets GEMINI_API_KEY literally");
for (const volume of pod.volumes) {
  const claim = claims.find((c) => c.metadata.name === volume.persistentVolumeClaim?.claimName);
  if (!claim) problems.push(`volume ${volume.name} names no claim of this file`);
  else if (!claim.spec.accessModes.includes("ReadWriteMany"))
    problems.push(`claim ${claim.metadata.name} is not ReadWriteMany`);
}
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(
  `${file}: ${documents.length} documents valid, no unknown field; Indexed Job of ` +
    `${job.spec.completions} shares`,
);
