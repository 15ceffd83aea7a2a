#!/usr/bin/env bash
# The size on disk and the peak resident memory of test_kestrel and
# boundprobe, each the least of RUNS runs, in the programs' own working
# directory, as /usr/bin/time reports it.
#   bench/program_footprint.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for program in suite/test_kestrel physics/boundprobe; do
    least=
    for _ in $(seq "$runs"); do
        /usr/bin/time -f %M -o rss "$build/$program" >/dev/null || true
        kib=$(tail -n 1 rss)
        if [ -z "$least" ] || [ "$kib" -lt "$least" ]; then least=$kib; fi
        rm -f kestrel_test_report_*.json
    done
    printf '%-12s %8d bytes  peak RSS %d KiB\n' "$(basename "$program")" \
        "$(stat -c %s "$build/$program")" "$least"
done
