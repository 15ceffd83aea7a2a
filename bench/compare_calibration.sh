#!/usr/bin/env bash
# How often `tickprobe compare` calls an unchanged host worse, and whether
# it finds planted interference: GROUPS reports of `tickprobe --repeat RUNS`
# (RUNS back-to-back runs of DURATION seconds) on one CPU, each compared
# with the next (the hard case: neighbours in time share the host's
# state); then, against the
# unchanged group before it, a group beside each plant pinned to the CPU: a
# busy loop, a process that sleeps 20 µs at a time, and one that works 1 ms
# of every 100 ms. Prints the counts; it asserts nothing, as they depend on
# the machine and its load. Each plant is tried TRIALS times, once it has
# run past its start-up.
#   bench/compare_calibration.sh [BUILD_DIR] [CPU] [GROUPS] [DURATION_S] [RUNS] [TRIALS] [PLANTS]
set -euo pipefail
build=$(realpath "${1:-build}")
cpu=${2:-$(($(nproc) - 1))}
groups=${3:-20}
duration=${4:-3}
runs=${5:-3}
trials=${6:-1}
only=${7:-all}  # the plants to try: all, or the start of one's name ("busy", "20", "1 ms")
tickprobe=$build/probe/tickprobe
# shellcheck source=bench/plant_started.sh
source "$(dirname "$0")/plant_started.sh"
work=$(mktemp -d)
planted=()
cleanup() {
    for pid in "${planted[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

group() {  # group FILE: RUNS runs on the CPU, one report of them
    "$tickprobe" --cpu "$cpu" --duration "$duration" --repeat "$runs" --no-progress --quiet \
        --json "$1" >/dev/null || [ $? -eq 1 ]
}
judged() {  # judged OLD NEW: "worse" with the figures called worse, or "same"
    local status=0
    "$tickprobe" compare "$1" "$2" --min-runs "$runs" --json "$work/compare.json" \
        >/dev/null || status=$?
    ((status <= 1)) || { echo "compare ended with status $status" >&2; exit 2; }
    python3 - "$work/compare.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
def shown(f):
    old = next(v for k, v in f.items() if k.startswith("old_") and k != "old_runs")
    new = next(v for k, v in f.items() if k.startswith("new_") and k != "new_runs")
    return f"{f['figure']} ({old:.4g} → {new:.4g}, p {f['p']:.2g})"
worse = [shown(f) for c in doc["cpus"] for f in c["figures"] if f["judgement"] == "worse"]
print(("worse: " + ", ".join(worse)) if worse else "same")
PY
}

group "$work/g0.json"
called=0
for i in $(seq "$groups"); do
    group "$work/g$i.json"
    verdict=$(judged "$work/g$((i - 1)).json" "$work/g$i.json")
    [[ $verdict == worse* ]] && called=$((called + 1))
    echo "  unchanged group $i against the one before: $verdict"
    rm -f "$work/g$((i - 1)).json"
done
echo "unchanged groups called worse: $called of $groups ($runs runs a side of $duration s," \
     "CPU $cpu, load $(cut -d' ' -f1-3 /proc/loadavg))"

plant() {  # plant NAME COMMAND...: a quiet group against one beside COMMAND, TRIALS times
    local name=$1 found=0 verdict
    shift
    [[ $only == all || $name == "$only"* ]] || return 0
    for trial in $(seq "$trials"); do
        group "$work/quiet.json"
        taskset -c "$cpu" "$@" &
        planted+=("$!")
        started "${planted[-1]}"
        group "$work/loud.json"
        { kill "${planted[-1]}"; wait "${planted[-1]}"; } 2>/dev/null || true
        verdict=$(judged "$work/quiet.json" "$work/loud.json")
        [[ $verdict == worse* ]] && found=$((found + 1))
        echo "  planted $name, trial $trial: $verdict"
    done
    echo "planted $name: found $found of $trials"
}
plant "busy loop" python3 -c 'while True: pass'
plant "20 µs timer process" python3 -c 'import time
while True: time.sleep(0.00002)'
plant "1 ms of every 100 ms" python3 -c 'import time
while True:
    t = time.monotonic()
    while time.monotonic() - t < 0.001: pass
    time.sleep(0.099)'
