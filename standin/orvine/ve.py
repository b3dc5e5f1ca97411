"""Stand-in VEs: the daemon's VE objects as far as a placement policy sees them.

Nothing here touches a real process: binding requests are only remembered,
logged, and published in a Registry, from which the simulated host learns
where each running VE puts its load.
"""

import logging

from orvine.ve_type import VE_TYPE_CT

log = logging.getLogger("orvine.ve")


class VEConfig:
    """The part of a VE's configuration a policy reads."""

    def __init__(self, limit):
        self.limit = limit


class Registry:
    """The running VEs and the nodes their CPUs are bound to."""

    def __init__(self):
        self._ves = {}       # name -> VE, in start order
        self._bindings = {}  # name -> list of node ids; absent when unbound

    def started(self, ve):
        self._ves[ve.name] = ve

    def stopped(self, ve):
        self._ves.pop(ve.name, None)
        self._bindings.pop(ve.name, None)

    def bind(self, ve, nodes):
        if nodes:
            self._bindings[ve.name] = list(nodes)
        else:
            self._bindings.pop(ve.name, None)

    def running(self):
        """(VE, its node list or []) for every running VE."""
        return [(ve, list(self._bindings.get(name, ())))
                for name, ve in self._ves.items()]


# The daemon has one registry; the demo and the simulated host share it.
REGISTRY = Registry()


class VE:
    """One VE with a name, type, vCPU count and guaranteed memory (kB).

    numa_nodes, when given, is the VE's own NUMA configuration: its CPUs
    stay on those nodes and a policy must leave it alone. activity is the
    share of its vCPUs the VE keeps busy, used by the simulated host.
    """

    def __init__(self, name, ve_type=VE_TYPE_CT, nr_cpus=1, mem_min=0,
                 limit=None, rss=None, numa_nodes=None, activity=0.5,
                 registry=None):
        self.name = name
        self.VE_TYPE = ve_type
        self.nr_cpus = nr_cpus
        self.mem_min = mem_min
        self.config = VEConfig(limit if limit is not None else 2 * mem_min)
        self.rss = rss if rss is not None else mem_min
        self.activity = activity
        self._own_numa_nodes = list(numa_nodes or ())
        self._cpu_nodes = []
        self._mem_nodes = []
        self._registry = registry if registry is not None else REGISTRY

    def __repr__(self):
        return "VE({!r})".format(self.name)

    # Lifecycle, driven by whoever plays the daemon.
    def start(self):
        self._registry.started(self)
        self.numa_enforce_settings()

    def stop(self):
        self._registry.stopped(self)

    # What a policy reads and asks.
    def get_rss(self):
        return self.rss

    def numa_configured(self):
        return bool(self._own_numa_nodes)

    def numa_enforce_settings(self):
        # Only a VE with its own NUMA configuration has settings to enforce;
        # for the others the policy's binding stands.
        if self._own_numa_nodes:
            self._bind_cpus(self._own_numa_nodes)
            self._mem_nodes = list(self._own_numa_nodes)

    def set_node_list(self, nodes):
        log.debug("VE %r: memory on nodes %r", self.name, list(nodes))
        self._mem_nodes = list(nodes)

    def set_cpus_by_nodes(self, nodes):
        log.debug("VE %r: CPUs bound to nodes %r", self.name, list(nodes))
        self._bind_cpus(nodes)

    def get_cpus_nodes(self):
        # A new set each time: the caller may consume it.
        return set(self._cpu_nodes)

    def reset_numa_settings(self):
        log.debug("VE %r: NUMA settings reset", self.name)
        self._bind_cpus([])
        self._mem_nodes = []

    def _bind_cpus(self, nodes):
        self._cpu_nodes = list(nodes)
        self._registry.bind(self, self._cpu_nodes)
