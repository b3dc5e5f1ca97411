"""The daemon's VE events: what each handler reads, locks, stores and asks,
in which order, and what a failure leaves behind."""

import contextlib
import types
import unittest
from unittest import mock

from tests import fakes, support

from orvine.ve_type import VE_TYPE_SERVICE
from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy

QD = support.import_module()


class Boom(Exception):
    pass


class Kind:
    """A VE type that records how it is compared."""

    def __init__(self, log, tag, ne=True):
        self.log, self.tag, self.ne = log, tag, ne

    def __ne__(self, other):
        self.log.add("ne", self.tag, getattr(other, "tag", other))
        return self.ne

    def __eq__(self, other):
        self.log.add("eq", self.tag, getattr(other, "tag", other))
        return NotImplemented

    __hash__ = object.__hash__


class EventsTestCase(unittest.TestCase):
    """Two roomy nodes; `policy` is made with the fakes installed and its
    table and lock swapped for recording ones."""

    watched = ()

    def setUp(self):
        self.fx = fx = fakes.Fakes()
        fx.node(0, cpus=[0, 1])
        fx.node(1, cpus=[2, 3])
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        stack.enter_context(fx.install(QD))
        cls = fakes.traced_policy_class(QD, fx.log, self.watched) if self.watched else QD.QorDensity
        self.policy = cls()
        self.policy._ves = fakes.RecordingTable(fx.log)
        self.lock = fakes.ExitArgsLock(fx.log)
        self.policy._ves_lock = self.lock
        self.log = fx.log
        self.log.clear()

    def ve(self, name, **kwargs):
        return self.fx.ve(name, **kwargs)

    def stub_placement(self):
        """Replaces the placement attempt by one that only records."""
        self.policy.try_to_pin_ve = lambda name, action: self.log.add("pin", name, action)
        self.log.clear()

    def assert_lock_left_after(self, exc):
        self.assertFalse(self.lock.locked())
        exc_type, exc_value, traceback = self.lock.exits[-1]
        self.assertIs(exc_type, type(exc))
        self.assertIs(exc_value, exc)
        self.assertIsInstance(traceback, types.TracebackType)


class HandlerOrderTest(EventsTestCase):
    watched = ("_ves", "_ves_lock", "try_to_pin_ve")

    def test_activation(self):
        self.stub_placement()
        ve = self.ve("web1")
        self.assertIsNone(self.policy.ve_activated(ve))
        self.assertEqual(self.log, [
            ("base", "ve_activated", "web1"),
            ("get", "web1", "VE_TYPE"),
            ("self", "_ves_lock"), ("enter",),
            ("get", "web1", "numa_enforce_settings"),
            ("call", "web1", "numa_enforce_settings", ()),
            ("self", "_ves"), ("get", "web1", "name"), ("table", "setitem", "web1"),
            ("self", "try_to_pin_ve"), ("get", "web1", "name"),
            ("pin", "web1", "activate"),
            ("exit", None),
        ])
        self.assertEqual(self.lock.exits, [(None, None, None)])
        record = dict(self.policy._ves)["web1"]
        self.assertIs(type(record), QD.QorDensity.VERef)
        self.assertIs(record._ve, ve)

    def test_deactivation(self):
        first, second = self.ve("a"), self.ve("b")
        self.policy.ve_activated(first)
        self.policy.ve_activated(second)
        self.log.clear()
        self.assertIsNone(self.policy.ve_deactivated(first))
        self.assertEqual(self.log, [
            ("get", "a", "VE_TYPE"),
            ("self", "_ves_lock"), ("enter",),
            ("self", "_ves"), ("get", "a", "name"), ("table", "delitem", "a"),
            ("exit", None),
            ("base", "ve_deactivated", "a"),
        ])
        self.assertEqual(list(self.policy._ves), ["b"])

    def test_configuration_update(self):
        ve = self.ve("a")
        self.policy.ve_activated(ve)
        record = dict(self.policy._ves)["a"]
        self.stub_placement()
        self.assertIsNone(self.policy.ve_config_updated(ve))
        self.assertEqual(self.log, [
            ("base", "ve_config_updated", "a"),
            ("get", "a", "numa_enforce_settings"),
            ("call", "a", "numa_enforce_settings", ()),
            ("self", "_ves_lock"), ("enter",),
            ("self", "try_to_pin_ve"), ("get", "a", "name"),
            ("pin", "a", "configuration update"),
            ("exit", None),
        ])
        self.assertIs(dict(self.policy._ves)["a"], record)

    def test_activation_reads_the_name_twice(self):
        ve = self.ve(fakes.Changing("first", "second"), tag="v")
        self.policy.ve_activated(ve)
        self.assertEqual(self.log.select("get", "v", "name"), [("get", "v", "name")] * 2)
        # The record went in under the first name; the attempt for the second
        # found no record and so measured nothing.
        self.assertEqual(list(self.policy._ves), ["first"])
        self.assertIsNone(dict(self.policy._ves)["first"].node_id)
        self.assertIn(("table", "contains", "second"), self.log)
        self.assertEqual(self.log.select("call", "host1"), [])


