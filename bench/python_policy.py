"""The policy's logic as plain Python, for comparison in the benchmark.

A line-by-line translation of the C++ module in src/: the same classes and
members, the same attribute reads, daemon calls and log calls in the same
order, the same module globals read at each use. The benchmark runs it in
place of the built module with the same fakes (bench_policy.py --python), so
the two sets of figures differ only in the interpreter's work against the
module's own.
"""

from random import shuffle
from collections import namedtuple
from operator import itemgetter
from threading import Lock

from orvine.host import Host
from orvine.ldmgr.policies.NoOpPolicy import NoOpPolicy
from orvine.ldmgr.policy import Policy
from orvine.util.misc import parse_range_list
from orvine.ve_type import VE_TYPE_SERVICE
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy


class QorDensity(QorKSMAdvisorPolicy, NoOpPolicy):

    class VERef:
        def __init__(self, ve):
            self._ve = ve
            self._ve.numa_enforce_settings()
            self._node_id = None

        def get_name(self):
            return self._ve.name

        def get_mem_limit(self):
            return self._ve.config.limit

        def get_mem_min(self):
            return self._ve.mem_min

        def get_mem_rss(self):
            return self._ve.get_rss()

        def pin_to_node(self, node_id):
            self._ve.set_node_list([node_id])
            self._node_id = node_id

        def pin_to_node_cpus(self, node_id):
            self._ve.set_cpus_by_nodes([node_id])
            self._node_id = node_id

        def refresh_node_cpus_pin(self):
            nodes = self._ve.get_cpus_nodes()
            if len(nodes) == 1:
                self._node_id = nodes.pop()

        def reset_node_list(self):
            if self._ve.numa_configured():
                return
            self._ve.reset_numa_settings()
            self._node_id = None

        def get_vcpu_num(self):
            return self._ve.nr_cpus

        @property
        def node_id(self):
            return self._node_id

        def numa_configured(self):
            return self._ve.numa_configured()

    class Numa:
        CpuStat = namedtuple("CpuStat", ["total", "idle"])

        def __init__(self, numa_id):
            self._numa_id = numa_id
            self._host = Host()
            with open("/sys/devices/system/node/node{}/cpulist".format(numa_id)) as f:
                self._cpu_list = parse_range_list(f.read())
            self._cpu_stats = self._get_cpu_stats()
            self._cpu_usage_cache = None

        @property
        def numa_id(self):
            return self._numa_id

        def get_mem_stats(self):
            return self._host.get_numa_stats()[self._numa_id]

        def _get_cpu_stats(self):
            cpu_stats = self._host.get_cpu_stats()
            total = 0
            idle = 0
            for cpu in self._cpu_list:
                total += sum(cpu_stats[cpu].values())
                idle += cpu_stats[cpu]["cpuidle"]
            return self.CpuStat(total, idle)

        def get_cpu_usage(self):
            cpu_stats = self._get_cpu_stats()
            total_delta = cpu_stats.total - self._cpu_stats.total
            if not total_delta == 0:
                idle_delta = cpu_stats.idle - self._cpu_stats.idle
                self._cpu_stats = cpu_stats
                self._cpu_usage_cache = float(total_delta - idle_delta) / total_delta
            cached = self._cpu_usage_cache
            return cached if cached else 0.0

        def get_capacity(self):
            return self.get_mem_stats()["memtotal"]

        def get_usage(self):
            cpu_usage = self.get_cpu_usage()
            mem_stats = self.get_mem_stats()
            mem_usage = (mem_stats["memtotal"] - mem_stats["memavailable"]) / mem_stats["memtotal"]
            load = (cpu_usage + mem_usage) / 2 * 100
            capacity = mem_stats["memtotal"]
            free_memory = mem_stats["memfree"]
            node_id = self.numa_id
            return {"node_id": node_id, "capacity": capacity, "load": load,
                    "free_memory": free_memory}

        def get_cpu_num(self):
            return len(self._cpu_list)

    def __init__(self):
        super(QorDensity, self).__init__()
        self.controllers.add(self.controller)
        self._controller_timeout = 10
        self._ves = {}
        self._ves_lock = Lock()
        self._numa_nodes = []
        host = Host()
        node_ids = iter(host.numa.nodes_ids)
        del host
        for node_id in node_ids:
            node = self.Numa(node_id)
            if node.get_capacity():
                self._numa_nodes.append(node)
            else:
                del node
                self.logger.warning("NUMA node %i without RAM", node_id)
        if not len(self._numa_nodes) > 0:
            raise AssertionError("OMG! Is it possible?")
        cpus_per_node = {}
        for node in self._numa_nodes:
            node_id = node.numa_id
            cpus_per_node[node_id] = node.get_cpu_num()
        self._cpus_per_node = cpus_per_node
        self._unpinned_ves = set()
        self._host_in_balance = True

    def get_numa_usage(self):
        numa_usage = {}
        for node in self._numa_nodes:
            usage = node.get_usage()
            node_id = node.numa_id
            numa_usage[node_id] = usage
            numa_usage[node_id]["ve_mem_min"] = 0
        for ver in self._ves.values():
            node_id = ver.node_id
            if node_id is None:
                continue
            # A VE bound to a node that is not listed reserves nothing here.
            usage = numa_usage.get(node_id)
            if usage is None:
                continue
            usage["ve_mem_min"] = usage["ve_mem_min"] + ver.get_mem_min()
        return list(numa_usage.values())

    def _controller(self):
        numa_usage = self.get_numa_usage()
        numa_usage.sort(key=itemgetter("load"))
        freest = numa_usage[0]
        busiest = numa_usage[-1]
        if busiest["load"] - freest["load"] <= 25:
            if not self._host_in_balance:
                self.logger.debug("Stop rebalancing VEs")
            self._host_in_balance = True
            return self._controller_timeout
        if self._host_in_balance:
            self.logger.debug("Start rebalancing VEs among NUMA-nodes")
            self._host_in_balance = False

        unpinned_ves = list(self._unpinned_ves)
        shuffle(unpinned_ves)
        for ve_name in unpinned_ves:
            if ve_name not in self._ves:
                continue
            if self._ves[ve_name].numa_configured():
                continue
            self.logger.debug("Try to pin %r (from unpinned) on rebalance.", ve_name)
            if self.__try_to_pin_ve(self._ves[ve_name], numa_usage):
                self._unpinned_ves.discard(ve_name)
                return self._controller_timeout

        busiest_ves = []
        for ve_name, ver in self._ves.items():
            if ver.node_id == busiest["node_id"]:
                busiest_ves.append(ve_name)
        shuffle(busiest_ves)
        for ve_name in busiest_ves:
            self.logger.debug("Try to pin %r (from busiest) on rebalance.", ve_name)
            if self.__try_to_pin_ve(self._ves[ve_name], numa_usage):
                return self._controller_timeout
        return self._controller_timeout

    @Policy.controller
    def controller(self):
        with self._ves_lock:
            return self._controller()

    def __try_to_pin_ve(self, ver, numa_usage):
        vcpus = ver.get_vcpu_num()
        for usage in numa_usage:
            node_id = usage["node_id"]
            if vcpus > self._cpus_per_node[node_id]:
                continue
            if ver.get_mem_min() > usage["capacity"] - usage["ve_mem_min"]:
                continue
            self.logger.debug("Cpu pin %r to node %r", ver.get_name(), node_id)
            ver.pin_to_node_cpus(node_id)
            return True
        self.logger.debug("VE %r is too fat. Skip cpu pinning.", ver.get_name())
        return False

    def try_to_pin_ve(self, ve_name, action):
        if ve_name not in self._ves:
            return
        ver = self._ves[ve_name]
        # A VE with a NUMA configuration of its own is not ours to bind.
        if ver.numa_configured():
            ver._node_id = None
            self._unpinned_ves.add(ve_name)
            return
        ver.refresh_node_cpus_pin()
        if ver.node_id is not None:
            return
        numa_usage = self.get_numa_usage()
        numa_usage.sort(key=itemgetter("load"))
        self.logger.debug("Try to pin %r on %r.", ver.get_name(), action)
        if not self.__try_to_pin_ve(ver, numa_usage):
            self._unpinned_ves.add(ve_name)

    def ve_activated(self, ve):
        super(QorDensity, self).ve_activated(ve)
        if ve.VE_TYPE != VE_TYPE_SERVICE:
            with self._ves_lock:
                self._ves[ve.name] = QorDensity.VERef(ve)
                self.try_to_pin_ve(ve.name, "activate")

    def ve_deactivated(self, ve):
        if ve.VE_TYPE != VE_TYPE_SERVICE:
            with self._ves_lock:
                del self._ves[ve.name]
        super(QorDensity, self).ve_deactivated(ve)

    def ve_config_updated(self, ve):
        super(QorDensity, self).ve_config_updated(ve)
        ve.numa_enforce_settings()
        with self._ves_lock:
            self.try_to_pin_ve(ve.name, "configuration update")
