#!/usr/bin/env bash
# The memory locked (the most VmLck seen) by `tickprobe --rt` and by
# `cyclictest -m -S -p 90`, each measuring every allowed CPU for DURATION
# seconds, and their ratio; the goal is tickprobe at most half of
# cyclictest's. Needs root, and cyclictest (Debian's rt-tests).
#   bench/locked_beside_cyclictest.sh [BUILD_DIR] [DURATION_S]
set -euo pipefail
build=$(realpath "${1:-build}")
duration=${2:-5}
command -v cyclictest >/dev/null || { echo "cyclictest is missing: apt-get install rt-tests" >&2; exit 2; }

most_locked() {  # most_locked COMMAND...: runs it, prints the most VmLck seen, in KiB
    "$@" >/dev/null 2>&1 &
    local pid=$! most=0 kib
    while kill -0 "$pid" 2>/dev/null; do
        kib=$(awk '/^VmLck:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
        if [ -n "$kib" ] && [ "$kib" -gt "$most" ]; then most=$kib; fi
        sleep 0.01
    done
    wait "$pid" || true
    echo "$most"
}

tickprobe=$(most_locked "$build/probe/tickprobe" --rt --cpus all --duration "$duration" \
    --quiet --no-progress)
cyclictest=$(most_locked cyclictest -m -S -p 90 -D "$duration" -q)
echo "locked: tickprobe --rt --cpus all $((tickprobe / 1024)) MiB," \
     "cyclictest -m -S -p 90 $((cyclictest / 1024)) MiB" \
     "(ratio $(awk -v a="$tickprobe" -v b="$cyclictest" 'BEGIN {printf "%.2f", b ? a / b : 0}'))"
