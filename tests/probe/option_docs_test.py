#!/usr/bin/env python3
"""Every option of tickprobe's --help, of each mode, is in the man page and the README.

The options are read from the help that CLI11 prints (each line of its
OPTIONS that starts with a dash); the man page must name each as troff
writes it (\\-\\-cpus), and the README within code (`--cpus`, `-a CPUS`). The
exit statuses the main --help lists must be in the man page's EXIT STATUS.

Usage: option_docs_test.py TICKPROBE MAN_PAGE README
"""

import re
import subprocess
import sys

TICKPROBE, MAN, README = sys.argv[1:4]


def options(mode):
    text = subprocess.run([TICKPROBE, *mode, "--help"], capture_output=True, text=True,
                          check=True).stdout
    found = set()
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("-"):
            continue
        spec = line.split()[0]
        found |= {o for o in spec.split(",") if re.fullmatch(r"--?[A-Za-z][A-Za-z0-9-]*", o)}
    return found, text


def main():
    with open(MAN, encoding="utf-8") as f:
        man = f.read()
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    failures = []
    for mode in ([], ["compare"], ["settings"], ["render"]):
        found, text = options(mode)
        for option in sorted(found):
            if option.replace("-", "\\-") not in man:
                failures.append(f"man page lacks {' '.join(mode)} {option}")
            # Within a code span: `--cpus`, `-a CPUS`, `tickprobe settings --sysroot DIR`.
            if not re.search(r"`[^`]*(?<![\w-])" + re.escape(option) + r"(?![\w-])[^`]*`",
                             readme):
                failures.append(f"README lacks {' '.join(mode)} {option}")
        if not mode:
            statuses = re.search(r"Exit status:(.*?)\n\n", text, re.S).group(1)
            section = man[man.index(".SH EXIT STATUS"):]
            section = section[:section.index(".SH", 4)]
            for status in sorted(set(re.findall(r"\b(\d+)\b", statuses))):
                if not re.search(r"^\.BR? .*\b" + status + r"\b", section, re.M):
                    failures.append(f"the man page's EXIT STATUS lacks {status}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
