#!/usr/bin/env python3
"""How `tickprobe compare` sees on many CPUs, on sides made from real runs.

Measures RUNS real runs of `tickprobe --cpus CPUS` on this machine, and from
their wake-up figures the noise between runs: the spread of each CPU's log
value from run to run (the part every CPU shares, and each CPU's own). It
then makes sides of 9 and 256 CPUs from the first run's report, each CPU's
wake-up p50, p99 and max scaled by a factor and that noise, and counts how
often compare calls them worse:
  2x on every CPU, 3 runs a side, on 9 and on 256 CPUs;
  1.5x on every CPU, 5 runs a side, on 256 CPUs;
  3x on one CPU of 256, 5 runs a side;
  unchanged sides of 1, 9 and 256 CPUs, and of 256 whose first 8 are
  three times as noisy as the rest (the CPUs that take the interrupts).
Prints the counts; it asserts nothing, as they depend on the machine.

NOISE ("shared,own") gives the noise instead of measuring it, such as the
0.05,0.1 of a busier host than this one.

Usage: compare_many_cpus.py TICKPROBE [CPUS] [RUNS] [DURATION_S] [TRIALS] [NOISE]
"""

import copy
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile

TICKPROBE = sys.argv[1]
CPUS = sys.argv[2] if len(sys.argv) > 2 else "0-3"
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 4
DURATION = sys.argv[4] if len(sys.argv) > 4 else "1"
TRIALS = int(sys.argv[5]) if len(sys.argv) > 5 else 5
NOISE = tuple(float(x) for x in sys.argv[6].split(",")) if len(sys.argv) > 6 else None
FIGURES = ("p50_ns", "p99_ns", "max_ns")


def real_runs(work):
    reports = []
    for run in range(RUNS):
        path = os.path.join(work, f"real{run}.json")
        done = subprocess.run([TICKPROBE, "--cpus", CPUS, "--duration", DURATION, "--no-trace",
                               "--quiet", "--no-progress", "--json", path],
                              stdout=subprocess.DEVNULL, check=False)
        if done.returncode not in (0, 1):
            sys.exit(f"tickprobe ended with status {done.returncode}")
        with open(path, encoding="utf-8") as f:
            reports.append(json.load(f))
    return reports


def measured_noise(reports):
    """The spread of the log wake-up p50 between runs: shared by every CPU, and each CPU's own."""
    cpus = len(reports[0]["cpus"])
    logs = [[math.log(r["cpus"][c]["wakeups"]["p50_ns"] + 1) for c in range(cpus)]
            for r in reports]
    run_means = [statistics.fmean(run) for run in logs]
    shared = statistics.stdev(run_means) if len(run_means) > 1 else 0.0
    own = [statistics.stdev([logs[r][c] - run_means[r] for r in range(len(logs))])
           for c in range(cpus)] if len(logs) > 1 else [0.0]
    return shared, statistics.fmean(own)


def slim(report):
    """The report without what compare does not read between runs, so that 256 CPUs stay small."""
    report = copy.deepcopy(report)
    report.pop("runs", None)
    for cpu in report["cpus"]:
        for phase in ("gaps", "wakeups"):
            cpu[phase].pop("stretches", None)
            cpu[phase]["histogram"]["buckets"] = []
    return report


def side(base, cpus, runs, factor, scaled, shared, own, rng, where, name, noisy=lambda cpu: False):
    os.makedirs(where)
    template = base["cpus"][0]
    for run in range(runs):
        report = copy.deepcopy(base)
        report["started_at"] = f"2027-01-01T{run:02d}:00:00Z-{name}"
        run_noise = math.exp(rng.gauss(0.0, shared))
        report["cpus"] = []
        for cpu in range(cpus):
            entry = copy.deepcopy(template)
            entry["cpu"] = cpu
            spread = own * (3.0 if noisy(cpu) else 1.0)
            k = (factor if scaled(cpu) else 1.0) * run_noise * math.exp(rng.gauss(0.0, spread))
            for figure in FIGURES:
                entry["wakeups"][figure] = round(entry["wakeups"][figure] * k)
            entry["wakeups"]["duration_ns"] = max(entry["wakeups"]["duration_ns"],
                                                  entry["wakeups"]["max_ns"])
            report["cpus"].append(entry)
        report["detail_cpu"] = 0
        with open(os.path.join(where, f"run{run}.json"), "w", encoding="utf-8") as f:
            json.dump(report, f)


def called_worse(old, new, runs):
    done = subprocess.run([TICKPROBE, "compare", old, new, "--min-runs", str(min(runs, 3))],
                          capture_output=True, text=True, check=False)
    if done.returncode not in (0, 1):
        sys.exit(f"compare ended with status {done.returncode}: {done.stderr.strip()}")
    return done.returncode == 1


def main():
    with tempfile.TemporaryDirectory() as work:
        reports = real_runs(work)
        shared, own = measured_noise(reports)
        print(f"noise between {RUNS} real runs of CPU {CPUS} ({DURATION} s): "
              f"{shared:.3f} shared by every CPU, {own:.3f} each CPU's own (log wake-up p50)")
        if NOISE:
            shared, own = NOISE
            print(f"noise given: {shared:.3f} shared by every CPU, {own:.3f} each CPU's own")
        base = slim(reports[0])
        every = lambda cpu: True  # noqa: E731
        goals = [
            ("2x on every CPU of 9, 3 runs a side", 9, 3, 2.0, every),
            ("2x on every CPU of 256, 3 runs a side", 256, 3, 2.0, every),
            ("1.5x on every CPU of 256, 5 runs a side", 256, 5, 1.5, every),
            ("3x on one CPU of 256, 5 runs a side", 256, 5, 3.0, lambda cpu: cpu == 77),
            ("unchanged, 1 CPU, 3 runs a side", 1, 3, 1.0, every),
            ("unchanged, 9 CPUs, 3 runs a side", 9, 3, 1.0, every),
            ("unchanged, 256 CPUs, 3 runs a side", 256, 3, 1.0, every),
            ("unchanged, 256 CPUs of which 8 noisier, 3 runs a side", 256, 3, 1.0, every),
            ("unchanged, 256 CPUs of which 8 noisier, 5 runs a side", 256, 5, 1.0, every),
        ]
        rng = random.Random(20270104)
        for name, cpus, runs, factor, scaled in goals:
            noisy = (lambda cpu: cpu < 8) if "noisier" in name else (lambda cpu: False)
            worse = 0
            for trial in range(TRIALS):
                where = os.path.join(work, f"{cpus}-{runs}-{factor}-{trial}")
                side(base, cpus, runs, 1.0, every, shared, own, rng, where + "/old", "old", noisy)
                side(base, cpus, runs, factor, scaled, shared, own, rng, where + "/new", "new",
                     noisy)
                worse += called_worse(where + "/old", where + "/new", runs)
                subprocess.run(["rm", "-rf", where], check=True)
            print(f"{name}: called worse {worse} of {TRIALS}")


if __name__ == "__main__":
    main()
