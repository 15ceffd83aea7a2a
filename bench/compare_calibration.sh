#!/usr/bin/env bash
# How often `tickprobe compare` calls an unchanged host worse, and whether
# it calls planted interference worse: PAIRS back-to-back pairs of runs of
# DURATION seconds on one CPU, each pair compared; then, for each kind of
# interference, a quiet run against one beside it (a busy loop pinned to
# the CPU, a process on it that sleeps 20 µs at a time, and, with --irq, a
# device interrupt moved onto it and moved back after). Prints the counts;
# it asserts nothing, as they depend on the machine.
#   bench/compare_calibration.sh [--irq] [BUILD_DIR] [CPU] [PAIRS] [DURATION_S]
set -euo pipefail
irq=false
if [[ ${1:-} == --irq ]]; then irq=true; shift; fi
build=$(realpath "${1:-build}")
cpu=${2:-$(($(nproc) - 1))}
pairs=${3:-20}
duration=${4:-3}
tickprobe=$build/probe/tickprobe
work=$(mktemp -d)
planted=()
cleanup() {
    for pid in "${planted[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

measure() {  # measure FILE: one run on the CPU into FILE
    "$tickprobe" --cpu "$cpu" --duration "$duration" --no-progress --quiet --json "$1" \
        >/dev/null || [ $? -eq 1 ]
}
judged() {  # judged OLD NEW: "worse" or "same", and the figures called worse
    local status=0
    "$tickprobe" compare "$1" "$2" --json "$work/compare.json" >/dev/null || status=$?
    ((status <= 1)) || { echo "compare failed with status $status" >&2; exit 2; }
    python3 - "$work/compare.json" <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1]))
def shown(f):
    old = next(v for k, v in f.items() if k.startswith("old_"))
    new = next(v for k, v in f.items() if k.startswith("new_"))
    return f"{f['figure']} ({old:.4g} → {new:.4g})"
worse = [shown(f) for c in doc["cpus"] for f in c["figures"] if f["judgement"] == "worse"]
print(("worse: " + ", ".join(worse)) if worse else "same")
EOF
}

called=0
for i in $(seq "$pairs"); do
    measure "$work/a.json"
    measure "$work/b.json"
    verdict=$(judged "$work/a.json" "$work/b.json")
    [[ $verdict == worse* ]] && called=$((called + 1))
    echo "  unchanged pair $i: $verdict"
done
echo "unchanged pairs called worse: $called of $pairs (CPU $cpu, $duration s runs)"

plant() {  # plant NAME COMMAND...: a quiet run against one beside COMMAND
    local name=$1
    shift
    measure "$work/quiet.json"
    taskset -c "$cpu" "$@" &
    planted+=("$!")
    sleep 0.3
    measure "$work/loud.json"
    kill "${planted[-1]}"
    wait "${planted[-1]}" 2>/dev/null || true
    echo "planted $name: $(judged "$work/quiet.json" "$work/loud.json")"
}
plant "busy loop" sh -c 'while :; do :; done'
plant "20 µs timer process" python3 -c 'import time
while True: time.sleep(0.00002)'

if $irq; then
    # The device interrupt that fires most, where its affinity can be written.
    moved=""
    while read -r number count; do
        file=/proc/irq/$number/smp_affinity_list
        [[ -w $file ]] || continue
        old=$(cat "$file")
        if echo "$cpu" >"$file" 2>/dev/null; then moved=$number; break; fi
    done < <(awk 'NR > 1 && $1 ~ /^[0-9]+:$/ { n = 0; for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) n += $i;
                 sub(":", "", $1); print $1, n }' /proc/interrupts | sort -k2 -nr)
    if [[ -n $moved ]]; then
        echo "$old" >"/proc/irq/$moved/smp_affinity_list"
        measure "$work/quiet.json"
        echo "$cpu" >"/proc/irq/$moved/smp_affinity_list"
        measure "$work/loud.json"
        echo "$old" >"/proc/irq/$moved/smp_affinity_list"
        echo "planted irq $moved moved onto CPU $cpu: $(judged "$work/quiet.json" "$work/loud.json")"
    else
        echo "planted irq: no device interrupt could be moved here"
    fi
fi
