#!/usr/bin/env python3
"""tickprobe's includes point down its layers, never up.

  drivers    the modes and what drives them (command_line, *_mode, mode,
             modes, tickprobe, output_paths, metrics_lock)
  report/    the outputs, which format
  compare/   reading reports and judging them
  model      probe/'s other files: the run, its summary, causes, verdict,
             settings, the finished run
  settings/  the host model and the boot line's arithmetic
  measure/   the measurement, which knows nothing above it
  common/    beneath them all

A layer includes its own and those beneath it: measure/ only common/;
settings/ and the model also measure/ and each other; compare/ and report/
also the model (report/ compare/ too); only the drivers include report/ and
compare/ from the model's level, and no one but a driver includes a driver.

Usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

ROOT = sys.argv[1]
DRIVERS = {"command_line", "compare_mode", "measure_mode", "render_mode", "settings_mode", "mode",
           "modes", "tickprobe", "output_paths", "metrics_lock"}


def layer(path):
    """The layer of a file or an included header, by its path from the root."""
    parts = path.split("/")
    if parts[0] == "common":
        return "common"
    if parts[0] != "probe":
        return "other"
    if len(parts) == 2:
        return "drivers" if os.path.splitext(parts[1])[0] in DRIVERS else "model"
    return parts[1]  # measure, settings, compare, report


ALLOWED = {
    "measure": {"common", "measure"},
    "settings": {"common", "measure", "settings", "model"},
    "model": {"common", "measure", "settings", "model"},
    "compare": {"common", "measure", "settings", "model", "compare"},
    "report": {"common", "measure", "settings", "model", "compare", "report"},
    "drivers": {"common", "measure", "settings", "model", "compare", "report", "drivers"},
}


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
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = re.match(r'#include "([^"]+)"', line)
                    if not match:
                        continue
                    included = layer(match.group(1))
                    if included == "other" or included in ALLOWED[own]:
                        continue
                    failures.append(f"{path}:{number}: {own} includes {match.group(1)} ({included})")
    for failure in failures:
        print("FAIL", failure)
    print(f"{'FAILED' if failures or files < 50 else 'passed'}: the includes of {files} files "
          "point down the layers")
    return 1 if failures or files < 50 else 0


if __name__ == "__main__":
    sys.exit(main())
