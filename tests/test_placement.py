"""Placing one VE: the first fit over a usage list and the placement attempt."""

import contextlib
import operator
import unittest
from unittest import mock

from tests import support
from tests.fakes import Fakes

QD = support.import_module()

CPU_PIN = "Cpu pin %r to node %r"
TOO_FAT = "VE %r is too fat. Skip cpu pinning."
TRY_PIN = "Try to pin %r on %r."


def tag(value):
    return value.tag if isinstance(value, (Figure, Usage)) else value


def plain(value):
    return value.value if isinstance(value, Figure) else value


class Figure:
    """A number that records every comparison and subtraction made on it,
    with its own tag first, so the log shows which side it stood on."""

    def __init__(self, log, tag, value):
        self.log, self.tag, self.value = log, tag, value

    def _compare(self, op, other):
        self.log.add(op.__name__, self.tag, tag(other))
        return op(self.value, plain(other))

    def __gt__(self, other):
        return self._compare(operator.gt, other)

    def __lt__(self, other):
        return self._compare(operator.lt, other)

    def __sub__(self, other):
        self.log.add("sub", self.tag, tag(other))
        return Figure(self.log, "{}-{}".format(self.tag, tag(other)),
                      self.value - plain(other))

    def __repr__(self):
        return self.tag


class Usage(dict):
    """A mapping that records every lookup."""

    def __init__(self, log, tag, items):
        super().__init__(items)
        self.log, self.tag = log, tag

    def __getitem__(self, key):
        self.log.add("getitem", self.tag, key)
        return super().__getitem__(key)


class RecordingItemgetter:
    def __init__(self, log):
        self.log = log

    def __call__(self, *keys):
        self.log.add("call", "itemgetter", keys)
        return operator.itemgetter(*keys)


class FailingSet(set):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    def add(self, item):
        raise self.exc


def record(node_id, capacity=1000, reserved=0):
    return {"node_id": node_id, "capacity": capacity, "ve_mem_min": reserved}


def load_to_available(load, memtotal=1000):
    # With no CPU time yet, a node's load is its memory used fraction * 50.
    return memtotal - memtotal * load // 50


class PlacementCase(unittest.TestCase):
    def build(self, *nodes, **overrides):
        """A policy over nodes given as (node id, CPU count, memtotal,
        memavailable); the log starts empty after construction."""
        fx = Fakes()
        first_cpu = 0
        for node_id, cpu_count, memtotal, memavailable in nodes:
            fx.node(node_id, cpus=range(first_cpu, first_cpu + cpu_count),
                    memtotal=memtotal, memavailable=memavailable)
            first_cpu += cpu_count
        stack = contextlib.ExitStack()
        stack.enter_context(fx.install(QD, **overrides))
        self.addCleanup(stack.close)
        policy = QD.QorDensity()
        del fx.log[:]
        return fx, policy

    def add_ve(self, fx, policy, name, key=None, node=None, **fields):
        ve = fx.ve(name, **fields)
        ver = policy.VERef(ve)
        ver._node_id = node
        policy._ves[name if key is None else key] = ver
        del fx.log[:]
        return ver

    def first_fit(self, policy, ver, usage):
        return policy._QorDensity__try_to_pin_ve(ver, usage)

    @staticmethod
    def daemon_calls(fx):
        return [e for e in fx.log if e[0] in ("call", "debug")]


