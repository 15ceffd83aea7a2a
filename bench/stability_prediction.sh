#!/usr/bin/env bash
# Holds tickprobe's stability share, a prediction of the chance that
# test_kestrel's 10000-call stability check passes on a CPU, to real runs
# of test_kestrel: one tickprobe run on the CPU, then RUNS test_kestrel runs
# pinned to it and RUNS left where the scheduler puts them. Prints the
# predicted share with its interval, and each count of passes with its 95%
# Wilson interval, which shows how far 20 runs can tell them apart.
#   bench/stability_prediction.sh [BUILD_DIR] [CPU] [RUNS] [DURATION_S]
set -euo pipefail
build=$(realpath "${1:-build}")
cpu=${2:-$(($(nproc) - 1))}
runs=${3:-20}
duration=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/probe/tickprobe" --cpu "$cpu" --duration "$duration" --no-trace --no-progress \
    --json run.json >/dev/null || [ $? -eq 1 ]
python3 - run.json "$cpu" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))["cpus"][0]["gaps"]["stability"]
print(f"CPU {sys.argv[2]}: predicted {s['share']:.2f} [{s['low']:.2f}, {s['high']:.2f}]")
EOF

for mode in pinned unpinned; do
    passed=0
    for _ in $(seq "$runs"); do
        rm -f kestrel_test_report_*.json
        if [ "$mode" = pinned ]; then
            taskset -c "$cpu" "$build/suite/test_kestrel" >/dev/null || true
        else
            "$build/suite/test_kestrel" >/dev/null || true
        fi
        report=$(ls kestrel_test_report_*.json)
        if python3 - "$report" <<'EOF'
import json, sys
categories = json.load(open(sys.argv[1]))["test_categories"]
failures = [c["failures"] for c in categories if c["category"] == "integration_tests"][0]
sys.exit(0 if "stability" not in failures else 1)
EOF
        then passed=$((passed + 1)); fi
    done
    python3 - "$mode" "$passed" "$runs" <<'EOF'
import math, sys
mode, k, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
p, z = k / n, 1.96
centre = (p + z * z / (2 * n)) / (1 + z * z / n)
half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
print(f"  test_kestrel {mode}: {k}/{n} passed, {p:.2f} [{centre - half:.2f}, {centre + half:.2f}]")
EOF
done
