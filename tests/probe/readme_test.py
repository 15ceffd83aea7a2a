#!/usr/bin/env python3
"""The README as a new user reads it: its quick start runs as pasted, and
what it shows is what the programs give.

- Each command of the quick start's block runs, in a fresh directory, with
  a short duration swapped in for its `-D` and the first allowed CPU for
  its `-a`, and ends with one of the statuses its comment gives; the
  service's line, which needs the package, names the packaged timer.
- The verdict sample is the golden run's quiet console, byte for byte.
- The page's image was made from the golden page as it is now (the browser
  test remakes it with KESTREL_UPDATE_GOLDENS=1).

Usage: readme_test.py TICKPROBE README GOLDEN_DIR
"""

import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile

TICKPROBE, README, GOLDEN = sys.argv[1:4]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def block_after(text, heading, kind):
    """The first ```KIND block after HEADING."""
    at = text.index(heading)
    match = re.compile(r"^```" + kind + r"\n(.*?)^```", re.M | re.S).search(text, at)
    return match.group(1)


def quick_start(text):
    """Each command of the quick start with the statuses its comment gives."""
    for line in block_after(text, "## Quick start", "sh").splitlines():
        command, _, comment = line.partition("#")
        statuses = {int(n) for n in re.findall(r"\d+", comment.split(":")[0])}
        yield shlex.split(command), statuses


def main():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    cpu = str(min(os.sched_getaffinity(0)))
    commands = list(quick_start(text))
    check(len(commands) >= 6, f"the quick start has {len(commands)} commands")
    with tempfile.TemporaryDirectory() as work:
        for words, statuses in commands:
            shown = " ".join(words)
            check(statuses, f"{shown}: its comment gives no status")
            if words[0] == "sudo":
                check(words[1:] == ["systemctl", "enable", "--now", "tickprobe.timer"]
                      and os.path.exists(os.path.join(os.path.dirname(README),
                                                      "packaging", "tickprobe.timer")),
                      f"{shown}: not the packaged timer")
                continue
            check(words[0] == "tickprobe", f"{shown}: not a tickprobe command")
            args = words[1:]
            for k, word in enumerate(args[:-1]):
                if word == "-D":
                    args[k + 1] = "0.3"
                if word == "-a":
                    args[k + 1] = cpu
            done = subprocess.run([TICKPROBE, *args], cwd=work, capture_output=True, text=True,
                                  timeout=300)
            check(done.returncode in statuses,
                  f"{shown}: status {done.returncode}, not {sorted(statuses)}: {done.stderr[-300:]}")
    with open(os.path.join(GOLDEN, "console_quiet.txt"), encoding="utf-8") as f:
        quiet = f.read()
    check(block_after(text, "The verdict of a run alone", "text") == quiet,
          "the README's verdict sample is not the golden run's (tests/probe/golden/console_quiet.txt)")
    image = re.search(r"!\[[^]]*\]\(([^)]+\.png)\)", text)
    check(image is not None, "the README shows no image of the page")
    if image:
        path = os.path.join(os.path.dirname(README), image.group(1))
        with open(os.path.join(GOLDEN, "report.html"), "rb") as f:
            source = hashlib.sha256(f.read()).hexdigest()
        made_from = open(path + ".source", encoding="utf-8").read().strip() \
            if os.path.exists(path + ".source") else ""
        check(os.path.exists(path) and made_from == source,
              f"{image.group(1)} was not made from the golden page as it is now: remake it with "
              f"KESTREL_UPDATE_GOLDENS=1 ctest -R tickprobe_html_in_a_browser")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{'FAILED' if failures else 'passed'}: the README's quick start and samples")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