class FirstFitTest(PlacementCase):
    def test_reads_and_tests_each_node_in_order_until_the_first_fit(self):
        fx, policy = self.build(*[(i, 1, 1000, 1000) for i in range(4)])
        log = fx.log
        policy._cpus_per_node = Usage(log, "cpus", {
            0: Figure(log, "cpus0", 2), 1: Figure(log, "cpus1", 4),
            2: Figure(log, "cpus2", 8), 3: Figure(log, "cpus3", 8)})

        def usage(node_id, capacity, reserved):
            return Usage(log, "usage{}".format(node_id), {
                "node_id": node_id, "load": 0.0,
                "capacity": Figure(log, "cap{}".format(node_id), capacity),
                "ve_mem_min": Figure(log, "res{}".format(node_id), reserved)})
        # Node 2 lacks memory, node 0 CPUs; node 1 fits exactly on both;
        # node 3 would fit too but comes after.
        numa_usage = [usage(2, 1000, 800), usage(0, 1000, 0),
                      usage(1, 1000, 700), usage(3, 1000, 0)]
        # The VE's current node is a candidate like any other.
        ver = self.add_ve(fx, policy, "web", node=1,
                          nr_cpus=Figure(log, "vcpus", 4),
                          mem_min=Figure(log, "mem_min", 300))

        self.assertIs(self.first_fit(policy, ver, numa_usage), True)

        def cpu_test(n):
            return [("getitem", "usage%d" % n, "node_id"),
                    ("getitem", "cpus", n), ("gt", "vcpus", "cpus%d" % n)]

        def memory_test(n):
            return [("get", "web", "mem_min"),
                    ("getitem", "usage%d" % n, "capacity"),
                    ("getitem", "usage%d" % n, "ve_mem_min"),
                    ("sub", "cap%d" % n, "res%d" % n),
                    ("gt", "mem_min", "cap%d-res%d" % (n, n))]
        self.assertEqual(log, [("get", "web", "nr_cpus")]
                         + cpu_test(2) + memory_test(2)
                         + cpu_test(0)
                         + cpu_test(1) + memory_test(1)
                         + [("get", "web", "name"),
                            ("debug", CPU_PIN, "web", 1),
                            ("get", "web", "set_cpus_by_nodes"),
                            ("call", "web", "set_cpus_by_nodes", ([1],))])
        self.assertEqual(ver.node_id, 1)

    def test_fit_edges(self):
        # Node 0 has 2 CPUs, node 1 none; node 2 takes whatever node 0 or 1 refuses.
        cases = [
            ("exact on vCPUs and memory", 2, 300, record(0, 1000, 700), 0),
            ("one vCPU too many", 3, 300, record(0, 1000, 700), 2),
            ("one memory unit too many", 2, 301, record(0, 1000, 700), 2),
            ("0 vCPUs on a node without CPUs", 0, 0, record(1, 0, 0), 1),
            ("0 vCPUs, memory decides", 0, 1, record(1, 0, 0), 2),
            ("reserved beyond capacity", 1, 0, record(0, 100, 101), 2),
        ]
        for label, vcpus, mem_min, candidate, chosen in cases:
            with self.subTest(label):
                fx, policy = self.build((0, 2, 1000, 1000), (1, 0, 1000, 1000),
                                        (2, 8, 1000, 1000))
                ver = self.add_ve(fx, policy, "web", nr_cpus=vcpus, mem_min=mem_min)
                result = self.first_fit(policy, ver, [candidate, record(2, 10 ** 6)])
                self.assertIs(result, True)
                self.assertEqual(ver.node_id, chosen)
                self.assertEqual(fx.log.select("call", "web", "set_cpus_by_nodes"),
                                 [("call", "web", "set_cpus_by_nodes", ([chosen],))])

    def test_no_node_fits(self):
        cases = [
            ("empty list", []),
            ("too fat everywhere", [record(0, 1000, 0), record(1, 1000, 600)]),
        ]
        for label, numa_usage in cases:
            with self.subTest(label):
                fx, policy = self.build((0, 4, 1000, 1000), (1, 8, 1000, 1000))
                ver = self.add_ve(fx, policy, "web", nr_cpus=2, mem_min=1001)
                before = [dict(r) for r in numa_usage]

                self.assertIs(self.first_fit(policy, ver, numa_usage), False)

                self.assertEqual(fx.log[0], ("get", "web", "nr_cpus"))
                self.assertEqual(fx.log[-2:], [("get", "web", "name"),
                                               ("debug", TOO_FAT, "web")])
                self.assertEqual(fx.log.select("call"), [])
                self.assertIsNone(ver.node_id)
                self.assertEqual(numa_usage, before)
                self.assertEqual(policy._unpinned_ves, set())

    def test_failures_reach_the_caller_and_leave_the_node(self):
        err = RuntimeError("daemon failed")
        cases = [
            ("binding", "ve", "set_cpus_by_nodes", [record(0)], [CPU_PIN]),
            ("guaranteed minimum", "ve", "mem_min", [record(0)], []),
            ("too fat message", "logger", TOO_FAT, [record(0, 10)], [TOO_FAT]),
        ]
        for label, where, key, numa_usage, messages in cases:
            with self.subTest(label):
                fx, policy = self.build((0, 4, 1000, 1000))
                ver = self.add_ve(fx, policy, "web", node=5, mem_min=100)
                (ver._ve.fake if where == "ve" else fx.logger).fail[key] = err
                with self.assertRaises(RuntimeError) as caught:
                    self.first_fit(policy, ver, numa_usage)
                self.assertIs(caught.exception, err)
                self.assertEqual([e[1] for e in fx.log.only("debug")], messages)
                self.assertEqual(ver.node_id, 5)

    def test_node_id_without_a_cpu_count(self):
        fx, policy = self.build((0, 4, 1000, 1000))
        ver = self.add_ve(fx, policy, "web")
        with self.assertRaises(KeyError) as caught:
            self.first_fit(policy, ver, [record(7), record(0)])
        self.assertEqual(caught.exception.args, (7,))
        self.assertEqual(fx.log.only("call", "debug"), [])


