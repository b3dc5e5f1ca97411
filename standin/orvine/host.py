"""This host's NUMA topology, memory and CPU time, read from sysfs and procfs."""

import os
import re

SYSFS_NODES = "/sys/devices/system/node"
PROC_STAT = "/proc/stat"

# The per-CPU fields of /proc/stat, in the kernel's order. guest and
# guest_nice follow steal but are already counted in user and nice, so
# they are left out: the counters of a CPU then add up to its total time.
CPU_FIELDS = ("cpuuser", "cpunice", "cpusystem", "cpuidle",
              "cpuiowait", "cpuirq", "cpusoftirq", "cpusteal")

_NODE_DIR = re.compile(r"node(\d+)", re.ASCII)
_CPU_LINE = re.compile(r"cpu(\d+)", re.ASCII)


class NumaInfo:
    """The host's NUMA node ids, sorted, as ints."""

    def __init__(self, sysfs_nodes=SYSFS_NODES):
        ids = set()
        for entry in os.listdir(sysfs_nodes):
            match = _NODE_DIR.fullmatch(entry)
            if match is not None:
                ids.add(int(match.group(1)))
        self.nodes_ids = sorted(ids)


def read_node_meminfo(path):
    """Parse one node's meminfo ("Node 0 MemTotal:  123 kB") into {field: kB}."""
    fields = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # "Node", id, "Field:", value[, "kB"]
            if len(parts) >= 4 and parts[2].endswith(":"):
                fields[parts[2][:-1]] = int(parts[3])
    return fields


class Host:
    """What the daemon knows of the machine it runs on."""

    def __init__(self):
        self.numa = NumaInfo()

    def get_numa_stats(self):
        """Node id -> {"memtotal", "memavailable", "memfree"} in kB."""
        stats = {}
        for node_id in self.numa.nodes_ids:
            info = read_node_meminfo(
                "{}/node{}/meminfo".format(SYSFS_NODES, node_id))
            total = info.get("MemTotal", 0)
            free = info.get("MemFree", 0)
            # Per-node meminfo has no MemAvailable. Estimate it as the kernel
            # does host-wide, minus its watermark reserves: free pages plus
            # the page cache and slab the kernel can reclaim. Shmem sits in
            # the page cache but cannot be dropped, hence the file LRU lists
            # rather than FilePages. Capped: the sum may round past the total.
            available = (free + info.get("Active(file)", 0)
                         + info.get("Inactive(file)", 0)
                         + info.get("SReclaimable", 0))
            stats[node_id] = {
                "memtotal": total,
                "memavailable": min(available, total),
                "memfree": free,
            }
        return stats

    def get_cpu_stats(self):
        """CPU number -> {counter name: time in USER_HZ ticks} from /proc/stat."""
        stats = {}
        with open(PROC_STAT) as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                match = _CPU_LINE.fullmatch(parts[0])
                if match is None:
                    continue
                values = [int(v) for v in parts[1:1 + len(CPU_FIELDS)]]
                # Old kernels report fewer fields; what is missing counts 0.
                values += [0] * (len(CPU_FIELDS) - len(values))
                stats[int(match.group(1))] = dict(zip(CPU_FIELDS, values))
        return stats
