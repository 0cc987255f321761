#!/bin/bash
# Runs the Slurm array example on a real Slurm on this one machine, with faults, and checks that
# every document was narrated once:
#   1. installs Debian's Slurm and munge when missing, starts munged, one slurmctld and three
#      slurmd (nodes n1, n2, n3 on 127.0.0.1) from a private configuration in a temporary folder,
#      and the fake Gemini API (1 s per answer);
#   2. submits docs/scale/slurm-array.sbatch as an array of 3 tasks over 12 documents;
#   3. cancels task 1 in the middle of a document (scancel) and, once it has stopped, resubmits
#      it by its index (sbatch --array=1);
#   4. requeues task 2 while it runs (scontrol requeue);
#   5. sets the node of the resubmitted task down while it runs (scontrol update state=down),
#      and back up;
#   6. waits for the queue to empty and prints, from the batch folder: documents done, speech
#      requests against chunks, documents narrated more than once, documents lost.
# Exit status 0 when every document is done and none was lost.
#
#   docs/scale/slurm-local.sh build/bin          # as root; a few minutes; not run in CI
#
# It leaves the machine's own Slurm configuration alone (SLURM_CONF points into the temporary
# folder) and stops what it started.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:?usage: slurm-local.sh BUILD_BIN_DIR}" && pwd)
WORK=$(mktemp -d /tmp/quillsong-slurm.XXXXXX)
chmod 755 "$WORK"
export SLURM_CONF=$WORK/slurm.conf
pids=()
cleanup() {
    scancel --quiet --user=root 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "slurm-local.sh: logs and the batch folder are in $WORK"
}
trap cleanup EXIT

if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq slurm-wlm munge >/dev/null
fi
mkdir -p /run/munge "$WORK"/{state,spool,log}
chown munge:munge /run/munge
if ! munge -n >/dev/null 2>&1; then
    munged --force
fi

cat >"$SLURM_CONF" <<CONF
ClusterName=quillsong
SlurmctldHost=localhost
SlurmctldPort=16817
SlurmdPort=16818
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$WORK/state
SlurmdSpoolDir=$WORK/spool/%n
SlurmctldPidFile=$WORK/slurmctld.pid
SlurmdPidFile=$WORK/slurmd-%n.pid
SlurmctldLogFile=$WORK/log/slurmctld.log
SlurmdLogFile=$WORK/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
ReturnToService=2
KillWait=30
NodeName=n[1-3] NodeHostname=localhost NodeAddr=127.0.0.1 Port=17001-17003 CPUs=1 RealMemory=2048 State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -D >"$WORK/log/slurmctld.out" 2>&1 &
pids+=($!)
sleep 2
for n in 1 2 3; do
    slurmd -D -N "n$n" >"$WORK/log/slurmd-n$n.out" 2>&1 &
    pids+=($!)
done
for _ in $(seq 1 30); do
    [ "$(sinfo -h -o %D -t idle 2>/dev/null || echo 0)" = 3 ] && break
    sleep 1
done
sinfo

"$BIN/quillsong-fake-gemini" --port 18765 --latency 1 >"$WORK/log/fake.out" 2>&1 &
pids+=($!)
sleep 1
mkdir -p "$WORK/library" "$WORK/home"
for i in $(seq -w 1 12); do
    : >"$WORK/library/doc_$i.txt"
    for p in 1 2 3 4 5 6 7 8; do
        printf 'Document %s, paragraph %s: a line about the river, and one more.\n\n' "$i" "$p" \
            >>"$WORK/library/doc_$i.txt"
    done
done
export QUILLSONG_CLI=$BIN/quillsong-cli GEMINI_API_BASE_URL=http://127.0.0.1:18765 \
    GEMINI_API_KEY=slurm-local HOME=$WORK/home CHUNK_BASE_MAX=100 CHUNK_MIN=30 CHUNK_MAX=140 \
    QUILLSONG_SHARES=3
