"""The policy's constructor: the base policies, the controller's registration,
the listed nodes, and the state the other operations start from; and the
stand-in daemon running the built module."""

import unittest
from unittest import mock

from tests import fakes, support

from orvine.host import Host
from orvine.ldmgr.policies.NoOpPolicy import NoOpPolicy
from orvine.simulated import SimulatedMachine
from orvine.util.misc import parse_range_list
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

QD = support.import_module()
WARNING = "NUMA node %i without RAM"
NO_NODE = "OMG! Is it possible?"
BUILT_STATE = ["logger", "controllers", "_controller_timeout", "_ves",
               "_ves_lock", "_numa_nodes", "_cpus_per_node", "_unpinned_ves",
               "_host_in_balance"]


def made_node(host, node_id, cpulist, capacity=()):
    """What making one node shows on the log; then what its capacity query
    shows, after the given marker events."""
    path = fakes.CPULIST.format(node_id)
    return [
        ("call", "Host"),
        ("open", path),
        ("call", path, "__enter__", ()),
        ("call", path, "read", ()),
        ("call", "parse_range_list", (cpulist,)),
        ("call", path, "__exit__", (None, None, None)),
        ("get", host, "get_cpu_stats"),
        ("call", host, "get_cpu_stats", ()),
    ] + list(capacity) + [
        ("get", host, "get_numa_stats"),
        ("call", host, "get_numa_stats", ()),
    ]


def traced_class(log):
    """A policy class whose attribute stores and node queries go to log."""

    class TracedNuma(QD.QorDensity.Numa):
        def get_capacity(self):
            log.add("node", self._numa_id, "get_capacity")
            return super().get_capacity()

        def get_cpu_num(self):
            log.add("node", self._numa_id, "get_cpu_num")
            return super().get_cpu_num()

        @property
        def numa_id(self):
            log.add("node", self._numa_id, "numa_id")
            return self._numa_id

    class Traced(QD.QorDensity):
        Numa = TracedNuma

        def __setattr__(self, name, value):
            log.add("set", name)
            super().__setattr__(name, value)

    return Traced


