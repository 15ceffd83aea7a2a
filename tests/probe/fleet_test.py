#!/usr/bin/python3
"""A real Prometheus server scraping ten real node exporters, each serving
the metrics file of a tickprobe run of its own: the fleet's
histogram_quantile(0.99, sum by (le) (...)) from Prometheus' HTTP API lies
within one power-of-two bucket of the exact p99 of all the hosts' gaps,
merged from their JSON reports, and equals the same interpolation done on
the ten metrics files merged; and each query of the Fleet page's promql block
runs as pasted and, but for a comparison, returns data. Everything started
is stopped, also when a check fails.

Usage: fleet_test.py TICKPROBE FLEET_PY FLEET_PAGE DASHBOARD
"""
import importlib.util
import json
import math
import os
import re
import shutil
import sys
import subprocess
import tempfile
import time

tickprobe, fleet_py, page, dashboard = sys.argv[1:5]
found = importlib.util.spec_from_file_location("fleet", fleet_py)
fleet_module = importlib.util.module_from_spec(found)
found.loader.exec_module(fleet_module)

HOSTS = 10
Q = 0.99
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def page_queries(path):
    """The queries of the Fleet page's promql block, one a line, without its comments."""
    with open(path, encoding="utf-8") as f:
        block = re.search(r"^```promql\n(.*?)^```", f.read(), re.M | re.S)
    return [line for line in block[1].splitlines() if line.strip() and not line.startswith("#")]


# The members Grafana's dashboard model requires of a dashboard and of each
# panel and query, for the dashboard to import.
DASHBOARD_MEMBERS = ("uid", "title", "panels", "schemaVersion", "version", "time", "templating",
                     "annotations")
PANEL_MEMBERS = ("id", "type", "title", "gridPos", "datasource", "targets")


def dashboard_queries(path, instance):
    """Each panel's queries of the dashboard, with its host variable set to
    `instance`, after its model is checked."""
    with open(path, encoding="utf-8") as f:
        model = json.load(f)
    check(all(m in model for m in DASHBOARD_MEMBERS),
          f"the dashboard lacks {[m for m in DASHBOARD_MEMBERS if m not in model]}")
    check(model.get("id") is None, "the dashboard has an id, which an import would overwrite")
    check(any(v.get("name") == "instance" for v in model["templating"]["list"]),
          "the dashboard has no host variable")
    queries = []
    for panel in model["panels"]:
        check(all(m in panel for m in PANEL_MEMBERS),
              f"panel {panel.get('title')} lacks {[m for m in PANEL_MEMBERS if m not in panel]}")
        check(all(k in panel["gridPos"] for k in "hwxy"), f"panel {panel['title']}: gridPos")
        for target in panel["targets"]:
            check("refId" in target and "expr" in target, f"panel {panel['title']}: a target")
            queries.append((panel["title"], target["expr"].replace("$instance", instance)))
    check({p["id"] for p in model["panels"]} == set(range(1, len(model["panels"]) + 1)),
          "the panels' ids are not 1 to n")
    return queries


def power_bucket(seconds):
    """The index of the power-of-two bound at or above a value in seconds
    (0 for 16 ns), as tickprobe's le buckets count it."""
    ns = seconds * 1e9
    return max(0, math.ceil(math.log2(ns)) - 4) if ns > 16 else 0


def merged_le(directories):
    """The le buckets of the gap histograms of every file, summed."""
    sample = re.compile(r'^kestrel_tickprobe_gap_seconds_bucket\{le="([^"]+)"\} (\d+)$')
    merged = {}
    for directory in directories:
        with open(os.path.join(directory, "tickprobe.prom"), encoding="utf-8") as f:
            for line in f:
                match = sample.match(line.strip())
                if match:
                    merged[match[1]] = merged.get(match[1], 0) + int(match[2])
    return sorted(((float(le), count) for le, count in merged.items()), key=lambda b: b[0])


def interpolated_quantile(q, buckets):
    """Prometheus' histogram_quantile on cumulative (bound, count) buckets."""
    total = buckets[-1][1]
    rank = q * total
    lower, below = 0.0, 0
    for bound, count in buckets:
        if count >= rank:
            if math.isinf(bound):
                return lower  # the +Inf bucket: the highest finite bound
            return lower + (bound - lower) * (rank - below) / (count - below)
        lower, below = bound, count
    return lower


def exact_quantile(q, directories):
    """The nearest-rank quantile of every host's gaps together, from the
    full histograms of the JSON reports: the range of its bucket, in ns."""
    buckets = []
    for directory in directories:
        with open(os.path.join(directory, "tickprobe.json"), encoding="utf-8") as f:
            buckets += json.load(f)["cpus"][0]["gaps"]["histogram"]["buckets"]
    buckets.sort(key=lambda b: b["lower_ns"])
    total = sum(b["count"] for b in buckets)
    rank = max(1, math.ceil(q * total))
    seen = 0
    for b in buckets:
        seen += b["count"]
        if seen >= rank:
            return b["lower_ns"], b["upper_ns"] - 1
    raise AssertionError("no gaps")


