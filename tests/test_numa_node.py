"""The node record: its CPU list read once from sysfs, its CPU samples summed
over that list, and its memory figures."""

import types
import unittest
from unittest import mock

from tests import fakes, support

QD = support.import_module()
Numa = QD.QorDensity.Numa


def path_of(node_id):
    return fakes.CPULIST.format(node_id)


class NodeId:
    """A node id whose formatting differs from its str(), so the path shows
    how it was rendered, and which records each format it was asked for."""

    def __init__(self, text):
        self.text, self.formats = text, []

    def __format__(self, format_spec):
        self.formats.append(format_spec)
        return self.text

    def __str__(self):
        return "str-not-format"


class Term:
    """A counter that records each addition it takes part in, as text."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        return Term("({}+{})".format(self.text, getattr(other, "text", other)))

    def __radd__(self, other):
        return Term("({}+{})".format(getattr(other, "text", other), self.text))


class NodeTest(unittest.TestCase):
    def setUp(self):
        self.fx = fakes.Fakes()

    def make(self, node_id, **overrides):
        with self.fx.install(QD, **overrides):
            return Numa(node_id)

    def calls_of(self, method):
        return self.fx.log.select("call", mock.ANY, method)


class ConstructionTest(NodeTest):
    def test_reads_its_own_cpulist_then_takes_the_first_sample(self):
        for node_id in (0, 12):
            with self.subTest(node_id=node_id):
                fx = self.fx = fakes.Fakes()
                fx.node(node_id, cpus=[4, 5], cpulist="4-5\n")
                fx.host.cpus = {4: {"cpuuser": 7, "cpuidle": 3},
                                5: {"cpuuser": 1, "cpuidle": 9}}
                node = self.make(node_id)
                path = path_of(node_id)
                self.assertEqual(fx.log, [
                    ("call", "Host"),
                    ("open", path),
                    ("call", path, "__enter__", ()),
                    ("call", path, "read", ()),
                    # the whole text, its line end included
                    ("call", "parse_range_list", ("4-5\n",)),
                    ("call", path, "__exit__", (None, None, None)),
                    ("get", "host0", "get_cpu_stats"),
                    ("call", "host0", "get_cpu_stats", ()),
                ])
                self.assertIs(node._numa_id, node_id)
                self.assertIs(node.numa_id, node_id)
                self.assertIs(node._host, fx.host.made[0])
                self.assertEqual(node._cpu_list, [4, 5])
                self.assertEqual(node._cpu_stats, (20, 12))
                self.assertIsInstance(node._cpu_stats, Numa.CpuStat)
                self.assertIsNone(node._cpu_usage_cache)
                self.assertEqual(node.get_cpu_num(), 2)

    def test_path_is_the_id_formatted_into_the_template(self):
        node_id = NodeId("7")
        self.fx.sysfs.files[path_of(7)] = "\n"
        node = self.make(node_id)
        self.assertEqual(self.fx.sysfs.opened[0].path, path_of(7))
        self.assertEqual(node_id.formats, [""])
        self.assertIs(node.numa_id, node_id)

    def test_parse_result_is_kept_as_returned(self):
        cpus = range(3, 5)
        self.fx.node(0, cpus=[3, 4])
        self.fx.parse.result = cpus
        node = self.make(0)
        self.assertIs(node._cpu_list, cpus)
        self.assertEqual(node._cpu_stats, (0, 0))

    def test_empty_cpu_list(self):
        self.fx.node(0, cpus=[], cpulist="\n")
        self.fx.parse.result = []
        node = self.make(0)
        self.assertEqual(node.get_cpu_num(), 0)
        for sample in (node._cpu_stats, node._get_cpu_stats()):
            self.assertEqual(sample, (0, 0))
            self.assertEqual([type(x) for x in sample], [int, int])
        # each sample still asks the host once
        self.assertEqual(len(self.calls_of("get_cpu_stats")), 2)

    def test_cpu_list_and_count_are_fixed_at_construction(self):
        self.fx.node(0, cpus=[0, 1])
        node = self.make(0)
        self.fx.sysfs.files[path_of(0)] = "0-7\n"
        self.fx.host.cpus.update({c: {"cpuidle": 0} for c in range(2, 8)})
        with self.fx.install(QD):
            node._get_cpu_stats()
            self.assertEqual(node.get_cpu_num(), 2)
        self.assertEqual(len(self.fx.log.only("open")), 1)


class ConstructionFailureTest(NodeTest):
    def assert_closed_after(self, exc):
        """The one file was closed, its __exit__ given the exception."""
        [f] = self.fx.sysfs.opened
        self.assertTrue(f.closed)
        [(_, _, _, (exc_type, exc_value, tb))] = self.calls_of("__exit__")
        self.assertIs(exc_type, type(exc))
        self.assertIs(exc_value, exc)
        self.assertIsInstance(tb, types.TracebackType)

    def test_host_failing_opens_nothing(self):
        exc = RuntimeError("no host")
        self.fx.node(0, cpus=[0])
        self.fx.host.fail["Host"] = exc
        with self.assertRaises(RuntimeError) as caught:
            self.make(0)
        self.assertIs(caught.exception, exc)
        self.assertEqual(self.fx.log, [("call", "Host")])

    def test_missing_cpulist_file(self):
        with self.assertRaises(FileNotFoundError) as caught:
            self.make(12)
        self.assertEqual(caught.exception.filename, path_of(12))
        self.assertEqual(self.fx.log, [("call", "Host"), ("open", path_of(12))])
        self.assertEqual(self.fx.sysfs.opened, [])

    def test_read_or_parse_failing_closes_the_file(self):
        for where in ("read", "parse"):
            with self.subTest(where=where):
                fx = self.fx = fakes.Fakes()
                fx.node(0, cpus=[0])
                if where == "read":
                    exc = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")
                    fx.sysfs.files[path_of(0)] = exc
                else:
                    exc = ValueError("cannot read CPU range")
                    fx.parse.fail = exc
                with self.assertRaises(type(exc)) as caught:
                    self.make(0)
                self.assertIs(caught.exception, exc)
                self.assert_closed_after(exc)
                self.assertEqual(self.calls_of("get_cpu_stats"), [])

    def test_failing_first_sample_comes_after_the_file_is_closed(self):
        exc = OSError("no /proc/stat")
        self.fx.node(0, cpus=[0])
        self.fx.host.fail["get_cpu_stats"] = exc
        with self.assertRaises(OSError) as caught:
            self.make(0)
        self.assertIs(caught.exception, exc)
        self.assertEqual(self.fx.log[-3:], [
            ("call", path_of(0), "__exit__", (None, None, None)),
            ("get", "host0", "get_cpu_stats"),
            ("call", "host0", "get_cpu_stats", ())])


class CpuSampleTest(NodeTest):
    def make_node(self, cpus, trace=False):
        self.fx.node(0, cpus=list(cpus))
        self.fx.host.cpus = cpus
        self.fx.host.trace = trace
        return self.make(0)

    def test_one_cpu_counts_its_idle_time_in_total_too(self):
        node = self.make_node({3: {"cpuuser": 10, "cpusystem": 5, "cpuidle": 85}})
        self.assertEqual(node._cpu_stats, (100, 85))
        self.assertEqual((node._cpu_stats.total, node._cpu_stats.idle), (100, 85))

    def test_two_cpus_summed_from_one_snapshot(self):
        node = self.make_node({0: {"cpuuser": 15, "cpuidle": 85},
                               1: {"cpuuser": 50, "cpuidle": 150}}, trace=True)
        self.fx.log.clear()
        with self.fx.install(QD):
            sample = node._get_cpu_stats()
        self.assertEqual(sample, (300, 235))
        self.assertIsInstance(sample, Numa.CpuStat)
        snap = "host0.cpu_stats"
        self.assertEqual(self.fx.log, [
            ("get", "host0", "get_cpu_stats"),
            ("call", "host0", "get_cpu_stats", ()),
            ("getitem", snap, 0), ("call", snap + "[0]", "values", ()),
            ("getitem", snap, 0), ("getitem", snap + "[0]", "cpuidle"),
            ("getitem", snap, 1), ("call", snap + "[1]", "values", ()),
            ("getitem", snap, 1), ("getitem", snap + "[1]", "cpuidle"),
        ])
        # the sample is the caller's to store
        self.assertEqual(node._cpu_stats, (300, 235))
        self.assertIsNot(node._cpu_stats, sample)

    def test_counters_are_added_exactly(self):
        big = 2 ** 70
        cases = [
            ("beyond 64 bits", {"cpuuser": big, "cpusystem": 3 * big, "cpuidle": 5}),
            ("sum crossing 64 bits", {"a": 2 ** 62, "b": 2 ** 62, "cpuidle": 2 ** 62}),
            ("term crossing 64 bits", {"a": 2 ** 63 - 1, "b": 2 ** 63, "cpuidle": 1}),
            ("negative", {"a": -(2 ** 64), "b": 1, "cpuidle": 2}),
            ("float among ints", {"a": 1, "b": 0.5, "cpuidle": 2}),
            ("only idle", {"cpuidle": 7}),
        ]
        for label, entry in cases:
            with self.subTest(label):
                self.fx = fakes.Fakes()
                node = self.make_node({0: entry, 1: dict(entry)})
                expected = (2 * sum(entry.values()), 2 * entry["cpuidle"])
                self.assertEqual(node._cpu_stats, expected)
                self.assertEqual([type(x) for x in node._cpu_stats],
                                 [type(x) for x in expected])

    def test_order_of_additions(self):
        # 0 + first, + second, ... per CPU; then total += that, idle += cpuidle
        cpus = {0: {"a": Term("a"), "cpuidle": Term("i")},
                1: {"b": Term("b"), "cpuidle": Term("j")}}
        node = self.make_node(cpus)
        self.assertEqual(node._cpu_stats.total.text, "((0+((0+a)+i))+((0+b)+j))")
        self.assertEqual(node._cpu_stats.idle.text, "((0+i)+j)")

    def test_cpu_stat_type_is_read_through_the_node(self):
        node = self.make_node({0: {"cpuidle": 4}})
        node.CpuStat = lambda *args: ("made",) + args
        with self.fx.install(QD):
            self.assertEqual(node._get_cpu_stats(), ("made", 4, 4))
        self.assertEqual(Numa.CpuStat._fields, ("total", "idle"))
        self.assertEqual(Numa.CpuStat.__name__, "CpuStat")

    def test_a_bad_snapshot_raises_and_changes_nothing(self):
        def drop_cpu(cpus):
            del cpus[1]

        def drop_idle(cpus):
            del cpus[1]["cpuidle"]

        def bad_counter(cpus):
            cpus[1]["cpuuser"] = "x"

        cases = [(drop_cpu, KeyError, (1,)), (drop_idle, KeyError, ("cpuidle",)),
                 (bad_counter, TypeError, None)]
        for spoil, exc_type, args in cases:
            with self.subTest(spoil.__name__):
                self.fx = fakes.Fakes()
                node = self.make_node({0: {"cpuuser": 1, "cpuidle": 2},
                                       1: {"cpuuser": 3, "cpuidle": 4}})
                before = node._cpu_stats
                spoil(self.fx.host.cpus)
                with self.fx.install(QD):
                    with self.assertRaises(exc_type) as caught:
                        node._get_cpu_stats()
                if args is not None:
                    self.assertEqual(caught.exception.args, args)
                self.assertIs(node._cpu_stats, before)
                self.assertIsNone(node._cpu_usage_cache)
                # the same snapshot makes the node's construction fail
                self.fx.log.clear()
                with self.assertRaises(exc_type):
                    self.make(0)
                self.assertTrue(self.fx.sysfs.opened[-1].closed)

    def test_failing_snapshot_reaches_the_caller(self):
        exc = OSError("gone")
        node = self.make_node({0: {"cpuidle": 1}})
        self.fx.host.fail["get_cpu_stats"] = exc
        with self.fx.install(QD):
            with self.assertRaises(OSError) as caught:
                node._get_cpu_stats()
        self.assertIs(caught.exception, exc)


class MemoryTest(NodeTest):
    def setUp(self):
        super().setUp()
        self.fx.node(5, cpus=[0], memtotal=1000)
        self.node = self.make(5)
        self.fx.log.clear()

    def test_mem_stats_is_the_node_entry_of_a_new_snapshot(self):
        entry = object()
        self.fx.host.mem[5] = entry
        self.assertIs(self.node.get_mem_stats(), entry)
        self.fx.host.mem[5] = {"memtotal": 1, "memavailable": 2, "memfree": 3}
        self.fx.host.trace = True
        self.assertEqual(self.node.get_mem_stats()["memfree"], 3)
        self.assertEqual(self.fx.log[-4:], [
            ("get", "host0", "get_numa_stats"),
            ("call", "host0", "get_numa_stats", ()),
            ("getitem", "host0.numa_stats", 5),
            ("getitem", "host0.numa_stats[5]", "memfree")])

    def test_capacity_asks_anew_each_time(self):
        big = 2 ** 80
        self.assertEqual(self.node.get_capacity(), 1000)
        self.fx.host.mem[5]["memtotal"] = big
        self.assertIs(self.node.get_capacity(), big)
        self.assertEqual(self.fx.log, [
            ("get", "host0", "get_numa_stats"),
            ("call", "host0", "get_numa_stats", ())] * 2)

    def test_memory_failures(self):
        exc = OSError("meminfo gone")
        cases = [
            ("snapshot fails", lambda fx: fx.host.fail.update(get_numa_stats=exc),
             OSError, None),
            ("no entry for the node", lambda fx: fx.host.mem.pop(5),
             KeyError, (5,)),
            ("no memtotal", lambda fx: fx.host.mem[5].pop("memtotal"),
             KeyError, ("memtotal",)),
        ]
        for label, spoil, exc_type, args in cases:
            with self.subTest(label):
                self.setUp()
                spoil(self.fx)
                with self.assertRaises(exc_type) as caught:
                    self.node.get_capacity()
                if args is None:
                    self.assertIs(caught.exception, exc)
                else:
                    self.assertEqual(caught.exception.args, args)

    def test_numa_id_is_read_only_and_reads_the_member(self):
        with self.assertRaises(AttributeError):
            self.node.numa_id = 6
        self.assertEqual(self.node.numa_id, 5)
        self.node._numa_id = 6
        self.assertEqual(self.node.numa_id, 6)


if __name__ == "__main__":
    unittest.main()
