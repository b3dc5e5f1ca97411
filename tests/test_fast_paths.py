"""The module's shortcuts against the interpreter's generic paths.

Every scenario runs twice on new fakes: once on the plain classes, where the
module's cached lookups and direct calls apply, and once on subclasses of the
policy, of VERef and of Numa that define __getattribute__, which makes every
lookup on them take the interpreter's own path. Both runs must make the same
daemon calls in the same order, give the same results and leave the same
state. A scenario that patches something marks the log and names an event
that must follow the mark, so that the patch is seen to take effect.

The number and dict shortcuts do not depend on the classes; they are checked
against the same expressions computed by the interpreter, and the module's
globals by patching them between two calls. Reads of the daemon's own
objects, whose descriptors or classes change under the cache, are compared
with the interpreter's reads in a child interpreter, so that a crash ends
the child and not the suite.
"""

import builtins
import contextlib
import json
import operator
import unittest
from unittest import mock

from tests import fakes, support

from orvine.ve_type import VE_TYPE_CT, VE_TYPE_SERVICE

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


# -- numbers and containers, against the interpreter's own arithmetic ----------

def python_sample(snapshot, cpus):
    """A CPU sample as the interpreter computes it."""
    total = idle = 0
    for cpu in cpus:
        total += sum(snapshot[cpu].values())
        idle += snapshot[cpu]["cpuidle"]
    return total, idle


def python_fraction(old, new, cached=None):
    """get_cpu_usage as the interpreter computes it: (fraction, cache)."""
    total_delta = new[0] - old[0]
    if total_delta != 0:
        cached = float(total_delta - (new[1] - old[1])) / total_delta
    return (cached if cached else 0.0), cached


def python_load(cpu_usage, memtotal, memavailable):
    memory_usage = (memtotal - memavailable) / memtotal
    return (cpu_usage + memory_usage) / 2 * 100


def outcome(function, *args):
    """canon of what function(*args) returns or raises."""
    try:
        return canon(function(*args))
    except Exception as exc:  # the outcome to compare
        return canon(exc)


class Flag(int):
    """An int that is not exactly an int."""


def counters(user, system, idle):
    return {"cpuuser": user, "cpusys": system, "cpuidle": idle}


