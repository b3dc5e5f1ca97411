"""Node load: the CPU busy fraction between two samples, one node's usage
record, and the usage list with the memory the VEs reserve on each node."""

import unittest
from unittest import mock

from tests import fakes, support

QD = support.import_module()


class Boom(Exception):
    pass


class Reserved:
    """A memory figure that spells out how it was summed."""

    def __init__(self, text):
        self.text = text

    def __radd__(self, left):
        return Reserved("({!r} + {})".format(left, self.text))

    def __add__(self, right):
        return Reserved("({} + {})".format(self.text, right.text))


class FakesTestCase(fakes.InstalledFakesTestCase):
    module = QD

    def calls(self):
        return self.fx.log.select("call", mock.ANY, mock.ANY)


class CpuUsageTest(FakesTestCase):
    def make_node(self, cpus=(0, 1)):
        self.fx.node(0, cpus=list(cpus))
        node = QD.QorDensity.Numa(0)
        self.fx.log.clear()
        return node

    def test_busy_fraction_of_the_interval(self):
        node = self.make_node()
        self.fx.host.advance([0, 1], busy=30, idle=10)
        self.assertEqual(node.get_cpu_usage(), 0.75)
        self.assertEqual(tuple(node._cpu_stats), (80, 20))
        self.fx.host.advance([0, 1], busy=5, idle=15)
        self.assertEqual(node.get_cpu_usage(), 0.25)
        self.assertEqual(tuple(node._cpu_stats), (120, 50))
        self.assertEqual(node._cpu_usage_cache, 0.25)
        self.assertEqual(self.fx.log, [("get", "host0", "get_cpu_stats"),
                                       ("call", "host0", "get_cpu_stats", ())] * 2)

    def test_counters_that_did_not_move_keep_the_older_sample(self):
        node = self.make_node()
        first = node._cpu_stats
        result = node.get_cpu_usage()
        self.assertIs(type(result), float)
        self.assertEqual(result, 0.0)
        self.assertIs(node._cpu_stats, first)
        self.assertIsNone(node._cpu_usage_cache)

        self.fx.host.advance([0, 1], busy=10, idle=30)
        self.assertEqual(node.get_cpu_usage(), 0.25)
        moved = node._cpu_stats
        self.assertEqual(tuple(moved), (80, 60))
        # Time moved from idle to busy, the sum did not: nothing is measured.
        self.fx.host.advance([0], busy=10, idle=-10)
        self.assertEqual(node.get_cpu_usage(), 0.25)
        self.assertIs(node._cpu_stats, moved)
        # So the next movement is measured from (80, 60), not from (80, 50).
        self.fx.host.advance([0], busy=0, idle=20)
        self.assertEqual(node.get_cpu_usage(), 0.5)
        self.assertEqual(tuple(node._cpu_stats), (100, 70))

    def test_an_idle_interval_caches_zero(self):
        node = self.make_node()
        self.fx.host.advance([0, 1], busy=10, idle=10)
        node.get_cpu_usage()
        self.fx.host.advance([0, 1], busy=0, idle=50)
        result = node.get_cpu_usage()
        self.assertIs(type(result), float)
        self.assertEqual(result, 0.0)
        self.assertEqual(node._cpu_usage_cache, 0.0)
        self.assertIsNotNone(node._cpu_usage_cache)

    def test_counters_that_went_backwards_are_measured_as_they_are(self):
        node = self.make_node(cpus=[0])
        self.fx.host.set_cpu(0, busy=60, idle=40)
        self.assertEqual(node.get_cpu_usage(), 0.6)
        self.fx.host.set_cpu(0, busy=-10, idle=90)  # total 80, idle 90
        self.assertEqual(node.get_cpu_usage(), 3.5)  # -70 / -20
        self.assertEqual(tuple(node._cpu_stats), (80, 90))
        self.fx.host.set_cpu(0, busy=-20, idle=120)  # measured from (80, 90)
        self.assertEqual(node.get_cpu_usage(), -0.5)

    def test_node_without_cpus_is_never_busy(self):
        node = self.make_node(cpus=[])
        for _ in range(2):
            self.assertEqual(node.get_cpu_usage(), 0.0)
        self.assertIsNone(node._cpu_usage_cache)
        self.assertEqual(tuple(node._cpu_stats), (0, 0))
        self.assertEqual(self.calls(), [("call", "host0", "get_cpu_stats", ())] * 2)

    def test_failed_sample_changes_nothing(self):
        node = self.make_node()
        self.fx.host.advance([0, 1], busy=10, idle=10)
        node.get_cpu_usage()
        stored = node._cpu_stats
        self.fx.host.advance([0, 1], busy=10, idle=0)
        boom = Boom()
        self.fx.host.fail["get_cpu_stats"] = boom
        with self.assertRaises(Boom) as cm:
            node.get_cpu_usage()
        self.assertIs(cm.exception, boom)
        self.assertIs(node._cpu_stats, stored)
        self.assertEqual(node._cpu_usage_cache, 0.5)

    def test_sample_is_stored_before_the_fraction(self):
        node = self.make_node(cpus=[0])
        self.fx.host.set_cpu(0, busy=10, idle=30)
        node.get_cpu_usage()
        self.fx.host.set_cpu(0, busy=10 + 1j, idle=40)  # moved, but no float
        with self.assertRaises(TypeError):
            node.get_cpu_usage()
        self.assertEqual(tuple(node._cpu_stats), (50 + 1j, 40))
        self.assertEqual(node._cpu_usage_cache, 0.25)


