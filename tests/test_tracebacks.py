"""Tracebacks through the module's operations: one entry for each operation
an exception passed, in call order and among the Python frames on the way,
and the traceback that the lock's and the cpulist file's __exit__ receive."""

import os
import re
import sys
import traceback
import types
import unittest

from tests import fakes, support

from orvine.ve_type import VE_TYPE_CT

QD = support.import_module()
Policy = QD.QorDensity
VERef = Policy.VERef
Numa = Policy.Numa

# The operations by the names their entries carry.
ve_activated = Policy.ve_activated
ve_config_updated = Policy.ve_config_updated
try_to_pin_ve = Policy.try_to_pin_ve
first_fit = Policy.__dict__["_QorDensity__try_to_pin_ve"]
controller = Policy.__dict__["controller"].__wrapped__  # under the daemon's decorator
controller_step = Policy._controller
get_numa_usage = Policy.get_numa_usage
record_init = VERef.__init__
refresh_node_cpus_pin = VERef.refresh_node_cpus_pin
pin_to_node_cpus = VERef.pin_to_node_cpus
node_init = Numa.__init__
get_usage = Numa.get_usage
get_cpu_usage = Numa.get_cpu_usage
get_cpu_stats = Numa._get_cpu_stats

SOURCE_FILE = re.compile(r"src/\w+\.cpp")
THIS_FILE = os.path.abspath(__file__)
FAKES_FILE = os.path.abspath(fakes.__file__)


class Boom(Exception):
    pass


def label(summary):
    """What a traceback entry stands for: "op:<name>" for the module's
    operations (entries in a project source file), "fake:", "daemon:" and
    "test:" for Python frames of the fakes, the stand-in and this file."""
    filename, name = summary.filename, summary.name
    if SOURCE_FILE.fullmatch(filename):
        return "op:" + name
    path = os.path.abspath(filename)
    if path == FAKES_FILE:
        return "fake:" + name
    if path.startswith(support.STANDIN + os.sep):
        return "daemon:" + name
    if path == THIS_FILE:
        return "test:" + name
    return "other:{}:{}".format(filename, name)


def expected_label(item):
    return item if isinstance(item, str) else "op:" + item.__name__


def line_count(relative_path):
    with open(os.path.join(support.REPO, relative_path)) as source:
        return sum(1 for _ in source)


def raised(call):
    try:
        call()
    except BaseException as exc:
        return exc
    raise AssertionError("nothing was raised")


def plain_ve(name="plain", **methods):
    """A VE whose methods are whatever the test gives (builtins written in C,
    say); the ones not given return as the daemon's would. Records nothing."""
    defaults = dict(numa_enforce_settings=lambda: None, numa_configured=lambda: False,
                    get_cpus_nodes=lambda: [], set_cpus_by_nodes=lambda nodes: None,
                    set_node_list=lambda nodes: None)
    defaults.update(methods)
    return types.SimpleNamespace(name=name, VE_TYPE=VE_TYPE_CT, nr_cpus=1, mem_min=0, **defaults)


class TracebackTestCase(unittest.TestCase):
    def make_policy(self):
        """A policy on one roomy node, made and run with the fakes installed;
        its lock keeps the arguments of each __exit__."""
        self.fx, self.policy = fakes.policy_on_one_node(self, QD)
        self.lock = fakes.ExitArgsLock(self.fx.log)
        self.policy._ves_lock = self.lock
        return self.policy

    def assert_entries(self, tb, expected, after_test_frames=True):
        """The entries of tb are expected (operations and Python frame labels),
        after the test's own leading frames when after_test_frames is set;
        each operation's entry is its code object, at a line of its source."""
        found = self.entries(tb)
        if after_test_frames:
            while found and label(found[0][0]).startswith("test:"):
                found.pop(0)
        self.assertEqual([label(summary) for summary, _ in found],
                         [expected_label(item) for item in expected])
        operations = [item for item in expected if not isinstance(item, str)]
        module_entries = [entry for entry in found if label(entry[0]).startswith("op:")]
        for operation, (summary, code) in zip(operations, module_entries):
            with self.subTest(entry=summary.name):
                self.assertIs(code, operation.__code__)
                # The raising step's line, or the operation's first line.
                self.assertTrue(code.co_firstlineno <= summary.lineno <= line_count(summary.filename),
                                (code.co_firstlineno, summary.lineno))

    @staticmethod
    def entries(tb):
        codes = []
        walk = tb
        while walk is not None:
            codes.append(walk.tb_frame.f_code)
            walk = walk.tb_next
        return list(zip(traceback.extract_tb(tb), codes))


