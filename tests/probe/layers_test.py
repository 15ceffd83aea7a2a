#!/usr/bin/env python3
"""tickprobe's includes point down its layers, never up.

Each folder of probe/ is a layer, from the bottom:

  base/      tickprobe's words: durations, sizes and CPU lists, read and written
  measure/   the measurement, which knows nothing above it
  run/       the host's facts, the CPUs chosen, running the phases across them
  judge/     rules, verdict, summary, stability, causes, hints, ranking
  settings/  the host model, the boot line's arithmetic and the checklist
  record/    the finished run, as the outputs read it, and its schema's version
  compare/   reading reports and judging them
  report/    the outputs, which format
  cli/       the entry point, its modes, command line and output files

common/ lies beneath them all. A layer includes its own and those beneath
it, and every file of probe/ is in one.

Usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

ROOT = sys.argv[1]
LAYERS = ["common", "base", "measure", "run", "judge", "settings", "record", "compare", "report",
          "cli"]


def layer(path):
    """The layer of a file or an included header, by its path from the root:
    None for another project's header, "" for a file of probe/ in no layer."""
    parts = path.split("/")
    if parts[0] == "common":
        return "common"
    if parts[0] != "probe":
        return None
    return parts[1] if len(parts) > 2 and parts[1] in LAYERS else ""


def main():
    failures = []
    files = 0
    for directory, _, names in os.walk(os.path.join(ROOT, "probe")):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(directory, name), ROOT)
            files += 1
            own = layer(path)
            if not own:
                failures.append(f"{path}: in no layer's folder")
                continue
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = re.match(r'#include "([^"]+)"', line)
                    if not match:
                        continue
                    included = layer(match.group(1))
                    if included is None:
                        continue
                    if not included or LAYERS.index(included) > LAYERS.index(own):
                        failures.append(
                            f"{path}:{number}: {own} includes {match.group(1)} ({included})")
    for failure in failures:
        print("FAIL", failure)
    print(f"{'FAILED' if failures or files < 50 else 'passed'}: the includes of {files} files "
          "point down the layers")
    return 1 if failures or files < 50 else 0


if __name__ == "__main__":
    sys.exit(main())