class ConstructionTest(unittest.TestCase):
    def setUp(self):
        self.fx = fakes.Fakes()

    def construct(self, cls=None):
        with self.fx.install(QD):
            return (cls or QD.QorDensity)()

    def construct_failing(self, exc_type):
        """Runs the constructor on a bare instance, so that what a failure
        leaves behind can be inspected; returns (instance, exception)."""
        policy = QD.QorDensity.__new__(QD.QorDensity)
        with self.fx.install(QD):
            with self.assertRaises(exc_type) as caught:
                policy.__init__()
        return policy, caught.exception

    def node_ids(self, policy):
        return [node.numa_id for node in policy._numa_nodes]

    def test_steps_in_order(self):
        fx = self.fx
        fx.node(0, cpus=[0, 1])
        fx.node(5, cpus=[5], memtotal=0)
        fx.node(1, cpus=[2, 3, 4])
        policy = self.construct(traced_class(fx.log))
        self.assertEqual(fx.log, [
            ("base", "__init__"), ("set", "logger"), ("set", "controllers"),
            ("call", "controllers", "add", (policy.controller,)),
            ("set", "_controller_timeout"),
            ("set", "_ves"),
            ("call", "Lock"), ("set", "_ves_lock"),
            ("set", "_numa_nodes"),
            ("call", "Host"), ("get", "host0", "numa"),
            ("get", "host0.numa", "nodes_ids"),
        ] + made_node("host1", 0, "0,1\n", [("node", 0, "get_capacity")])
          + made_node("host2", 5, "5\n", [("node", 5, "get_capacity")])
          + [("warning", WARNING, 5)]
          + made_node("host3", 1, "2,3,4\n", [("node", 1, "get_capacity")]) + [
            ("node", 0, "numa_id"), ("node", 0, "get_cpu_num"),
            ("node", 1, "numa_id"), ("node", 1, "get_cpu_num"),
            ("set", "_cpus_per_node"),
            ("set", "_unpinned_ves"),
            ("set", "_host_in_balance"),
        ])

    def test_controller_is_registered_before_any_state_is_set(self):
        seen = []

        class Controllers(fakes.RecordingSet):
            def add(self, item):
                seen.append(sorted(vars(item.__self__)))
                super().add(item)

        self.fx.controllers = Controllers(self.fx.log)
        self.fx.node(0, cpus=[0])
        policy = self.construct()
        self.assertEqual(seen, [["controllers", "logger"]])
        [registered] = self.fx.controllers
        self.assertIs(registered.__self__, policy)
        self.assertIs(registered.__func__, QD.QorDensity.__dict__["controller"])

    def test_fresh_state(self):
        self.fx.node(3, cpus=[0, 1])
        self.fx.node(1, cpus=[2, 3, 4])
        policy = self.construct()
        self.assertEqual(sorted(vars(policy)), sorted(BUILT_STATE))
        self.assertIs(type(policy._controller_timeout), int)
        self.assertEqual(policy._controller_timeout, 10)
        self.assertEqual((type(policy._ves), policy._ves), (dict, {}))
        self.assertEqual((type(policy._unpinned_ves), policy._unpinned_ves),
                         (set, set()))
        self.assertIs(policy._host_in_balance, True)
        self.assertIs(policy._ves_lock, self.fx.lock.made[0])
        # in the host's order, each node with a host of its own
        self.assertEqual(self.node_ids(policy), [3, 1])
        self.assertEqual(list(policy._cpus_per_node.items()), [(3, 2), (1, 3)])
        self.assertEqual([node._host for node in policy._numa_nodes],
                         self.fx.host.made[1:])
        self.assertEqual(self.fx.log.only("warning"), [])

    def test_base_constructor_is_found_after_the_module_class(self):
        # The class is read from the module at the call: with the module's
        # name bound to the first base, the search starts after that base.
        calls = []

        def base_init(policy):
            calls.append(type(policy))
            policy.logger, policy.controllers = self.fx.logger, self.fx.controllers

        self.fx.node(0, cpus=[0])
        cls = QD.QorDensity
        with self.fx.install(QD), \
                mock.patch.object(NoOpPolicy, "__init__", base_init), \
                mock.patch.object(QD, "QorDensity", QorKSMAdvisorPolicy):
            policy = cls()
        self.assertEqual(calls, [cls])
        self.assertEqual(self.fx.log.only("base"), [])
        self.assertEqual(self.node_ids(policy), [0])

    def test_nodes_without_memory_are_warned_and_dropped(self):
        for capacity in (0, 0.0, None, False):
            with self.subTest(capacity=capacity):
                fx = self.fx = fakes.Fakes()
                dropped = int("1000")  # not a cached small int
                fx.node(dropped, cpus=[0, 1])
                fx.node(2, cpus=[2])
                fx.host.mem[dropped]["memtotal"] = capacity
                policy = self.construct()
                self.assertEqual(self.node_ids(policy), [2])
                self.assertEqual(policy._cpus_per_node, {2: 1})
                [(level, text, node_id)] = fx.log.only("warning")
                self.assertEqual((level, text), ("warning", WARNING))
                self.assertIs(node_id, dropped)
                # the dropped node was made in full before its warning
                self.assertLess(
                    fx.log.index(("call", "parse_range_list", ("0,1\n",))),
                    fx.log.index(("warning", WARNING, dropped)))
                self.assertEqual(fx.logger.formatted(),
                                 [("warning", "NUMA node 1000 without RAM")])

    def test_node_with_memory_and_no_cpus_is_kept(self):
        self.fx.node(0, cpus=[], cpulist="\n")
        policy = self.construct()
        self.assertEqual(policy._cpus_per_node, {0: 0})

    def test_no_node_left(self):
        cases = [("no node listed", []), ("no node with memory", [4, 2])]
        for label, ids in cases:
            with self.subTest(label):
                fx = self.fx = fakes.Fakes()
                for node_id in ids:
                    fx.node(node_id, cpus=[node_id], memtotal=0)
                policy, exc = self.construct_failing(AssertionError)
                self.assertEqual(exc.args, (NO_NODE,))
                self.assertEqual(fx.log.only("warning"),
                                 [("warning", WARNING, i) for i in ids])
                self.assertEqual(policy._numa_nodes, [])
                self.assertNotIn("_cpus_per_node", vars(policy))
                self.assertIn(policy.controller, fx.controllers)

    def test_no_node_left_also_when_optimised(self):
        code = """\
            import json, sys
            from tests import fakes, support
            QD = support.import_module()
            results = [sys.flags.optimize]
            for memtotal in (None, 0):
                fx = fakes.Fakes()
                if memtotal is not None:
                    fx.node(0, cpus=[0], memtotal=memtotal)
                try:
                    with fx.install(QD):
                        QD.QorDensity()
                except AssertionError as exc:
                    results.append(list(exc.args))
            print(json.dumps(results))
            """
        self.assertEqual(support.run_python(code, flags=["-O"]),
                         [1, [NO_NODE], [NO_NODE]])

    def test_failures_reach_the_caller_and_leave_what_was_done(self):
        made = BUILT_STATE[:6]

        def no_stats_for_second(fx):
            del fx.host.mem[1]

        cases = [
            # (label, failure injection given fx and exc, attributes left,
            #  node ids kept, controller registered)
            ("base constructor", lambda fx, e: fx.base_fail.update(__init__=e),
             [], None, False),
            ("controllers.add", lambda fx, e: fx.controllers.fail.update(add=e),
             BUILT_STATE[:2], None, False),
            ("Host", lambda fx, e: fx.host.fail.update(Host=e), made, [], True),
            ("numa", lambda fx, e: fx.host.fail.update(numa=e), made, [], True),
            ("nodes_ids", lambda fx, e: fx.host.fail.update({"numa.nodes_ids": e}),
             made, [], True),
            ("second node's file",
             lambda fx, e: fx.sysfs.files.update({fakes.CPULIST.format(1): e}),
             made, [0], True),
            ("second node's first sample",
             lambda fx, e: fx.host.fail.update(get_cpu_stats=[None, e]),
             made, [0], True),
            ("second node's capacity",
             lambda fx, e: fx.host.fail.update(get_numa_stats=[None, e]),
             made, [0], True),
            ("warning", lambda fx, e: (fx.host.mem[0].update(memtotal=0),
                                       fx.logger.fail.update(warning=e)),
             made, [], True),
        ]
        for label, inject, left, kept, registered in cases:
            with self.subTest(label):
                fx = self.fx = fakes.Fakes()
                fx.node(0, cpus=[0])
                fx.node(1, cpus=[1])
                exc = UnicodeDecodeError("utf-8", b"\xff", 0, 1, label)
                inject(fx, exc)
                policy, raised = self.construct_failing(UnicodeDecodeError)
                self.assertIs(raised, exc)
                self.assertEqual(sorted(vars(policy)), sorted(left))
                if kept is not None:
                    self.assertEqual(self.node_ids(policy), kept)
                self.assertEqual(set(fx.controllers),
                                 {policy.controller} if registered else set())

    def test_node_missing_from_the_memory_snapshot(self):
        self.fx.node(0, cpus=[0])
        self.fx.node(1, cpus=[1])
        del self.fx.host.mem[1]
        policy, raised = self.construct_failing(KeyError)
        self.assertEqual(raised.args, (1,))
        self.assertEqual(self.node_ids(policy), [0])
        self.assertNotIn("_cpus_per_node", vars(policy))

    def test_failing_cpu_count_leaves_the_counts_unset(self):
        exc = OverflowError("no length")

        class Cpus:
            def __iter__(self):
                return iter([])

            def __len__(self):
                raise exc

        self.fx.node(0, cpus=[0])
        self.fx.parse.result = Cpus()
        policy, raised = self.construct_failing(OverflowError)
        self.assertIs(raised, exc)
        self.assertEqual(sorted(vars(policy)), sorted(BUILT_STATE[:6]))
        self.assertEqual(self.node_ids(policy), [0])

    def test_two_policies_have_their_own_state(self):
        self.fx.node(0, cpus=[0, 1])
        first, second = self.construct(), self.construct()
        self.assertEqual(len(self.fx.controllers), 2)
        self.assertEqual({c.__self__ for c in self.fx.controllers},
                         {first, second})
        for name in ("_ves", "_ves_lock", "_unpinned_ves", "_cpus_per_node"):
            with self.subTest(name):
                self.assertIsNot(getattr(first, name), getattr(second, name))
        self.assertIsNot(first._numa_nodes[0], second._numa_nodes[0])


