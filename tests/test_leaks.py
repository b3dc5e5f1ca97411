"""Long runs of every entry point, failures included, leave no memory behind.

Measured as CPython's `regrtest -R` does: a few warm-up runs, then several
measured runs of a few rounds each, recording for each run the change of the
interpreter's allocated blocks and of the reference counts of the daemon's
objects and of a long-lived policy's own. A leak is growth in every measured
run, so that one block kept per few rounds shows, while the interpreter's
own ups and downs do not; a count that falls in every run is a reference
released once too often.

The fakes here are deliberately silent (no event log), so that whatever the
interpreter still holds after a run is the module's doing.
"""

import gc
import io
import logging
import sys
import threading
import unittest
import weakref
from unittest import mock

from tests import support

from orvine.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE

QD = support.import_module()

# Node ids beyond the interpreter's small-int cache: one object each, whose
# reference count shows any usage record or request kept.
NODES = {300: [0, 1], 301: [2, 3], 302: [4, 5]}
WARMUPS, RUNS, ROUNDS = 3, 6, 4


class QuietHost:
    """Three nodes whose first node runs hot, so that controller steps
    rebalance; counters grow on every sample, some beyond 64 bits. With
    `failing` set, the CPU sample raises."""

    ticks = 0

    def __init__(self):
        self.failing = False

    class numa:
        nodes_ids = list(NODES)

    def get_numa_stats(self):
        return {n: {"memtotal": 1000, "memavailable": 900 - 400 * (n == 300),
                    "memfree": 800} for n in NODES}

    def get_cpu_stats(self):
        if self.failing:
            raise RuntimeError("get_cpu_stats")
        QuietHost.ticks += 1
        t = QuietHost.ticks
        stats = {}
        for node, cpus in NODES.items():
            busy = 90 if node == 300 else 10
            for cpu in cpus:
                stats[cpu] = {"user": busy * t + 2 ** 70, "cpuidle": (100 - busy) * t}
        return stats


class CpuList(io.StringIO):
    """A node's cpulist file; its read raises while `failing` is set."""

    failing = False

    def read(self):
        if CpuList.failing:
            raise OSError("cpulist")
        return super().read()


def cpulist(path):
    node = int(path.rsplit("node", 1)[1].split("/")[0])
    return CpuList(",".join(map(str, NODES[node])) + "\n")


class Config:
    limit = 4


class QuietVE:
    """A VE; `fail` names a method that raises."""

    config = Config()

    def __init__(self, name, nr_cpus=2, mem_min=100, ve_type=VE_TYPE_CT,
                 configured=False, fail=None):
        self.name, self.nr_cpus, self.mem_min = name, nr_cpus, mem_min
        self.VE_TYPE, self.configured, self.fail = ve_type, configured, fail
        self.nodes = []

    def _maybe_fail(self, method):
        if self.fail == method:
            raise RuntimeError(method)

    def get_rss(self):
        return 10

    def numa_enforce_settings(self):
        self._maybe_fail("numa_enforce_settings")

    def numa_configured(self):
        return self.configured

    def set_node_list(self, nodes):
        self.nodes = nodes

    def set_cpus_by_nodes(self, nodes):
        self._maybe_fail("set_cpus_by_nodes")
        self.nodes = nodes

    def get_cpus_nodes(self):
        return list(self.nodes)

    def reset_numa_settings(self):
        self.nodes = []


class Daemon:
    """The daemon's objects, alive through all rounds: one host for every
    node, one lock for every policy, the VEs, and a policy of its own."""

    def __init__(self):
        self.host = QuietHost()
        self.lock = threading.Lock()
        self.ves = [QuietVE("ve%d" % i, nr_cpus=1 + i % 3, mem_min=100 + i) for i in range(6)]
        self.ves += [QuietVE("svc", ve_type=VE_TYPE_SERVICE), QuietVE("own", configured=True),
                     QuietVE("fat", nr_cpus=64), QuietVE("bad", fail="set_cpus_by_nodes")]
        self.strangers = [QuietVE("never-activated"), QuietVE("x", fail="numa_enforce_settings")]
        self.policy = None  # made once the module's globals are patched

    def patches(self):
        return [mock.patch.object(QD, "Host", lambda: self.host),
                mock.patch.object(QD, "Lock", lambda: self.lock),
                mock.patch.object(QD, "open", cpulist, create=True)]

    def counted(self):
        """The objects whose reference counts must come back after every
        run, by name: the daemon's, the module globals the policy reads at
        each call, and the long-lived policy's own."""
        policy = self.policy
        objects = {"host": self.host, "lock": self.lock, "VE config": QuietVE.config,
                   "logger": logging.getLogger("orvine.ldmgr"), "open": cpulist,
                   "shuffle": QD.shuffle, "parse_range_list": QD.parse_range_list,
                   "VE_TYPE_SERVICE": QD.VE_TYPE_SERVICE, "class QorDensity": QD.QorDensity,
                   "policy": policy}
        objects.update((ve.name, ve) for ve in self.ves + self.strangers)
        for attr in ("_ves", "_numa_nodes", "_cpus_per_node", "_unpinned_ves", "controllers"):
            objects["policy." + attr] = getattr(policy, attr)
        for node in policy._numa_nodes:
            objects["node %d" % node.numa_id] = node
            objects["node %d cpu list" % node.numa_id] = node._cpu_list
        objects.update(("node id %d" % node_id, node_id) for node_id in NODES)
        return objects