class TracebackEntryTest(TracebackTestCase):
    def test_each_operation_passed_adds_one_entry_in_call_order(self):
        # Each case is given a new Boom: a raised exception object keeps its traceback.
        def first_fit_on_vcpus(fx, policy, boom):
            return lambda: policy.ve_activated(fx.ve("bad", nr_cpus=None))

        def first_fit_on_memory(fx, policy, boom):
            return lambda: policy.ve_activated(fx.ve("fat", mem_min=None))

        def record_constructor(fx, policy, boom):
            return lambda: policy.ve_activated(fx.ve("a", fail={"numa_enforce_settings": boom}))

        def measurement(fx, policy, boom):
            fx.host.fail["get_cpu_stats"] = boom
            return policy.controller

        def c_callee(fx, policy, boom):
            # int([0]) raises inside a builtin: no Python frame at the raise.
            return lambda: policy.ve_activated(plain_ve(set_cpus_by_nodes=int))

        def placement_on_update(fx, policy, boom):
            ve = fx.ve("b")
            policy.ve_activated(ve)
            ve.fake.fail["get_cpus_nodes"] = boom
            return lambda: policy.ve_config_updated(ve)

        fake_raise = ["fake:call", "fake:_raise_if_failing"]
        # raises: the type of the exception, or Boom for the very object the fake raised
        cases = [
            ("first fit, vCPU comparison", first_fit_on_vcpus, TypeError,
             [ve_activated, try_to_pin_ve, first_fit]),
            ("first fit, memory comparison", first_fit_on_memory, TypeError,
             [ve_activated, try_to_pin_ve, first_fit]),
            ("record's constructor", record_constructor, Boom,
             [ve_activated, record_init] + fake_raise),
            ("measurement in a controller step", measurement, Boom,
             ["daemon:wrapper", controller, controller_step, get_numa_usage, get_usage, get_cpu_usage,
              get_cpu_stats, "fake:<lambda>", "fake:_snapshot", "fake:_raise_if_failing"]),
            ("binding request to a builtin", c_callee, TypeError,
             [ve_activated, try_to_pin_ve, first_fit, pin_to_node_cpus]),
            ("placement on a configuration update", placement_on_update, Boom,
             [ve_config_updated, try_to_pin_ve, refresh_node_cpus_pin] + fake_raise),
        ]
        for description, prepare, raises, expected in cases:
            with self.subTest(description):
                policy = self.make_policy()
                boom = Boom(description)
                exc = raised(prepare(self.fx, policy, boom))
                if raises is Boom:
                    self.assertIs(exc, boom)
                else:
                    self.assertIs(type(exc), raises)
                self.assert_entries(exc.__traceback__, expected)
                self.assertFalse(self.lock.locked())

    def test_the_entries_leave_the_exception_as_raised(self):
        policy = self.make_policy()
        exc = raised(lambda: policy.ve_activated(self.fx.ve("bad", nr_cpus=None)))
        self.assertEqual(str(exc), "'>' not supported between instances of 'NoneType' and 'int'")
        self.assertIsNone(exc.__context__)
        self.assertIsNone(exc.__cause__)

    def test_the_entry_shows_in_the_printed_traceback(self):
        policy = self.make_policy()
        exc = raised(lambda: policy.ve_activated(self.fx.ve("bad", nr_cpus=None)))
        printed = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        for name in ("ve_activated", "try_to_pin_ve", "__try_to_pin_ve"):
            self.assertRegex(printed, r'File "src/\w+\.cpp", line \d+, in {}\n'.format(re.escape(name)))

    def test_a_call_that_returns_leaves_the_python_stack_as_it_was(self):
        # No frame stands for an operation while it runs normally: a Python
        # callee's caller is the nearest Python frame.
        policy = self.make_policy()
        callers = []
        ve = plain_ve(numa_enforce_settings=lambda: callers.append(sys._getframe(1).f_code))
        this_code = sys._getframe().f_code
        policy.ve_activated(ve)
        self.assertEqual(callers, [this_code])


