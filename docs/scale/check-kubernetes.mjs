// Checks docs/scale/kubernetes-indexed-job.yaml without a cluster: every document against the
// Kubernetes API's JSON schemas (the kubernetes-models package), then what the batch relies on:
// an Indexed Job whose SHARE_COUNT equals its completions, a --shard built from
// JOB_COMPLETION_INDEX, and a shared volume that is ReadWriteMany.
//
// docs/scale/check.sh runs it (it installs the two packages into a temporary folder):
//   node check-kubernetes.mjs kubernetes-indexed-job.yaml
import { readFileSync } from "node:fs";
import yaml from "js-yaml";
import { Job } from "kubernetes-models/batch/v1";
import { PersistentVolumeClaim } from "kubernetes-models/v1";

const file = process.argv[2];
const documents = yaml.loadAll(readFileSync(file, "utf8"));
const kinds = { Job, PersistentVolumeClaim };
const problems = [];
for (const doc of documents) {
  const Model = kinds[doc.kind];
  if (!Model) {
    problems.push(`unexpected kind ${doc.kind}`);
    continue;
  }
  try {
    new Model(doc).validate();
  } catch (error) {
    problems.push(`${doc.kind} ${doc.metadata?.name}: ${error.message}`);
  }
}
const job = documents.find((d) => d.kind === "Job");
const claims = documents.filter((d) => d.kind === "PersistentVolumeClaim");
const container = job.spec.template.spec.containers[0];
const env = Object.fromEntries(container.env.map((e) => [e.name, e.value]));
const command = [...(container.command ?? []), ...(container.args ?? [])].join(" ");
if (job.spec.completionMode !== "Indexed") problems.push("the Job is not Indexed");
if (Number(env.SHARE_COUNT) !== job.spec.completions)
  problems.push(`SHARE_COUNT ${env.SHARE_COUNT} is not completions ${job.spec.completions}`);
if (!command.includes('--shard "$JOB_COMPLETION_INDEX/$SHARE_COUNT"'))
  problems.push("the command does not shard by JOB_COMPLETION_INDEX");
for (const volume of job.spec.template.spec.volumes) {
  const claim = claims.find((c) => c.metadata.name === volume.persistentVolumeClaim?.claimName);
  if (!claim) problems.push(`volume ${volume.name} names no claim of this file`);
  else if (!claim.spec.accessModes.includes("ReadWriteMany"))
    problems.push(`claim ${claim.metadata.name} is not ReadWriteMany`);
}
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(`${file}: ${documents.length} documents valid; Indexed Job of ${job.spec.completions} shares`);
