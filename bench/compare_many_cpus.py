#!/usr/bin/env python3
"""How `tickprobe compare` sees on many CPUs, on sides made from real runs.

Measures RUNS real runs of `tickprobe --cpus CPUS` on this machine, and from
their wake-up figures the noise between runs: the spread of each CPU's log
value from run to run (the part every CPU shares, and each CPU's own). It
then makes sides of 9 and 256 CPUs from the first run's report, each CPU's
wake-ups (their histogram, and so each percentile and the max) scaled by a
factor and that noise, and counts how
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
    """The report without the runs of a repeat, which compare does not read between runs."""
    report = copy.deepcopy(report)
    report.pop("runs", None)
    return report


def bucket_of(ns):
    """The bounds of the histogram's bucket that holds `ns`, as tickprobe cuts them."""
    ns = min(ns, 10_000_000_000)
    if ns < 128:
        return ns, ns + 1
    shift = ns.bit_length() - 8
    lower = (ns >> shift) << shift
    return lower, lower + (1 << shift)


def percentile(phase, counts, q):
    """The value at quantile q of the histogram `counts`, as tickprobe reads it: the middle of
    the bucket of the rank ceil(q * count), within min and max; the max for the largest rank."""
    rank = max(1, math.ceil(q * phase["count"]))
    if rank >= phase["count"]:
        return phase["max_ns"]
    seen = 0
    for (lower, upper), n in sorted(counts.items()):
        seen += n
        if seen >= rank:
            return min(max(lower + (upper - lower) // 2, phase["min_ns"]), phase["max_ns"])
    return phase["max_ns"]


def scale(phase, k):
    """A phase's values each made k times as long: its histogram, from which compare
    reads the percentiles, and the figures beside it, so that the report stays one."""
    counts = {}
    for b in phase["histogram"]["buckets"]:
        value = round((b["lower_ns"] + (b["upper_ns"] - b["lower_ns"]) // 2) * k)
        counts[bucket_of(value)] = counts.get(bucket_of(value), 0) + b["count"]
    phase["histogram"]["buckets"] = [{"lower_ns": lower, "upper_ns": upper, "count": n}
                                     for (lower, upper), n in sorted(counts.items())]
    phase["histogram"]["equal_to_powers_of_two"] = []
    for figure in ("min_ns", "max_ns", "sum_ns"):
        phase[figure] = round(phase[figure] * k)
    for figure, q in (("p50_ns", 0.5), ("p90_ns", 0.9), ("p99_ns", 0.99), ("p99_9_ns", 0.999),
                      ("p99_99_ns", 0.9999)):
        phase[figure] = percentile(phase, counts, q)
    above = lambda bound: sum(n for (lower, _), n in counts.items() if lower > bound)  # noqa: E731
    for figure, bound in (("above_1us", 1000), ("above_10us", 10_000), ("above_100us", 100_000),
                          ("above_1ms", 1_000_000)):
        phase[figure] = above(bound)
    phase["below_1us"] = sum(n for (_, upper), n in counts.items() if upper <= 1000)
    for figure, bound in (("above_1us_ns", 1000), ("above_10us_ns", 10_000)):
        phase[figure] = sum((lower + upper) // 2 * n for (lower, upper), n in counts.items()
                            if lower > bound)
    for value in phase["largest"]:
        value["gap_ns"] = round(value["gap_ns"] * k)
    phase["duration_ns"] = max(phase["duration_ns"], phase["max_ns"])


def side(base, cpus, runs, factor, scaled, shared, own, rng, where, day, noisy=lambda cpu: False):
    os.makedirs(where)
    template = base["cpus"][0]
    for run in range(runs):
        report = copy.deepcopy(base)
        report["started_at"] = f"2027-01-{day:02d}T{run:02d}:00:00Z"
        run_noise = math.exp(rng.gauss(0.0, shared))
        report["cpus"] = []
        for cpu in range(cpus):
            entry = copy.deepcopy(template)
            entry["cpu"] = cpu
            spread = own * (3.0 if noisy(cpu) else 1.0)
            k = (factor if scaled(cpu) else 1.0) * run_noise * math.exp(rng.gauss(0.0, spread))
            scale(entry["wakeups"], k)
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
                side(base, cpus, runs, 1.0, every, shared, own, rng, where + "/old", 1, noisy)
                side(base, cpus, runs, factor, scaled, shared, own, rng, where + "/new", 2, noisy)
                worse += called_worse(where + "/old", where + "/new", runs)
                subprocess.run(["rm", "-rf", where], check=True)
            print(f"{name}: called worse {worse} of {TRIALS}")


if __name__ == "__main__":
    main()
