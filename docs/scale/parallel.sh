#!/bin/sh
# Narrates a library on one machine with GNU parallel: N processes, each a --worker on one shared
# output folder (or, with SHARE=shard, each its own --shard I/N). Each line of output is tagged
# with the worker that wrote it.
#
#   docs/scale/parallel.sh LIBRARY_FOLDER OUTPUT_FOLDER [N]
#
# The line itself, for copying:
#   seq 0 $((N - 1)) | parallel -j "$N" --line-buffer --tagstring 'w{}' \
#       quillsong-cli batch "$PLAN" --output-dir "$OUT" --worker --worker-name "w{}"
#
# Ctrl-C or a SIGTERM to parallel stops every worker cleanly (each gives its document back).
# Exit status: parallel's, i.e. how many workers did not end with 0 (see the batch's exit codes).
set -eu
PLAN=$1
OUT=$2
N=${3:-3}
CLI=${QUILLSONG_CLI:-quillsong-cli}
# The project's quota is shared: each of the N processes gets its part (see README, "Narrating a
# library"), never 0 (which would mean no cap at all).
if [ -n "${PROJECT_RPM:-}" ]; then
    if [ "$PROJECT_RPM" -lt "$N" ]; then
        echo "parallel.sh: PROJECT_RPM=$PROJECT_RPM cannot be shared by $N workers; each gets 1" >&2
    fi
    SYNTH_MAX_RPM=$((PROJECT_RPM / N))
    if [ "$SYNTH_MAX_RPM" -lt 1 ]; then
        SYNTH_MAX_RPM=1
    fi
    export SYNTH_MAX_RPM
fi
# --termseq: what parallel sends its workers when it is stopped; the batch stops cleanly on the
# first TERM.
if [ "${SHARE:-worker}" = shard ]; then
    seq 0 $((N - 1)) | parallel -j "$N" --line-buffer --tagstring 'w{}' \
        --termseq TERM,60000,KILL,25 \
        "$CLI" batch "$PLAN" --output-dir "$OUT" --shard "{}/$N" --worker-name "w{}"
else
    seq 0 $((N - 1)) | parallel -j "$N" --line-buffer --tagstring 'w{}' \
        --termseq TERM,60000,KILL,25 \
        "$CLI" batch "$PLAN" --output-dir "$OUT" --worker --worker-name "w{}"
fi
