#!/usr/bin/env bash
# How far a counted run's causes (--no-trace) stand from a traced run's,
# beside each of eight plants pinned to one CPU: none, a busy loop, a
# process that sleeps 20 µs at a time, one that works 1 ms of every 100 ms,
# a task woken every 20 µs from another CPU, a TLB-shootdown loop, a UDP
# sender, and function-call IPIs. For each plant, TRIALS pairs of runs
# (traced, then counted); each counted share of a counter (its `phase_ns`
# set) or of a pause is set beside the traced share of causes of its kind
# in the same table, plainly (and, for the record, with the uncovered time
# inside the gaps they own).
# The counting rule is also applied to the traced run's own counters, which
# saw the same gaps, free of the two runs' differences. Each traced run
# beside a plant is also held to the plant's own difference: the time it
# adds to the gaps, against what the table gives it. Prints each pair and
# whether every counted share was within the traced one plus 10 points; it asserts nothing, as the figures depend on the
# machine and its load. Needs root (tracing, and the perf event of the IPI
# plant).
#   bench/counted_calibration.sh [BUILD_DIR] [CPU] [TRIALS] [DURATION_S] [PLANTS]
set -euo pipefail
build=$(realpath "${1:-build}")
cpu=${2:-$(($(nproc) - 1))}
trials=${3:-3}
duration=${4:-3}
only=${5:-all}  # the plants to try: all, or the start of one's name
other=$((cpu == 0 ? 1 : cpu - 1))  # the plants' helpers run here
tickprobe=$build/probe/tickprobe
# shellcheck source=bench/plant_started.sh
source "$(dirname "$0")/plant_started.sh"
work=$(mktemp -d)
planted=()
cleanup() {
    for pid in "${planted[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

run() {  # run FILE [--no-trace]: one run on the CPU, its report in FILE
    "$tickprobe" --cpu "$cpu" --duration "$duration" --no-progress --quiet --json "$1" "${@:2}" \
        >/dev/null || [ $? -eq 1 ]
}
judged() {  # judged TRACED COUNTED: each counted share beside the traced one
    python3 - "$1" "$2" <<'PY'
import json, sys
traced, counted = (json.load(open(f))["cpus"][0]["causes"] for f in sys.argv[1:3])
if traced["method"] != "traced":
    sys.exit(print("skipped: the run was not traced (" + traced["not_traced"] + ")"))
def kind_share(t, kind, key=None, owned=True):
    """The traced share of causes of `kind` in table `t`, with the uncovered time they own."""
    lost = max(t["lost_ns"], 1)
    return sum(x["share"] + (x["owned_uncovered_ns"] / lost if owned else 0)
               for x in t["causes"] if x["kind"] == kind and (key is None or x["key"] == key))
worst = ""
ok = True
for t, c in zip(traced["gaps"], counted["gaps"]):
    for x in c["causes"]:
        if x["share"] is None or (x["phase_ns"] is None and x["key"] != "pause"):
            continue
        if x["kind"] == "outside":
            bound = alone = t["outside_share"]["high"]
        else:
            key = "pause" if x["key"] == "pause" else None
            bound = kind_share(t, x["kind"], key)
            alone = kind_share(t, x["kind"], key, owned=False)
        # Held the plain way: the traced share of the kind alone.
        fits = x["share"] <= alone + 0.10
        ok = ok and fits
        worst += f" ≥{t['threshold_ns'] // 1000} µs {x['name']} {100 * x['share']:.1f}% against " \
                 f"{100 * alone:.1f}% ({100 * bound:.1f}% with the uncovered time it owns)" \
                 f"{'' if fits else ' (above)'};"
# The counting rule on the traced run's own counters, which saw the same
# gaps: the run-queue wait's time in the gaps of 1 µs or more, and in the
# longer ones its share of them or what the shorter gaps cannot hold, one
# switch each, beside the tasks' traced shares; none where its waits
# average under 100 µs a switch, which may be mostly the switches' cost.
gaps = json.load(open(sys.argv[1]))["cpus"][0]["gaps"]
all_gaps, longer = traced["gaps"]
switches = gaps["interference"]["involuntary_switches"]
phase_wait = gaps["interference"]["run_queue_wait_ns"] or 0
short = switches == 0 or phase_wait // switches < 100000
wait = 0 if short else min(phase_wait, all_gaps["lost_ns"])
short_ns = all_gaps["lost_ns"] - longer["lost_ns"]
short_gaps = all_gaps["gaps"] - longer["gaps"]
fits = min(short_ns, min(gaps["interference"]["involuntary_switches"], short_gaps) * 10000)
in_long = max(wait * longer["lost_ns"] / max(all_gaps["lost_ns"], 1), wait - fits)
same = " ".join(
    f"≥{t['threshold_ns'] // 1000} µs {100 * min(ns, t['lost_ns']) / max(t['lost_ns'], 1):.1f}% "
    f"against {100 * kind_share(t, 'task'):.1f}%;"
    for t, ns in ((all_gaps, wait), (longer, in_long)))
print(("within" if ok else "ABOVE") + ":" + (worst or " no counted share") +
      " the same rule on the traced run's counters: " +
      (f"no share, {phase_wait / max(switches, 1) / 1000:.1f} µs a switch" if short else same))
PY
}
# The plant's own difference, traced: the time lost in gaps of 10 µs or
# more with it, less the mean without it (the "no plant" runs), as a share
# of the time lost with it, beside the rows the table gives the plant (its
# tasks, and the interrupts it brings, each with the uncovered time it owns).
declare -A plant_rows=(
    ["busy loop"]="python3*" ["20 µs timer process"]="python3* LOC hrtimer?hrtimer_wakeup"
    ["1 ms of every 100 ms"]="python3*" ["wake-up storm"]="python3* RES"
    ["TLB storm"]="python3* TLB RES LOC hrtimer?hrtimer_wakeup"
    ["UDP flood"]="python3* softirq?NET_RX"
)
differed() {  # differed TRACED ROWS: the plant's difference beside the table's rows for it
    python3 - "$1" "$work/baseline" "$2" <<'PY'
import fnmatch, json, statistics, sys
causes = json.load(open(sys.argv[1]))["cpus"][0]["causes"]
if causes["method"] != "traced":
    sys.exit(print("skipped: the run was not traced"))
t = causes["gaps"][1]
base = statistics.mean(int(x) for x in open(sys.argv[2]).read().split())
lost = max(t["lost_ns"], 1)
difference = max(0.0, (lost - base) / lost)
given = sum((x["share"] or 0) + (x["owned_uncovered_ns"] or 0) / lost for x in t["causes"]
            if any(fnmatch.fnmatch(x["key"], p) for p in sys.argv[3].split()))
print(("within" if abs(given - difference) <= 0.15 else "APART") +
      f": difference {100 * difference:.1f}% ({lost / 1e6:.1f} ms lost against {base / 1e6:.1f} ms),"
      f" the table's rows for it {100 * given:.1f}%")
PY
}
within=0
pairs=0
near=0
differences=0
plant() {  # plant NAME [COMMAND...]: TRIALS pairs of runs beside COMMAND (none without)
    local name=$1 verdict
    shift
    [[ $only == all || $name == "$only"* ]] || return 0
    for trial in $(seq "$trials"); do
        if (($# > 0)); then
            "$@" &
            planted+=("$!")
            started "${planted[-1]}"
        fi
        run "$work/traced.json"
        run "$work/counted.json" --no-trace
        if (($# > 0)); then
            { pkill -P "${planted[-1]}"; kill "${planted[-1]}"; wait "${planted[-1]}"; } \
                2>/dev/null || true
        fi
        verdict=$(judged "$work/traced.json" "$work/counted.json")
        [[ $verdict == within* ]] && within=$((within + 1))
        pairs=$((pairs + 1))
        echo "  $name, trial $trial: $verdict"
        if [[ $name == "no plant" ]]; then
            python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["cpus"][0]["causes"]["gaps"][1]["lost_ns"])' \
                "$work/traced.json" >>"$work/baseline"
        elif [[ -n ${plant_rows[$name]:-} && -s $work/baseline ]]; then
            verdict=$(differed "$work/traced.json" "${plant_rows[$name]}")
            [[ $verdict == within* ]] && near=$((near + 1))
            differences=$((differences + 1))
            echo "    the plant's difference, traced: $verdict"
        fi
    done
}
on() { taskset -c "$cpu" "$@"; }
plant "no plant"
plant "busy loop" on python3 -c 'while True: pass'
plant "20 µs timer process" on python3 -c 'import time
while True: time.sleep(0.00002)'
plant "1 ms of every 100 ms" on python3 -c 'import time
while True:
    t = time.monotonic()
    while time.monotonic() - t < 0.001: pass
    time.sleep(0.099)'
plant "wake-up storm" python3 -c 'import os, sys, time
a, b = int(sys.argv[1]), int(sys.argv[2])
r, w = os.pipe()
if os.fork() == 0:
    os.sched_setaffinity(0, {a})
    while True: os.read(r, 4096)
os.sched_setaffinity(0, {b})
while True:
    os.write(w, b"x")
    t = time.perf_counter()
    while time.perf_counter() - t < 20e-6: pass' "$cpu" "$other"
plant "TLB storm" python3 -c 'import mmap, os, sys, threading, time
a, b = int(sys.argv[1]), int(sys.argv[2])
def sleeper():
    os.sched_setaffinity(0, {a})
    while True: time.sleep(0.00002)
threading.Thread(target=sleeper, daemon=True).start()
os.sched_setaffinity(0, {b})
while True:
    m = mmap.mmap(-1, 4096 * 16)
    m[0] = 1
    m.close()' "$cpu" "$other"
plant "UDP flood" python3 -c 'import os, socket, sys, time
a, b = int(sys.argv[1]), int(sys.argv[2])
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", 0))
if os.fork() == 0:
    os.sched_setaffinity(0, {b})
    while True: rx.recv(65536)
os.sched_setaffinity(0, {a})
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    for _ in range(10): tx.sendto(b"x" * 1200, rx.getsockname())
    time.sleep(0.00005)' "$cpu" "$other"
plant "IPI storm" python3 -c 'import ctypes, fcntl, os, struct, sys
a, b = int(sys.argv[1]), int(sys.argv[2])
os.sched_setaffinity(0, {b})
attr = ctypes.create_string_buffer(struct.pack("IIQ", 1, 128, 0) + bytes(112), 128)
fd = ctypes.CDLL(None).syscall(298, attr, -1, a, -1, 0)  # perf_event_open, CPU-wide on A
if fd < 0: sys.exit("perf_event_open failed")
while True:
    fcntl.ioctl(fd, 0x2400)  # PERF_EVENT_IOC_ENABLE: a function call on A
    fcntl.ioctl(fd, 0x2401)' "$cpu" "$other"
echo "counted within traced + 10 points: $within of $pairs pairs; the plant's difference within" \
     "15 points of its rows: $near of $differences ($duration s runs, CPU $cpu," \
     "load $(cut -d' ' -f1-3 /proc/loadavg))"
