"""The stand-in daemon: range lists, this host's statistics, the simulated
host, the demo script's failure paths, and the few fakes that could mislead."""

import os
import tempfile
import textwrap
import types
import unittest

from tests import fakes, support

from orvine.host import Host
from orvine.simulated import SimulatedMachine
from orvine.util.misc import parse_range_list
from orvine.ve import VE, Registry
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

SYSFS = "/sys/devices/system/node"


def read_sysfs_list(name):
    with open(os.path.join(SYSFS, name)) as f:
        return parse_range_list(f.read())


def busy_fraction(before, after, cpus):
    total = idle = 0
    for cpu in cpus:
        total += sum(after[cpu].values()) - sum(before[cpu].values())
        idle += after[cpu]["cpuidle"] - before[cpu]["cpuidle"]
    return (total - idle) / total


class ParseRangeListTest(unittest.TestCase):
    def test_kernel_list_formats(self):
        cases = [
            ("0-3,8-11\n", [0, 1, 2, 3, 8, 9, 10, 11]),
            ("0-14\n", list(range(15))),
            ("7\n", [7]),
            ("5-5", [5]),
            ("12,3,4-5", [12, 3, 4, 5]),  # as written, not sorted
            ("", []),
            ("\n", []),
            ("  \n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_range_list(text), expected)

    def test_malformed_text_names_what_it_could_not_read(self):
        cases = [
            ("x-2\n", "x-2"),
            ("0-3,x\n", "x"),
            ("3-1", "3-1"),
            ("1-", "1-"),
            ("-1", "-1"),
            ("1,,2", ""),
            ("0-3,", ""),
            ("0-3 8-11", "0-3 8-11"),
            ("1.5", "1.5"),
            ("\u0663", "\u0663"),  # a digit, but not an ASCII one
        ]
        for text, item in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as caught:
                    parse_range_list(text)
                self.assertEqual(
                    str(caught.exception),
                    "cannot read CPU range {!r} in {!r}".format(item, text))


class HostTest(unittest.TestCase):
    """orvine.host.Host on this machine's sysfs and /proc."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()

    def test_nodes_ids_are_the_online_nodes(self):
        ids = self.host.numa.nodes_ids
        self.assertEqual(ids, read_sysfs_list("online"))
        self.assertTrue(all(type(i) is int for i in ids))

    def test_memory_stats_per_node(self):
        stats = self.host.get_numa_stats()
        self.assertEqual(sorted(stats), self.host.numa.nodes_ids)
        with_memory = read_sysfs_list("has_memory")
        for node_id, entry in stats.items():
            with self.subTest(node=node_id):
                self.assertEqual(
                    sorted(entry), ["memavailable", "memfree", "memtotal"])
                self.assertTrue(all(type(v) is int for v in entry.values()))
                total = entry["memtotal"]
                self.assertEqual(total > 0, node_id in with_memory)
                self.assertTrue(0 <= entry["memfree"] <= total)
                self.assertTrue(0 <= entry["memavailable"] <= total)
                self.assertGreaterEqual(entry["memavailable"], entry["memfree"])

    def test_node_totals_add_up_to_the_host_in_kB(self):
        with open("/proc/meminfo") as f:
            host_total = next(int(line.split()[1]) for line in f
                              if line.startswith("MemTotal:"))
        nodes_total = sum(e["memtotal"] for e in self.host.get_numa_stats().values())
        # Loose: only a wrong unit or a missed node is off by far.
        self.assertGreater(nodes_total, host_total * 0.98)
        self.assertLessEqual(nodes_total, host_total * 1.02)

    def test_every_node_cpu_has_counters_that_do_not_go_back(self):
        first = self.host.get_cpu_stats()
        second = self.host.get_cpu_stats()
        for node_id in self.host.numa.nodes_ids:
            for cpu in read_sysfs_list("node{}/cpulist".format(node_id)):
                with self.subTest(node=node_id, cpu=cpu):
                    entry = second[cpu]
                    self.assertIn("cpuidle", entry)
                    self.assertTrue(all(type(v) is int and v >= 0
                                        for v in entry.values()))
                    self.assertEqual(entry.keys(), first[cpu].keys())
                    for name, value in entry.items():
                        self.assertGreaterEqual(value, first[cpu][name], name)

    def test_counters_leave_out_guest_time(self):
        # guest and guest_nice are inside user and nice already; summing
        # them again would overstate a CPU's total time.
        entry = next(iter(self.host.get_cpu_stats().values()))
        self.assertFalse([name for name in entry if "guest" in name])


class SimulatedHostTest(unittest.TestCase):
    SCRIPT = [
        {0: (0.10, 0.10), 1: (0.10, 0.10), 2: (0.10, 0.10), 3: (0.10, 0.10)},
        {0: (0.80, 0.50), 1: (0.20, 0.10), 2: (0.10, 0.10), 3: (0.10, 0.10)},
    ]

    def setUp(self):
        self.registry = Registry()
        self.machine = SimulatedMachine(script=self.SCRIPT,
                                        registry=self.registry)
        self.host = self.machine.host_class()

    def test_topology_and_cpulist_files(self):
        self.assertEqual(self.host.numa.nodes_ids, [0, 1, 2, 3])
        for node_id, cpus in enumerate(([0, 1, 2, 3], [4, 5, 6, 7],
                                        [8, 9, 10, 11], [12, 13, 14, 15])):
            path = "/sys/devices/system/node/node{}/cpulist".format(node_id)
            with self.subTest(node=node_id), self.machine.open(path) as f:
                self.assertEqual(parse_range_list(f.read()), cpus)
        with self.assertRaises(FileNotFoundError):
            self.machine.open("/sys/devices/system/node/node4/cpulist")
        # Anything else is the real file.
        with self.machine.open(__file__) as f:
            self.assertIn("class SimulatedHostTest", f.read())

    def test_busy_fractions_follow_the_script(self):
        before = self.host.get_cpu_stats()
        self.machine.step()
        after = self.host.get_cpu_stats()
        for node_id, (busy, _) in self.SCRIPT[1].items():
            with self.subTest(node=node_id):
                self.assertAlmostEqual(
                    busy_fraction(before, after, self.machine.cpus[node_id]),
                    busy, places=2)
        for cpu, entry in after.items():
            self.assertTrue(all(type(v) is int for v in entry.values()))
            self.assertTrue(all(v >= before[cpu][k] for k, v in entry.items()))

    def test_a_bound_ve_loads_its_node(self):
        ve = VE("ct1", nr_cpus=2, mem_min=1024, rss=4096, activity=1.0,
                registry=self.registry)
        ve.start()
        ve.set_cpus_by_nodes([1])
        self.assertEqual(ve.get_cpus_nodes(), {1})
        before = self.host.get_cpu_stats()
        self.machine.step()
        after = self.host.get_cpu_stats()
        # Two busy vCPUs on a node of four CPUs: half of it.
        self.assertAlmostEqual(busy_fraction(before, after, self.machine.cpus[1]),
                               0.20 + 0.5, places=2)
        self.assertAlmostEqual(busy_fraction(before, after, self.machine.cpus[2]),
                               0.10, places=2)
        mem = self.host.get_numa_stats()
        self.assertEqual(mem[2]["memtotal"] - mem[1]["memavailable"],
                         int(0.10 * self.machine.memtotal) + 4096)
        # Unbound again: its load spreads over every node.
        ve.reset_numa_settings()
        self.assertEqual(ve.get_cpus_nodes(), set())
        self.assertAlmostEqual(self.machine.busy_fraction(2), 0.10 + 2 / 16)


class RunDaemonTest(unittest.TestCase):
    def test_a_policy_that_cannot_be_constructed(self):
        with tempfile.TemporaryDirectory() as build:
            with open(os.path.join(build, "QorDensity.py"), "w") as f:
                f.write(textwrap.dedent("""\
                    class QorDensity:
                        def __init__(self):
                            raise AssertionError("OMG! Is it possible?")
                    """))
            result = support.run_daemon(build=build)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "cannot construct the policy: OMG! Is it possible?\n")

    def test_a_missing_module(self):
        with tempfile.TemporaryDirectory() as build:
            result = support.run_daemon(build=build)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith("cannot import QorDensity"),
                        result.stderr)
        self.assertNotIn("Traceback", result.stderr)


class FakesTest(unittest.TestCase):
    """Only what would make a module test pass or fail for the wrong reason."""

    def test_get_cpus_nodes_gives_a_new_collection_each_call(self):
        # The module pops from what it gets; a shared collection would be
        # empty at the next call.
        ve = fakes.Fakes().ve("ct1", cpus_nodes=[2])
        self.assertEqual(ve.get_cpus_nodes().pop(), 2)
        self.assertEqual(ve.get_cpus_nodes().pop(), 2)

    def test_recording_lock_is_released_on_an_exception_and_refuses_reentry(self):
        log = fakes.EventLog()
        lock = fakes.RecordingLock(log)
        with self.assertRaises(KeyError):
            with lock:
                raise KeyError(1)
        self.assertFalse(lock.locked())
        with lock:
            with self.assertRaises(RuntimeError):
                lock.__enter__()
        self.assertEqual(log, [("enter",), ("exit", KeyError), ("enter",),
                               ("enter",), ("exit", None)])

    def test_install_restores_the_module_and_the_base_policy(self):
        module = types.ModuleType("QorDensity")
        module.Host = Host
        base_init = QorKSMAdvisorPolicy.__init__
        fx = fakes.Fakes()
        with fx.install(module):
            self.assertIs(module.Host, fx.host)
            self.assertIs(module.open, fx.sysfs)
            policy = QorKSMAdvisorPolicy()
            policy.ve_activated(fx.ve("ct1"))
            self.assertIs(policy.logger, fx.logger)
        self.assertIs(module.Host, Host)
        self.assertFalse(hasattr(module, "open"))
        self.assertIs(QorKSMAdvisorPolicy.__init__, base_init)
        self.assertEqual(fx.log, [("base", "__init__"),
                                  ("base", "ve_activated", "ct1")])


if __name__ == "__main__":
    unittest.main()
