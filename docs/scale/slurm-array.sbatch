#!/bin/bash
# Narrates a library as a Slurm job array: one task per share, all writing into one output folder
# on the cluster's shared file system (NFS, Lustre, a mounted bucket).
#
#   sbatch --array=0-7 docs/scale/slurm-array.sbatch /shared/library /shared/narrated
#
# Each task narrates the documents of its share (--shard I/N, I = SLURM_ARRAY_TASK_ID, N = the
# array's size). A task that is cancelled, preempted or killed can simply be run again
# (sbatch --array=I ...): its documents resume where they stopped. Use --worker instead of
# --shard when tasks may start late or die: then every task takes whatever is left, and takes
# over documents whose task stopped renewing their lease.
#SBATCH --job-name=quillsong-batch
#SBATCH --cpus-per-task=1
#SBATCH --mem=1G
#SBATCH --time=24:00:00
#SBATCH --output=quillsong-batch-%A_%a.log
#SBATCH --requeue
set -euo pipefail

PLAN=${1:?usage: sbatch --array=0-N-1 slurm-array.sbatch PLAN OUTPUT_FOLDER}
OUT=${2:?usage: sbatch --array=0-N-1 slurm-array.sbatch PLAN OUTPUT_FOLDER}
CLI=${QUILLSONG_CLI:-quillsong-cli}
INDEX=${SLURM_ARRAY_TASK_ID:?run as a job array (sbatch --array=...)}
COUNT=${SLURM_ARRAY_TASK_COUNT:?run as a job array (sbatch --array=...)}
# The array's first index need not be 0 (--array=1-8): shares count from the minimum.
INDEX=$((INDEX - ${SLURM_ARRAY_TASK_MIN:-0}))

# Each task gets its part of the project's per-minute quota.
if [[ -n "${PROJECT_RPM:-}" ]]; then
    export SYNTH_MAX_RPM=$((PROJECT_RPM / COUNT))
fi
# GEMINI_API_KEY comes from the job's environment (sbatch --export, or a protected env file);
# it is never written into this script or its log.
exec "$CLI" batch "$PLAN" --output-dir "$OUT" --shard "$INDEX/$COUNT" \
    --worker-name "slurm-${SLURM_ARRAY_JOB_ID:-0}-$INDEX"