class NodeUsageTest(FakesTestCase):
    def make_node(self, cpus=(0, 1), **memory):
        self.fx.node(0, cpus=list(cpus), **memory)
        node = QD.QorDensity.Numa(0)
        self.fx.log.clear()
        return node

    def test_load_from_busy_and_used_fractions(self):
        cases = [
            # busy, idle time added per CPU; memavailable of memtotal 1000
            ((50, 50), 750, 37.5),
            ((0, 0), 1000, 0.0),
            ((0, 40), 1000, 0.0),
            ((40, 0), 0, 100.0),
            ((0, 0), 500, 25.0),  # no CPU time: memory alone, halved
        ]
        for (busy, idle), available, load in cases:
            with self.subTest(busy=busy, idle=idle, available=available):
                self.fresh()
                node = self.make_node(memtotal=1000, memavailable=available, memfree=123)
                self.fx.host.advance([0, 1], busy, idle)
                usage = node.get_usage()
                self.assertIs(type(usage), dict)
                self.assertEqual(list(usage.items()), [("node_id", 0), ("capacity", 1000),
                                                       ("load", load), ("free_memory", 123)])
                self.assertIs(type(usage["load"]), float)

    def test_cpu_sample_then_one_memory_snapshot(self):
        node = self.make_node()
        node.get_usage()
        node.get_usage()
        self.assertEqual(self.calls(), [("call", "host0", "get_cpu_stats", ()),
                                             ("call", "host0", "get_numa_stats", ())] * 2)

    def test_node_without_cpus_loads_half_its_used_memory(self):
        node = self.make_node(cpus=[], memtotal=400, memavailable=100)
        self.assertEqual(node.get_usage()["load"], 37.5)

    def test_figures_pass_on_unconverted(self):
        total, free = int("1" + "0" * 30), object()
        node = self.make_node(memtotal=total, memavailable=total // 2, memfree=free)
        usage = node.get_usage()
        self.assertIs(usage["capacity"], total)
        self.assertIs(usage["free_memory"], free)
        self.assertEqual(usage["load"], 25.0)

    def test_failures_after_the_cpu_sample_keep_it(self):
        def snapshot_fails(fx):
            fx.host.fail["get_numa_stats"] = boom

        def no_memory(fx):
            fx.host.mem[0]["memtotal"] = 0

        def key_missing(fx):
            del fx.host.mem[0]["memfree"]

        for name, breaks, error in (("snapshot", snapshot_fails, Boom),
                                    ("memtotal 0", no_memory, ZeroDivisionError),
                                    ("no memfree", key_missing, KeyError)):
            with self.subTest(name):
                self.fresh()
                boom = Boom()
                node = self.make_node()
                self.fx.host.advance([0, 1], busy=30, idle=10)
                breaks(self.fx)
                with self.assertRaises(error) as cm:
                    node.get_usage()
                if error is Boom:
                    self.assertIs(cm.exception, boom)
                self.assertEqual(tuple(node._cpu_stats), (80, 20))
                self.assertEqual(node._cpu_usage_cache, 0.75)

    def test_failed_cpu_sample_takes_no_memory_snapshot(self):
        node = self.make_node()
        boom = Boom()
        self.fx.host.fail["get_cpu_stats"] = boom
        with self.assertRaises(Boom) as cm:
            node.get_usage()
        self.assertIs(cm.exception, boom)
        self.assertEqual(self.calls(), [("call", "host0", "get_cpu_stats", ())])


class NumaUsageTest(FakesTestCase):
    def make_policy(self, *nodes):
        """A policy over nodes, each (id, cpus, memavailable); memtotal 1000."""
        for node_id, cpus, available in nodes:
            self.fx.node(node_id, cpus=cpus, memtotal=1000, memavailable=available)
        policy = QD.QorDensity()
        self.fx.log.clear()
        return policy

    def remember(self, policy, name, node_id, mem_min):
        ref = QD.QorDensity.VERef(self.fx.ve(name, mem_min=mem_min))
        ref._node_id = node_id
        policy._ves[name] = ref

    def test_every_node_measured_in_list_order(self):
        # Listed 1, 0, 2: the host's order. Hosts: host0 the policy's, then one per node.
        policy = self.make_policy((1, [1], 500), (0, [0], 1000), (2, [2], 1000))
        self.fx.host.advance([1], busy=10, idle=10)
        self.fx.host.advance([0], busy=40, idle=0)
        usage = policy.get_numa_usage()
        self.assertEqual(usage, [
            {"node_id": 1, "capacity": 1000, "load": 50.0, "free_memory": 1000, "ve_mem_min": 0},
            {"node_id": 0, "capacity": 1000, "load": 50.0, "free_memory": 1000, "ve_mem_min": 0},
            {"node_id": 2, "capacity": 1000, "load": 0.0, "free_memory": 1000, "ve_mem_min": 0},
        ])
        self.assertEqual([list(u) for u in usage],
                         [["node_id", "capacity", "load", "free_memory", "ve_mem_min"]] * 3)
        self.assertIs(type(usage[0]["ve_mem_min"]), int)
        self.assertEqual(self.calls(), [
            ("call", "host1", "get_cpu_stats", ()), ("call", "host1", "get_numa_stats", ()),
            ("call", "host2", "get_cpu_stats", ()), ("call", "host2", "get_numa_stats", ()),
            ("call", "host3", "get_cpu_stats", ()), ("call", "host3", "get_numa_stats", ()),
        ])

    def test_memory_reserved_by_the_ves_remembered_on_each_node(self):
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000))
        self.remember(policy, "a", 0, 100)
        self.remember(policy, "free", None, 999)
        self.remember(policy, "b", 1, 30)
        self.remember(policy, "c", 0, 20)
        self.fx.log.clear()
        usage = policy.get_numa_usage()
        self.assertEqual([(u["node_id"], u["ve_mem_min"]) for u in usage], [(0, 120), (1, 30)])
        # Nodes first, then the VEs in table order; an unplaced VE is not asked.
        self.assertEqual(self.fx.log.select("get", mock.ANY, "mem_min"),
                         [("get", "a", "mem_min"), ("get", "b", "mem_min"),
                          ("get", "c", "mem_min")])
        self.assertLess(self.fx.log.index(("call", "host2", "get_numa_stats", ())),
                        self.fx.log.index(("get", "a", "mem_min")))

    def test_reserved_memory_is_summed_from_integer_zero(self):
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000))
        self.remember(policy, "a", 0, Reserved("a"))
        self.remember(policy, "b", 1, Reserved("b"))
        self.remember(policy, "c", 0, Reserved("c"))
        usage = policy.get_numa_usage()
        self.assertEqual([u["ve_mem_min"].text for u in usage], ["((0 + a) + c)", "(0 + b)"])

    def test_ve_on_an_unlisted_node_reserves_nothing(self):
        # Node 2 has no memory, so it is not listed; the daemon may still have
        # bound a VE there, and the other nodes' measurement must go on.
        self.fx.node(2, cpus=[2], memtotal=0)
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000))
        self.assertEqual([n.numa_id for n in policy._numa_nodes], [0, 1])
        self.remember(policy, "lost", 2, 500)
        self.remember(policy, "a", 0, 100)
        self.remember(policy, "stray", 7, 50)
        self.remember(policy, "b", 1, 30)
        self.fx.log.clear()
        for _ in range(2):
            usage = policy.get_numa_usage()
            self.assertEqual([(u["node_id"], u["ve_mem_min"]) for u in usage],
                             [(0, 100), (1, 30)])
        self.assertEqual(self.fx.log.select("get", mock.ANY, "mem_min"),
                         [("get", "a", "mem_min"), ("get", "b", "mem_min")] * 2)

    def test_failed_node_ends_the_measurement(self):
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000), (2, [2], 1000))
        boom = Boom()
        self.fx.host.fail["get_cpu_stats"] = [None, boom]
        with self.assertRaises(Boom) as cm:
            policy.get_numa_usage()
        self.assertIs(cm.exception, boom)
        self.assertEqual(self.calls(), [
            ("call", "host1", "get_cpu_stats", ()), ("call", "host1", "get_numa_stats", ()),
            ("call", "host2", "get_cpu_stats", ()),
        ])

    def test_failed_minimum_comes_after_every_node(self):
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000))
        boom = Boom()
        ref = QD.QorDensity.VERef(self.fx.ve("a", fail={"mem_min": boom}))
        ref._node_id = 1
        policy._ves["a"] = ref
        self.fx.log.clear()
        with self.assertRaises(Boom) as cm:
            policy.get_numa_usage()
        self.assertIs(cm.exception, boom)
        self.assertEqual(self.fx.log[-2:], [("call", "host2", "get_numa_stats", ()),
                                            ("get", "a", "mem_min")])

    def test_each_call_makes_new_records(self):
        policy = self.make_policy((0, [0], 1000), (1, [1], 1000))
        self.remember(policy, "a", 1, 10)
        first = policy.get_numa_usage()
        first.sort(key=lambda u: -u["node_id"])
        first[0]["ve_mem_min"] = 999
        second = policy.get_numa_usage()
        self.assertEqual([(u["node_id"], u["ve_mem_min"]) for u in second], [(0, 0), (1, 10)])
        self.assertFalse({id(u) for u in first} & {id(u) for u in second})


if __name__ == "__main__":
    unittest.main()
