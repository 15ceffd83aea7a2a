"""How the kernel, GRUB and irqbalance read what a pasted proposal leaves.

A small model of their rules, apart from the C++ under test: the kernel's
word splitting and quotes, which occurrence of a parameter it keeps, its CPU
lists (void whole when one CPU does not exist) and masks (groups of at most
8 hex digits), isolcpus's flags; GRUB's files sourced by a real shell in
update-grub's order; irqbalance's two spellings.
"""

import glob
import os
import subprocess
from dataclasses import dataclass, field

FIRST_WINS = {"isolcpus", "nohz_full"}


def words(line):
    """(key, value) of each word before "--", value None when bare."""
    out = []
    i = 0
    while i < len(line):
        while i < len(line) and line[i].isspace():
            i += 1
        if i >= len(line):
            break
        in_quote = quoted = False
        if line[i] == '"':
            i += 1
            in_quote = quoted = True
        start = i
        equals = None
        while i < len(line) and (in_quote or not line[i].isspace()):
            if equals is None and line[i] == "=" and i > start:
                equals = i
            if line[i] == '"':
                in_quote = not in_quote
            i += 1
        word = line[start:i]
        if equals is None:
            key, value = (word[:-1] if quoted and word.endswith('"') else word), None
        else:
            key, value = word[:equals - start], word[equals - start + 1:]
            strip = value.startswith('"')
            if strip:
                value = value[1:]
            if (strip or quoted) and value.endswith('"'):
                value = value[:-1]
        if key == "--" and value is None:
            break
        out.append((key, value))
    return out


def in_force(line, key):
    """The value of `key` the kernel takes: "" when bare, None when absent."""
    values = [v for k, v in words(line) if k == key]
    if not values:
        return None
    value = values[0] if key in FIRST_WINS else values[-1]
    return "" if value is None else value


def occurrences(line, key):
    return sum(1 for k, _ in words(line) if k == key)


def cpus_of(text, nr):
    """The CPUs of a kernel CPU list, or None where the kernel refuses it whole."""
    if text == "all":
        return set(range(nr))
    cpus = set()
    if text == "":
        return cpus
    for item in text.split(","):
        stride = None
        if ":" in item:
            item, stride = item.split(":")
        number = lambda t: nr - 1 if t == "N" else int(t)
        try:
            first, last = (map(number, item.split("-")) if "-" in item
                           else (number(item), number(item)))
            used, group = map(int, stride.split("/")) if stride else (1, 1)
        except ValueError:
            return None
        if last < first or last >= nr or used > group:
            return None
        cpus |= {c for c in range(first, last + 1) if (c - first) % group < used}
    return cpus


def mask_of(text, nr):
    """The CPUs of a mask written to the kernel, or None where it refuses it."""
    chunks = text.strip().split(",")
    if any(not 1 <= len(c) <= 8 for c in chunks):
        return None  # EOVERFLOW: a group of more than 8 digits
    try:
        value = 0
        for c in chunks:
            value = (value << 32) | int(c, 16)
    except ValueError:
        return None
    cpus = {b for b in range(value.bit_length()) if value >> b & 1}
    return None if any(c >= nr for c in cpus) else cpus


@dataclass
class Isolation:
    domain: set = field(default_factory=set)  # isolcpus= (domain, or no flag)
    tick: set = field(default_factory=set)  # nohz_full=, or isolcpus=nohz
    managed_irq: set = field(default_factory=set)

    def all(self):
        return self.domain | self.tick | self.managed_irq


def isolation(line, nr, config):
    """What the kernel isolates when booted with `line`."""
    out = Isolation()
    order = [k for k, _ in words(line) if k in ("isolcpus", "nohz_full")]
    iso = in_force(line, "isolcpus")
    iso_tick = None
    if iso is not None:
        parts = iso.split(",")
        flags = []
        while parts and parts[0] in ("nohz", "domain", "managed_irq"):
            flags.append(parts.pop(0))
        cpus = cpus_of(",".join(parts), nr)
        if cpus is not None and not ("nohz" in flags and not config.get("NO_HZ_FULL")):
            if "domain" in flags or not flags:
                out.domain = cpus
            if "managed_irq" in flags:
                out.managed_irq = cpus
            if "nohz" in flags:
                iso_tick = cpus
    nohz = in_force(line, "nohz_full")
    nohz_cpus = cpus_of(nohz, nr) if nohz is not None and config.get("NO_HZ_FULL") else None
    # Both set the tick's housekeeping: the later of two different lists is ignored.
    if iso_tick is not None and nohz_cpus is not None and iso_tick != nohz_cpus:
        out.tick = iso_tick if order.index("isolcpus") < order.index("nohz_full") else nohz_cpus
    else:
        out.tick = iso_tick if iso_tick is not None else (nohz_cpus or set())
    return out


def grub_line(root):
    """The command line update-grub gives the kernel: its files sourced by sh."""
    script = ('. ./etc/default/grub; for x in ./etc/default/grub.d/*.cfg; do '
              'if [ -e "$x" ]; then . "$x"; fi; done; '
              'printf "%s %s" "$GRUB_CMDLINE_LINUX" "$GRUB_CMDLINE_LINUX_DEFAULT"')
    return subprocess.run(["sh", "-c", script], cwd=root, check=True, capture_output=True,
                          text=True).stdout


def next_boot_line(root, running):
    """The command line at the next boot, by the host's boot set-up."""
    if os.path.exists(os.path.join(root, "etc/default/grub")):
        return grub_line(root)
    path = os.path.join(root, "etc/kernel/cmdline")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return f.read()
    return running


def irqbalance_ban(root, nr):
    """The CPUs of both spellings of /etc/default/irqbalance's ban."""
    path = os.path.join(root, "etc/default/irqbalance")
    if not os.path.exists(path):
        return set()
    script = ('. ./etc/default/irqbalance; '
              'printf "%s\\n%s" "$IRQBALANCE_BANNED_CPUS" "$IRQBALANCE_BANNED_CPULIST"')
    mask, listed = subprocess.run(["sh", "-c", script], cwd=root, check=True,
                                  capture_output=True, text=True).stdout.split("\n")
    out = set()
    if mask:
        out |= mask_of(mask, max(nr, 4 * len(mask))) or set()
    if listed:
        out |= cpus_of(listed, nr) or set()
    return out


def dropins(root, pattern):
    return sorted(glob.glob(os.path.join(root, pattern)))
