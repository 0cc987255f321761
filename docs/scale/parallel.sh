#!/bin/sh
# Narrates a library on one machine with GNU parallel: N processes, each a --worker on one shared
# output folder (or, with SHARE=shard, each its own --shard I/N).
#
#   docs/scale/parallel.sh LIBRARY_FOLDER OUTPUT_FOLDER [N]
#
# The line itself, for copying:
#   seq 0 $((N - 1)) | parallel -j "$N" --line-buffer \
#       quillsong-cli batch "$PLAN" --output-dir "$OUT" --worker --worker-name "w{}"
set -eu
PLAN=$1
OUT=$2
N=${3:-3}
CLI=${QUILLSONG_CLI:-quillsong-cli}
# The project's quota is shared: each of the N processes gets its part (see README, "Narrating a
# library"). SYNTH_MAX_RPM is read by every process on its own.
if [ -n "${PROJECT_RPM:-}" ]; then
    SYNTH_MAX_RPM=$((PROJECT_RPM / N))
    export SYNTH_MAX_RPM
fi
if [ "${SHARE:-worker}" = shard ]; then
    seq 0 $((N - 1)) | parallel -j "$N" --line-buffer \
        "$CLI" batch "$PLAN" --output-dir "$OUT" --shard "{}/$N"
else
    seq 0 $((N - 1)) | parallel -j "$N" --line-buffer \
        "$CLI" batch "$PLAN" --output-dir "$OUT" --worker --worker-name "w{}"
fi
