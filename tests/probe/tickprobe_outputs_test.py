#!/usr/bin/python3
"""Checks the three files of a real tickprobe run with the tools their
readers use: the JSON report against its schema (python3-jsonschema), the
SVG pictures as XML and rendered by rsvg-convert, the metrics with
prometheus_client's parser and promtool's linter, for a whole run, an
interrupted run and the golden file. As root the run gets a host name that
needs escaping, in a UTS namespace of its own.

Usage: tickprobe_outputs_test.py TICKPROBE SCHEMA GOLDEN_METRICS
"""
import copy
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import jsonschema
from prometheus_client.parser import text_string_to_metric_families

tickprobe, schema_path, golden_metrics = sys.argv[1:4]
with open(schema_path, encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def lint(path, what):
    """promtool's own rules for a metrics file: it must say nothing."""
    with open(path, "rb") as f:
        run = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True)
    check(run.returncode == 0 and run.stdout == b"" and run.stderr == b"",
          f"promtool on {what}: {run.stdout.decode()}{run.stderr.decode()}")


lint(golden_metrics, "the golden file")
with open(os.path.join(os.path.dirname(schema_path), "tickprobe-compare.schema.json"),
          encoding="utf-8") as f:
    compare_schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(compare_schema)
for golden_compare in ("compare.json", "compare_runs.json"):
    with open(os.path.join(os.path.dirname(golden_metrics), golden_compare), encoding="utf-8") as f:
        compare_errors = [e.message for e in
                          jsonschema.Draft202012Validator(compare_schema).iter_errors(json.load(f))]
    check(not compare_errors,
          f"the golden {golden_compare} does not validate: {compare_errors[:3]}")
for golden in ("report.json", "report_counted.json", "report_cpus.json"):
    with open(os.path.join(os.path.dirname(golden_metrics), golden), encoding="utf-8") as f:
        golden_errors = [e.message for e in validator.iter_errors(json.load(f))]
    check(not golden_errors, f"the golden {golden} does not validate: {golden_errors[:3]}")


HOSTILE_NAME = "<b>lab&amp;'1\"</b>"