class PlacementAttemptTest(PlacementCase):
    def two_nodes(self, **overrides):
        # Node 1 is the freer one.
        return self.build((0, 2, 1000, load_to_available(30)),
                          (1, 2, 1000, load_to_available(10)), **overrides)

    def test_name_not_in_table(self):
        fx, policy = self.two_nodes()
        self.add_ve(fx, policy, "web")
        self.assertIsNone(policy.try_to_pin_ve("ghost", "activate"))
        self.assertEqual(fx.log, [])
        self.assertEqual(policy._unpinned_ves, set())

    def test_places_on_the_freest_fitting_node(self):
        fx, policy = self.two_nodes()
        patcher = mock.patch.object(QD, "itemgetter", RecordingItemgetter(fx.log))
        patcher.start()
        self.addCleanup(patcher.stop)
        ver = self.add_ve(fx, policy, "web", nr_cpus=2)

        self.assertIsNone(policy.try_to_pin_ve("web", "activate"))

        measure = [("call", "host%d" % h, m, ()) for h in (1, 2)
                   for m in ("get_cpu_stats", "get_numa_stats")]
        self.assertEqual(self.daemon_calls(fx), [
            ("call", "web", "numa_configured", ()),
            ("call", "web", "get_cpus_nodes", ())]
            + measure + [
            ("call", "itemgetter", ("load",)),
            ("debug", TRY_PIN, "web", "activate"),
            ("debug", CPU_PIN, "web", 1),
            ("call", "web", "set_cpus_by_nodes", ([1],))])
        self.assertEqual(fx.logger.formatted(), [
            ("debug", "Try to pin 'web' on 'activate'."),
            ("debug", "Cpu pin 'web' to node 1")])
        self.assertEqual(ver.node_id, 1)
        self.assertEqual(policy._unpinned_ves, set())

    def test_lowest_load_first_and_equal_loads_in_node_order(self):
        cases = [
            ("not reversed", [(0, 40), (1, 10), (2, 10)], 1),
            ("node order, not node id", [(2, 10), (1, 10), (0, 40)], 2),
            ("equal everywhere", [(1, 20), (0, 20)], 1),
        ]
        for label, loads, chosen in cases:
            with self.subTest(label):
                fx, policy = self.build(*[(n, 2, 1000, load_to_available(load))
                                          for n, load in loads])
                ver = self.add_ve(fx, policy, "web")
                policy.try_to_pin_ve("web", "activate")
                self.assertEqual(ver.node_id, chosen)

    def test_memory_reserved_by_remembered_ves(self):
        fx, policy = self.two_nodes()
        self.add_ve(fx, policy, "db", node=1, mem_min=600)
        big = self.add_ve(fx, policy, "big", mem_min=500)
        small = self.add_ve(fx, policy, "small", mem_min=400)
        policy.try_to_pin_ve("big", "activate")
        policy.try_to_pin_ve("small", "activate")
        self.assertEqual((big.node_id, small.node_id), (0, 1))

    def test_own_numa_configuration(self):
        for answer in (True, 1, "yes"):
            with self.subTest(answer=answer):
                fx, policy = self.two_nodes()
                # Stored under a key that differs from the VE's name: the set
                # takes the key.
                ver = self.add_ve(fx, policy, "web", key="web-key", node=1,
                                  numa_configured=answer)
                self.assertIsNone(policy.try_to_pin_ve("web-key", "activate"))
                self.assertEqual(fx.log, [("get", "web", "numa_configured"),
                                          ("call", "web", "numa_configured", ())])
                self.assertIsNone(ver.__dict__["_node_id"])
                self.assertEqual(policy._unpinned_ves, {"web-key"})

    def test_false_answers_go_on_to_place(self):
        for answer in (False, None, 0, ""):
            with self.subTest(answer=answer):
                fx, policy = self.two_nodes()
                ver = self.add_ve(fx, policy, "web", numa_configured=answer)
                policy.try_to_pin_ve("web", "activate")
                self.assertEqual(ver.node_id, 1)

    def test_known_or_single_node_binding_is_kept_without_measuring(self):
        cases = [
            ("adopts the one node", None, [1], 1),
            ("adopts node 0", None, [0], 0),
            ("keeps node 0 bound on none", 0, [], 0),
            ("keeps its node bound on several", 1, [0, 1], 1),
        ]
        for label, known, reported, kept in cases:
            with self.subTest(label):
                fx, policy = self.two_nodes()
                # Far too big for any node: adoption does not test the fit.
                ver = self.add_ve(fx, policy, "web", node=known, mem_min=10 ** 6,
                                  nr_cpus=64, cpus_nodes=reported)
                policy.try_to_pin_ve("web", "activate")
                self.assertEqual(self.daemon_calls(fx), [
                    ("call", "web", "numa_configured", ()),
                    ("call", "web", "get_cpus_nodes", ())]
                    + fx.log.select("call", "web.cpus_nodes"))
                self.assertIs(ver.node_id, kept)
                self.assertEqual(policy._unpinned_ves, set())

    def test_ve_on_an_unlisted_node_stays_and_reserves_nothing(self):
        fx, policy = self.build((0, 2, 1000, 1000))
        odd = self.add_ve(fx, policy, "odd", mem_min=5000, cpus_nodes=[7])
        policy.try_to_pin_ve("odd", "activate")
        self.assertEqual(odd.node_id, 7)

        # Needs all of node 0: nothing of "odd" may count against it.
        web = self.add_ve(fx, policy, "web", mem_min=1000)
        policy.try_to_pin_ve("web", "activate")
        self.assertEqual(web.node_id, 0)
        fat = self.add_ve(fx, policy, "fat", mem_min=1)
        policy.try_to_pin_ve("fat", "activate")
        self.assertIsNone(fat.node_id)
        self.assertEqual(policy._unpinned_ves, {"fat"})

        odd._ve.cpus_nodes = []
        policy.try_to_pin_ve("odd", "configuration update")
        self.assertEqual(odd.node_id, 7)
        self.assertNotIn(("get", "odd", "mem_min"), fx.log)
        self.assertEqual(fx.log.select("call", "odd", "set_cpus_by_nodes"), [])

    def test_no_node_fits(self):
        fx, policy = self.two_nodes()
        ver = self.add_ve(fx, policy, "web", key="web-key", mem_min=1001)
        for _ in range(2):
            policy.try_to_pin_ve("web-key", "configuration update")
        self.assertEqual(
            [e for e in fx.log if e[0] == "debug" or e == ("get", "web", "name")],
            [("get", "web", "name"), ("debug", TRY_PIN, "web", "configuration update"),
             ("get", "web", "name"), ("debug", TOO_FAT, "web")] * 2)
        self.assertIsNone(ver.node_id)
        self.assertEqual(policy._unpinned_ves, {"web-key"})
        self.assertEqual(fx.log.select("call", "web", "set_cpus_by_nodes"), [])

    def test_unpinned_set_grows_on_a_false_result_only(self):
        cases = [(True, False), (1, False), ("x", False),
                 (False, True), (0, True), (None, True), ("", True)]
        for result, added in cases:
            for already in (False, True):
                with self.subTest(result=result, already=already):
                    fx, policy = self.two_nodes()
                    ver = self.add_ve(fx, policy, "web")
                    if already:
                        policy._unpinned_ves.add("web")
                    usage = [{"node_id": 0, "load": 3}, {"node_id": 1, "load": 1},
                             {"node_id": 2, "load": 3}]
                    sorted_usage = [usage[1], usage[0], usage[2]]
                    seen = []
                    policy.get_numa_usage = lambda: usage
                    policy._QorDensity__try_to_pin_ve = (
                        lambda *args: seen.append(args) or result)

                    policy.try_to_pin_ve("web", "activate")

                    self.assertEqual(len(seen), 1)
                    self.assertIs(seen[0][0], ver)
                    self.assertIs(seen[0][1], usage)
                    self.assertEqual([id(r) for r in usage], [id(r) for r in sorted_usage])
                    self.assertEqual(policy._unpinned_ves,
                                     {"web"} if added or already else set())

    def test_failures_reach_the_caller_unchanged(self):
        err = RuntimeError("daemon failed")

        def on_ve(key):
            return lambda fx, policy, ver: ver._ve.fake.fail.__setitem__(key, err)

        def on_logger(fmt):
            return lambda fx, policy, ver: fx.logger.fail.__setitem__(fmt, err)

        def on_host(fx, policy, ver):
            fx.host.fail["get_numa_stats"] = err

        def on_unpinned(fx, policy, ver):
            policy._unpinned_ves = FailingSet(err)

        # label, fault, VE fields, remembered node before and after, messages
        cases = [
            ("own configuration query", on_ve("numa_configured"), {}, 1, 1, []),
            ("refresh", on_ve("get_cpus_nodes"), {}, 1, 1, []),
            ("measurement", on_host, {}, None, None, []),
            ("first message", on_logger(TRY_PIN), {}, None, None, [TRY_PIN]),
            ("binding", on_ve("set_cpus_by_nodes"), {}, None, None,
             [TRY_PIN, CPU_PIN]),
            ("too fat message", on_logger(TOO_FAT), {"mem_min": 10 ** 6}, None,
             None, [TRY_PIN, TOO_FAT]),
            # The node is cleared before the name goes into the set.
            ("adding to the unpinned set", on_unpinned,
             {"numa_configured": True}, 1, None, []),
        ]
        for label, fault, fields, before, node, messages in cases:
            with self.subTest(label):
                fx, policy = self.two_nodes()
                ver = self.add_ve(fx, policy, "web", node=before, **fields)
                fault(fx, policy, ver)
                with self.assertRaises(RuntimeError) as caught:
                    policy.try_to_pin_ve("web", "activate")
                self.assertIs(caught.exception, err)
                self.assertIs(ver.node_id, node)
                self.assertEqual([e[1] for e in fx.log.only("debug")], messages)
                self.assertNotIn("web", policy._unpinned_ves)
                self.assertEqual(fx.log.select("call", "web", "set_cpus_by_nodes"),
                                 [("call", "web", "set_cpus_by_nodes", ([1],))]
                                 if label == "binding" else [])


if __name__ == "__main__":
    unittest.main()
