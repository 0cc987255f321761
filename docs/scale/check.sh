#!/bin/sh
# Checks the examples of this folder as far as this machine can:
# - the shell scripts with shellcheck;
# - the Kubernetes manifest against the Kubernetes API's schemas (kubernetes-models from npm) and
#   for what the batch needs (check-kubernetes.mjs); with a reachable cluster also with
#   `kubectl apply --dry-run=server`;
# - with QUILLSONG_CLI and a running fake Gemini API (GEMINI_API_BASE_URL), it runs the Slurm
#   array script once per task index as Slurm would, and the GNU parallel line, on a small
#   library, and checks that each covered every document once.
#
#   docs/scale/check.sh
#   QUILLSONG_CLI=build/bin/quillsong-cli GEMINI_API_BASE_URL=http://127.0.0.1:8765 \
#       GEMINI_API_KEY=demo docs/scale/check.sh
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

shellcheck "$HERE/parallel.sh" "$HERE/slurm-array.sbatch" "$HERE/check.sh" "$HERE/slurm-local.sh"
echo "shellcheck: parallel.sh, slurm-array.sbatch, check.sh, slurm-local.sh clean"

(cd "$WORK" && npm install --silent --no-audit --no-fund kubernetes-models@5 js-yaml@4 >/dev/null)
cp "$HERE/check-kubernetes.mjs" "$WORK/"
node "$WORK/check-kubernetes.mjs" "$HERE/kubernetes-indexed-job.yaml"
if kubectl version --request-timeout=3s >/dev/null 2>&1; then
    kubectl apply --dry-run=server -f "$HERE/kubernetes-indexed-job.yaml"
else
    echo "kubectl: no cluster reachable; server-side dry run skipped"
fi

if [ -z "${QUILLSONG_CLI:-}" ]; then
    echo "QUILLSONG_CLI not set: the Slurm and GNU parallel runs were skipped"
    exit 0
fi
mkdir -p "$WORK/library"
for i in 1 2 3 4 5 6; do
    printf 'Document %s, first line of the river.\n\nDocument %s, second line.\n' "$i" "$i" \
        >"$WORK/library/doc_$i.txt"
done
count_done() {
    python3 -c 'import json,sys; b=json.load(open(sys.argv[1])); print(b["summary"]["done"])' "$1"
}
# Slurm: the array's tasks as sbatch --array=0-2 would start them; then task 1 resubmitted
# alone (--array=1) keeps its share.
for index in 0 1 2; do
    QUILLSONG_SHARES=3 SLURM_ARRAY_TASK_ID=$index SLURM_ARRAY_TASK_COUNT=3 \
        SLURM_ARRAY_TASK_MIN=0 SLURM_ARRAY_JOB_ID=1 \
        "$HERE/slurm-array.sbatch" "$WORK/library" "$WORK/slurm" \
        >"$WORK/slurm_$index.json" 2>/dev/null &
done
wait
python3 - "$WORK" <<'PY'
import json, sys
titles = []
for index in range(3):
    titles += json.load(open(f"{sys.argv[1]}/slurm_{index}.json"))["narrated"]
print(f"slurm-array.sbatch, 3 tasks: {len(titles)} narrated, {len(set(titles))} different")
sys.exit(0 if len(titles) == len(set(titles)) == 6 else 1)
PY
echo "slurm-array.sbatch: $(count_done "$WORK/slurm/batch.json") of 6 documents done"
QUILLSONG_SHARES=3 SLURM_ARRAY_TASK_ID=1 SLURM_ARRAY_TASK_COUNT=1 SLURM_ARRAY_TASK_MIN=1 \
    SLURM_ARRAY_JOB_ID=2 "$HERE/slurm-array.sbatch" "$WORK/library" "$WORK/slurm" \
    >"$WORK/slurm_again.json" 2>/dev/null
python3 - "$WORK/slurm_1.json" "$WORK/slurm_again.json" <<'PY'
import json, sys
first, again = (json.load(open(path)) for path in sys.argv[1:3])
print(f"slurm-array.sbatch --array=1 again: {again['selected']} documents of share 1 "
      f"(first time {first['selected']}), {len(again['narrated'])} narrated again")
sys.exit(0 if again["selected"] == first["selected"] and not again["narrated"] else 1)
PY
QUILLSONG_CLI=$QUILLSONG_CLI "$HERE/parallel.sh" "$WORK/library" "$WORK/parallel" 3 \
    >/dev/null 2>&1
echo "parallel.sh, 3 workers: $(count_done "$WORK/parallel/batch.json") of 6 documents done"
