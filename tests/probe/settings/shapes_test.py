#!/usr/bin/env python3
"""tickprobe settings --sysroot on the hosts fleets run, each pasted and read back.

Each shape is built as a tree (host_tree.py), its checklist taken with
`tickprobe settings --sysroot`, and its proposal applied to a copy of the
tree: the files written, the commands interpreted (never run on this host).
The copy is then read the way the kernel, GRUB, irqbalance and systemd would
(kernel_model.py), and every shape holds:
  - what the host isolates, now or at the next boot, stays isolated;
  - a housekeeping CPU is left on every node with online CPUs, the boot CPU too;
  - only CPUs that exist are named, and no CPU's SMT sibling gets work;
  - every mask written parses in the kernel's format;
  - no write goes to an interrupt the kernel manages, or might.
Each shape's row holds what it shows besides: words of the composed line,
the merges, the rows.

Every document validates against schema/tickprobe-settings.schema.json.

Usage: shapes_test.py TICKPROBE SCHEMA_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import host_tree  # noqa: E402
import jsonschema  # noqa: E402
import kernel_model  # noqa: E402

TICKPROBE = sys.argv[1]


def settings_validator(schema_dir):
    """A validator of the settings document, its report schema beside it."""
    schemas = {}
    for name in ("tickprobe-settings.schema.json", "tickprobe-report.schema.json"):
        with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
            schemas[name] = json.load(f)
    schema = schemas["tickprobe-settings.schema.json"]
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver.from_schema(
        schema, store={s["$id"]: s for s in schemas.values()})
    return jsonschema.Draft202012Validator(schema, resolver=resolver)


VALIDATOR = settings_validator(sys.argv[2])
DEBIAN = "BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=UUID=2f7c ro"


def grub(default, linux=""):
    return f'GRUB_CMDLINE_LINUX_DEFAULT="{default}"\nGRUB_CMDLINE_LINUX="{linux}"\n'


SHAPES = [
    {"name": "a Debian GRUB host", "args": ["--cpus", "7"],
     "line": ["isolcpus=managed_irq,domain,7", "nohz_full=7", "irqaffinity=0-6"]},
    {"name": "more than 32 CPUs", "cpus": 48, "args": ["--cpus", "47"],
     "commands": ["echo 7fff,ffffffff > /proc/irq/default_smp_affinity"]},
    {"name": "a parameter given twice",
     "cmdline": f"{DEBIAN} isolcpus=1-3 quiet isolcpus=5-6 rcu_nocbs=1-3 rcu_nocbs=4",
     "grub": grub("isolcpus=1-3 quiet isolcpus=5-6 rcu_nocbs=1-3 rcu_nocbs=4"),
     "args": ["--cpus", "7"],
     "line": ["isolcpus=managed_irq,domain,1-3,7", "rcu_nocbs=4,7"],
     "merges": ["isolcpus=5-6 is ignored by the kernel, which takes the first isolcpus="]},
    {"name": "a pending boot change (kernel-install)",
     "cmdline": "root=/dev/sda1 rw isolcpus=4-5", "kernel_cmdline": "root=/dev/sda1 rw isolcpus=4-6",
     "args": ["--cpus", "7"], "line": ["isolcpus=managed_irq,domain,4-7"],
     "merges": ["/etc/kernel/cmdline sets isolcpus=4-6 where the running kernel has "
                "isolcpus=4-5, a change not booted yet: the proposal keeps both"]},
    {"name": "irqbalance with both spellings",
     "irqbalance": 'IRQBALANCE_BANNED_CPUS="00000030"\nIRQBALANCE_BANNED_CPULIST=2-3\n',
     "args": ["--cpus", "7"], "banned": {2, 3, 4, 5, 7}},
    {"name": "GRUB drop-ins, the later one setting the line outright",
     "cmdline": f"{DEBIAN} quiet isolcpus=2-3",
     "grub.d": {"10-iso.cfg": 'GRUB_CMDLINE_LINUX="$GRUB_CMDLINE_LINUX isolcpus=2-3"\n',
                "20-console.cfg": 'GRUB_CMDLINE_LINUX="console=ttyS0"\n'},
     "args": ["--cpus", "7"], "line": ["console=ttyS0", "isolcpus=managed_irq,domain,2-3,7"]},
    {"name": "a list naming a CPU that does not exist", "cpus": 15,
     "cmdline": f"{DEBIAN} quiet isolcpus=2-3,40", "grub": grub("quiet isolcpus=2-3,40"),
     "args": ["--cpus", "14"], "line": ["isolcpus=managed_irq,domain,2-3,14"],
     "merges": ["isolcpus=2-3,40 is ignored by the kernel: it names CPU 40, which does not exist"]},
    {"name": "--housekeeping naming a CPU that does not exist", "cpus": 15,
     "args": ["--housekeeping", "20"], "status": 2,
     "stderr": "--housekeeping: CPU 20 does not exist (this host has 0-14)"},
    {"name": "managed interrupts before 6.12, without debugfs",
     "irqs": {24: (list(range(8)), True, False), 36: (list(range(8)), True, True)},
     "args": ["--cpus", "7"], "unwritten": {24, 36}},
    {"name": "managed interrupts that debugfs names", "debugfs": True,
     "irqs": {24: (list(range(8)), True, False), 36: (list(range(8)), True, True)},
     "args": ["--cpus", "7"], "unwritten": {36},
     "commands": ["for irq in 24; do echo 0-6 > /proc/irq/$irq/smp_affinity_list; done"]},
    {"name": "the nohz flag on a kernel without NO_HZ_FULL",
     "config": {"NO_HZ_FULL": False, "RCU_NOCB_CPU": True},
     "cmdline": f"{DEBIAN} quiet isolcpus=nohz,domain,2-3", "grub": grub("quiet isolcpus=nohz,domain,2-3"),
     "args": ["--cpus", "7"], "line": ["isolcpus=domain,managed_irq,2-3,7"],
     "merges": ["the nohz flag needs CONFIG_NO_HZ_FULL"]},
    {"name": "nohz_full unlike the isolcpus nohz list",
     "cmdline": f"{DEBIAN} isolcpus=nohz,domain,2-3 nohz_full=2-4",
     "grub": grub("isolcpus=nohz,domain,2-3 nohz_full=2-4"),
     "args": ["--cpus", "7"], "line": ["isolcpus=nohz,domain,managed_irq,2-4,7", "nohz_full=2-4,7"]},
    {"name": "a quoted isolcpus", "cmdline": f'{DEBIAN} "isolcpus=2-3" quiet',
     "grub": grub('\\"isolcpus=2-3\\" quiet'), "args": ["--cpus", "7"],
     "rows": {"isolcpus": "2-3"}, "line": ["isolcpus=managed_irq,domain,2-3,7"]},
    {"name": "sparse NUMA nodes, every CPU of node 2 measured",
     "nodes": {0: [0, 1, 2, 3], 2: [4, 5, 6, 7]}, "args": ["--cpus", "4-7"],
     "why": "for node 2, which would otherwise have no CPU for it"},
    {"name": "a measured CPU's SMT sibling", "smt": 2, "args": ["--cpus", "3"],
     "line": ["isolcpus=managed_irq,domain,3,7", "irqaffinity=0-2,4-6"]},
    {"name": "RT throttling off beside a fair server", "sched_rt_runtime_us": "-1",
     "fair_server_ns": 50000000, "args": ["--cpus", "7"],
     "rows": {"real-time priority": "the fair server still runs normal tasks"}},
    {"name": "an offline CPU 0", "online": [1, 2, 3, 4, 5, 6, 7], "args": ["--cpus", "1-7"],
     "housekeeping": {1}},
    {"name": "systemd's CPUAffinity set in system.conf",
     "system.conf": "[Manager]\nCPUAffinity=0-7\n", "args": ["--cpus", "7"]},
    {"name": "hotplug slots: 20 possible, 15 present", "cpus": 20, "present": list(range(15)),
     "args": ["--cpus", "all"]},
    {"name": "48 CPUs, kernel-install, every CPU measured", "cpus": 48,
     "cmdline": "root=/dev/sda1 rw", "kernel_cmdline": "root=/dev/sda1 rw", "args": ["--cpus", "all"]},
    {"name": "64 CPUs, 2 nodes, SMT 2, every CPU measured", "cpus": 64, "smt": 2,
     "nodes": {0: list(range(0, 16)) + list(range(32, 48)),
               1: list(range(16, 32)) + list(range(48, 64))},
     "args": ["--cpus", "all"], "why": "for node 1"},
    {"name": "256 CPUs, 4 nodes with a hole, SMT 2", "cpus": 256, "smt": 2,
     "nodes": {n: [c for c in range(256) if (c % 128) // 32 == i]
               for i, n in enumerate([0, 1, 2, 5])},
     "args": ["--cpus", "64-127,192-255"], "why": "for node 5"},
]


def interpret(command, copy, nr, managed, masks):
    """Applies one proposed command to the tree at `copy`; refuses any other form."""
    if re.match(r"^(systemctl|update-grub|reboot|sysctl --system|kernel-install|cpupower)\b",
                command):
        return
    if command.startswith("mkdir -p "):
        os.makedirs(copy + command[len("mkdir -p "):], exist_ok=True)
        return
    loop = re.match(r"^for irq in ([\d ]+); do echo (\S+) > /proc/irq/\$irq/smp_affinity_list; "
                    r"done$", command)
    if loop:
        for irq in loop.group(1).split():
            interpret(f"echo {loop.group(2)} > /proc/irq/{irq}/smp_affinity_list", copy, nr,
                      managed, masks)
        return
    echo = re.match(r"^echo (\S+) > (/\S+)$", command)
    if echo:
        value, path = echo.groups()
        irq = re.match(r"^/proc/irq/(\d+)/", path)
        assert not (irq and int(irq.group(1)) in managed), f"a write to managed {path}"
        if path.endswith("cpumask") or path.endswith("default_smp_affinity"):
            masks.append((path, value))
        with open(copy + path, "w", encoding="utf-8") as f:
            f.write(value + "\n")
        return
    sed = re.match(r"^sed -i '/\^\[\[:space:\]\]\*(\w+)=/d' (/\S+)$", command)
    if sed:
        name, path = sed.groups()
        with open(copy + path, encoding="utf-8") as f:
            kept = [l for l in f if not l.lstrip().startswith(name + "=")]
        with open(copy + path, "w", encoding="utf-8") as f:
            f.writelines(kept)
        return
    append = re.match(r"^echo '([^']*)' >> (/\S+)$", command)
    if append:
        with open(copy + append.group(2), "a", encoding="utf-8") as f:
            f.write(append.group(1) + "\n")
        return
    raise AssertionError(f"a command the reader does not know: {command}")


def apply(settings, copy, nr, managed):
    """Pastes the proposal into `copy`; returns the masks written."""
    masks = []

    def write(path, text):
        os.makedirs(os.path.dirname(copy + path), exist_ok=True)
        with open(copy + path, "w", encoding="utf-8") as f:
            f.write(text)

    boot = settings["boot"]
    for command in boot["before"]:
        interpret(command, copy, nr, managed, masks)
    if boot["file"]:
        write(boot["file"], boot["text"])
    if settings["sysctl"]["file"]:
        for line in settings["sysctl"]["text"].splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = (part.strip() for part in line.split("=", 1))
                write("/proc/sys/" + key.replace(".", "/"), value + "\n")
    for f in settings["files"]:
        for command in f["before"]:
            interpret(command, copy, nr, managed, masks)
        write(f["file"], f["text"])
    for command in settings["lasting"] + settings["at_runtime"]:
        interpret(command, copy, nr, managed, masks)
    return masks


def read(copy, path):
    with open(os.path.join(copy, path.lstrip("/")), encoding="utf-8") as f:
        return f.read().strip()


def systemd_affinity(copy, nr):
    """CPUAffinity= after system.conf and its drop-ins: each adds, an empty one clears."""
    cpus = None
    files = [os.path.join(copy, "etc/systemd/system.conf")]
    files += kernel_model.dropins(copy, "etc/systemd/system.conf.d/*.conf")
    for path in files:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("CPUAffinity="):
                    value = line.split("=", 1)[1].strip()
                    cpus = set() if not value else (cpus or set()) | kernel_model.cpus_of(
                        ",".join(value.split()), nr)
    return cpus


def check(shape, tree):
    """Runs one shape; returns a list of failures."""
    failures = []
    args = [TICKPROBE, "settings", "--sysroot", tree, "--json", "-"] + shape.get("args", [])
    done = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if done.returncode != shape.get("status", 0):
        return [f"status {done.returncode}: {done.stderr.strip()}"]
    if shape.get("status"):
        return [] if shape["stderr"] in done.stderr else [f"stderr: {done.stderr.strip()}"]
    document = json.loads(done.stdout)
    errors = [e.message for e in VALIDATOR.iter_errors(document)]
    if errors:
        return [f"the document does not validate: {errors[:3]}"]
    settings = document["settings"]
    s = host_tree.defaults(shape)
    nr, config = s["cpus"], s["config"]
    managed = {irq for irq, (_, writable, is_managed) in s["irqs"].items()
               if is_managed or not writable}
    if not s["debugfs"] and not s["kernel"].startswith(("6.12", "6.13", "7.")):
        managed = set(s["irqs"])  # a writable file tells nothing before 6.12
    copy = tree + ".pasted"
    shutil.copytree(tree, copy)
    before = {irq: read(copy, f"/proc/irq/{irq}/smp_affinity_list") for irq in s["irqs"]}
    banned_before = kernel_model.irqbalance_ban(copy, nr)
    running = read(copy, "/proc/cmdline")
    configured = kernel_model.next_boot_line(copy, running)
    try:
        masks = apply(settings, copy, nr, managed)
    except AssertionError as e:
        return [str(e)]
    line = kernel_model.next_boot_line(copy, settings["proposed_cmdline"])
    after = kernel_model.isolation(line, nr, config)
    present = set(s["present"])
    online = set(s["online"])
    for was in (running, configured):
        lost = kernel_model.isolation(was, nr, config).all() - after.all()
        if lost:
            failures.append(f"no longer isolated: {sorted(lost)}")
    for node, cpus in s["nodes"].items():
        if set(cpus) & online and not (set(cpus) & online) - after.all():
            failures.append(f"no housekeeping CPU on node {node}")
    if min(online) in after.all():
        failures.append("the boot CPU is isolated")
    for key in ("isolcpus", "nohz_full", "rcu_nocbs", "irqaffinity"):
        if kernel_model.occurrences(line, key) > 1:
            failures.append(f"{key}= given twice: {line}")
        value = kernel_model.in_force(line, key)
        if value is not None:
            flagless = re.sub(r"^((nohz|domain|managed_irq),)*", "", value)
            listed = kernel_model.cpus_of(flagless, nr)
            if listed is None or not listed <= present:
                failures.append(f"{key}={value} names a CPU that is not present")
    iso = kernel_model.in_force(line, "isolcpus") or ""
    if "nohz" in iso.split(","):
        nohz = kernel_model.in_force(line, "nohz_full")
        if nohz is not None and kernel_model.cpus_of(nohz, nr) != after.tick:
            failures.append(f"nohz_full={nohz} is not the isolcpus nohz list")
    busy = after.all()
    for core_cpu in busy:
        busy = busy | (set(host_tree.siblings(core_cpu, s)) & online)
    routed = {}
    for path, value in masks:
        cpus = kernel_model.mask_of(value, nr)
        if cpus is None:
            failures.append(f"{path}: the kernel refuses the mask {value}")
        else:
            routed[path] = cpus
    affinity = kernel_model.in_force(line, "irqaffinity")
    if affinity is not None:
        routed["irqaffinity"] = kernel_model.cpus_of(affinity, nr) or set()
    if settings["sysctl"]["file"]:
        routed["watchdog"] = kernel_model.cpus_of(read(copy, "/proc/sys/kernel/watchdog_cpumask"),
                                                  nr) or set()
    services = systemd_affinity(copy, nr)
    if services is not None and any(f["file"].startswith("/etc/systemd") for f in settings["files"]):
        routed["CPUAffinity"] = services
    for name, cpus in routed.items():
        if not cpus:
            failures.append(f"{name} routes to no CPU")
        if cpus & busy:
            failures.append(f"{name} hands work to isolated CPUs or their siblings: "
                            f"{sorted(cpus & busy)}")
        if not cpus <= present:
            failures.append(f"{name} names CPUs not present: {sorted(cpus - present)}")
    for irq in managed:
        if read(copy, f"/proc/irq/{irq}/smp_affinity_list") != before[irq]:
            failures.append(f"irq {irq} written")
    banned = kernel_model.irqbalance_ban(copy, nr)
    if not banned_before <= banned:
        failures.append(f"irqbalance's ban lost {sorted(banned_before - banned)}")
    for want in shape.get("line", []):
        if want not in line.split():
            failures.append(f"the next boot's line lacks {want}: {line}")
    for want in shape.get("commands", []):
        if want not in settings["at_runtime"] + settings["lasting"]:
            failures.append(f"no command {want}: {settings['at_runtime']}")
    for want in shape.get("merges", []):
        if not any(want in m for m in settings["merges"]):
            failures.append(f"no merge says {want}: {settings['merges']}")
    rows = {r["id"]: r for r in settings["rows"]}
    for row_id, want in shape.get("rows", {}).items():
        r = rows[row_id]
        if not any(want in (r[k] or "") for k in ("current", "change", "why", "cannot")):
            failures.append(f"row {row_id} does not say {want}: {r}")
    keep = settings["housekeeping"]
    if "why" in shape and shape["why"] not in (keep["why"] or ""):
        failures.append(f"housekeeping does not say {shape['why']}: {keep['why']}")
    if "housekeeping" in shape and not shape["housekeeping"] <= set(keep["cpus"]):
        failures.append(f"housekeeping {keep['cpus']} lacks {shape['housekeeping']}")
    if "banned" in shape and not shape["banned"] <= banned:
        failures.append(f"irqbalance bans {sorted(banned)}, not {sorted(shape['banned'])}")
    for irq in shape.get("unwritten", set()):
        if read(copy, f"/proc/irq/{irq}/smp_affinity_list") != before[irq]:
            failures.append(f"irq {irq} written")
    return failures


def main():
    failed = 0
    for shape in SHAPES:
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "host")
            host_tree.build(tree, shape)
            failures = check(shape, tree)
        for f in failures:
            print(f"FAIL {shape['name']}: {f}")
        failed += bool(failures)
        if not failures:
            print(f"ok   {shape['name']}")
    print(f"{len(SHAPES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