class ServiceVETest(EventsTestCase):
    def test_service_ves_go_to_the_base_policies(self):
        managed = self.ve("a")
        self.policy.ve_activated(managed)
        record = dict(self.policy._ves)["a"]
        unpinned = set(self.policy._unpinned_ves)
        cases = [
            # A service VE of a managed VE's name touches no entry.
            ("ve_activated", "a", [("base", "ve_activated", "a"), ("get", "a", "VE_TYPE")]),
            ("ve_deactivated", "a", [("get", "a", "VE_TYPE"), ("base", "ve_deactivated", "a")]),
            ("ve_config_updated", "svc", [
                ("base", "ve_config_updated", "svc"),
                ("get", "svc", "numa_enforce_settings"),
                ("call", "svc", "numa_enforce_settings", ()),
                ("enter",), ("get", "svc", "name"), ("table", "contains", "svc"),
                ("exit", None),
            ]),
        ]
        for handler, name, expected in cases:
            with self.subTest(handler=handler):
                self.log.clear()
                service = self.ve(name, ve_type=VE_TYPE_SERVICE)
                self.assertIsNone(getattr(self.policy, handler)(service))
                self.assertEqual(self.log, expected)
                self.assertEqual(dict(self.policy._ves), {"a": record})
                self.assertEqual(self.policy._unpinned_ves, unpinned)
                self.assertFalse(self.lock.locked())

    def test_service_test_is_type_not_equal_to_the_module_constant(self):
        log = self.log
        ve = self.ve("a", ve_type=Kind(log, "ct"))
        kind = ve.fake.VE_TYPE
        cases = [
            # (handler, what != answers, module constant, in table afterwards)
            ("ve_activated", [], Kind(log, "svc"), False),
            ("ve_activated", 1, Kind(log, "svc"), True),
            ("ve_deactivated", "", Kind(log, "svc2"), True),
            ("ve_deactivated", [0], Kind(log, "svc3"), False),
        ]
        for handler, answer, service, stored in cases:
            with self.subTest(handler=handler, answer=answer):
                kind.ne = answer
                log.clear()
                with mock.patch.object(QD, "VE_TYPE_SERVICE", service):
                    getattr(self.policy, handler)(ve)
                self.assertEqual(log.only("ne", "eq"), [("ne", "ct", service.tag)])
                self.assertEqual("a" in dict(self.policy._ves), stored)
                self.assertEqual(bool(log.only("enter")), bool(answer))


class BaseHandlerTest(unittest.TestCase):
    def test_base_handlers_follow_the_module_class_in_the_instance_order(self):
        fx = fakes.Fakes()
        fx.node(0, cpus=[0, 1])
        real_record = QD.QorDensity.VERef

        class Between(QorKSMAdvisorPolicy):
            """Stands after the policy class in the instance's order."""

            def record(ve):
                fx.log.add("VERef", fakes.tag_of(ve))
                return real_record(ve)
            VERef = staticmethod(record)

        for name in fx.HANDLERS:
            def handler(self, ve, name=name):
                fx.log.add("between", name, fakes.tag_of(ve))
                getattr(super(Between, self), name)(ve)
            setattr(Between, name, handler)

        class Leaf(QD.QorDensity, Between):
            pass

        cases = [
            # The module's class as it is: the search starts after it.
            (QD.QorDensity, [
                ("between", "ve_activated", "v"), ("base", "ve_activated", "v"),
                ("between", "ve_config_updated", "v"), ("base", "ve_config_updated", "v"),
                ("between", "ve_deactivated", "v"), ("base", "ve_deactivated", "v"),
            ]),
            # The module attribute rebound: it is read at each use, and so is
            # the record class behind it.
            (Between, [
                ("base", "ve_activated", "v"), ("VERef", "v"),
                ("base", "ve_config_updated", "v"),
                ("base", "ve_deactivated", "v"),
            ]),
        ]
        with fx.install(QD):
            for module_class, expected in cases:
                with self.subTest(module_class=module_class.__name__):
                    policy = Leaf()
                    ve = fx.ve("v")
                    fx.log.clear()
                    with mock.patch.object(QD, "QorDensity", module_class):
                        policy.ve_activated(ve)
                        policy.ve_config_updated(ve)
                        policy.ve_deactivated(ve)
                    self.assertEqual(fx.log.only("between", "base", "VERef"), expected)
                    self.assertEqual(policy._ves, {})