def exercise(policy, daemon):
    """Every event, controller and record operation of a policy on its main
    paths and its failure paths; the VEs come unbound each time."""
    ves = daemon.ves
    for ve in ves + daemon.strangers:
        ve.nodes = []
    for ve in ves:
        try:
            policy.ve_activated(ve)
        except RuntimeError:
            pass
    for ve in ves[:3]:
        policy.ve_config_updated(ve)
        policy.ve_activated(ve)
    for _ in range(4):
        policy.controller()
    daemon.host.failing = True
    try:
        policy.controller()  # fails inside the lock
    except RuntimeError:
        pass
    daemon.host.failing = False
    policy.get_numa_usage()
    ref = policy.VERef(ves[0])
    ref.pin_to_node(302)
    ref.pin_to_node_cpus(301)
    ref.refresh_node_cpus_pin()
    ref.get_name(), ref.get_mem_min(), ref.get_mem_limit(), ref.get_mem_rss()
    ref.get_vcpu_num(), ref.node_id, ref.numa_configured()
    ref.reset_node_list()
    for ve in ves:
        policy.ve_deactivated(ve)
    for bad in daemon.strangers:
        for handler in (policy.ve_deactivated, policy.ve_config_updated):
            try:
                handler(bad)
            except (KeyError, RuntimeError):
                pass
    try:
        policy.VERef()
    except TypeError:
        pass


def one_round(daemon):
    """A new policy's whole life, a constructor failing inside the cpulist
    file's `with`, and the long-lived policy's operations."""
    exercise(QD.QorDensity(), daemon)
    CpuList.failing = True
    try:
        QD.QorDensity()
    except OSError:
        pass
    CpuList.failing = False
    exercise(daemon.policy, daemon)


def measured_deltas(action, counted):
    """Runs action WARMUPS + RUNS times; for each measured run, the change
    of the allocated blocks and of the reference count of each of counted
    (a dict by name), as {"blocks": [...], name: [...]}."""
    names = list(counted)
    objects = [counted[name] for name in names]

    def snapshot():
        sys._clear_type_cache()
        gc.collect()
        return [sys.getallocatedblocks()] + [sys.getrefcount(o) for o in objects]

    deltas = {name: [] for name in ["blocks"] + names}
    before = snapshot()
    for run in range(WARMUPS + RUNS):
        action()
        after = snapshot()
        if run >= WARMUPS:
            for name, old, new in zip(deltas, before, after):
                deltas[name].append(new - old)
        before = after
    return deltas


def drifting(deltas):
    """The measures that moved the same way in every measured run: grew
    (something kept) or, for a reference count, shrank (a reference
    released once too often)."""
    return {name: runs for name, runs in deltas.items()
            if all(d >= 1 for d in runs) or all(d <= -1 for d in runs)}


class LeakTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        for patch in self.daemon.patches():
            patch.start()
            self.addCleanup(patch.stop)
        self.daemon.policy = QD.QorDensity()

    def measure(self):
        daemon = self.daemon

        def rounds():
            for _ in range(ROUNDS):
                one_round(daemon)
        return measured_deltas(rounds, daemon.counted())

    def test_rounds_keep_no_references(self):
        deltas = self.measure()
        del deltas["blocks"]
        self.assertEqual(drifting(deltas), {})

    def test_rounds_keep_no_blocks(self):
        if sys.getallocatedblocks() == 0:
            self.skipTest("the interpreter's allocator counts no blocks (PYTHONMALLOC=malloc)")
        deltas = self.measure()
        self.assertEqual(drifting({"blocks": deltas["blocks"]}), {})

    def test_daemon_objects_are_released(self):
        ve = QuietVE("web", nr_cpus=1)
        bad = QuietVE("bad", fail="set_cpus_by_nodes")
        counts = sys.getrefcount(ve), sys.getrefcount(bad)
        policy = QD.QorDensity()
        policy.ve_activated(ve)
        with self.assertRaises(RuntimeError):
            policy.ve_activated(bad)
        policy.controller()
        policy.ve_deactivated(ve)
        policy.ve_deactivated(bad)
        del policy
        gc.collect()
        self.assertEqual((sys.getrefcount(ve), sys.getrefcount(bad)), counts)

    def test_policy_is_collected(self):
        policy = QD.QorDensity()
        policy.ve_activated(QuietVE("web"))
        gone = weakref.ref(policy)
        del policy
        gc.collect()
        self.assertIsNone(gone())


if __name__ == "__main__":
    unittest.main()