OUT=$WORK/narrated
cd "$WORK"
submit() {
    sbatch --parsable --export=ALL "$@" "$HERE/slurm-array.sbatch" "$WORK/library" "$OUT"
}
# The state of a task ("RUNNING", "PENDING", ... or "" once it has left the queue).
task_state() { squeue -h -j "$1" -o %T 2>/dev/null | head -1; }
# Waits until the task runs and its worker is in the middle of a document.
wait_mid_document() {
    local task=$1 name=$2
    for _ in $(seq 1 120); do
        if [ "$(task_state "$task")" = RUNNING ] &&
            grep -l "\"worker\": \"$name" "$OUT"/documents/*.json 2>/dev/null |
            xargs -r grep -l '"state": "running"' | grep -q .; then
            return 0
        fi
        sleep 0.5
    done
    echo "slurm-local.sh: task $task never got going" >&2
    return 1
}
wait_gone() {
    for _ in $(seq 1 240); do
        [ -z "$(task_state "$1")" ] && return 0
        sleep 0.5
    done
    return 1
}

job=$(submit --array=0-2)
echo "submitted array $job (tasks 0-2)"
wait_mid_document "${job}_1" "slurm-$job-1-"
scancel "${job}_1"
wait_gone "${job}_1"
echo "scancel ${job}_1 mid-document: $(grep -h 'ended with' "$WORK"/quillsong-batch-"${job}"_1.log)"
again=$(submit --array=1)
echo "resubmitted task 1 by its index: array $again"
wait_mid_document "${job}_2" "slurm-$job-2-"
scontrol requeue "${job}_2"
echo "scontrol requeue ${job}_2"
wait_mid_document "${again}_1" "slurm-$again-1-"
node=$(squeue -h -j "${again}_1" -o %N)
scontrol update NodeName="$node" State=DOWN Reason=slurm-local-test
echo "node $node set down under ${again}_1"
sleep 3
# ReturnToService=2 may have brought it back already, when its slurmd answered.
scontrol update NodeName="$node" State=RESUME 2>/dev/null || true
echo "node $node: $(sinfo -h -n "$node" -o %T)"
for _ in $(seq 1 600); do
    [ -z "$(squeue -h 2>/dev/null)" ] && break
    sleep 1
done
echo "queue empty"
# A task that ended with 75 (documents held by a stopping task) or was cut short is simply run
# again, as an engine's retry would.
"$QUILLSONG_CLI" batch "$WORK/library" --output-dir "$OUT" --shard 0/1 >/dev/null 2>"$WORK/log/final.err" || true
"$QUILLSONG_CLI" batch --status --output-dir "$OUT" >"$WORK/status.json"
python3 - "$OUT" "$WORK/status.json" <<'PY'
import glob, json, os, sys
out, status = sys.argv[1], json.load(open(sys.argv[2]))
docs = [json.load(open(p)) for p in glob.glob(os.path.join(out, "documents", "*.json"))]
done = sum(d["state"] in ("done", "needs_attention") for d in docs)
chunks = sum(d["chunks_total"] for d in docs)
requests = sum(d["speech_requests"] for d in docs)
finals = [os.path.join(out, d["run_id"], d["output_name"]) for d in docs]
twice = sum(d["attempts"] > 1 for d in docs)
lost = sum(not os.path.isfile(f) for f in finals)
print(f"documents done {done} of {len(docs)}; speech requests {requests} for {chunks} chunks "
      f"({requests - chunks} asked again: in flight when a task was stopped); documents "
      f"started more than once {twice} (each resumed from its run, one final each); lost {lost}")
sys.exit(0 if done == len(docs) == 12 and lost == 0 else 1)
PY
for log in "$WORK"/quillsong-batch-*.log; do
    echo "== $(basename "$log")"
    grep -h 'slurm-array.sbatch' "$log"
done
