"""Host shapes as directory trees, read by `tickprobe settings --sysroot`.

A shape is a dict of what differs from a plain 8-CPU Debian host booted by
GRUB; `build(root, shape)` writes the files the kernel, GRUB, irqbalance and
systemd would hold for it. The kernel's own files (isolated, nohz_full) are
made from the command line by `kernel_model`, as the kernel makes them.
"""

import os

import kernel_model


def cpu_list(cpus):
    """The kernel's list form of a set of CPUs: "0-3,8"."""
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def kernel_mask(cpus, bits):
    """A mask as the kernel prints one of `bits` CPUs."""
    value = 0
    for cpu in cpus:
        value |= 1 << cpu
    groups = (bits + 31) // 32
    first = (bits - 32 * (groups - 1) + 3) // 4
    out = []
    for g in range(groups - 1, -1, -1):
        chunk = (value >> (32 * g)) & 0xFFFFFFFF
        out.append(f"{chunk:0{first if g == groups - 1 else 8}x}")
    return ",".join(out)


def write(root, path, text, mode=0o644):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(full, mode)


def siblings(cpu, shape):
    """The SMT threads of `cpu`'s core: thread k of core c is c + k * cores."""
    threads = shape.get("smt", 1)
    cores = shape["cpus"] // threads
    core = cpu % cores
    return [core + k * cores for k in range(threads)]


def defaults(shape):
    s = {
        "cpus": 8,
        "kernel": "6.1.0-18-amd64",
        "cmdline": "BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=UUID=2f7c ro quiet",
        "config": {"NO_HZ_FULL": True, "RCU_NOCB_CPU": True},
        "grub": 'GRUB_CMDLINE_LINUX_DEFAULT="quiet"\nGRUB_CMDLINE_LINUX=""\n',
        "grub.d": {},
        "kernel_cmdline": None,
        "irqbalance": None,  # the text of /etc/default/irqbalance, and it runs
        "irqs": None,  # {irq: (cpus, writable, managed in debugfs or None)}
        "debugfs": False,
        "system.conf": "[Manager]\n",
        "sched_rt_runtime_us": "950000",
        "fair_server_ns": None,
    }
    s.update(shape)
    s.setdefault("present", list(range(s["cpus"])))
    s.setdefault("online", s["present"])
    s.setdefault("nodes", {0: s["online"]})
    if s["irqs"] is None:
        s["irqs"] = {24: (s["online"], True, False), 25: (s["online"], True, False)}
    return s


def build(root, shape):
    """Writes the tree of `shape` under `root`; returns the shape with its defaults."""
    s = defaults(shape)
    n = s["cpus"]
    online = s["online"]
    write(root, "/proc/cmdline", s["cmdline"] + "\n")
    write(root, "/proc/sys/kernel/osrelease", s["kernel"] + "\n")
    write(root, "/proc/sys/kernel/hostname", s.get("name", "shape") + "\n")
    cpu = "/sys/devices/system/cpu/"
    write(root, cpu + "possible", f"0-{n - 1}\n")
    write(root, cpu + "present", cpu_list(s["present"]) + "\n")
    write(root, cpu + "online", cpu_list(online) + "\n")
    booted = kernel_model.isolation(s["cmdline"], n, s["config"])
    write(root, cpu + "isolated", cpu_list(booted.domain) + "\n")
    write(root, cpu + "nohz_full", (cpu_list(booted.tick) or "(null)") + "\n")
    write(root, cpu + "smt/active", "1\n" if s.get("smt", 1) > 1 else "0\n")
    for c in online:
        write(root, f"{cpu}cpu{c}/topology/thread_siblings_list",
              cpu_list(siblings(c, s)) + "\n")
    for node, cpus in s["nodes"].items():
        write(root, f"/sys/devices/system/node/node{node}/cpulist", cpu_list(cpus) + "\n")
    write(root, "/proc/cpuinfo",
          "".join(f"processor\t: {c}\nflags\t\t: fpu constant_tsc\n\n" for c in online))
    config = "".join(f"CONFIG_{k}=y\n" if v else f"# CONFIG_{k} is not set\n"
                     for k, v in s["config"].items())
    write(root, f"/boot/config-{s['kernel']}", "CONFIG_HZ=250\n" + config)
    everything = kernel_mask(s["present"], n)
    write(root, "/proc/irq/default_smp_affinity", everything + "\n")
    for irq, (cpus, writable, managed) in s["irqs"].items():
        write(root, f"/proc/irq/{irq}/smp_affinity_list", cpu_list(cpus) + "\n")
        write(root, f"/proc/irq/{irq}/smp_affinity", kernel_mask(cpus, n) + "\n",
              0o644 if writable else 0o444)
        if s["debugfs"]:
            state = "dstate:   0x3640a200\n" + ("  IRQD_AFFINITY_MANAGED\n" if managed else "")
            write(root, f"/sys/kernel/debug/irq/irqs/{irq}", state)
    write(root, "/sys/devices/virtual/workqueue/cpumask", everything + "\n")
    write(root, "/sys/bus/workqueue/devices/writeback/cpumask", everything + "\n")
    sysctl = {
        "kernel/watchdog_cpumask": cpu_list(s["present"]),
        "kernel/nmi_watchdog": "1",
        "kernel/timer_migration": "1",
        "kernel/sched_rt_runtime_us": s["sched_rt_runtime_us"],
        "kernel/sched_rt_period_us": "1000000",
        "kernel/numa_balancing": "1",
        "vm/stat_interval": "1",
    }
    for key, value in sysctl.items():
        write(root, f"/proc/sys/{key}", value + "\n")
    write(root, "/proc/1/comm", "systemd\n")
    write(root, "/proc/1/status", f"Name:\tsystemd\nCpus_allowed_list:\t{cpu_list(online)}\n")
    write(root, "/etc/systemd/system.conf", s["system.conf"])
    if s["kernel_cmdline"] is not None:
        write(root, "/etc/kernel/cmdline", s["kernel_cmdline"] + "\n")
    elif s["grub"] is not None:
        write(root, "/etc/default/grub", s["grub"])
        for name, text in s["grub.d"].items():
            write(root, f"/etc/default/grub.d/{name}", text)
    if s["irqbalance"] is not None:
        write(root, "/etc/default/irqbalance", s["irqbalance"])
        write(root, "/proc/77/comm", "irqbalance\n")
    if s["fair_server_ns"] is not None:
        for c in online:
            write(root, f"/sys/kernel/debug/sched/fair_server/cpu{c}/runtime",
                  f"{s['fair_server_ns']}\n")
    return s
