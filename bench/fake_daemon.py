"""A fake daemon that costs next to nothing, and the hosts the benchmark runs on.

Everything the policy calls on the daemon is as cheap as Python allows, so
that what the benchmark measures is the policy's own work:

- Host: get_cpu_stats() and get_numa_stats() return pre-built snapshot dicts
  as they are. The current snapshots sit on a small holder object (Now), not
  on the host class; the benchmark loop moves the holder to the next
  snapshot before every call, so the CPU counters move between measurements
  while no class is ever changed.
- VE: name, VE_TYPE, nr_cpus, mem_min and config are __slots__ fields; the
  methods only return, except that set_cpus_by_nodes keeps the list it is
  given and get_cpus_nodes hands out a copy of it (the policy pops from it),
  so a VE reports the one node it was bound to, as the daemon's VEs do.
- Logger: debug and warning return at once.
- Base policies: QorKSMAdvisorPolicy's constructor only gives the policy its
  logger and controllers, and its three VE handlers only return (they are
  patched on the class, as the tests do, so the stand-in's logging chain
  through NoOpPolicy never runs).

Host shapes (Scenario): N nodes of C CPUs and V VEs, of which nine in ten are
placed (bound by the daemon before the policy sees them, VE i on node
i mod N, adopted at activation without a measurement) and one in ten is
unpinned (a guaranteed minimum bigger than any node, so it never fits; its
activation measures every node and fails). Every placed VE has the same
guaranteed minimum MEM_MIN; what differs between the three kinds of host is
the spare memory of each node beyond its VEs' minima and the node loads.
"""

import io
import random

from orvine.host import CPU_FIELDS
from orvine.ve_type import VE_TYPE_CT
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

CPULIST_PATH = "/sys/devices/system/node/node{}/cpulist"
MEM_MIN = 1 << 20  # kB, the guaranteed minimum of every placed VE
# Counter movement of one CPU between two snapshots: half of it busy.
CPU_DELTA = {"cpuuser": 40, "cpusystem": 10, "cpuidle": 50}
CPU_SNAPSHOTS = 4  # counters grow three times, then fall back to the first


class ScenarioError(Exception):
    pass


class Now:
    """The snapshots the fake host returns at this moment."""

    __slots__ = ("cpu_stats", "numa_stats")


class NumaInfo:
    __slots__ = ("nodes_ids",)

    def __init__(self, nodes_ids):
        self.nodes_ids = nodes_ids


def host_class(nodes_ids, now):
    """The daemon's Host class for one fake host whose snapshots are on now."""
    numa = NumaInfo(list(nodes_ids))

    class Host:
        __slots__ = ("numa", "_now")

        def __init__(self):
            self.numa = numa
            self._now = now

        def get_cpu_stats(self):
            return self._now.cpu_stats

        def get_numa_stats(self):
            return self._now.numa_stats

    return Host


class Config:
    __slots__ = ("limit",)

    def __init__(self, limit):
        self.limit = limit


NOT_BOUND = []  # never changed: get_cpus_nodes hands out copies


class VE:
    __slots__ = ("name", "VE_TYPE", "nr_cpus", "mem_min", "config", "_nodes")

    def __init__(self, name, nr_cpus, mem_min, node=None):
        self.name = name
        self.VE_TYPE = VE_TYPE_CT
        self.nr_cpus = nr_cpus
        self.mem_min = mem_min
        self.config = Config(2 * mem_min)
        self._nodes = NOT_BOUND if node is None else [node]

    def __repr__(self):
        return "VE({!r})".format(self.name)

    def get_rss(self):
        return 0

    def numa_enforce_settings(self):
        return None

    def set_node_list(self, nodes):
        return None

    def set_cpus_by_nodes(self, nodes):
        self._nodes = nodes

    def get_cpus_nodes(self):
        return self._nodes[:]

    def numa_configured(self):
        return False

    def reset_numa_settings(self):
        return None


class QuietLogger:
    __slots__ = ()

    def debug(self, *args):
        return None

    def warning(self, *args):
        return None


class RecordingLogger:
    """For the checks that run before any measurement: (level, fmt, args)."""

    def __init__(self):
        self.records = []

    def debug(self, *args):
        self.records.append(("debug", args[0], args[1:]))

    def warning(self, *args):
        self.records.append(("warning", args[0], args[1:]))

    def formats(self):
        return [fmt for _, fmt, _ in self.records]


QUIET = QuietLogger()


def _base_init(policy):
    policy.logger = QUIET
    policy.controllers = set()


def _base_handler(policy, ve):
    return None


def install_base_policies():
    """Makes the base policies cheap, for the module and its Python twin alike."""
    QorKSMAdvisorPolicy.__init__ = _base_init
    for name in ("ve_activated", "ve_deactivated", "ve_config_updated"):
        setattr(QorKSMAdvisorPolicy, name, _base_handler)


def cpu_snapshots(nodes, cpus_per_node):
    """CPU_SNAPSHOTS snapshots of every CPU's counters, each CPU_DELTA on from
    the one before. Between any two of them the counters of every node move
    by a whole multiple of the same delta, so every measurement gives the
    same busy fraction, 0.5, to the bit (the last-to-first step moves them
    back by three deltas: the quotient is the same)."""
    seed = random.Random(7)
    base = {}
    for cpu in range(nodes * cpus_per_node):
        idle = seed.randrange(10 ** 8, 5 * 10 ** 8)
        base[cpu] = {field: (idle if field == "cpuidle"
                             else seed.randrange(10 ** 5, 10 ** 8))
                     for field in CPU_FIELDS}
    return [{cpu: {field: value + step * CPU_DELTA.get(field, 0)
                   for field, value in counters.items()}
             for cpu, counters in base.items()}
            for step in range(CPU_SNAPSHOTS)]