class DaemonTest(unittest.TestCase):
    """The stand-in daemon importing, constructing and driving the module."""

    def run_daemon(self, *options):
        done = support.run_daemon(*options)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        return done.stdout.splitlines()

    def listed_nodes(self, lines):
        start = lines.index("NUMA nodes:") + 1
        end = start
        while end < len(lines) and lines[end].startswith("  node "):
            end += 1
        return lines[start:end]

    def test_this_host(self):
        host = Host()
        stats = host.get_numa_stats()
        expected = []
        for node_id in host.numa.nodes_ids:
            memtotal = stats[node_id]["memtotal"]
            if not memtotal:
                continue
            with open(fakes.CPULIST.format(node_id)) as f:
                cpus = parse_range_list(f.read())
            expected.append("  node {}: {} CPUs, {} kB".format(
                node_id, len(cpus), memtotal))
        lines = self.run_daemon()
        self.assertEqual(self.listed_nodes(lines), expected)
        self.assertIn("After the controller steps:", lines)

    def test_simulated_host(self):
        machine = SimulatedMachine()
        expected = ["  node {}: {} CPUs, {} kB".format(
            n, len(machine.cpus[n]), machine.memtotal) for n in machine.nodes_ids]
        lines = self.run_daemon("--simulated")
        self.assertEqual(self.listed_nodes(lines), expected)
        self.assertEqual(lines[0], "SIMULATED host: 4 NUMA nodes with scripted load, not this machine")
        # The scripted load runs node 0 hot from the first step on.
        self.assertIn("DEBUG   Start rebalancing VEs among NUMA-nodes", lines)
        self.assertIn("After the controller steps:", lines)


if __name__ == "__main__":
    unittest.main()
