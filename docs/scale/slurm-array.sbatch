#!/bin/bash
# Narrates a library as a Slurm job array: one task per share, all writing into one output folder
# on the cluster's shared file system (NFS, Lustre, a mounted bucket).
#
#   QUILLSONG_SHARES=8 sbatch --array=0-7 --export=ALL docs/scale/slurm-array.sbatch \
#       /shared/library /shared/narrated
#
# The number of shares is fixed for the library (QUILLSONG_SHARES), not taken from the array that
# runs a task, so a task resubmitted alone keeps its share: after `scancel 1234_5`, run
# `sbatch --array=5 ...` with the same QUILLSONG_SHARES and task 5 narrates share 5 again, from
# where it stopped. The share is (task id - QUILLSONG_ARRAY_MIN) / QUILLSONG_ARRAY_STEP: for
# `--array=1-8` set QUILLSONG_ARRAY_MIN=1, for `--array=0-14:2` set QUILLSONG_ARRAY_STEP=2.
#
# A third argument `--worker` makes every task a worker instead: each takes whatever document is
# free and takes over documents whose task stopped renewing their lease (use it when tasks may
# start late or die; QUILLSONG_SHARES is not needed then).
#
# Slurm sends SIGTERM 60 s before the time limit (--signal) and on scancel or preemption; the
# script passes it on, and the batch stops its requests, records where each document stands,
# gives its lease back and exits 143. Exit codes: 0 done, 3 some finals need attention (set
# QUILLSONG_ATTENTION_EXIT=0 to count them as done), 75 documents remain that another task holds
# (run the task again later, e.g. `scontrol requeue`), 1 a document failed, 2 usage error.
#SBATCH --job-name=quillsong-batch
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=24:00:00
#SBATCH --output=quillsong-batch-%A_%a.log
#SBATCH --open-mode=append
#SBATCH --signal=B:TERM@60
#SBATCH --requeue
set -euo pipefail

usage="usage: QUILLSONG_SHARES=N sbatch --array=... slurm-array.sbatch PLAN OUTPUT_FOLDER [--worker]"
PLAN=${1:?$usage}
OUT=${2:?$usage}
MODE=${3:-shard}
CLI=${QUILLSONG_CLI:-quillsong-cli}
TASK=${SLURM_ARRAY_TASK_ID:?run as a job array (sbatch --array=...)}
NAME="slurm-${SLURM_ARRAY_JOB_ID:-0}-$TASK-${SLURM_RESTART_COUNT:-0}"

if [[ "$MODE" == --worker ]]; then
    share=(--worker)
    COUNT=${SLURM_ARRAY_TASK_COUNT:-1}
else
    COUNT=${QUILLSONG_SHARES:?set QUILLSONG_SHARES to the number of shares of the library}
    MIN=${QUILLSONG_ARRAY_MIN:-0}
    STEP=${QUILLSONG_ARRAY_STEP:-1}
    if (((TASK - MIN) % STEP != 0)); then
        echo "slurm-array.sbatch: task $TASK is not on the array's step $STEP from $MIN" >&2
        exit 2
    fi
    INDEX=$(((TASK - MIN) / STEP))
    if ((INDEX < 0 || INDEX >= COUNT)); then
        echo "slurm-array.sbatch: task $TASK gives share $INDEX, outside 0..$((COUNT - 1))" >&2
        exit 2
    fi
    share=(--shard "$INDEX/$COUNT")
fi

# Each task gets its part of the project's per-minute quota, never 0 (0 would mean no cap).
if [[ -n "${PROJECT_RPM:-}" ]]; then
    if ((PROJECT_RPM < COUNT)); then
        echo "slurm-array.sbatch: PROJECT_RPM=$PROJECT_RPM cannot be shared by $COUNT tasks;" \
            "each gets 1 request per minute" >&2
    fi
    SYNTH_MAX_RPM=$((PROJECT_RPM / COUNT))
    SYNTH_MAX_RPM=$((SYNTH_MAX_RPM < 1 ? 1 : SYNTH_MAX_RPM))
    export SYNTH_MAX_RPM
fi

echo "slurm-array.sbatch: task $TASK ($NAME) ${share[*]} started $(date -u +%FT%TZ)" >&2
# GEMINI_API_KEY comes from the job's environment (sbatch --export, or a protected env file);
# it is never written into this script or its log. The batch runs as a child so the signal Slurm
# sends to this shell is passed on to it.
"$CLI" batch "$PLAN" --output-dir "$OUT" "${share[@]}" --worker-name "$NAME" \
    --attention-exit "${QUILLSONG_ATTENTION_EXIT:-3}" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
status=0
wait "$child" || status=$?
# A trapped signal ends the first wait early; wait again for the batch to finish stopping.
if kill -0 "$child" 2>/dev/null; then
    wait "$child" || status=$?
fi
echo "slurm-array.sbatch: task $TASK ended with $status $(date -u +%FT%TZ)" >&2
exit "$status"