def numa_snapshot(capacity, used):
    """{node: memory figures} for the given capacities and used fractions."""
    stats = {}
    for node, total in capacity.items():
        available = int(total * (1 - used[node]))
        stats[node] = {"memtotal": total, "memavailable": available,
                       "memfree": available // 2}
    return stats


class Size:
    def __init__(self, nodes, cpus_per_node, ves):
        self.nodes, self.cpus_per_node, self.ves = nodes, cpus_per_node, ves
        self.unpinned = ves // 10
        self.placed = ves - self.unpinned

    @classmethod
    def parse(cls, text):
        nodes, cpus, ves = (int(part) for part in text.lower().split("x"))
        if nodes < 2 or cpus < 4 or ves < 10:
            raise ValueError("size {!r}: at least 2 nodes, 4 CPUs a node, 10 VEs".format(text))
        return cls(nodes, cpus, ves)

    def __str__(self):
        return "{}x{}x{}".format(self.nodes, self.cpus_per_node, self.ves)


# The three kinds of host: spare memory of a node beyond its VEs' minima, and
# the memory used fraction of each node per memory snapshot (the CPUs are half
# busy everywhere, so the loads differ by memory alone).
KINDS = {
    # Loads 45 to 55: balanced. Room for a few more VEs on every node.
    "balanced": {"spare": lambda node: 4 * MEM_MIN,
                 "used": [lambda node, nodes: 0.6 - 0.2 * node / (nodes - 1)]},
    # Node 0 at load 70, the others at 40. No node has room for one more VE.
    "full": {"spare": lambda node: MEM_MIN // 2,
             "used": [lambda node, nodes: 0.9 if node == 0 else 0.3]},
    # Nodes 0 and 1 take turns at load 70 and 30, the others at 50; only they
    # have room for one more VE (and for two, once one of theirs has left).
    "swing": {"spare": lambda node: 3 * MEM_MIN // 2 if node < 2 else MEM_MIN // 2,
              "used": [lambda node, nodes: {0: 0.9, 1: 0.1}.get(node, 0.5),
                       lambda node, nodes: {0: 0.1, 1: 0.9}.get(node, 0.5)]},
}


class Scenario:
    """One policy on one fake host of the given kind, with its VEs activated."""

    def __init__(self, module, size, kind, cpu_stats):
        shape = KINDS[kind]
        self.module, self.size, self.kind = module, size, kind
        nodes = list(range(size.nodes))
        self.placed = [VE("ve{}".format(i), 1 + i % 4, MEM_MIN, node=i % size.nodes)
                       for i in range(size.placed)]
        self.counts = {node: 0 for node in nodes}
        for ve in self.placed:
            self.counts[ve._nodes[0]] += 1
        self.capacity = {node: self.counts[node] * MEM_MIN + shape["spare"](node)
                         for node in nodes}
        too_fat = max(self.capacity.values()) + MEM_MIN
        self.unpinned = [VE("big{}".format(i), 2, too_fat) for i in range(size.unpinned)]
        self.cpu_stats = cpu_stats
        self.numa_stats = [numa_snapshot(self.capacity,
                                         {node: used(node, size.nodes) for node in nodes})
                           for used in shape["used"]]
        self.tick = 0
        self.now = Now()
        self.advance()

        cpus = size.cpus_per_node
        files = {CPULIST_PATH.format(node): "{}-{}\n".format(node * cpus, node * cpus + cpus - 1)
                 for node in nodes}
        module.Host = host_class(nodes, self.now)
        module.open = lambda path: io.StringIO(files[path])
        self.policy = module.QorDensity()
        # Activation order mixes the two kinds, as a daemon's start-up would.
        every = len(self.placed) // max(1, len(self.unpinned))
        for i, ve in enumerate(self.placed):
            self.policy.ve_activated(ve)
            if (i + 1) % every == 0 and (i + 1) // every <= len(self.unpinned):
                self.policy.ve_activated(self.unpinned[(i + 1) // every - 1])
        if len(self.policy._ves) != size.ves:
            raise ScenarioError("not every VE was activated")
        if self.policy._unpinned_ves != {ve.name for ve in self.unpinned}:
            raise ScenarioError("the unpinned VEs are not exactly those that fit nowhere")

    def advance(self):
        """The snapshots of the next measurement."""
        self.now.cpu_stats = self.cpu_stats[self.tick % len(self.cpu_stats)]
        self.now.numa_stats = self.numa_stats[self.tick % len(self.numa_stats)]
        self.tick += 1

    def schedule(self, calls):
        """The snapshots of the next calls measurements, made beforehand so
        that the measured loop only assigns them."""
        plan = []
        for _ in range(calls):
            plan.append((self.cpu_stats[self.tick % len(self.cpu_stats)],
                         self.numa_stats[self.tick % len(self.numa_stats)]))
            self.tick += 1
        return plan

    def nodes_of_ves(self):
        return {name: ref.node_id for name, ref in self.policy._ves.items()}
