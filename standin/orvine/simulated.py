"""SIMULATED multi-node host, for demonstrations on a machine with one node.

A SimulatedMachine pretends to be a NUMA host (by default 4 nodes of 4 CPUs
and 16 GiB each). Its Host class has the interface of orvine.host.Host, and
its `open` serves the nodes' sysfs cpulist files, so a policy that reads the
host through both sees the simulated machine instead of this one.

Load follows a script: each row gives every node a background CPU busy
fraction and memory used fraction. On top of it, each running VE of the
shared Registry keeps nr_cpus * activity CPUs busy and holds its rss, on
the nodes its CPUs are bound to, or spread over all nodes when unbound.
Time passes one tick at every get_cpu_stats call, and a whole period of
ticks at step(), which moves on to the next script row.
"""

import builtins
import io

from orvine.host import CPU_FIELDS
from orvine.ve import REGISTRY

GiB_kB = 1024 * 1024
# Counter units per CPU and tick, as USER_HZ ticks per second on Linux.
UNITS_PER_TICK = 100
CPULIST_PATH = "/sys/devices/system/node/node{}/cpulist"

# Balanced at first, then node 0 runs hot for a while, then it cools down.
DEFAULT_SCRIPT = [
    {0: (0.10, 0.10), 1: (0.10, 0.10), 2: (0.10, 0.10), 3: (0.10, 0.10)},
    {0: (0.85, 0.55), 1: (0.10, 0.10), 2: (0.15, 0.10), 3: (0.10, 0.15)},
    {0: (0.85, 0.55), 1: (0.10, 0.10), 2: (0.15, 0.10), 3: (0.10, 0.15)},
    {0: (0.85, 0.55), 1: (0.10, 0.10), 2: (0.15, 0.10), 3: (0.10, 0.15)},
    {0: (0.10, 0.10), 1: (0.10, 0.10), 2: (0.10, 0.10), 3: (0.10, 0.10)},
]


class SimulatedNuma:
    def __init__(self, nodes_ids):
        self.nodes_ids = list(nodes_ids)


class SimulatedHost:
    """Host interface over a SimulatedMachine; see SimulatedMachine.host_class."""

    machine = None  # set on the subclass that host_class makes

    def __init__(self):
        self.numa = SimulatedNuma(self.machine.nodes_ids)

    def get_numa_stats(self):
        return self.machine.numa_stats()

    def get_cpu_stats(self):
        self.machine.advance(1)
        return self.machine.cpu_stats()


class SimulatedMachine:
    def __init__(self, script=DEFAULT_SCRIPT, nodes=4, cpus_per_node=4,
                 memtotal=16 * GiB_kB, period=10, registry=REGISTRY):
        self.nodes_ids = list(range(nodes))
        self.cpus = {n: list(range(n * cpus_per_node, (n + 1) * cpus_per_node))
                     for n in self.nodes_ids}
        self.memtotal = memtotal
        self.script = list(script)
        self.period = period
        self.registry = registry
        self.row = 0
        # Busy and idle time per CPU, kept as floats and reported truncated,
        # so that reported counters never go backwards.
        self._busy = {cpu: 0.0 for cpus in self.cpus.values() for cpu in cpus}
        self._idle = dict(self._busy)
        # A Host class bound to this machine, callable without arguments
        # like orvine.host.Host.
        self.host_class = type("Host", (SimulatedHost,), {"machine": self})

    # The scripted load.
    def background(self, node_id):
        """(CPU busy fraction, memory used fraction) the script gives the node."""
        row = self.script[min(self.row, len(self.script) - 1)]
        return row.get(node_id, (0.0, 0.0))

    def _ve_shares(self):
        """Per node: CPUs kept busy and kB held by the running VEs."""
        cpu = {n: 0.0 for n in self.nodes_ids}
        mem = {n: 0.0 for n in self.nodes_ids}
        for ve, nodes in self.registry.running():
            nodes = [n for n in nodes if n in cpu] or self.nodes_ids
            for n in nodes:
                cpu[n] += ve.nr_cpus * ve.activity / len(nodes)
                mem[n] += ve.rss / len(nodes)
        return cpu, mem

    def busy_fraction(self, node_id):
        """The fraction of the node's CPU time that is busy right now."""
        cpu, _ = self._ve_shares()
        base, _ = self.background(node_id)
        return min(1.0, base + cpu[node_id] / len(self.cpus[node_id]))

    def mem_used(self, node_id):
        _, mem = self._ve_shares()
        _, base = self.background(node_id)
        return min(self.memtotal, int(base * self.memtotal + mem[node_id]))

    # Time.
    def advance(self, ticks):
        """Let ticks pass under the current load."""
        for node_id, cpus in self.cpus.items():
            busy = self.busy_fraction(node_id) * ticks * UNITS_PER_TICK
            idle = ticks * UNITS_PER_TICK - busy
            for cpu in cpus:
                self._busy[cpu] += busy
                self._idle[cpu] += idle

    def step(self):
        """Move to the next script row and let one period pass under it."""
        self.row += 1
        self.advance(self.period)

    # What the Host interface reports.
    def cpu_stats(self):
        stats = {}
        for cpu in self._busy:
            counters = dict.fromkeys(CPU_FIELDS, 0)
            busy = int(self._busy[cpu])
            counters["cpuuser"] = busy - busy // 4
            counters["cpusystem"] = busy // 4
            counters["cpuidle"] = int(self._idle[cpu])
            stats[cpu] = counters
        return stats

    def numa_stats(self):
        stats = {}
        for node_id in self.nodes_ids:
            available = self.memtotal - self.mem_used(node_id)
            stats[node_id] = {
                "memtotal": self.memtotal,
                "memavailable": available,
                # The rest of what is available is page cache.
                "memfree": available * 3 // 4,
            }
        return stats

    def cpulist_text(self, node_id):
        cpus = self.cpus[node_id]
        return "{}-{}\n".format(cpus[0], cpus[-1])

    def open(self, path, *args, **kwargs):
        """builtins.open, but serving the simulated nodes' cpulist files."""
        for node_id in self.nodes_ids:
            if path == CPULIST_PATH.format(node_id):
                return io.StringIO(self.cpulist_text(node_id))
        if str(path).startswith("/sys/devices/system/node/node"):
            # Not a node of this machine: as on a host that lacks it.
            raise FileNotFoundError(2, "No such file or directory", path)
        return builtins.open(path, *args, **kwargs)
