#!/usr/bin/python3
"""Integration with the real node exporter: it serves tickprobe's metrics
from its textfile directory with the values of the same run's JSON report.
The exporter is a process of this test, on 127.0.0.1 and a free port, with
only the textfile collector; it is stopped by its process id at the end,
also when a check fails.

Usage: node_exporter_test.py TICKPROBE
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

EXPORTER = "/usr/bin/prometheus-node-exporter"
tickprobe = sys.argv[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    with urllib.request.urlopen(url, timeout=2) as response:
        return response.read().decode("utf-8")


failures = []
with tempfile.TemporaryDirectory() as work:
    textfiles = os.path.join(work, "textfile")
    os.mkdir(textfiles)
    port = free_port()
    url = f"http://127.0.0.1:{port}/metrics"
    exporter = subprocess.Popen(
        [EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
         "--collector.textfile", f"--collector.textfile.directory={textfiles}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                fetch(url)
                break
            except OSError:
                if exporter.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"FAILED: the exporter did not answer: "
                                     f"{exporter.stderr.read().decode(errors='replace')}")
                time.sleep(0.1)
        report = os.path.join(work, "report.json")
        run = subprocess.run([tickprobe, "--duration", "0.3", "--quiet", "--max-gap", "10000",
                              "--prometheus", os.path.join(textfiles, "tickprobe.prom"),
                              "--json", report], capture_output=True, text=True)
        if run.returncode not in (0, 1):
            failures.append(f"tickprobe: status {run.returncode}: {run.stderr}")
        with open(report, encoding="utf-8") as f:
            doc = json.load(f)
        families = {f.name: f for f in text_string_to_metric_families(fetch(url))}
        scrape_error = families.get("node_textfile_scrape_error")
        if scrape_error is None or scrape_error.samples[0].value != 0:
            failures.append("the textfile collector reports a scrape error")
        served = {s.labels["rule"]: s.value
                  for s in families.get("kestrel_tickprobe_rule_ok", []).samples}
        for rule in doc["cpus"][0]["verdict"]["rules"]:
            if served.get(rule["id"]) != (1.0 if rule["ok"] else 0.0):
                failures.append(f"rule_ok {rule['id']}: served {served.get(rule['id'])}, "
                                f"report {rule['ok']}")
        percentiles = {s.labels.get("percentile"): s.value
                       for s in families.get("kestrel_tickprobe_gap_percentile_seconds", []).samples}
        if percentiles.get("99.99") != doc["cpus"][0]["gaps"]["p99_99_ns"] / 1e9:
            failures.append(f"p99.99 gap: served {percentiles.get('99.99')}, "
                            f"report {doc['cpus'][0]['gaps']['p99_99_ns']} ns")
        served_count = [s.value for s in families.get("kestrel_tickprobe_gap_seconds", []).samples
                        if s.name.endswith("_count")]
        if served_count != [doc["cpus"][0]["gaps"]["count"]]:
            failures.append(f"gap count: served {served_count}, report {doc['cpus'][0]['gaps']['count']}")
        leftovers = sorted(os.listdir(textfiles))
        if leftovers != ["tickprobe.prom", "tickprobe.prom.lock"]:  # the lock stays, as locks do
            failures.append(f"the textfile directory holds {leftovers}")
    finally:
        exporter.kill()
        exporter.wait()

for failure in failures:
    print("FAILED:", failure)
print(f"{'FAILED' if failures else 'passed'}: the node exporter serves tickprobe's metrics")
sys.exit(1 if failures else 0)
