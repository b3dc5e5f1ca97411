"""The module's shortcuts against the interpreter's generic paths.

Every scenario runs twice on new fakes: once on the plain classes, where the
module's cached lookups and direct calls apply, and once on subclasses of the
policy, of VERef and of Numa that define __getattribute__, which makes every
lookup on them take the interpreter's own path. Both runs must make the same
daemon calls in the same order, give the same results and leave the same
state. A scenario that patches something marks the log and names an event
that must follow the mark, so that the patch is seen to take effect.
"""

import contextlib
import unittest
from unittest import mock

from tests import fakes, support

from orvine.ve_type import VE_TYPE_SERVICE

QD = support.import_module()
REAL_VEREF = QD.QorDensity.VERef
REAL_NUMA = QD.QorDensity.Numa

# Policy attributes whose reads the traced policy records.
WATCHED = ("_ves", "_numa_nodes", "_unpinned_ves", "_host_in_balance", "get_numa_usage")
# Events of the traced classes themselves, not of the daemon.
OWN_EVENTS = ("self", "set", "read")

TOO_FAT = "VE %r is too fat. Skip cpu pinning."


def canon(value):
    """A form of value that compares equal only for the same types and, for
    floats, the same bits."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if type(value) is int:
        return ("int", value)
    if type(value) is float:
        return ("float", value.hex())
    if isinstance(value, BaseException):
        return ("raised", type(value).__name__, str(value))
    if isinstance(value, type):
        return ("type", value.__qualname__)
    for kind in (QD.QorDensity, REAL_VEREF, REAL_NUMA):
        if isinstance(value, kind):  # the plain class or its traced subclass
            return ("instance", kind.__qualname__)
    if isinstance(value, fakes.FakeVE):
        return ("ve", fakes.tag_of(value))
    if hasattr(value, "__func__"):
        return ("method", value.__func__.__qualname__)
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, [canon(item) for item in value])
    if isinstance(value, (set, frozenset)):
        return ("set", sorted(canon(item) for item in value))
    if isinstance(value, dict):
        return ("dict", [(canon(k), canon(v)) for k, v in value.items()])
    return ("object", type(value).__name__)


def avail_for(load, memtotal=1000):
    """memavailable that gives a node the load (in points) while its CPUs idle."""
    return memtotal - memtotal * load // 50


class World:
    """One run of a scenario: new fakes installed, the policy made from the
    plain class or from the traced one (generic)."""

    def __init__(self, generic):
        self.generic = generic
        self.fx = fakes.Fakes()
        self.fx.shuffle.order = sorted
        self.log = self.fx.log
        self.stack = contextlib.ExitStack()
        self.results = []
        self.ves = {}
        self.policy = None
        if generic:
            self.VERef = fakes.traced_subclass(REAL_VEREF, self.log, "VERef")
            self.Numa = fakes.traced_subclass(REAL_NUMA, self.log, "Numa")
            self.cls = fakes.traced_policy_class(QD, self.log, WATCHED)
            self.cls.Numa = self.Numa
        else:
            self.VERef, self.Numa, self.cls = REAL_VEREF, REAL_NUMA, QD.QorDensity

    def __enter__(self):
        self.stack.enter_context(self.fx.install(QD))
        if self.generic:
            self.patch(QD.QorDensity, "VERef", self.VERef)
        return self

    def __exit__(self, *exc_info):
        self.stack.close()

    def patch(self, target, name, value):
        self.stack.enter_context(mock.patch.object(target, name, value))

    def mark(self, label="patched"):
        self.log.add("mark", label)

    # -- the host ----------------------------------------------------------

    def node(self, node_id, cpus, load=0, memtotal=1000):
        self.fx.node(node_id, cpus=cpus, memtotal=memtotal, memavailable=avail_for(load, memtotal))

    def two_nodes(self, load0=0, load1=0):
        self.node(0, [0, 1], load0)
        self.node(1, [2, 3], load1)

    def set_load(self, node_id, load):
        mem = self.fx.host.mem[node_id]
        mem["memavailable"] = avail_for(load, mem["memtotal"])

    def advance(self, cpus, busy, idle):
        self.fx.host.advance(cpus, busy, idle)

    # -- the daemon's calls, each result (or exception) kept ---------------

    def run(self, function, *args):
        try:
            result = function(*args)
        except Exception as exc:  # the result to compare
            result = exc
        self.results.append(canon(result))
        return result

    def make(self):
        self.policy = self.run(self.cls)
        return self.policy

    def ve(self, name, **kwargs):
        ve = self.ves[name] = self.fx.ve(name, **kwargs)
        return ve

    def activate(self, name, **kwargs):
        ve = self.ve(name, **kwargs)
        self.run(self.policy.ve_activated, ve)
        return ve

    def deactivate(self, name):
        self.run(self.policy.ve_deactivated, self.ves[name])

    def update(self, name, **fields):
        ve = self.ves[name]
        for field, value in fields.items():
            setattr(ve, field, value)
        self.run(self.policy.ve_config_updated, ve)

    def step(self):
        return self.run(self.policy.controller)

    def usage(self):
        return self.run(self.policy.get_numa_usage)

    def record(self, name):
        return self.policy._ves[name]

    # -- what is compared --------------------------------------------------

    def daemon_log(self):
        return [canon(event) for event in self.log if event[0] not in OWN_EVENTS]

    def state(self):
        policy = self.policy
        if policy is None or isinstance(policy, Exception):
            return None
        return {
            "ves": [(name, canon(record.node_id)) for name, record in policy._ves.items()],
            "unpinned": sorted(policy._unpinned_ves),
            "in_balance": canon(policy._host_in_balance),
            "nodes": [(canon(node._cpu_stats), canon(node._cpu_usage_cache)) for node in policy._numa_nodes],
            "usage": self.final_usage(),
        }

    def final_usage(self):
        try:
            return canon(self.policy.get_numa_usage())
        except Exception as exc:  # the result to compare
            return canon(exc)


# -- scenarios: each drives one World ---------------------------------------

def construction(w):
    w.node(0, [0, 1])
    w.node(1, [2, 3, 4], load=20)
    w.node(2, [5], memtotal=0)  # dropped, with its warning
    w.make()


def activations(w):
    w.two_nodes(load0=10, load1=40)
    w.make()
    w.activate("fits", nr_cpus=2, mem_min=300)
    w.advance([0, 1], busy=30, idle=10)
    w.activate("second", mem_min=600)
    w.activate("fat_cpus", nr_cpus=5)
    w.activate("fat_memory", mem_min=5000)
    w.activate("service", ve_type=VE_TYPE_SERVICE)
    w.activate("configured", numa_configured=True)
    w.activate("adopted", cpus_nodes=[1])
    w.advance([2, 3], busy=7, idle=3)
    w.activate("fits", mem_min=100)  # again: the record is replaced


def config_updates(w):
    w.two_nodes()
    w.make()
    w.activate("placed")
    w.activate("fat", nr_cpus=3)
    w.activate("later_configured")
    w.update("placed")
    w.update("fat", nr_cpus=1)
    w.update("later_configured", numa_configured=True)
    w.run(w.policy.ve_config_updated, w.fx.ve("unknown"))


def deactivations(w):
    w.two_nodes()
    w.make()
    w.activate("placed")
    w.activate("service", ve_type=VE_TYPE_SERVICE)
    w.deactivate("placed")
    w.deactivate("service")
    w.deactivate("placed")  # no longer in the table: KeyError
    w.ve("never")
    w.deactivate("never")


def balanced_steps(w):
    w.two_nodes(load0=10, load1=30)
    w.make()
    w.activate("a", cpus_nodes=[1])
    w.step()
    w.advance([0, 1], busy=10, idle=30)
    w.step()
    w.set_load(1, 90)
    w.step()  # unbalanced, nothing to move that fits better: the flag goes down
    w.set_load(1, 30)
    w.step()  # balanced again: "Stop rebalancing VEs"


def binds_from_unpinned(w):
    w.two_nodes(load0=0, load1=60)
    w.make()
    w.activate("u2", numa_configured=True, mem_min=10)
    w.activate("u1", numa_configured=True, nr_cpus=4)
    w.ves["u1"].numa_configured = False
    w.ves["u2"].numa_configured = False
    w.activate("gone", numa_configured=True)
    w.deactivate("gone")  # still unpinned, no longer in the table
    w.step()  # u1 does not fit anywhere, u2 is bound to node 0
    w.step()


def binds_from_busiest(w):
    w.two_nodes(load0=0, load1=70)
    w.make()
    w.activate("b2", cpus_nodes=[1], nr_cpus=3)
    w.activate("b1", cpus_nodes=[1], mem_min=200)
    w.activate("on0", cpus_nodes=[0])
    w.advance([2, 3], busy=40, idle=0)
    w.step()  # b1 fits on node 0 (b2 does not and comes after it)
    w.step()


def nothing_fits(w):
    w.two_nodes(load0=0, load1=80)
    w.make()
    w.activate("huge", nr_cpus=9, numa_configured=True)
    w.ves["huge"].numa_configured = False
    w.activate("big", cpus_nodes=[1], mem_min=2000)
    w.step()
    w.step()


def numa_usage(w):
    w.two_nodes(load0=5, load1=15)
    w.make()
    w.activate("a", mem_min=100, cpus_nodes=[0])
    w.activate("b", mem_min=250, cpus_nodes=[1])
    w.activate("c", mem_min=7, cpus_nodes=[1])
    w.activate("unlisted", mem_min=1, cpus_nodes=[7])
    w.activate("none", mem_min=1, numa_configured=True)
    w.advance([0, 1, 2, 3], busy=3, idle=1)
    w.usage()
    w.advance([0], busy=1, idle=2)
    w.usage()


def nr_cpus_none(w):
    w.two_nodes()
    w.make()
    w.activate("odd", nr_cpus=None)


SCENARIOS = [
    ("construction", construction),
    ("activations with placements and too fat", activations),
    ("configuration updates", config_updates),
    ("deactivations", deactivations),
    ("balanced and unbalanced steps", balanced_steps),
    ("a step binds from the unpinned set", binds_from_unpinned),
    ("a step binds from the busiest node", binds_from_busiest),
    ("a step where nothing fits", nothing_fits),
    ("usage list", numa_usage),
    ("nr_cpus None", nr_cpus_none),
]


class FastAndGenericTestCase(unittest.TestCase):
    def run_both(self, scenario, evidence=None):
        """Runs scenario on the plain and on the traced classes and compares
        what each showed; evidence, when given, must follow the last mark of
        each log. Returns the plain run."""
        worlds = []
        for generic in (False, True):
            with World(generic) as w:
                scenario(w)
                seen = (w.daemon_log(), w.results, w.state())
            if evidence is not None:
                marks = [i for i, event in enumerate(w.log) if event[0] == "mark"]
                self.assertTrue(marks, "the scenario marks no patch")
                after = w.log[marks[-1]:]
                self.assertTrue(any(event[:len(evidence)] == evidence for event in after),
                                "{} not seen after the patch ({} run)".format(
                                    evidence, "generic" if generic else "plain"))
            worlds.append((w, seen))
        (plain, fast), (traced, generic) = worlds
        # The traced run did take the interpreter's path on all three classes.
        for prefix in [("self",), ("read", "Numa")] + ([("read", "VERef")] if traced.ves else []):
            self.assertTrue(traced.log.select(*prefix), prefix)
        self.assertEqual(fast[0], generic[0], "daemon calls")
        self.assertEqual(fast[1], generic[1], "results")
        self.assertEqual(fast[2], generic[2], "state")
        return plain


class ScenarioTest(FastAndGenericTestCase):
    def test_scenarios(self):
        for label, scenario in SCENARIOS:
            with self.subTest(label):
                w = self.run_both(scenario)
                self.assertGreater(len(w.log), 10)

    def test_the_scenarios_reach_every_outcome(self):
        # So that the table keeps covering what it claims.
        messages = []
        for _, scenario in SCENARIOS:
            with World(False) as w:
                scenario(w)
                messages += [e[1] for e in w.log.only("debug", "warning")]
                results = w.results
                if scenario is deactivations:
                    self.assertIn(("raised", "KeyError", "'placed'"), results)
                if scenario is nr_cpus_none:
                    self.assertEqual(results[-1][:2], ("raised", "TypeError"))
        for message in (TOO_FAT, "Cpu pin %r to node %r", "Start rebalancing VEs among NUMA-nodes",
                        "Stop rebalancing VEs", "Try to pin %r (from unpinned) on rebalance.",
                        "Try to pin %r (from busiest) on rebalance.", "Try to pin %r on %r."):
            self.assertIn(message, messages)


# -- guards: what is patched after the caches were filled ---------------------

def recording(w, tag, result=None):
    """A Python function for a method: records ("patched", tag, *args) and
    returns result."""
    def method(self, *args):
        w.log.add("patched", tag, *[canon(a) for a in args])
        return result
    return method


def method_on_veref(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=100, cpus_nodes=[0])
    w.usage()
    w.patch(REAL_VEREF, "get_mem_min", recording(w, "get_mem_min", 700))
    w.mark()
    w.usage()
    w.activate("b", mem_min=100)  # 700 by the new method: too much for node 0 beside "a"


def property_on_veref(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=100, cpus_nodes=[0])
    w.usage()
    w.patch(REAL_VEREF, "node_id", property(recording(w, "node_id", 1)))
    w.mark()
    w.usage()


def usage_on_policy_class(w):
    w.two_nodes(load1=60)
    w.make()
    w.step()
    original = QD.QorDensity.get_numa_usage

    def usage(policy):
        w.log.add("patched", "get_numa_usage")
        return list(reversed(original(policy)))
    w.patch(QD.QorDensity, "get_numa_usage", usage)
    w.mark()
    w.step()
    w.activate("a")


def try_to_pin_on_policy_class(w):
    w.two_nodes()
    w.make()
    w.activate("a")
    w.patch(QD.QorDensity, "try_to_pin_ve", recording(w, "try_to_pin_ve"))
    w.mark()
    w.activate("b")
    w.update("a")


def usage_on_numa(w):
    w.two_nodes()
    w.make()
    w.usage()
    original = REAL_NUMA.get_usage

    def get_usage(node):
        record = original(node)
        w.log.add("patched", "get_usage", canon(node.numa_id))
        record["load"] = 99.0 if node.numa_id == 0 else 1.0
        return record
    w.patch(REAL_NUMA, "get_usage", get_usage)
    w.mark()
    w.usage()
    w.activate("a")  # placed on node 1, now the freest


def shadow_on_record(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=100, cpus_nodes=[0])
    w.activate("b", mem_min=200, cpus_nodes=[0])
    w.usage()
    w.record("a").get_mem_min = lambda: w.log.add("patched", "shadow") or 7
    w.mark()
    w.usage()
    del w.record("a").get_mem_min
    w.usage()
    w.record("b").get_mem_min = "not callable"
    w.usage()


def shadow_on_node(w):
    w.two_nodes()
    w.make()
    w.usage()
    node = w.policy._numa_nodes[1]
    node.get_usage = lambda: w.log.add("patched", "shadow") or {"node_id": 1, "load": 0.0, "capacity": 5}
    w.mark()
    w.usage()
    del node.get_usage
    w.usage()


def shadow_on_policy(w):
    w.two_nodes(load1=60)
    w.make()
    w.step()
    w.policy.get_numa_usage = lambda: w.log.add("patched", "shadow") or [
        {"node_id": 1, "load": 0.0, "capacity": 10, "ve_mem_min": 0},
        {"node_id": 0, "load": 50.0, "capacity": 10, "ve_mem_min": 0}]
    w.mark()
    w.step()
    w.activate("a")


def subclass_with_node_id(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=10, cpus_nodes=[0])
    w.usage()
    sub = type("Sub", (w.VERef,), {"node_id": property(recording(w, "node_id", 1))})
    w.patch(QD.QorDensity, "VERef", sub)
    w.mark()
    w.activate("b", mem_min=20, cpus_nodes=[0])
    w.usage()


def subclass_with_get_mem_min(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=10, cpus_nodes=[0])
    w.usage()
    sub = type("Sub", (w.VERef,), {"get_mem_min": recording(w, "get_mem_min", 900)})
    w.patch(QD.QorDensity, "VERef", sub)
    w.mark()
    w.activate("b", mem_min=20, cpus_nodes=[0])
    w.usage()
    w.activate("c", mem_min=20)  # too fat by the subclass's figure


def class_reassigned(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=10, cpus_nodes=[0])
    w.usage()
    record = w.record("a")
    record.__class__ = type("Sub", (w.VERef,), {"get_mem_min": recording(w, "get_mem_min", 5),
                                                 "node_id": property(lambda self: 1)})
    w.mark()
    w.usage()
    record.__class__ = w.VERef
    w.usage()


def instance_dict_replaced(w):
    w.two_nodes()
    w.make()
    w.activate("a", mem_min=10, cpus_nodes=[0])
    w.usage()
    record = w.record("a")
    record.__dict__ = fakes.RecordingDict(w.log, "record", record.__dict__)
    w.mark()
    w.usage()
    record.__dict__["_node_id"] = 1  # bypasses __setitem__'s record, as Python's setattr does
    w.log.add("patched", "dict")
    w.usage()


def getter_swapped(getter):
    def scenario(w):
        w.two_nodes()
        w.make()
        w.activate("a", mem_min=10, cpus_nodes=[0])
        w.usage()
        node_id = REAL_VEREF.__dict__["node_id"]
        original = node_id.fget
        w.stack.callback(node_id.__init__, original)
        node_id.__init__(getter(w))
        w.mark()
        w.usage()
        w.activate("b", cpus_nodes=[1])
        node_id.__init__(original)
        w.log.add("patched", "restored")
        w.usage()
    return scenario


GUARDS = [
    ("a method assigned on VERef", method_on_veref, ("patched", "get_mem_min")),
    ("a property assigned on VERef", property_on_veref, ("patched", "node_id")),
    ("get_numa_usage assigned on the policy's class", usage_on_policy_class, ("patched", "get_numa_usage")),
    ("try_to_pin_ve assigned on the policy's class", try_to_pin_on_policy_class, ("patched", "try_to_pin_ve")),
    ("get_usage assigned on Numa", usage_on_numa, ("patched", "get_usage")),
    ("a record's attribute shadows get_mem_min", shadow_on_record, ("patched", "shadow")),
    ("a node's attribute shadows get_usage", shadow_on_node, ("patched", "shadow")),
    ("the policy's attribute shadows get_numa_usage", shadow_on_policy, ("patched", "shadow")),
    ("a subclass overrides node_id", subclass_with_node_id, ("patched", "node_id")),
    ("a subclass overrides get_mem_min", subclass_with_get_mem_min, ("patched", "get_mem_min")),
    ("a record's class reassigned", class_reassigned, ("patched", "get_mem_min")),
    ("a record's dict replaced by a dict subclass", instance_dict_replaced, ("patched", "dict")),
    ("node_id given a Python getter", getter_swapped(lambda w: recording(w, "getter", 1)),
     ("patched", "getter")),
    ("node_id given another of the module's getters",
     getter_swapped(lambda w: REAL_VEREF.get_vcpu_num), ("get", "a", "nr_cpus")),
]


class GuardTest(FastAndGenericTestCase):
    def test_each_patch_takes_effect_at_the_next_call(self):
        for label, scenario, evidence in GUARDS:
            with self.subTest(label):
                self.run_both(scenario, evidence)

    def test_a_getter_that_fails_fails_as_in_the_interpreter(self):
        # A function of the module's that wants two arguments, and no getter at all.
        for getter, error in ((REAL_VEREF.pin_to_node, TypeError), (None, AttributeError)):
            with self.subTest(error.__name__):
                w = self.run_both(getter_swapped(lambda w: getter))
                # The measurement and the activation after the swap raise.
                self.assertEqual([r[:2] for r in w.results if r and r[0] == "raised"],
                                 [("raised", error.__name__)] * 2)

if __name__ == "__main__":
    unittest.main()