with tempfile.TemporaryDirectory() as work:
    directories = fleet_module.measure_hosts(tickprobe, work, HOSTS)
    started = []
    # A free port can be taken by another process before its server binds
    # it (the suite runs in parallel): then the fleet starts again.
    for attempt in range(3):
        fleet = fleet_module.Fleet(directories, work)
        started += [process for process, _ in fleet.processes]
        try:
            fleet.wait_until_scraped()
            break
        except fleet_module.NotServing as error:
            print(f"attempt {attempt + 1}: {error}")
            fleet.stop()
            shutil.rmtree(os.path.join(work, "data"), ignore_errors=True)
            if attempt == 2:
                raise
    try:
        instances = fleet.query("count by (instance) (kestrel_tickprobe_info)")
        check(len(instances) == HOSTS, f"{len(instances)} hosts served")
        result = fleet.query(fleet_module.QUERIES["the fleet's p99 gap, in seconds"])
        check(len(result) == 1, f"the fleet's p99 is {result}")
        served = result[0][1]
        low_ns, high_ns = exact_quantile(Q, directories)
        exact_buckets = {power_bucket(low_ns / 1e9), power_bucket(high_ns / 1e9)}
        check(any(abs(power_bucket(served) - b) <= 1 for b in exact_buckets),
              f"Prometheus says {served * 1e9:.1f} ns, the exact p99 is {low_ns} to {high_ns} ns")
        own = interpolated_quantile(Q, merged_le(directories))
        check(math.isclose(served, own, rel_tol=1e-9),
              f"Prometheus says {served}, the merged files say {own}")
        last = fleet.query(fleet_module.QUERIES["the p99.99 gap of each host's last run"])
        by_target = {labels["instance"]: value for labels, value in last}
        for directory, target in zip(directories, fleet.targets):
            with open(os.path.join(directory, "tickprobe.json"), encoding="utf-8") as f:
                p99_99 = json.load(f)["cpus"][0]["gaps"]["p99_99_ns"] / 1e9
            check(by_target.get(target) == p99_99,
                  f"{target}: the last run's p99.99 is {by_target.get(target)}, its report says {p99_99}")
        failing = fleet.query(fleet_module.QUERIES["the hosts failing a rule"])
        check(all(labels.get("rule") for labels, _ in failing), "a failing rule without its id")
        print(f"fleet p99 gap {served * 1e9:.1f} ns; exact {low_ns} to {high_ns} ns; "
              f"{len(failing)} failing rules")

        # A second run into one host's file: its counters rise by that run's
        # counts, and over the last hour the host's p99 is that run's.
        host = directories[0]
        target = fleet.targets[0]
        rerun = subprocess.run([tickprobe, "--duration", "0.3", "--quiet", "--no-progress",
                                "--cpu", str(sorted(os.sched_getaffinity(0))[0]),
                                "--json", os.path.join(host, "tickprobe.json"),
                                "--prometheus", os.path.join(host, "tickprobe.prom")],
                               stdout=subprocess.DEVNULL)
        check(rerun.returncode in (0, 1), f"the second run ended with {rerun.returncode}")
        with open(os.path.join(host, "tickprobe.json"), encoding="utf-8") as f:
            second_count = json.load(f)["cpus"][0]["gaps"]["count"]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            runs = fleet.query(f'kestrel_tickprobe_runs_total{{instance="{target}"}}')
            if runs and runs[0][1] == 2:
                break
            time.sleep(0.25)
        time.sleep(1.5)  # one more scrape of the new values
        count = f'kestrel_tickprobe_gap_seconds_count{{instance="{target}"}}'
        rise = fleet.query(f"max_over_time({count}[1h]) - min_over_time({count}[1h])")
        check(rise and rise[0][1] == second_count,
              f"the count rose by {rise}, not the second run's {second_count}")
        # increase() extrapolates to the ends of its range, over a few samples here: never less.
        increase = fleet.query(f"increase({count}[1h])")
        check(increase and increase[0][1] >= second_count,
              f"increase() says {increase}, the second run measured {second_count}")
        hourly = fleet.query(fleet_module.QUERIES["the fleet's p99 gap over the last hour"]
                             .replace("bucket[1h]", f'bucket{{instance="{target}"}}[1h]'))
        low_ns, high_ns = exact_quantile(Q, [host])
        check(hourly and any(abs(power_bucket(hourly[0][1]) - power_bucket(b / 1e9)) <= 1
                             for b in (low_ns, high_ns)),
              f"over the last hour Prometheus says {hourly}, the second run's p99 is {low_ns} to "
              f"{high_ns} ns")

        # The Fleet page's queries, as pasted, once the rerun gave increase() two samples.
        queries = page_queries(page)
        check(len(queries) >= 5, f"the Fleet page's promql block has {len(queries)} queries")
        for query in queries:
            try:
                answer = fleet.query(query)
            except Exception as error:  # the API's own refusal, with its reason
                check(False, f"the Fleet page's {query} fails: {error}")
                continue
            check(answer or "==" in query, f"the Fleet page's {query} returns nothing")
        # Every panel of the dashboard answers, the host's history for one host.
        panels = dashboard_queries(dashboard, target)
        check(len(panels) >= 6, f"the dashboard has {len(panels)} queries")
        for title, query in panels:
            try:
                answer = fleet.query(query)
            except Exception as error:  # the API's own refusal, with its reason
                check(False, f"the dashboard's {title}: {query} fails: {error}")
                continue
            check(answer, f"the dashboard's {title}: {query} returns nothing")
    finally:
        fleet.stop()
    check(all(process.poll() is not None for process in started),
          "a process of the fleet is still running")

for failure in failures:
    print("FAILED:", failure)
print(f"{'FAILED' if failures else 'passed'}: a real Prometheus scraping {HOSTS} node exporters")
sys.exit(1 if failures else 0)
