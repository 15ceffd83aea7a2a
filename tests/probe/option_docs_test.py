#!/usr/bin/env python3
"""Every option of tickprobe's --help, of each mode, is in the man page and the README.

The options are read from the help that CLI11 prints (each line of its
OPTIONS that starts with a dash); the man page must name each as troff
writes it (\\-\\-cpus), and the README or its reference pages (docs/)
within code (`--cpus`, `-a CPUS`). The exit statuses each mode's --help
lists must be in the man page's EXIT STATUS and in the README's one table
of them, which lists no other; each tickprobe option of the README's map
of cyclictest's and oslat's options must be one of --help's. Each option of
the main --help has its entry in the man page, with the same value's name
and default. The report versions the man page and the README name are
those render's --help gives (compare's from 1).

Usage: option_docs_test.py TICKPROBE MAN_PAGE README DOCS_DIR
"""

import glob
import os
import re
import subprocess
import sys

TICKPROBE, MAN, README, DOCS = sys.argv[1:5]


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


def plain(text):
    """Troff's text with its fonts, escapes and requests taken out."""
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\ ", " ")
    return re.sub(r"^\.[A-Z]+ ?", "", text, flags=re.M).replace('"', "")


def man_entries(man):
    """The man page's tagged paragraphs (.TP): each tag line and its text,
    with troff's fonts and escapes taken out."""
    entries = []
    for part in re.split(r"^\.TP\n", man, flags=re.M)[1:]:
        tag, _, body = part.partition("\n")
        entries.append((plain(tag), plain(re.split(r"^\.S[HS]", body, flags=re.M)[0])))
    return entries


def help_entries(text):
    """Each option line of a --help: the option, its value's name, its text."""
    out = []
    for line in text.splitlines():
        match = re.match(r"^\s+((?:-\w,)?--[\w-]+)(?:\s+([A-Za-z_|]+))?\s{2,}(.*)$", line)
        if match:
            out.append(list(match.groups()))
        elif out and line.startswith(" " * 20):
            out[-1][2] += " " + line.strip()
    return out


def main():
    with open(MAN, encoding="utf-8") as f:
        man = f.read()
    with open(README, encoding="utf-8") as f:
        front = f.read()
    readme = front
    for page in sorted(glob.glob(os.path.join(DOCS, "*.md"))):
        with open(page, encoding="utf-8") as f:
            readme += f.read()
    failures = []
    table = re.search(r"^## Exit statuses\n\n(.*?)\n\n", front, re.M | re.S)
    listed = set(re.findall(r"^\| ([\d, ]+) \|", table.group(1), re.M)) if table else set()
    listed = {n for row in listed for n in re.findall(r"\d+", row)}
    if not table:
        failures.append("the README has no table of exit statuses")
    peers = re.search(r"^## From cyclictest and oslat\n\n(.*?)\n\n", front, re.M | re.S)
    if not peers:
        failures.append("the README has no map of cyclictest's and oslat's options")
    every_option = set()
    helped = set()
    for mode in ([], ["compare"], ["settings"], ["render"]):
        found, text = options(mode)
        every_option |= found
        statuses = re.search(r"Exit status:(.*?)(\n\n|$)", text, re.S)
        if statuses:
            helped |= set(re.findall(r"\b(\d+)\b", statuses.group(1)))
        for option in sorted(found):
            if option.replace("-", "\\-") not in man:
                failures.append(f"man page lacks {' '.join(mode)} {option}")
            # Within a code span: `--cpus`, `-a CPUS`, `tickprobe settings --sysroot DIR`.
            if not re.search(r"`[^`]*(?<![\w-])" + re.escape(option) + r"(?![\w-])[^`]*`",
                             readme):
                failures.append(f"README lacks {' '.join(mode)} {option}")
        if not mode:
            # The man page's entry of each option: its value's name and its default as --help's.
            tagged = man_entries(man)
            for option, value, words in help_entries(text):
                name = option.split(",")[-1]
                entry = next((e for e in tagged
                              if re.search(r"(^|[ ,])" + re.escape(name) + r"($|[ ,])", e[0])), None)
                if entry is None:
                    failures.append(f"the man page has no entry for {name}")
                    continue
                if value and value not in entry[0]:
                    failures.append(f"the man page's {name} takes {entry[0]!r}, not {value}")
                default = re.search(r"\(default:? ([^);,\s]+)", words)
                if default and not re.search(r"(?<![\w.])" + re.escape(default.group(1)) +
                                             r"(?![\w.])", entry[0] + " " + entry[1]):
                    failures.append(f"the man page's {name} does not give the default "
                                    f"{default.group(1)}")
            statuses = re.search(r"Exit status:(.*?)\n\n", text, re.S).group(1)
            section = man[man.index(".SH EXIT STATUS"):]
            section = section[:section.index(".SH", 4)]
            for status in sorted(set(re.findall(r"\b(\d+)\b", statuses))):
                if not re.search(r"^\.BR? .*\b" + status + r"\b", section, re.M):
                    failures.append(f"the man page's EXIT STATUS lacks {status}")
    # The report versions the pages name are those render's --help gives, and
    # compare's from the first.
    drawn = re.search(r"schema version (\d+) to (\d+)", options(["render"])[1])
    if not drawn:
        failures.append("render's --help names no schema versions")
    else:
        for where, text in (("the man page", plain(man)), ("the README or docs", readme)):
            for named in re.finditer(r"version[^.;]{0,60}?\b(\d+) to (\d+)\b", text):
                if named.group(1) not in ("1", drawn.group(1)) or named.group(2) != drawn.group(2):
                    failures.append(f"{where} names versions {named.group(1)} to "
                                    f"{named.group(2)}, not those of tickprobe "
                                    f"({drawn.group(1)} or 1 to {drawn.group(2)})")
    helped.add("141")  # SIGPIPE, which every program may meet
    for status in sorted(helped - listed, key=int):
        failures.append(f"the README's table of exit statuses lacks {status}")
    for status in sorted(listed - helped, key=int):
        failures.append(f"the README's table of exit statuses has {status}, which no --help gives")
    if peers:
        for row in peers.group(1).splitlines()[2:]:
            ours = row.split("|")[2]
            for option in re.findall(r"`(--?[A-Za-z][A-Za-z0-9-]*)", ours):
                if option not in every_option:
                    failures.append(f"the peers' map names {option}, which tickprobe lacks")
    for failure in failures:
        print("FAIL", failure)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