class TableTest(EventsTestCase):
    def test_reactivation_replaces_the_record_in_its_place(self):
        fat = self.ve("fat", nr_cpus=9)
        a, b = self.ve("a"), self.ve("b")
        for ve in (fat, a, b):
            self.policy.ve_activated(ve)
        old = dict(self.policy._ves)["a"]
        self.assertEqual(old.node_id, 0)
        self.log.clear()

        self.policy.ve_activated(a)
        self.assertEqual(list(self.policy._ves), ["fat", "a", "b"])
        new = dict(self.policy._ves)["a"]
        self.assertIsNot(new, old)
        # The new record knew no node, so the VE was placed and bound anew.
        self.assertEqual(self.log.select("call", "a"), [
            ("call", "a", "numa_enforce_settings", ()),
            ("call", "a", "numa_configured", ()),
            ("call", "a", "get_cpus_nodes", ()),
            ("call", "a", "set_cpus_by_nodes", ([0],)),
        ])

        # A deactivated VE's name stays unpinned; stored again, it comes last.
        self.assertEqual(self.policy._unpinned_ves, {"fat"})
        self.policy.ve_deactivated(fat)
        self.assertEqual(list(self.policy._ves), ["a", "b"])
        self.assertEqual(self.policy._unpinned_ves, {"fat"})
        self.policy.ve_activated(fat)
        self.assertEqual(list(self.policy._ves), ["a", "b", "fat"])

    def test_configuration_update_places_a_ve_without_node(self):
        ve = self.ve("late", nr_cpus=9)
        self.policy.ve_activated(ve)
        self.assertEqual(self.policy._unpinned_ves, {"late"})
        ve.nr_cpus = 2
        self.log.clear()
        self.policy.ve_config_updated(ve)
        self.assertEqual(self.log.only("debug"), [
            ("debug", "Try to pin %r on %r.", "late", "configuration update"),
            ("debug", "Cpu pin %r to node %r", "late", 0),
        ])
        self.assertEqual(dict(self.policy._ves)["late"].node_id, 0)
        self.assertEqual(self.policy._unpinned_ves, {"late"})

    def test_deactivating_a_ve_not_in_the_table(self):
        gone = self.ve("gone")
        self.policy.ve_activated(gone)
        self.policy.ve_deactivated(gone)
        cases = [("never activated", self.ve("stranger")), ("deactivated twice", gone)]
        for label, ve in cases:
            with self.subTest(label):
                self.log.clear()
                with self.assertRaises(KeyError) as cm:
                    self.policy.ve_deactivated(ve)
                name = fakes.tag_of(ve)
                self.assertEqual(cm.exception.args, (name,))
                self.assert_lock_left_after(cm.exception)
                self.assertEqual(self.log.only("base"), [])
                self.assertEqual(dict(self.policy._ves), {})


class FailureTest(EventsTestCase):
    def test_failures_reach_the_daemon_and_free_the_lock(self):
        boom = Boom()

        def base(handler):
            def arm(ve):
                self.fx.base_fail[handler] = [boom]
            return arm

        def ve_method(method):
            def arm(ve):
                ve.fake.fail[method] = [boom]
            return arm

        def message(fmt):
            def arm(ve):
                self.fx.logger.fail[fmt] = [boom]
            return arm

        # (label, handler, arm, how the lock was left: None (never taken),
        #  "error" (left with the failure) or "clean"; record afterwards)
        cases = [
            ("activation: base handler", "ve_activated", base("ve_activated"), None, "old"),
            ("activation: enforcing the settings", "ve_activated",
             ve_method("numa_enforce_settings"), "error", "old"),
            ("activation: placement", "ve_activated", ve_method("get_cpus_nodes"), "error", "new"),
            ("update: base handler", "ve_config_updated", base("ve_config_updated"), None, "old"),
            ("update: enforcing the settings", "ve_config_updated",
             ve_method("numa_enforce_settings"), None, "old"),
            ("update: placement", "ve_config_updated", message("Try to pin %r on %r."), "error", "old"),
            ("deactivation: base handler", "ve_deactivated", base("ve_deactivated"), "clean", None),
        ]
        for label, handler, arm, lock, left in cases:
            with self.subTest(label):
                self.policy._ves.clear()
                self.policy._unpinned_ves.clear()
                first = self.ve("a", nr_cpus=9)  # fits nowhere: stays without node
                self.policy.ve_activated(first)
                old = dict(self.policy._ves)["a"]
                self.policy._unpinned_ves.clear()
                ve = self.ve("a", nr_cpus=9)
                arm(ve)
                self.log.clear()
                self.lock.exits.clear()

                with self.assertRaises(Boom) as cm:
                    getattr(self.policy, handler)(ve)
                self.assertIs(cm.exception, boom)
                self.assertFalse(self.lock.locked())
                if lock == "error":
                    self.assert_lock_left_after(boom)
                elif lock == "clean":
                    self.assertEqual(self.lock.exits, [(None, None, None)])
                else:
                    self.assertEqual(self.log.only("enter", "exit"), [])
                record = dict(self.policy._ves).get("a")
                if left == "old":
                    self.assertIs(record, old)
                elif left == "new":
                    self.assertIsNot(record, old)
                    self.assertIs(record._ve, ve)
                else:
                    self.assertIsNone(record)
                # Nothing past the failure ran: no enforcement after a failed
                # base handler, no placement after a failed enforcement.
                if "base handler" in label and handler != "ve_deactivated":
                    self.assertEqual(self.log.select("call", "a"), [])
                    self.assertEqual(self.log.select("get", "a"), [])
                if "enforcing" in label:
                    self.assertEqual(self.log.select("call", "a", "numa_configured"), [])
                self.assertEqual(self.policy._unpinned_ves, set())
                # The lock is usable again.
                self.policy.ve_config_updated(ve)
                self.assertFalse(self.lock.locked())


if __name__ == "__main__":
    unittest.main()