BIG = 2 ** 62
# Two CPUs each: (label, counters of CPU 0, counters of CPU 1)
COUNTER_CASES = [
    ("small ints", counters(10, 5, 85), counters(200, 0, 150)),
    ("one CPU's sum beyond 64 bits", counters(BIG, BIG, BIG), counters(1, 1, 1)),
    ("the total beyond 64 bits", counters(BIG, 0, BIG // 2), counters(BIG, 0, BIG // 2)),
    ("the idle sum beyond 64 bits", counters(0, 0, BIG + BIG // 2), counters(0, 0, BIG + BIG // 2)),
    ("counters beyond 64 bits", counters(2 ** 64 + 1, 3, 2 ** 70), counters(5, 2 ** 65, 1)),
    ("the most negative machine word", counters(-2 ** 63, -1, 0), counters(0, 0, -2 ** 63)),
    ("a float counter", counters(10.5, 5, 85), counters(200, 0, 150)),
    ("a float idle counter", counters(10, 5, 85.25), counters(200, 0.1, 150.2)),
    ("a float after a big int", counters(2 ** 60, 0.5, 2 ** 60), counters(2 ** 53 + 1, 0.0, 1)),
    ("int subclasses", counters(True, False, True), counters(Flag(3), 4, Flag(5))),
    ("beyond a double's range", counters(2 ** 1100, 0, 1), counters(0, 0, 0)),
]


class FakesTestCase(fakes.InstalledFakesTestCase):
    module = QD


class CounterTest(FakesTestCase):
    def node_with(self, first, second):
        self.fx.node(0, cpus=[0, 1])
        self.fx.host.cpus.update({0: dict(first[0]), 1: dict(first[1])})
        node = REAL_NUMA(0)
        self.fx.host.cpus.update({0: dict(second[0]), 1: dict(second[1])})
        return node

    def test_a_sample_sums_as_the_interpreter_does(self):
        for label, cpu0, cpu1 in COUNTER_CASES:
            with self.subTest(label):
                node = self.node_with((cpu0, cpu1), (cpu0, cpu1))
                self.assertEqual(canon(tuple(node._cpu_stats)),
                                 canon(python_sample({0: cpu0, 1: cpu1}, [0, 1])))

    def test_the_busy_fraction_is_the_interpreters(self):
        start = (counters(1, 2, 3), counters(4, 5, 6))
        for label, cpu0, cpu1 in COUNTER_CASES:
            for first, second in ((start, (cpu0, cpu1)), ((cpu0, cpu1), start)):
                with self.subTest(label, first=first is start):
                    node = self.node_with(first, second)
                    old = python_sample(dict(enumerate(first)), [0, 1])
                    new = python_sample(dict(enumerate(second)), [0, 1])
                    expected = outcome(python_fraction, old, new)
                    result = outcome(node.get_cpu_usage)
                    if expected[0] == "raised":
                        self.assertEqual(result, expected)
                    else:
                        self.assertEqual(result, expected[1][0])
                        self.assertEqual(canon(node._cpu_usage_cache), expected[1][1])

    def test_a_snapshot_that_is_a_dict_subclass_is_indexed_through_its_methods(self):
        self.fx.node(0, cpus=[0, 1])
        node = REAL_NUMA(0)
        host = node._host
        log = self.log

        class Host:
            """The node's host, handing out recording snapshots."""
            def get_cpu_stats(self):
                snapshot = host.get_cpu_stats()
                entries = {0: fakes.RecordingDict(log, "cpu0", snapshot[0]), 1: snapshot[1]}
                return fakes.RecordingDict(log, "cpus", entries)

            def get_numa_stats(self):
                snapshot = host.get_numa_stats()
                return fakes.RecordingDict(log, "mem", {0: fakes.RecordingDict(log, "node0", snapshot[0])})

        node.get_cpu_usage()  # the plain snapshots first, to fill the caches
        node.get_usage()
        node._host = Host()
        self.fx.host.advance([0, 1], busy=3, idle=1)
        log.clear()
        record = node.get_usage()
        self.assertEqual(log.only("dict"), [
            ("dict", "cpus", "getitem", 0), ("dict", "cpu0", "values"),
            ("dict", "cpus", "getitem", 0), ("dict", "cpu0", "getitem", "cpuidle"),
            ("dict", "cpus", "getitem", 1), ("dict", "cpus", "getitem", 1),
            ("dict", "mem", "getitem", 0),
            ("dict", "node0", "getitem", "memtotal"), ("dict", "node0", "getitem", "memavailable"),
            ("dict", "node0", "getitem", "memtotal"), ("dict", "node0", "getitem", "memtotal"),
            ("dict", "node0", "getitem", "memfree")])
        self.assertEqual(canon(record["load"]), canon(python_load(0.75, 1000, 1000)))
        self.assertEqual(tuple(node._cpu_stats), (8, 2))


# (label, memtotal, memavailable, busy, idle)
LOAD_CASES = [
    ("ints", 1000, 750, 1, 1),
    ("a third", 3000, 1000, 1, 2),
    ("floats", 1000.0, 333.3, 7, 3),
    ("an int total and a float available", 1024, 100.125, 0, 5),
    ("a float total and an int available", 1024.5, 100, 5, 0),
    ("a total beyond 2**53", 2 ** 60 + 1, 2 ** 59 + 3, 3, 1),
    ("a total beyond 64 bits", 2 ** 70 + 7, 12345, 1, 3),
    # Divided as doubles, the memory used fraction would be one bit off.
    ("ints beyond 2**53 that doubles divide wrongly", 4128704890140739496, 2331029063336793078, 1, 1),
    ("more available than total", 1000, 1500, 1, 1),
    ("a negative total", -1000, 10, 1, 1),
    ("a float counter", 1000, 250, 0.1, 0.2),
    ("counters beyond 2**53", 1000, 250, 2 ** 54 + 1, 3),
    ("a zero int total", 0, 0, 1, 1),
    ("a zero float total", 0.0, 0, 1, 1),
    ("int subclasses", Flag(1000), Flag(10), 1, 1),
]


class LoadTest(FakesTestCase):
    def test_the_load_is_bit_for_bit_the_interpreters(self):
        for label, memtotal, memavailable, busy, idle in LOAD_CASES:
            with self.subTest(label):
                self.fx.host.nodes_ids.clear()
                self.fx.node(0, cpus=[0], memtotal=memtotal, memavailable=memavailable, memfree=17)
                node = REAL_NUMA(0)
                self.fx.host.advance([0], busy, idle)
                cpu_usage = python_fraction((0, 0), (busy + idle, idle))[0]
                expected = outcome(lambda: {"node_id": 0, "capacity": memtotal,
                                            "load": python_load(cpu_usage, memtotal, memavailable),
                                            "free_memory": 17})
                self.assertEqual(outcome(node.get_usage), expected)


class PolicyTestCase(FakesTestCase):
    def make(self, memtotal=1000, cpus=(0, 1)):
        self.fx.node(0, cpus=list(cpus), memtotal=memtotal)
        self.policy = QD.QorDensity()
        return self.policy

    def adopt(self, name, mem_min, node_id=0):
        self.policy.ve_activated(self.fx.ve(name, mem_min=mem_min, cpus_nodes=[node_id]))


# Minimums of the VEs on one node, in table order.
MEM_MIN_CASES = [
    ("small ints", [1, 2, 3]),
    ("a sum beyond 64 bits", [2 ** 63 - 1, 1]),
    ("beyond 64 bits and back", [2 ** 63 - 1, 1, -5]),
    ("below the most negative machine word", [-2 ** 63, -1]),
    ("a minimum beyond 64 bits", [2 ** 70, 1]),
    ("a float minimum", [1.5, 2]),
    ("floats summed in order", [0.1, 0.2, 0.3]),
    ("an int after a float, beyond 2**53", [1, 2.5, 2 ** 64]),
    ("a float after an int beyond 2**53", [2 ** 53, 1.0, 1]),
    ("int subclasses", [True, Flag(2), 3]),
]


class ReservedMemoryTest(PolicyTestCase):
    def test_the_sums_are_the_interpreters(self):
        for label, minimums in MEM_MIN_CASES:
            with self.subTest(label):
                self.fresh()
                self.make()
                self.fx.node(1, cpus=[2])
                self.policy._numa_nodes.append(REAL_NUMA(1))
                for i, mem_min in enumerate(minimums):
                    self.adopt("v{}".format(i), mem_min)
                    self.adopt("w{}".format(i), i, node_id=1)  # interleaved with the other node's
                expected = 0
                for mem_min in minimums:
                    expected = expected + mem_min
                usage = self.policy.get_numa_usage()
                self.assertEqual(canon(usage[0]["ve_mem_min"]), canon(expected))
                self.assertEqual(canon(usage[1]["ve_mem_min"]), canon(sum(range(len(minimums)))))

    def test_records_that_are_not_exact_dicts_are_read_and_written_at_each_step(self):
        self.make()
        for name in ("a", "b"):
            self.adopt(name, 10)
        self.policy.get_numa_usage()
        original = REAL_NUMA.get_usage

        def get_usage(node):
            return fakes.RecordingDict(self.log, "record", original(node))
        with mock.patch.object(REAL_NUMA, "get_usage", get_usage):
            self.log.clear()
            usage = self.policy.get_numa_usage()
        self.assertEqual(self.log.only("dict"), [
            ("dict", "record", "setitem", "ve_mem_min", 0),
            ("dict", "record", "getitem", "ve_mem_min"), ("dict", "record", "setitem", "ve_mem_min", 10),
            ("dict", "record", "getitem", "ve_mem_min"), ("dict", "record", "setitem", "ve_mem_min", 20)])
        self.assertEqual(usage[0]["ve_mem_min"], 20)

    def test_a_record_held_elsewhere_sees_each_sum(self):
        # A get_usage of the daemon's may hand out a dict it keeps: what
        # get_mem_min sees of it is each step's sum, as in the interpreter.
        self.make()
        for name in ("a", "b", "c"):
            self.adopt(name, 10)
        held = {}
        seen = []

        def get_usage(node):
            held.clear()
            held.update(node_id=node.numa_id, capacity=1000, load=0.0, free_memory=0)
            return held

        def get_mem_min(ver):
            seen.append(held["ve_mem_min"])
            return 10
        with mock.patch.object(REAL_NUMA, "get_usage", get_usage), \
                mock.patch.object(REAL_VEREF, "get_mem_min", get_mem_min):
            usage = self.policy.get_numa_usage()
        self.assertEqual(usage[0]["ve_mem_min"], 30)
        self.assertEqual(seen, [0, 10, 20])


class UsageListTest(PolicyTestCase):
    def test_a_list_subclass_is_sorted_and_indexed_through_its_methods(self):
        self.make()
        self.fx.node(1, cpus=[2], memavailable=100)
        self.policy._numa_nodes.append(REAL_NUMA(1))
        self.policy.controller()
        original = QD.QorDensity.get_numa_usage

        def get_numa_usage(policy):
            return fakes.RecordingList(self.log, "usage", original(policy))
        with mock.patch.object(QD.QorDensity, "get_numa_usage", get_numa_usage):
            self.log.clear()
            self.assertEqual(self.policy.controller(), 10)
        self.assertEqual(self.log.only("list"), [("list", "usage", "sort"), ("list", "usage", "getitem", 0),
                                                 ("list", "usage", "getitem", -1)])
        self.assertFalse(self.policy._host_in_balance)  # the busiest was read from the end


# (label, capacity, reserved by a VE already there, mem_min, nr_cpus) on a node of 2 CPUs
FIT_CASES = [
    ("exactly full", 1000, 0, 1000, 2),
    ("one over", 1000, 0, 1001, 2),
    ("an int beyond 2**53 against a float", 2.0 ** 53, 0, 2 ** 53 + 1, 1),
    ("a float against an int beyond 2**53", 2 ** 53 + 1, 0, 2.0 ** 53, 1),
    ("beyond 64 bits, fits", 2 ** 64 + 10, 2 ** 64, 10, 1),
    ("beyond 64 bits, one over", 2 ** 64 + 10, 2 ** 64, 11, 1),
    ("float reserve, fits", 1000, 0.5, 999.5, 1),
    ("float reserve, just over", 1000, 0.5, 999.5000000001, 1),
    ("a NaN minimum", 1000, 0, float("nan"), 1),
    ("an infinite minimum", 1000, 0, float("inf"), 1),
    ("float vCPUs that fit", 1000, 0, 1, 2.0),
    ("float vCPUs over", 1000, 0, 1, 2.5),
    ("vCPUs beyond 64 bits", 1000, 0, 1, 2 ** 64),
    ("vCPUs True", 1000, 0, 1, True),
    ("negative vCPUs", 1000, 0, 1, -1),
    ("vCPUs None", 1000, 0, 1, None),
    ("a minimum None", 1000, 0, None, 1),
]


class FirstFitTest(PolicyTestCase):
    def test_the_comparisons_are_the_interpreters(self):
        for label, capacity, reserved, mem_min, nr_cpus in FIT_CASES:
            with self.subTest(label):
                self.fresh()
                self.make(memtotal=capacity)
                self.adopt("there", reserved)
                expected = outcome(lambda: not (nr_cpus > 2) and not (mem_min > capacity - (0 + reserved)))
                result = outcome(self.policy.ve_activated, self.fx.ve("new", mem_min=mem_min, nr_cpus=nr_cpus))
                if isinstance(expected, tuple):
                    self.assertEqual(result, expected)
                else:
                    self.assertIsNone(result)
                    self.assertEqual(self.policy._ves["new"].node_id, 0 if expected else None)


# -- module globals: each patch seen at the next use ------------------------------

class GlobalsTest(PolicyTestCase):
    def steps(self, count=1):
        for _ in range(count):
            self.assertEqual(self.policy.controller(), 10)

    def unbalanced(self):
        self.fx.node(0, cpus=[0, 1])
        self.fx.node(1, cpus=[2, 3], memavailable=100)
        self.policy = QD.QorDensity()
        self.policy.ve_activated(self.fx.ve("a", cpus_nodes=[1]))

    def test_itemgetter_and_shuffle_patched_between_two_steps(self):
        self.unbalanced()
        self.steps(2)

        def itemgetter(key):
            self.log.add("itemgetter", key)
            return operator.itemgetter(key)
        other_shuffle = fakes.RecordingShuffle(fakes.EventLog())
        for name, value, seen in (("itemgetter", itemgetter, lambda: self.log.select("itemgetter")),
                                  ("shuffle", other_shuffle, lambda: other_shuffle.log)):
            with self.subTest(name):
                with mock.patch.object(QD, name, value):
                    self.steps()
                    calls = len(seen())
                    self.assertGreater(calls, 0)
                self.steps()
                self.assertEqual(len(seen()), calls)
        self.assertEqual(self.log.select("itemgetter"), [("itemgetter", "load")])

    def test_ve_type_service_patched_between_two_activations(self):
        self.make()
        self.policy.ve_activated(self.fx.ve("a"))
        with mock.patch.object(QD, "VE_TYPE_SERVICE", VE_TYPE_CT):
            self.policy.ve_activated(self.fx.ve("b"))
        self.policy.ve_activated(self.fx.ve("c"))
        self.assertEqual(list(self.policy._ves), ["a", "c"])

    def test_the_policy_class_patched_between_two_events(self):
        self.make()
        service = self.fx.ve("s", ve_type=VE_TYPE_SERVICE)
        from qorpolicies.QorKSMAdvisorPolicy import QorKSMAdvisorPolicy
        for patched in (False, True, False):
            self.log.clear()
            with mock.patch.object(QD, "QorDensity", QorKSMAdvisorPolicy) if patched else contextlib.nullcontext():
                self.policy.ve_deactivated(service)
            # super() starts after the module's QorDensity: past the first base when patched
            self.assertEqual(bool(self.log.select("base", "ve_deactivated")), not patched)
            self.assertEqual(bool(self.log.select("debug", "NoOpPolicy: %r deactivated")), patched)

    def test_host_and_lock_patched_between_two_constructions(self):
        self.fx.node(0, cpus=[0])
        first = QD.QorDensity()
        other = fakes.Fakes()
        other.node(0, cpus=[0])
        with mock.patch.object(QD, "Host", other.host), mock.patch.object(QD, "Lock", other.lock):
            second = QD.QorDensity()
        third = QD.QorDensity()
        self.assertEqual([len(self.fx.host.made), len(other.host.made)], [4, 2])
        self.assertIs(second._ves_lock, other.lock.made[0])
        self.assertEqual([first._ves_lock, third._ves_lock], self.fx.lock.made)

    def test_open_from_the_builtins_until_the_module_has_its_own(self):
        self.fx.node(0, cpus=[0])
        module_open = QD.open
        files = {fakes.CPULIST.format(0): "0\n"}
        first, second, third = (fakes.FakeSysfs(fakes.EventLog(), files) for _ in range(3))
        try:
            del QD.open
            with mock.patch.object(builtins, "open", first):
                REAL_NUMA(0)
                QD.open = second
                REAL_NUMA(0)
                del QD.open
                REAL_NUMA(0)
            with mock.patch.object(builtins, "open", third):
                REAL_NUMA(0)
        finally:
            QD.open = module_open
        REAL_NUMA(0)
        self.assertEqual([len(first.opened), len(second.opened), len(third.opened),
                          len(self.fx.sysfs.opened)], [2, 1, 1, 1])



# -- the daemon's own objects: descriptors and dicts that change under a cache ----

# Runs in a child: a fault in the module ends the child, not the suite. Each
# case yields, step by step, what the record's get_mem_min gives and what the
# interpreter reads as ve.mem_min, after a change to the VE or its class.
DESCRIPTOR_CHILD = r"""
import json
import QorDensity as QD

VERef = QD.QorDensity.VERef


def read(record, ve):
    # The module reads twice: the first read after a change fills its cache.
    out = []
    for function in (record.get_mem_min, record.get_mem_min, lambda: ve.mem_min):
        try:
            out.append(repr(function()))
        except Exception as exc:
            out.append("{}: {}".format(type(exc).__name__, exc))
    return out


def make_ve(namespace, **fields):
    namespace = dict(namespace, numa_enforce_settings=lambda self: None)
    VE = type("VE", (), namespace)
    ve = VE()
    for name, value in fields.items():
        setattr(ve, name, value)
    return VE, ve, VERef(ve)


def descriptor_classes():
    class Data:
        def __get__(self, obj, cls):
            return "descriptor"

        def __set__(self, obj, value):
            raise AttributeError("read-only")

    class NonData:
        def __get__(self, obj, cls):
            return "non-data"

    class Plain:
        pass
    return Data, NonData, Plain


def slots():
    VE, ve, record = make_ve({"__slots__": ("mem_min",)}, mem_min=1)
    yield read(record, ve)
    ve.mem_min = 2
    yield read(record, ve)
    del ve.mem_min
    yield read(record, ve)
    VE.mem_min = 3
    yield read(record, ve)


def property_added_and_removed():
    VE, ve, record = make_ve({}, mem_min=1)
    yield read(record, ve)
    VE.mem_min = property(lambda self: 2)
    yield read(record, ve)
    del VE.mem_min
    yield read(record, ve)
    VE.mem_min = 5
    yield read(record, ve)
    del ve.mem_min
    yield read(record, ve)


def dict_subclass_as_instance_dict():
    class Shadow(dict):
        def __getitem__(self, key):
            return "from __getitem__"
    VE, ve, record = make_ve({})
    ve.__dict__ = Shadow(mem_min=1)
    yield read(record, ve)
    ve.__dict__ = Shadow()
    yield read(record, ve)


# A data descriptor on the VE's class, read once, then changed.
def descriptor_changed(change):
    def case():
        classes = descriptor_classes()
        VE, ve, record = make_ve({"mem_min": classes[0]()})
        ve.__dict__["mem_min"] = "dict"
        yield read(record, ve)
        change(VE.__dict__["mem_min"], *classes)
        yield read(record, ve)
    return case


def give_another_get(descriptor, Data, NonData, Plain):
    Data.__get__ = lambda self, obj, cls: "new __get__"


def lose_set(descriptor, Data, NonData, Plain):
    del Data.__set__


def lose_get(descriptor, Data, NonData, Plain):
    del Data.__get__


def become_non_data(descriptor, Data, NonData, Plain):
    descriptor.__class__ = NonData


def become_plain(descriptor, Data, NonData, Plain):
    descriptor.__class__ = Plain


CASES = {
    "slots": slots,
    "a property added and removed": property_added_and_removed,
    "a dict subclass as instance dict": dict_subclass_as_instance_dict,
    "a descriptor given another __get__": descriptor_changed(give_another_get),
    "a descriptor that loses __set__": descriptor_changed(lose_set),
    "a descriptor that loses __get__": descriptor_changed(lose_get),
    "a descriptor whose class becomes a non-data descriptor": descriptor_changed(become_non_data),
    "a descriptor whose class becomes a plain class": descriptor_changed(become_plain),
}
print(json.dumps(list(CASES[CASE]())))
"""


def run_child_case(script, case):
    done = support.run_child("CASE = {!r}\n".format(case) + script)
    if done.returncode != 0:
        raise AssertionError("child ended with status {}:\n{}".format(done.returncode, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


class DaemonObjectTest(unittest.TestCase):
    def test_a_ve_attribute_is_what_the_interpreter_reads(self):
        for case in ("slots", "a property added and removed", "a dict subclass as instance dict",
                     "a descriptor given another __get__", "a descriptor that loses __set__",
                     "a descriptor that loses __get__",
                     "a descriptor whose class becomes a non-data descriptor",
                     "a descriptor whose class becomes a plain class"):
            with self.subTest(case):
                steps = run_child_case(DESCRIPTOR_CHILD, case)
                self.assertGreater(len(steps), 1)
                for first_read, second_read, python_read in steps:
                    self.assertEqual([first_read, second_read], [python_read] * 2)


# Runs in a child: classes whose dict holds a str-subclass key with the hash
# of a name the module reads; its __eq__, once armed, changes the class in the
# middle of the lookup. Every case is built twice, once for the module and
# once for the interpreter; each side reads the name twice.
HOSTILE_CHILD = r"""
import json
import QorDensity as QD

Numa = QD.QorDensity.Numa


def hostile_key(name, log, action):
    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            log.append(["eq", str(self)])
            if not self.fired:
                self.fired = True
                action()
            return False
    key = Key(name)
    key.fired = True  # armed by arm(), once the class is made
    return key


def arm(key, log):
    del log[:]
    key.fired = False


def outcome(function):
    try:
        return repr(function())
    except Exception as exc:
        return "{}: {}".format(type(exc).__name__, exc)


def ve_property_assigned(log):
    # ve.mem_min, read by VERef.get_mem_min: the key puts a property on the class.
    holder = {}
    key = hostile_key("mem_min", log, lambda: setattr(holder["cls"], "mem_min", property(lambda s: "property")))
    VE = holder["cls"] = type("VE", (), {key: "hostile", "numa_enforce_settings": lambda self: None})
    ve = VE()
    ve.__dict__["mem_min"] = "dict"
    record = QD.QorDensity.VERef(ve)
    arm(key, log)
    return record.get_mem_min, lambda: ve.mem_min


def ve_bases_swapped(log):
    # ve.mem_min: the key swaps the class's base, freeing the order being walked.
    A = type("A", (), {"mem_min": property(lambda s: "A")})
    B = type("B", (), {"mem_min": "B"})
    holder = {}

    def swap():
        cls = holder["cls"]
        cls.__bases__ = (B,) if cls.__bases__ == (A,) else (A,)
    key = hostile_key("mem_min", log, swap)
    VE = holder["cls"] = type("VE", (A,), {key: "hostile", "numa_enforce_settings": lambda self: None})
    ve = VE()
    ve.__dict__["mem_min"] = "dict"
    record = QD.QorDensity.VERef(ve)
    arm(key, log)
    return record.get_mem_min, lambda: ve.mem_min


class Host:
    def get_numa_stats(self):
        return {0: {"memtotal": 100, "memavailable": 50, "memfree": 25}}

    def get_cpu_stats(self):
        return {}


def node_of(cls):
    node = cls.__new__(cls)
    node._numa_id, node._host, node._cpu_list = 0, Host(), []
    node._cpu_stats, node._cpu_usage_cache = node.CpuStat(0, 0), None
    return node


def numa_method_assigned(log):
    # self.get_mem_stats(), called by Numa.get_capacity: the key assigns a Python method.
    holder = {}
    key = hostile_key("get_mem_stats", log,
                      lambda: setattr(holder["cls"], "get_mem_stats", lambda self: {"memtotal": "assigned"}))
    Sub = holder["cls"] = type("Sub", (Numa,), {key: "hostile"})
    node = node_of(Sub)
    arm(key, log)
    return node.get_capacity, lambda: node.get_mem_stats()["memtotal"]


def numa_property_assigned(log):
    # self.numa_id, read by Numa.get_usage: the key puts another property on the class.
    holder = {}
    key = hostile_key("numa_id", log, lambda: setattr(holder["cls"], "numa_id", property(lambda s: "assigned")))
    Sub = holder["cls"] = type("Sub", (Numa,), {key: "hostile"})
    node = node_of(Sub)
    arm(key, log)
    return lambda: node.get_usage()["node_id"], lambda: node.numa_id


def numa_method_deleted(log):
    # self.get_mem_stats(): the key deletes the subclass's override, the module's own function is found.
    holder = {}
    key = hostile_key("get_mem_stats", log, lambda: delattr(holder["cls"], "get_mem_stats"))
    Sub = holder["cls"] = type("Sub", (Numa,), {key: "hostile",
                                                "get_mem_stats": lambda self: {"memtotal": "override"}})
    node = node_of(Sub)
    arm(key, log)
    return node.get_capacity, lambda: node.get_mem_stats()["memtotal"]


CASES = {
    "a property put on a VE's class": ve_property_assigned,
    "a VE's bases swapped": ve_bases_swapped,
    "a method assigned on a Numa subclass": numa_method_assigned,
    "a property assigned on a Numa subclass": numa_property_assigned,
    "an override deleted from a Numa subclass": numa_method_deleted,
}
sides = []
for side in (0, 1):
    log = []
    function = CASES[CASE](log)[side]
    results = [outcome(function) for _ in range(2)]
    sides.append([results, log])
print(json.dumps(sides))
"""


class HostileTest(FastAndGenericTestCase):
    def test_a_class_changed_during_a_lookup_gives_what_the_interpreter_gives(self):
        for case in ("a property put on a VE's class", "a VE's bases swapped",
                     "a method assigned on a Numa subclass", "a property assigned on a Numa subclass",
                     "an override deleted from a Numa subclass"):
            with self.subTest(case):
                module_side, python_side = run_child_case(HOSTILE_CHILD, case)
                self.assertEqual(module_side, python_side)
                self.assertTrue(python_side[1], "the key's __eq__ never ran")

    def test_a_key_of_a_records_dict_is_compared_as_often_as_in_the_interpreter(self):
        # A str-subclass key with the hash of "get_mem_min" in one record's dict.
        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                self.log.add("eq", str(self), self.equal)
                return self.equal

        def scenario(equal):
            def run(w):
                w.two_nodes()
                w.make()
                w.activate("a", mem_min=10, cpus_nodes=[0])
                w.usage()
                key = Key("get_mem_min")
                key.log, key.equal = w.log, equal
                w.record("a").__dict__[key] = lambda: 3
                w.mark()
                w.usage()
            return run
        for equal in (False, True):
            with self.subTest(equal=equal):
                self.run_both(scenario(equal), ("eq", "get_mem_min"))

    def test_a_missing_ve_attribute_compares_a_dict_key_as_often_as_the_interpreter(self):
        log = []

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                log.append("eq")
                return False

        class VE:
            def numa_enforce_settings(self):
                pass
        ve = VE()
        ve.__dict__[Key("mem_min")] = 1
        record = REAL_VEREF(ve)
        counts = []
        for read in (record.get_mem_min, lambda: ve.mem_min):
            del log[:]
            with self.assertRaises(AttributeError):
                read()
            counts.append(len(log))
        self.assertEqual(counts[0], counts[1])


if __name__ == "__main__":
    unittest.main()
