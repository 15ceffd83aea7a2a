#!/usr/bin/python3
"""A fleet of tickprobe hosts on loopback, for the demo and the tests: one
real node exporter per host, each serving a textfile directory of its own
that holds one tickprobe metrics file, and a real Prometheus server that
scrapes them all. Every process is this one's child, on 127.0.0.1 and a free
port, and stop() ends them all and removes their files.

  fleet.py TICKPROBE [HOSTS]   runs the demo: prints the Prometheus URL and
                               example queries, and stops everything on Ctrl-C
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMETHEUS = "/usr/bin/prometheus"

QUERIES = {
    "the fleet's p99 gap, in seconds":
        "histogram_quantile(0.99, sum by (le) (kestrel_tickprobe_gap_seconds_bucket))",
    "the fleet's p99 gap over the last hour":
        "histogram_quantile(0.99, sum by (le) (increase(kestrel_tickprobe_gap_seconds_bucket[1h])))",
    "the hosts failing a rule":
        "kestrel_tickprobe_rule_ok == 0",
    "the p99.99 gap of each host's last run":
        'kestrel_tickprobe_gap_percentile_seconds{percentile="99.99"}',
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url, timeout=2):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode("utf-8")


class NotServing(RuntimeError):
    """A server of the fleet ended before serving, as when another process
    took the free port it was given meanwhile."""


class Fleet:
    """Node exporters over `textfile_dirs` and a Prometheus server that
    scrapes them every second."""

    def __init__(self, textfile_dirs, work):
        self.work = work
        self.processes = []
        self.targets = []
        try:
            for directory in textfile_dirs:
                port = free_port()
                self.targets.append(f"127.0.0.1:{port}")
                self._start([EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                             "--collector.disable-defaults", "--collector.textfile",
                             f"--collector.textfile.directory={directory}"])
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w", encoding="utf-8") as f:
                json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                           "scrape_configs": [{"job_name": "tickprobe",
                                               "static_configs": [{"targets": self.targets}]}]},
                          f)  # JSON is YAML too
            self.port = free_port()
            self.url = f"http://127.0.0.1:{self.port}"
            self._start([PROMETHEUS, f"--config.file={config}",
                         f"--storage.tsdb.path={os.path.join(work, 'data')}",
                         f"--web.listen-address=127.0.0.1:{self.port}"])
        except BaseException:
            self.stop()
            raise

    def _start(self, command):
        log = open(os.path.join(self.work, f"log-{len(self.processes)}.txt"), "wb")
        self.processes.append((subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL), log))

    def query(self, expression):
        """The result vector of an instant query, as [(labels, value)]."""
        url = f"{self.url}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        answer = json.loads(fetch(url))
        if answer.get("status") != "success":
            raise RuntimeError(f"{expression}: {answer}")
        return [(r["metric"], float(r["value"][1])) for r in answer["data"]["result"]]

    def wait_until_scraped(self, timeout=60):
        """Waits until every target is up and its tickprobe metrics are in."""
        deadline = time.monotonic() + timeout
        while True:
            for process, log in self.processes:
                if process.poll() is not None:
                    with open(log.name, encoding="utf-8", errors="replace") as f:
                        last = f.read()[-600:]
                    raise NotServing(f"{process.args[0]} ended with {process.returncode}: {last}")
            try:
                targets = json.loads(fetch(f"{self.url}/api/v1/targets"))["data"]["activeTargets"]
                up = sum(1 for t in targets if t["health"] == "up")
                served = self.query("count(kestrel_tickprobe_info)")
                if up == len(self.targets) and served and served[0][1] == len(self.targets):
                    return
            except (OSError, ValueError, KeyError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"the fleet was not scraped within {timeout} s")
            time.sleep(0.25)

    def stop(self):
        for process, _ in self.processes:
            if process.poll() is None:
                process.terminate()
        for process, log in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()
        self.processes = []


def measure_hosts(tickprobe, root, hosts, duration=0.2):
    """One textfile directory per host, each with the file of a tickprobe
    run of its own (on the allowed CPUs in turn, durations alternating)."""
    cpus = sorted(os.sched_getaffinity(0))
    directories = []
    for host in range(hosts):
        directory = os.path.join(root, f"host{host:02d}")
        os.mkdir(directory)
        run = subprocess.run([tickprobe, "--duration", str(duration * (1 + host % 2)), "--quiet",
                              "--no-progress", "--cpu", str(cpus[host % len(cpus)]),
                              "--json", os.path.join(directory, "tickprobe.json"),
                              "--prometheus", os.path.join(directory, "tickprobe.prom")],
                             stdout=subprocess.DEVNULL)
        if run.returncode not in (0, 1):
            raise RuntimeError(f"tickprobe ended with {run.returncode}")
        directories.append(directory)
    return directories


def interrupt(*_):
    raise KeyboardInterrupt


def demo(tickprobe, hosts):
    work = tempfile.mkdtemp(prefix="tickprobe-fleet-")
    fleet = None
    signal.signal(signal.SIGTERM, interrupt)  # as Ctrl-C
    try:
        print(f"measuring {hosts} hosts with {tickprobe} ...", flush=True)
        fleet = Fleet(measure_hosts(tickprobe, work, hosts), work)
        fleet.wait_until_scraped()
        print(f"\nPrometheus: {fleet.url}  ({hosts} node exporters, scraped every second)\n")
        for what, expression in QUERIES.items():
            print(f"{what}:\n  {fleet.url}/graph?g0.expr={urllib.parse.quote(expression)}"
                  f"&g0.tab=1\n  {expression}\n")
        print("Ctrl-C stops the fleet and removes its files.", flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        print("\nstopping the fleet", flush=True)
    finally:
        if fleet is not None:
            fleet.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(demo(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 10))