class ExitTracebackTest(TracebackTestCase):
    """__exit__ gets a traceback that already names the operation holding
    the `with`, whatever raised inside it."""

    def test_the_lock(self):
        cases = [
            ("the module's own comparison", lambda fx: fx.ve("bad", nr_cpus=None),
             [ve_activated, try_to_pin_ve, first_fit]),
            ("a builtin callee", lambda fx: plain_ve(get_cpus_nodes={}.popitem),
             [ve_activated, try_to_pin_ve, refresh_node_cpus_pin]),
            ("a Python callee", lambda fx: fx.ve("a", fail={"numa_enforce_settings": Boom()}),
             [ve_activated, record_init, "fake:call", "fake:_raise_if_failing"]),
        ]
        for description, make_ve, expected in cases:
            with self.subTest(description):
                policy = self.make_policy()
                ve = make_ve(self.fx)
                exc = raised(lambda: policy.ve_activated(ve))
                (exc_type, exc_value, tb), = self.lock.exits
                self.assertIs(exc_value, exc)
                self.assertIs(exc_type, type(exc))
                self.assertIsInstance(tb, types.TracebackType)
                self.assert_entries(tb, expected, after_test_frames=False)

    def test_the_controllers_lock(self):
        policy = self.make_policy()
        boom = Boom("from a fake")
        self.fx.host.fail["get_cpu_stats"] = boom
        self.assertIs(raised(policy.controller), boom)
        (_, exc_value, tb), = self.lock.exits
        self.assertIs(exc_value, boom)
        self.assert_entries(tb, [controller, controller_step, get_numa_usage, get_usage, get_cpu_usage,
                                 get_cpu_stats, "fake:<lambda>", "fake:_snapshot", "fake:_raise_if_failing"],
                            after_test_frames=False)

    def test_the_cpulist_file(self):
        cases = [
            # Calling None: the module's own call raises.
            ("the module's own call", None, TypeError),
            ("a builtin callee", int, ValueError),
        ]
        path = fakes.CPULIST.format(0)
        for description, parse, exception in cases:
            with self.subTest(description):
                fx = fakes.Fakes()
                fx.node(0, cpus=[0, 1])
                with fx.install(QD, parse_range_list=parse):
                    exc = raised(lambda: Numa(0))
                self.assertIs(type(exc), exception)
                (_, _, _, (exc_type, exc_value, tb)), = fx.log.select("call", path, "__exit__")
                self.assertIs(exc_value, exc)
                self.assertIs(exc_type, exception)
                self.assertIsInstance(tb, types.TracebackType)
                self.assert_entries(tb, [node_init], after_test_frames=False)
                self.assert_entries(exc.__traceback__, [node_init])


class SuppressedExceptionTest(TracebackTestCase):
    def test_a_suppressed_exception_leaves_no_trace(self):
        policy = self.make_policy()
        suppressing = fakes.ScriptedLock(self.fx.log, lambda *exc_info: True)
        policy._ves_lock = suppressing
        self.assertIsNone(policy.ve_activated(self.fx.ve("bad", nr_cpus=None)))
        self.assertEqual(sys.exc_info(), (None, None, None))
        (exc_type, _, tb), = suppressing.exits
        self.assertIs(exc_type, TypeError)
        self.assert_entries(tb, [ve_activated, try_to_pin_ve, first_fit], after_test_frames=False)

        # A later failure of other operations shows only its own entries.
        policy._ves_lock = self.lock
        boom = Boom("later")
        exc = raised(lambda: policy.ve_activated(self.fx.ve("other", fail={"get_cpus_nodes": boom})))
        self.assertIs(exc, boom)
        self.assertIsNone(exc.__context__)
        self.assert_entries(exc.__traceback__, [ve_activated, try_to_pin_ve, refresh_node_cpus_pin,
                                                "fake:call", "fake:_raise_if_failing"])

        # And so does a later failure of the same operations.
        exc = raised(lambda: policy.ve_activated(self.fx.ve("bad again", nr_cpus=None)))
        self.assertIsNone(exc.__context__)
        self.assert_entries(exc.__traceback__, [ve_activated, try_to_pin_ve, first_fit])

    def test_a_suppressed_controller_step_returns_none(self):
        policy = self.make_policy()
        policy._ves_lock = fakes.ScriptedLock(self.fx.log, lambda *exc_info: True)
        self.fx.host.fail["get_cpu_stats"] = Boom("suppressed")
        self.assertIsNone(policy.controller())
        self.assertEqual(sys.exc_info(), (None, None, None))
        boom = Boom("later")
        self.fx.host.fail["get_cpu_stats"] = boom
        policy._ves_lock = self.lock
        exc = raised(policy.controller)
        self.assertIs(exc, boom)
        self.assertIsNone(exc.__context__)
        self.assert_entries(exc.__traceback__, [
            "daemon:wrapper", controller, controller_step, get_numa_usage, get_usage, get_cpu_usage,
            get_cpu_stats, "fake:<lambda>", "fake:_snapshot", "fake:_raise_if_failing"])


if __name__ == "__main__":
    unittest.main()
