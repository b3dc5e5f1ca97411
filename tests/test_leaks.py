"""Long runs of every entry point, failures included, leave no memory behind.

The fakes here are deliberately silent (no event log), so that whatever the
interpreter still holds after a run is the module's doing.
"""

import gc
import io
import sys
import unittest
from unittest import mock

from tests import support

from orvine.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE

QD = support.import_module()

NODES = {0: [0, 1], 1: [2, 3], 2: [4, 5]}


class QuietHost:
    """Three nodes whose first node runs hot, so that controller steps
    rebalance; counters grow on every sample, some beyond 64 bits."""

    ticks = 0

    class numa:
        nodes_ids = list(NODES)

    def get_numa_stats(self):
        return {n: {"memtotal": 1000, "memavailable": 900 - 400 * (n == 0),
                    "memfree": 800} for n in NODES}

    def get_cpu_stats(self):
        QuietHost.ticks += 1
        t = QuietHost.ticks
        stats = {}
        for node, cpus in NODES.items():
            busy = 90 if node == 0 else 10
            for cpu in cpus:
                stats[cpu] = {"user": busy * t + 2 ** 70, "cpuidle": (100 - busy) * t}
        return stats


def cpulist(path):
    node = int(path.rsplit("node", 1)[1].split("/")[0])
    return io.StringIO(",".join(map(str, NODES[node])) + "\n")


class Config:
    limit = 4


class QuietVE:
    """A VE the daemon knows nothing about yet; `fail` names a method that
    raises."""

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
        pass


def one_round():
    """Every entry point on its main paths and its failure paths."""
    policy = QD.QorDensity()
    ves = [QuietVE("ve%d" % i, nr_cpus=1 + i % 3, mem_min=100 + i) for i in range(6)]
    ves += [QuietVE("svc", ve_type=VE_TYPE_SERVICE), QuietVE("own", configured=True),
            QuietVE("fat", nr_cpus=64), QuietVE("bad", fail="set_cpus_by_nodes")]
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
    usage = policy.get_numa_usage()
    ref = policy.VERef(ves[0])
    ref.pin_to_node_cpus(1)
    ref.refresh_node_cpus_pin()
    ref.get_name(), ref.get_mem_min(), ref.get_vcpu_num(), ref.node_id
    for ve in ves:
        policy.ve_deactivated(ve)
    for bad in (QuietVE("never-activated"), QuietVE("x", fail="numa_enforce_settings")):
        for handler in (policy.ve_deactivated, policy.ve_config_updated):
            try:
                handler(bad)
            except (KeyError, RuntimeError):
                pass
    try:
        policy.VERef()
    except TypeError:
        pass
    return usage


class LeakTest(unittest.TestCase):
    def setUp(self):
        patches = [mock.patch.object(QD, "Host", QuietHost),
                   mock.patch.object(QD, "open", cpulist, create=True)]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)

    def blocks_after(self, rounds):
        for _ in range(rounds):
            one_round()
        gc.collect()
        return sys.getallocatedblocks()

    def test_repeated_rounds_hold_no_memory(self):
        self.blocks_after(20)  # caches and interned texts settle
        before = self.blocks_after(1)
        after = self.blocks_after(200)
        # A leak of one object per round would show as 200 blocks and more.
        self.assertLess(after - before, 50)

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
        import weakref
        policy = QD.QorDensity()
        policy.ve_activated(QuietVE("web"))
        gone = weakref.ref(policy)
        del policy
        gc.collect()
        self.assertIsNone(gone())


if __name__ == "__main__":
    unittest.main()