with tempfile.TemporaryDirectory() as work:
    report = os.path.join(work, "report.json")
    metrics = os.path.join(work, "tickprobe.prom")
    command = [tickprobe, "--duration", "0.3", "--max-gap", "10000", "--max-wakeup", "100000",
               "--json", report, "--svg", work, "--prometheus", metrics]
    hostile = os.geteuid() == 0
    if hostile:
        # hostname(1) refuses such a name; the system call takes it.
        command = ["unshare", "--uts", sys.executable, "-c",
                   "import os, socket, sys; socket.sethostname(sys.argv[1]); "
                   "os.execv(sys.argv[2], sys.argv[2:])", HOSTILE_NAME, *command]
    else:
        print("not root: the host name stays as it is")
    run = subprocess.run(command, capture_output=True, text=True)
    check(run.returncode in (0, 1), f"status {run.returncode}: {run.stderr}")
    with open(report, encoding="utf-8") as f:
        doc = json.load(f)

    # The JSON report: a real run validates, and broken copies do not.
    errors = [e.message for e in validator.iter_errors(doc)]
    check(not errors, f"the run's report does not validate: {errors[:3]}")
    check(doc["verdict"]["ok"] == (run.returncode == 0), "exit status and verdict disagree")
    check([r["id"] for r in doc["cpus"][0]["verdict"]["rules"]] ==
          ["vdso", "warp", "sub_microsecond", "sleep_1ms", "stability", "max_gap", "max_wakeup"],
          "rule ids")
    buckets = doc["cpus"][0]["gaps"]["histogram"]["buckets"]
    check(sum(b["count"] for b in buckets) == doc["cpus"][0]["gaps"]["count"], "buckets do not add up")
    if hostile:
        check(doc["host"]["hostname"] == HOSTILE_NAME, "host name in the report")

    def broken(change):
        copy_of = copy.deepcopy(doc)
        change(copy_of)
        return copy_of

    # Every nanosecond of the gaps goes to some cause when they are traced.
    causes = doc["cpus"][0]["causes"]
    if causes["method"] == "traced":
        for table in causes["gaps"]:
            check(sum(c["ns"] for c in table["causes"]) == table["lost_ns"],
                  f"causes of gaps >= {table['threshold_ns']} ns do not add up")
    counted_report = os.path.join(work, "counted.json")
    # Counted, and repeated: two runs in one report, each in runs[].
    counted = subprocess.run([tickprobe, "--duration", "0.3", "--no-trace", "--quiet",
                              "--repeat", "2", "--json", counted_report],
                             capture_output=True, text=True)
    check(counted.returncode in (0, 1), f"--no-trace status {counted.returncode}: {counted.stderr}")
    with open(counted_report, encoding="utf-8") as f:
        counted_doc = json.load(f)
    errors = [e.message for e in validator.iter_errors(counted_doc)]
    check(not errors, f"the counted report does not validate: {errors[:3]}")
    check(counted_doc["cpus"][0]["causes"]["method"] == "counted", "--no-trace still traced")
    check(counted_doc["repeat"] == 2 and len(counted_doc["runs"]) == 2, "--repeat 2 made no 2 runs")
    without_cpus = copy.deepcopy(counted_doc)
    without_cpus["runs"][1].pop("cpus")
    check(any(True for _ in validator.iter_errors(without_cpus)),
          "a repeated run without its cpus validates")

    rejected = {
        "a wrong type": broken(lambda d: d["cpus"][0].update(cpu="3")),
        "a missing member": broken(lambda d: d["cpus"][0].pop("gaps")),
        "a percentile given as text": broken(lambda d: d["cpus"][0]["gaps"].update(p99_ns="41")),
        "an unknown rule id": broken(lambda d: d["cpus"][0]["verdict"]["rules"][0].update(id="fast")),
        "an unknown member": broken(lambda d: d.update(extra=1)),
        "a bad clock path": broken(lambda d: d["clocks"][0].update(via="magic")),
        "an unknown evidence": broken(
            lambda d: d["cpus"][0]["causes"]["gaps"][0]["causes"].append(
                {"name": "x", "kind": "task", "evidence": "guessed", "ns": 0, "share": 0,
                 "count": None, "largest_ns": None, "detail": ""})),
    }
    for name, bad in rejected.items():
        check(not validator.is_valid(bad), f"the schema accepts {name}")

    # The pictures: XML, rendered at their size, host text escaped.
    for name in ("gaps.svg", "wakeups.svg"):
        path = os.path.join(work, name)
        root = ET.parse(path).getroot()
        check(root.tag == "{http://www.w3.org/2000/svg}svg", f"{name}: root is {root.tag}")
        texts = [t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text")]
        for marker in ("p50 ", "p99 ", "p99.9 ", "max "):
            check(any(t.startswith(marker) for t in texts), f"{name}: no {marker.strip()} marker")
        if hostile:
            check(any(HOSTILE_NAME in t for t in texts), f"{name}: host name not in the title")
            with open(path, encoding="utf-8") as f:
                check("<b>" not in f.read(), f"{name}: host text not escaped")
        png = os.path.join(work, name + ".png")
        rendered = subprocess.run(["rsvg-convert", "-o", png, path], capture_output=True, text=True)
        check(rendered.returncode == 0 and rendered.stderr == "", f"{name}: {rendered.stderr}")
        with open(png, "rb") as f:
            header = f.read(24)
        check(header[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: not a PNG")
        width, height = struct.unpack(">II", header[16:24])
        check((width, height) == (900, 480), f"{name}: rendered {width}x{height}")
    # The heatmaps: XML with a row of cells for the CPU, rendered.
    for name in ("gaps-heatmap.svg", "wakeups-heatmap.svg"):
        path = os.path.join(work, name)
        root = ET.parse(path).getroot()
        cells = [r for r in root.iter("{http://www.w3.org/2000/svg}rect")]
        check(len(cells) >= 60, f"{name}: {len(cells)} cells")
        rendered = subprocess.run(["rsvg-convert", "-o", path + ".png", path],
                                  capture_output=True, text=True)
        check(rendered.returncode == 0 and rendered.stderr == "", f"{name}: {rendered.stderr}")
    with open(os.path.join(work, "gaps.svg"), encoding="utf-8") as f:
        check("--max-gap 10 µs" in f.read(), "gaps.svg: no limit line")

    # The metrics: parsed as the format says, without timestamps, agreeing with the report.
    with open(metrics, encoding="utf-8") as f:
        text = f.read()
    families = {family.name: family for family in text_string_to_metric_families(text)}
    samples = [s for family in families.values() for s in family.samples]
    check(all(s.timestamp is None for s in samples), "a sample has a timestamp")
    check(all(s.name.startswith("kestrel_tickprobe_") for s in samples), "metric prefix")
    rules = {s.labels["rule"]: s.value for s in families["kestrel_tickprobe_rule_ok"].samples}
    for rule in doc["cpus"][0]["verdict"]["rules"]:
        check(rules.get(rule["id"]) == (1.0 if rule["ok"] else 0.0), f"rule_ok {rule['id']}")
    lint(metrics, "a whole run")
    for phase, family in (("gaps", "gap"), ("wakeups", "wakeup_latency")):
        gauge = families[f"kestrel_tickprobe_{family}_percentile_seconds"]
        check(gauge.type == "gauge", f"{family} percentiles are a {gauge.type}")
        shown = {s.labels["percentile"]: s.value for s in gauge.samples}
        check(sorted(shown) == sorted(["50", "99", "100"] + (["99.99"] if phase == "gaps" else [])),
              f"{phase}: the headline percentiles are {sorted(shown)}")
        if phase == "gaps":
            check(shown["99.99"] == doc["cpus"][0][phase]["p99_99_ns"] / 1e9, f"{phase} p99.99")
        check(shown["99"] == doc["cpus"][0][phase]["p99_ns"] / 1e9, f"{phase} p99")
        histogram = families[f"kestrel_tickprobe_{family}_seconds"]
        check(histogram.type == "histogram", f"{family} is a {histogram.type}")
        le = [(float(s.labels["le"]), s.value) for s in histogram.samples
              if s.name.endswith("_bucket")]
        count = next(s.value for s in histogram.samples if s.name.endswith("_count"))
        counts = [c for _, c in le]
        check(counts == sorted(counts), f"{family}: buckets not cumulative")
        check(le[-1][0] == float("inf") and counts[-1] == count == doc["cpus"][0][phase]["count"],
              f"{family}: +Inf {counts[-1]}, count {count}, report {doc['cpus'][0][phase]['count']}")
        decimal = {1e-06: "above_1us", 1e-05: "above_10us", 0.0001: "above_100us",
                   0.001: "above_1ms"}
        check([b for b, _ in le[:-1]] == sorted([2 ** k / 1e9 for k in range(4, 28)] + list(decimal)),
              f"{family}: bounds")
        # The rules' thresholds are exact: all the values but those the report counts above them.
        for bound, at_or_below in le[:-1]:
            if bound in decimal:
                above = doc["cpus"][0][phase][decimal[bound]]
                check(at_or_below == count - above,
                      f"{family}: le={bound} has {at_or_below}, not {count} - {above}")
        # Each le count lies between the report's buckets wholly at or below
        # the bound and those that start at or below it.
        for bound, at_or_below in le[:-1]:
            ns = round(bound * 1e9)
            whole = sum(b["count"] for b in doc["cpus"][0][phase]["histogram"]["buckets"] if b["upper_ns"] <= ns + 1)
            touched = sum(b["count"] for b in doc["cpus"][0][phase]["histogram"]["buckets"] if b["lower_ns"] <= ns)
            check(whole <= at_or_below <= touched, f"{family}: le={bound} has {at_or_below}, "
                  f"not within [{whole}, {touched}]")
    check("kestrel_tickprobe_last_run_timestamp_seconds" in families, "no last-run timestamp")
    check(families["kestrel_tickprobe_interrupted"].samples[0].value == 0, "a whole run is interrupted")
    for family in families.values():
        for s in family.samples:
            if family.type == "counter":
                check(s.name.endswith("_total"), f"counter sample {s.name} does not end in _total")
            elif family.type == "gauge":
                check(not s.name.endswith(("_total", "_count", "_sum", "_bucket")),
                      f"gauge {s.name} is named as a counter")
    check(families["kestrel_tickprobe_totals_start_timestamp_seconds"].samples[0].value
          == families["kestrel_tickprobe_last_run_timestamp_seconds"].samples[0].value,
          "the totals of a first run do not start with it")

    # A second run into the same file adds its own counts to every counter.
    def series_of(path):
        with open(path, encoding="utf-8") as f:
            return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                    for line in f if line.strip() and not line.startswith("#")}
    first = series_of(metrics)
    second_json = os.path.join(work, "second.json")
    second = subprocess.run([tickprobe, "--duration", "0.5", "--no-progress", "--max-gap", "10000",
                             "--max-wakeup", "100000",
                             "--cpus", str(doc["cpus"][0]["cpu"]),
                             "--json", second_json, "--prometheus", metrics],
                            capture_output=True, text=True)
    check(second.returncode in (0, 1), f"second run: status {second.returncode}: {second.stderr}")
    check(f"Metrics: the counters in {metrics} carry on from the totals it held" in second.stdout,
          "the second run does not say that its totals carry on")
    lint(metrics, "a second run into the same file")
    with open(second_json, encoding="utf-8") as f:
        doc2 = json.load(f)
    now = series_of(metrics)
    cpu = doc2["cpus"][0]["cpu"]
    for phase, family in (("gaps", "gap"), ("wakeups", "wakeup_latency")):
        figures = doc2["cpus"][0][phase]
        name = f'kestrel_tickprobe_{family}_seconds'
        key = f'{name}_count'
        check(now[key] - first[key] == figures["count"], f"{key} rose by {now[key] - first[key]}")
        for le, above in (("0.000001", "above_1us"), ("0.00001", "above_10us"),
                          ("0.0001", "above_100us"), ("0.001", "above_1ms"), ("+Inf", None)):
            bucket = f'{name}_bucket{{le="{le}"}}'
            own = figures["count"] - (figures[above] if above else 0)
            check(now[bucket] - first[bucket] == own,
                  f"{bucket} rose by {now[bucket] - first[bucket]}, not {own}")
    check(all(now[k] >= v for k, v in first.items() if k in now and "_total" in k),
          "a counter fell")
    # The causes by name are the last run's, and a kind of cause may be new.
    stable = [k for k in first if "gap_cause_" not in k]
    check(all(k in now for k in stable),
          f"the second run dropped series: {sorted(k for k in stable if k not in now)[:5]}")
    check({k for k in now if "gap_cause_" not in k} == set(stable),
          f"the second run added series: {sorted(set(now) - set(first))[:5]}")
    check(sorted(os.listdir(work)) == ["counted.json", "gaps-heatmap.svg", "gaps-heatmap.svg.png",
                                      "gaps.svg", "gaps.svg.png", "report.json", "second.json",
                                      "tickprobe.prom", "tickprobe.prom.lock",
                                      "wakeups-heatmap.svg", "wakeups-heatmap.svg.png",
                                      "wakeups.svg", "wakeups.svg.png"],
          f"files left: {sorted(os.listdir(work))}")

def quick_run(metrics, cpus):
    return subprocess.Popen([tickprobe, "--duration", "0.1", "--quiet", "--no-progress",
                             "--no-trace", "--cpus", cpus, "--prometheus", metrics],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def counters_of(metrics):
    with open(metrics, encoding="utf-8") as f:
        families = list(text_string_to_metric_families(f.read()))
    return {(s.name, tuple(sorted(s.labels.items()))): s.value for family in families
            if family.type in ("counter", "histogram") for s in family.samples}


# Two runs into one file at once both count, ten times over.
with tempfile.TemporaryDirectory() as work:
    metrics = os.path.join(work, "tickprobe.prom")
    cpu = str(min(os.sched_getaffinity(0)))
    runs_total = 0
    for _ in range(10):
        pair = [quick_run(metrics, cpu), quick_run(metrics, cpu)]
        for run in pair:
            _, err = run.communicate(timeout=60)
            check(run.returncode in (0, 1), f"a run beside another: status {run.returncode}: {err}")
        now = counters_of(metrics)[("kestrel_tickprobe_runs_total", ())]
        check(now == runs_total + 2, f"two runs at once took runs_total from {runs_total} to {now}")
        runs_total = now
    lint(metrics, "runs beside each other")

# The CPUs measured shrink and grow again: no counter falls, and the CPU
# left out keeps its series.
allowed = sorted(os.sched_getaffinity(0))
if len(allowed) >= 2:
    with tempfile.TemporaryDirectory() as work:
        metrics = os.path.join(work, "tickprobe.prom")
        both = f"{allowed[0]},{allowed[1]}"
        before = {}
        for cpus in (both, str(allowed[0]), both):
            run = quick_run(metrics, cpus)
            _, err = run.communicate(timeout=60)
            check(run.returncode in (0, 1), f"--cpus {cpus}: status {run.returncode}: {err}")
            now = counters_of(metrics)
            fell = [k for k, v in before.items() if now.get(k, -1) < v]
            check(not fell, f"--cpus {cpus}: counters fell or went: {fell[:3]}")
            before = now
            lint(metrics, f"a run on CPU {cpus} after others")

# An interrupted run's file is as clean, and says so.
with tempfile.TemporaryDirectory() as work:
    metrics = os.path.join(work, "tickprobe.prom")
    run = subprocess.Popen([tickprobe, "--duration", "5", "--quiet", "--prometheus", metrics],
                           stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    run.send_signal(signal.SIGINT)
    check(run.wait(timeout=30) == 130, f"interrupted run: status {run.returncode}")
    lint(metrics, "an interrupted run")
    with open(metrics, encoding="utf-8") as f:
        check("\nkestrel_tickprobe_interrupted 1\n" in f.read(), "the interruption is not in the file")

for failure in failures:
    print("FAILED:", failure)
print(f"{'FAILED' if failures else 'passed'}: tickprobe's JSON, SVG and Prometheus files")
sys.exit(1 if failures else 0)
