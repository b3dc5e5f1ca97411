"""The policy's record of one VE: what it reads and asks of the VE object,
and when it changes the node it remembers."""

import unittest

from tests import fakes, support

from orvine.ve import VE, Registry

QD = support.import_module()
VERef = QD.QorDensity.VERef


class Boom(Exception):
    pass


class VERefTest(unittest.TestCase):
    def setUp(self):
        self.log = fakes.EventLog()

    def ve(self, **kwargs):
        kwargs.setdefault("tag", "ve")
        return fakes.FakeVE(self.log, kwargs.pop("name", "ve"), **kwargs)

    def record(self, ve, node_id=None):
        """A record of ve remembering node_id, with an empty log."""
        ref = VERef(ve)
        ref._node_id = node_id
        self.log.clear()
        return ref

    # -- construction -------------------------------------------------------

    def test_constructor_enforces_settings_before_the_node_exists(self):
        seen = {}
        ref = VERef.__new__(VERef)

        class VE:
            def numa_enforce_settings(self, *args):
                seen["args"] = args
                seen["state"] = dict(vars(ref))
                return "ignored"

        ve = VE()
        self.assertIsNone(ref.__init__(ve))
        self.assertEqual(seen["args"], ())
        self.assertEqual(seen["state"], {"_ve": ve})
        self.assertEqual(vars(ref), {"_ve": ve, "_node_id": None})

    def test_new_record_knows_no_node_even_if_the_ve_is_bound(self):
        ve = self.ve(cpus_nodes=[1])
        ref = VERef(ve)
        self.assertIsNone(ref.node_id)
        self.assertEqual(self.log, [("get", "ve", "numa_enforce_settings"),
                                    ("call", "ve", "numa_enforce_settings", ())])

    def test_failing_enforcement_makes_no_record(self):
        boom = Boom()
        ve = self.ve(fail={"numa_enforce_settings": boom})
        with self.assertRaises(Boom) as cm:
            VERef(ve)
        self.assertIs(cm.exception, boom)

    # -- reads --------------------------------------------------------------

    def test_every_read_asks_the_ve_anew_and_passes_the_value_on(self):
        first, second = object(), object()
        cases = [
            ("get_name", "name", [("get", "ve", "name")]),
            ("get_mem_min", "mem_min", [("get", "ve", "mem_min")]),
            ("get_vcpu_num", "nr_cpus", [("get", "ve", "nr_cpus")]),
            ("get_mem_limit", "limit", [("get", "ve", "config"),
                                        ("get", "ve.config", "limit")]),
            ("get_mem_rss", "rss", [("get", "ve", "get_rss"),
                                    ("call", "ve", "get_rss", ())]),
            ("numa_configured", "numa_configured",
             [("get", "ve", "numa_configured"),
              ("call", "ve", "numa_configured", ())]),
        ]
        for method, field, events in cases:
            with self.subTest(method=method):
                ve = self.ve()
                ref = self.record(ve)
                setattr(ve.fake, field, fakes.Changing(first, second))
                self.assertIs(getattr(ref, method)(), first)
                self.assertIs(getattr(ref, method)(), second)
                self.assertEqual(self.log, events * 2)
                self.assertIsNone(ref.node_id)

    def test_numa_configured_is_not_made_a_boolean(self):
        for answer in (None, 0, "", True):
            with self.subTest(answer=answer):
                ref = self.record(self.ve(numa_configured=answer))
                self.assertIs(ref.numa_configured(), answer)

    def test_read_failures_reach_the_caller(self):
        for method, key in (("get_name", "name"), ("get_mem_min", "mem_min"),
                            ("get_vcpu_num", "nr_cpus"),
                            ("get_mem_limit", "config.limit"),
                            ("get_mem_rss", "get_rss"),
                            ("numa_configured", "numa_configured")):
            with self.subTest(method=method):
                boom = Boom()
                ref = self.record(self.ve(fail={key: boom}), node_id=1)
                with self.assertRaises(Boom) as cm:
                    getattr(ref, method)()
                self.assertIs(cm.exception, boom)
                self.assertEqual(ref.node_id, 1)

    # -- binding ------------------------------------------------------------

    def test_pin_sends_a_new_one_element_list_each_time(self):
        for method, request in (("pin_to_node_cpus", "set_cpus_by_nodes"),
                                ("pin_to_node", "set_node_list")):
            with self.subTest(method=method):
                node = int("12345678901234567890")  # not a cached object
                ref = self.record(self.ve(), node_id=None)
                self.assertIsNone(getattr(ref, method)(node))
                self.assertIs(ref.node_id, node)
                self.assertIsNone(getattr(ref, method)(node))
                self.assertIs(ref.node_id, node)
                self.assertEqual(self.log, [("get", "ve", request),
                                            ("call", "ve", request, ([node],))] * 2)
                first, second = (e[3][0] for e in self.log.select("call"))
                self.assertIs(type(first), list)
                self.assertIsNot(first, second)
                self.assertIs(first[0], node)
                self.assertIs(second[0], node)

    def test_pin_keeps_the_known_node_when_the_request_fails(self):
        for method, request in (("pin_to_node_cpus", "set_cpus_by_nodes"),
                                ("pin_to_node", "set_node_list")):
            for before in (None, 1):
                with self.subTest(method=method, before=before):
                    boom = Boom()
                    ref = self.record(self.ve(fail={request: boom}), node_id=before)
                    with self.assertRaises(Boom) as cm:
                        getattr(ref, method)(2)
                    self.assertIs(cm.exception, boom)
                    self.assertEqual(ref.node_id, before)
                    self.assertEqual(self.log.only("call"),
                                     [("call", "ve", request, ([2],))])

    def test_refresh_adopts_exactly_one_reported_node(self):
        node = int("98765432109876543210")
        ve = self.ve(cpus_nodes=[node])
        ref = self.record(ve, node_id=1)
        self.assertIsNone(ref.refresh_node_cpus_pin())
        self.assertIs(ref.node_id, node)
        self.assertEqual(ve.fake.returned_nodes, [[]])  # popped out of it
        self.assertEqual(self.log, [
            ("get", "ve", "get_cpus_nodes"),
            ("call", "ve", "get_cpus_nodes", ()),
            ("len", "ve.cpus_nodes"),
            ("call", "ve.cpus_nodes", "pop", ()),
        ])

    def test_refresh_keeps_the_known_node_unless_one_is_reported(self):
        for reported in ([], [0, 1], [2, 3, 4]):
            for before in (None, 1):
                with self.subTest(reported=reported, before=before):
                    ve = self.ve(cpus_nodes=reported)
                    ref = self.record(ve, node_id=before)
                    self.assertIsNone(ref.refresh_node_cpus_pin())
                    self.assertEqual(ref.node_id, before)
                    self.assertEqual(ve.fake.returned_nodes, [reported])
                    self.assertEqual(self.log, [
                        ("get", "ve", "get_cpus_nodes"),
                        ("call", "ve", "get_cpus_nodes", ()),
                        ("len", "ve.cpus_nodes"),
                    ])

    def test_refresh_failures_keep_the_known_node(self):
        for key in ("get_cpus_nodes", "cpus_nodes.__len__", "cpus_nodes.pop"):
            with self.subTest(failing=key):
                boom = Boom()
                ref = self.record(self.ve(cpus_nodes=[0], fail={key: boom}), node_id=1)
                with self.assertRaises(Boom) as cm:
                    ref.refresh_node_cpus_pin()
                self.assertIs(cm.exception, boom)
                self.assertEqual(ref.node_id, 1)

    def test_reset_only_without_a_configuration_of_its_own(self):
        query = [("get", "ve", "numa_configured"), ("call", "ve", "numa_configured", ())]
        reset = [("get", "ve", "reset_numa_settings"),
                 ("call", "ve", "reset_numa_settings", ())]
        for answer, events, after in ((True, query, 0), ("own", query, 0),
                                      (False, query + reset, None),
                                      (None, query + reset, None),
                                      (0, query + reset, None)):
            with self.subTest(answer=answer):
                ref = self.record(self.ve(numa_configured=answer), node_id=0)
                self.assertIsNone(ref.reset_node_list())
                self.assertEqual(self.log, events)
                self.assertEqual(ref.node_id, after)

    def test_reset_failures_keep_the_known_node(self):
        for key in ("numa_configured", "reset_numa_settings"):
            with self.subTest(failing=key):
                boom = Boom()
                ref = self.record(self.ve(fail={key: boom}), node_id=0)
                with self.assertRaises(Boom) as cm:
                    ref.reset_node_list()
                self.assertIs(cm.exception, boom)
                self.assertEqual(ref.node_id, 0)

    # -- the remembered node ------------------------------------------------

    def test_node_id_is_read_only_and_asks_the_ve_nothing(self):
        prop = VERef.__dict__["node_id"]
        self.assertIsInstance(prop, property)
        self.assertIsNone(prop.fset)
        self.assertIsNone(prop.fdel)
        ref = self.record(self.ve(), node_id=3)
        with self.assertRaises(AttributeError):
            ref.node_id = 4
        with self.assertRaises(AttributeError):
            del ref.node_id
        self.assertEqual(ref.node_id, 3)
        ref._node_id = 5
        self.assertEqual(ref.node_id, 5)
        self.assertEqual(self.log, [])


class DaemonVETest(unittest.TestCase):
    def test_binding_round_trip_with_the_daemons_ve(self):
        registry = Registry()
        ve = VE("web1", nr_cpus=2, mem_min=256, registry=registry)
        registry.started(ve)
        ref = VERef(ve)
        self.assertEqual((ref.get_name(), ref.get_vcpu_num(), ref.get_mem_min(),
                          ref.get_mem_limit(), ref.get_mem_rss()), ("web1", 2, 256, 512, 256))
        self.assertIs(ref.numa_configured(), False)
        ref.pin_to_node_cpus(1)
        self.assertEqual(registry.running(), [(ve, [1])])
        # A record made afresh learns the binding from the daemon's set.
        again = VERef(ve)
        again.refresh_node_cpus_pin()
        self.assertEqual(again.node_id, 1)
        again.reset_node_list()
        self.assertIsNone(again.node_id)
        self.assertEqual(registry.running(), [(ve, [])])


if __name__ == "__main__":
    unittest.main()
